#pragma once
// The part of an LC-MS map that the 3d feature finder clusters: the ranges of the node
// "MakeSubsetRanges" and the subset built by "ExtractLCMSMapSubset".
//
//   #include "vexo/zarn/zarn3d-ms-workflow/lcms_map_subset.hpp"   // target: zarn3d-ms-workflow
//
//   ExtractLCMSMapSubset<LCMSMap>().process(map, {400.0, 900.0}, {60.0f, 600.0f}, {0.0f, 1e9f}, subset);
//
// Every bound is inclusive; "MakeSubsetRanges" refuses a lower m/z or retention-time bound above
// its upper one.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <limits>
#include <set>
#include <string>

namespace vexo::algorithm {

/// The payloads of the subset ranges, in this order: m/z, retention time (s), intensity.
using SubsetRanges = nupf::TypeList<ClosedInterval<double>, ClosedInterval<float>, ClosedInterval<float>>;

template <class Input, class Map>
class MakeExtractLcmsSubsetParameters;

/// Body of "MakeSubsetRanges": the six configured bounds as the three ranges, the same for
/// every acquisition (the description is not read). Keys "rtLower", "rtUpper", "mzLower",
/// "mzUpper" (double; the retention-time bounds narrowed to float, so the largest double
/// becomes +infinity), "intensityLower", "intensityUpper" (float). setParameters throws the
/// ProcessingEvent "InvalidParameters" when "mzLower" is above "mzUpper" or "rtLower" above
/// "rtUpper"; equal bounds are valid.
template <>
class MakeExtractLcmsSubsetParameters<io::MsInputInfo, LCMSMap> {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo>;
    using output_typelist = SubsetRanges;

    static void declareParameters(nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const nupf::IParameterSet& set);
    void process(const io::MsInputInfo& info, ClosedInterval<double>& mz, ClosedInterval<float>& rt,
                 ClosedInterval<float>& intensity) const;

    ClosedInterval<double> mzRange{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()};
    ClosedInterval<float> rtRange{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
    ClosedInterval<float> intensityRange{std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()};
};

template <class Map>
class ExtractLCMSMapSubset;

/// Body of "ExtractLCMSMapSubset": the spectra inside the retention-time range, each with the
/// peaks inside the m/z and intensity ranges. Kept spectra share their transformators with
/// the input and are kept also when no peak passes. No parameters, no events.
template <>
class ExtractLCMSMapSubset<LCMSMap> {
public:
    using input_typelist =
        nupf::TypeList<LCMSMap, ClosedInterval<double>, ClosedInterval<float>, ClosedInterval<float>>;
    using output_typelist = nupf::TypeList<LCMSMap>;

    void process(const LCMSMap& map, const ClosedInterval<double>& mz, const ClosedInterval<float>& rt,
                 const ClosedInterval<float>& intensity, LCMSMap& subset) const;
};

}  // namespace vexo::algorithm
