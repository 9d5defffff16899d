#pragma once
// Features, MS/MS spectra and their assignments as one call to the host suite's result
// service carries them. Plain values.

#include "vexo/vantor/processing/corvane/common/features/feature.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vexo::vantor::processing::corvane::zarn {

using common::features::DoublePair;
using common::features::Feature;
using common::features::FloatPair;
using common::features::FragmentationType;

struct FeaturesChunk {
    std::int32_t chunkNumber = 0;  // from 1 within one transfer
    std::vector<Feature> features;
};

struct MsNSpectrum {
    std::optional<std::vector<Feature>> peaks;  // charge states ("ChargeState") with their peaks
    std::optional<FloatPair> reservedPair;      // never set
    DoublePair isolation;                       // isolation m/z; upper bound of the window minus the isolation m/z
    std::optional<float> reservedFloat;         // never set
    float collisionEnergy = 0.0f;               // [eV]
    FragmentationType fragmentationType;
    std::optional<std::int32_t> charge;  // sent as 0 when absent
    std::optional<std::int32_t> spectrumNumber;
};

struct MsNChunk {
    std::int32_t chunkNumber = 0;  // from 1
    std::vector<MsNSpectrum> spectra;
};

struct FeatureAssignment {
    std::int32_t featureId = 0;
    std::vector<std::int32_t> msmsSpectra;
};

/// In ascending featureId order.
struct LcmsAssignments {
    std::vector<FeatureAssignment> assignments;
};

}  // namespace vexo::vantor::processing::corvane::zarn
