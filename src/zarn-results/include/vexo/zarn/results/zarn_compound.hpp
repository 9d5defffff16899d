#pragma once
// The result of one MS/MS spectrum, as the MS/MS sinks receive it: its deconvolution, its
// precursor and the features assigned to that precursor.
//
//   #include "vexo/zarn/results/zarn_compound.hpp"      // target: zarn-results
//
//   for (const auto& row : assignedFeatures<FeatureFinder4d>(compound)) ...

#include "vexo/zarn/results/feature_tables.hpp"

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"
#include "vexo/algorithm/precursor_info.hpp"

#include <vector>

namespace vexo::zarn {

/// Made empty by the precursor assignment of either feature finder and filled once; a compound
/// fills only the feature vector of its own feature finder, best candidate first.
struct ZarnCompound {
    algorithm::MsDeconvolutionCompoundList compounds;
    algorithm::PrecursorInfo precursorInfo;
    std::vector<ZarnFeatureTable::row_type> assignedFeatures3d;
    std::vector<ZarnFeatureTable4d::row_type> assignedFeatures4d;
};

/// The assigned feature rows of the feature finder FF.
template <class FF>
const std::vector<FeatureRow<FF>>& assignedFeatures(const ZarnCompound& compound) {
    if constexpr (std::is_same_v<FF, FeatureFinder3d>) {
        return compound.assignedFeatures3d;
    } else {
        return compound.assignedFeatures4d;
    }
}

/// The body that builds compounds from an MS result (one template for both feature finders).
template <class FF>
class TriggerPrecursorAssignment;

}  // namespace vexo::zarn
