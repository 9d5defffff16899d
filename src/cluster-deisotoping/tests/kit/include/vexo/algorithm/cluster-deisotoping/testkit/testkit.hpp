#pragma once
// Cluster tables, precursors and parameter sets for the de-isotoping tests, built
// from literal peak lists or from simple elution shapes.
//
//   using namespace vexo::algorithm::deisotoping_testkit;
//   LcmsClusterTable t = lcmsClusters({gaussianTrace(500.0, 60.0f, 2.0f, 0.5f, 21, 1000.0f)});
//   auto set = defaultParameters(true);
//   set.setParameterValue("chargeMax", 4);

#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vexo::algorithm::deisotoping_testkit {

/// One 3d peak.
struct Peak3 {
    float rt;
    double mz;
    float intensity;
};
/// One 4d peak.
struct Peak4 {
    float rt;
    float mobility;
    double mz;
    float intensity;
};

/// A cluster table with one row per peak list; the row's m/z, RT and intensity are
/// those of its most intense peak.
LcmsClusterTable lcmsClusters(const std::vector<std::vector<Peak3>>& clusters);
TimsClusterTable timsClusters(const std::vector<std::vector<Peak4>>& clusters);

/// The peaks as a 4d peak table, in the given order.
Peaks4d peakTable(const std::vector<Peak4>& peaks);

/// n peaks every dt from apexRt - (n-1)/2 dt: a Gaussian of the given height and
/// sigma (in RT units) at constant m/z.
std::vector<Peak3> gaussianTrace(double mz, float apexRt, float sigma, float dt, int n, float height);
/// The same elution over frames; every frame holds one spectrum per mobility of
/// `mobilities` (given falling), intensities scaled by the mobility profile weights.
std::vector<Peak4> gaussianFrames(double mz, float apexRt, float sigma, float dt, int n, float height,
                                  const std::vector<std::pair<float, float>>& mobilityWeights);

/// The isotope peaks (m/z, relative intensity, strongest 1) of a peptide-like
/// (averagine) ion of monoisotopic m/z `monoMz` and charge |charge|, down to 0.5 %.
std::vector<std::pair<double, double>> averagineIsotopes(double monoMz, int charge);
/// One Gaussian trace per isotope of an averagine ion (see gaussianTrace).
std::vector<std::vector<Peak3>> averagineEnvelope(double monoMz, int charge, float apexRt, float height);
/// The same with one mobility per isotope (the monoisotope at `mobility`, each further
/// isotope `mobilityStep` higher), one spectrum per frame.
std::vector<std::vector<Peak4>> averagineEnvelope4d(double monoMz, int charge, float apexRt, float height,
                                                    float mobility, float mobilityStep);

/// A precursor at `rt` with the isolation window [lo, hi], and a DORIX part with the
/// mobility window when given.
PrecursorInfo precursor(std::uint64_t id, double rt, double lo, double hi,
                        std::optional<std::pair<double, double>> mobilityWindow = std::nullopt);
/// What the reader delivers for a precursor it knows nothing of: NaN time and
/// windows, no DORIX part.
PrecursorInfo placeholderPrecursor(std::uint64_t id);

/// The node's declared parameters with their defaults, the required ones set.
nupf::ParameterSet defaultParameters(bool tims);

/// A body of the node set up from the defaults after `adjust` changed them.
template <class Body>
Body configured(const std::function<void(nupf::ParameterSet&)>& adjust = {}) {
    auto set = defaultParameters(Body::tims);
    if (adjust) adjust(set);
    Body body;
    body.setParameters(set);
    return body;
}

}  // namespace vexo::algorithm::deisotoping_testkit
