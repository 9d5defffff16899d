// Builders of the de-isotoping test inputs.

#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"

#include "vexo/algorithm/cluster-deisotoping/parameters.hpp"
#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace vexo::algorithm::deisotoping_testkit {

namespace {

// Turns peak lists and simple elution shapes into the inputs of the de-isotoping tests. The
// Gaussian trace is the common source: the frame builder spreads it over mobilities, and the two
// envelope builders scale it by the averagine isotope heights. The resulting peak lists then go
// into the cluster table builders, whose rows take m/z, RT and intensity from the strongest peak
// of the list. Precursors and parameter sets are built independently of the peaks, and no state is
// shared between calls.
template <class Peak>
const Peak& strongest(const std::vector<Peak>& peaks) {
    // An empty list has no maximum to dereference, so it yields this all-zero peak and its table
    // row gets m/z, RT and intensity 0. Being static, it outlives the returned reference.
    static const Peak none{};
    if (peaks.empty()) return none;
    // Among equal intensities max_element returns the first, so a flat trace over RT 0 to 10 gets
    // its apex at RT 0, not in the middle.
    return *std::max_element(peaks.begin(), peaks.end(),
                             [](const Peak& a, const Peak& b) { return a.intensity < b.intensity; });
}

}  // namespace

LcmsClusterTable lcmsClusters(const std::vector<std::vector<Peak3>>& clusters) {
    LcmsClusterTable table;
    for (const auto& peaks : clusters) {
        Peaks3d list;
        // The column order is m/z, RT, intensity, while Peak3 starts with RT.
        for (const auto& p : peaks) list.push_back(p.mz, p.rt, p.intensity);
        const Peak3& apex = strongest(peaks);
        table.push_back(apex.mz, apex.rt, apex.intensity, std::move(list), CharacteristicPointList{});
    }
    return table;
}

TimsClusterTable timsClusters(const std::vector<std::vector<Peak4>>& clusters) {
    TimsClusterTable table;
    std::int64_t id = 0;
    for (const auto& peaks : clusters) {
        Peaks4d list;
        for (const auto& p : peaks) list.push_back(p.mz, p.mobility, p.rt, p.intensity);
        const Peak4& apex = strongest(peaks);
        // Row ids count up from 0 in input order. The apex refers to the caller's peaks and not to
        // the list, so moving the list out here is harmless.
        table.push_back(id++, std::int64_t{0}, apex.mz, double{apex.rt}, double{apex.mobility}, double{apex.intensity},
                        std::move(list));
    }
    return table;
}

std::vector<Peak3> gaussianTrace(double mz, float apexRt, float sigma, float dt, int n, float height) {
    std::vector<Peak3> peaks;
    for (int i = 0; i < n; ++i) {
        // Centres the samples on the apex: 21 peaks at dt 0.5 around 60 run from 55 to 65, with i
        // = 10 on the apex. An even n has no sample there, so its highest peak stays below the
        // given height.
        const float rt = apexRt + (static_cast<float>(i) - static_cast<float>(n - 1) / 2) * dt;
        const float d = (rt - apexRt) / sigma;
        peaks.push_back({rt, mz, height * std::exp(-0.5f * d * d)});
    }
    return peaks;
}

std::vector<Peak4> gaussianFrames(double mz, float apexRt, float sigma, float dt, int n, float height,
                                  const std::vector<std::pair<float, float>>& mobilityWeights) {
    std::vector<Peak4> peaks;
    for (const auto& p : gaussianTrace(mz, apexRt, sigma, dt, n, height)) {
        // Mobility is the inner loop, so the peaks of a frame stay together and keep the order of
        // the given mobilities.
        for (const auto& [mobility, weight] : mobilityWeights)
            peaks.push_back({p.rt, mobility, p.mz, p.intensity * weight});
    }
    return peaks;
}

std::vector<std::pair<double, double>> averagineIsotopes(double monoMz, int charge) {
    const int z = std::abs(charge);
    // Leaves out the charge carrier's mass, which matters little because the value just selects
    // the composition; the m/z values are anchored to monoMz below.
    const double approxMass = monoMz * z;
    const auto composition = averagineComposition(approxMass, 0, *PerioTab::instance());
    std::vector<double> masses, intensities;
    SimulateIsotopePatternPeaks(composition).calculatePattern(masses, intensities, 1, 0.0001, 15000.0, Emass);
    const double top = *std::max_element(intensities.begin(), intensities.end());
    std::vector<std::pair<double, double>> out;
    for (std::size_t k = 0; k < masses.size(); ++k) {
        if (intensities[k] / top < 0.005) continue;
        // Mass offsets from the first peak shrink by the charge, so 1.003 at charge 2 becomes
        // about 0.5015. The charge must therefore not be 0. If the first peak falls under the 0.5
        // % cut, the list starts above monoMz.
        out.emplace_back(monoMz + (masses[k] - masses[0]) / z, intensities[k] / top);
    }
    return out;
}

std::vector<std::vector<Peak3>> averagineEnvelope(double monoMz, int charge, float apexRt, float height) {
    std::vector<std::vector<Peak3>> out;
    for (const auto& [mz, rel] : averagineIsotopes(monoMz, charge)) {
        // 21 samples of 0.5 at sigma 2 reach 2.5 sigma to both sides, where the trace has dropped
        // to about 4 % of its apex.
        out.push_back(gaussianTrace(mz, apexRt, 2.0f, 0.5f, 21, height * static_cast<float>(rel)));
    }
    return out;
}

std::vector<std::vector<Peak4>> averagineEnvelope4d(double monoMz, int charge, float apexRt, float height,
                                                    float mobility, float mobilityStep) {
    std::vector<std::vector<Peak4>> out;
    float m = mobility;
    for (const auto& [mz, rel] : averagineIsotopes(monoMz, charge)) {
        std::vector<Peak4> peaks;
        for (const auto& p : gaussianTrace(mz, apexRt, 2.0f, 0.5f, 21, height * static_cast<float>(rel))) {
            peaks.push_back({p.rt, m, p.mz, p.intensity});
        }
        out.push_back(std::move(peaks));
        // Advances per returned isotope: from 1.0 with step 0.01 the traces lie at 1.00, 1.01,
        // 1.02.
        m += mobilityStep;
    }
    return out;
}

PrecursorInfo precursor(std::uint64_t id, double rt, double lo, double hi,
                        std::optional<std::pair<double, double>> mobilityWindow) {
    PrecursorInfo p(id, rt, 0.0, 0, 0.0, (lo + hi) / 2, 0.0, {lo, hi}, 0);
    if (mobilityWindow) {
        p.dorixInfo = DorixInfo(0, (mobilityWindow->first + mobilityWindow->second) / 2, *mobilityWindow);
    }
    return p;
}

PrecursorInfo placeholderPrecursor(std::uint64_t id) {
    // NaN compares unequal even to itself, so code that meets these fields has to test with isnan.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return PrecursorInfo(id, nan, nan, 0, nan, nan, nan, {nan, nan}, 0);
}

nupf::ParameterSet defaultParameters(bool tims) {
    nupf::ParameterSet set("");
    declareDeisotopingParameters(set, tims);
    declareClusterPreparationParameters(set, tims);
    // Required keys count as given only once a value is set, as the command line does.
    set.setParameterValue("substanceClass", std::string("peptides"));
    // Together with chargeMax this gives the range [1,3]; a test that raises chargeMin alone above
    // 3 makes the set invalid.
    set.setParameterValue("chargeMin", 1);
    set.setParameterValue("chargeMax", 3);
    set.setParameterValue("polarity", std::string("positive"));
    set.setParameterValue("massTolerance", 0.007);
    set.setParameterValue("massToleranceUnit", std::string("Da"));
    return set;
}

Peaks4d peakTable(const std::vector<Peak4>& peaks) {
    std::vector<double> mz;
    std::vector<float> mob, rt, in;
    for (const auto& p : peaks) {
        mz.push_back(p.mz);
        mob.push_back(p.mobility);
        rt.push_back(p.rt);
        in.push_back(p.intensity);
    }
    // The loop appends once to all four columns per peak, so they have equal length as they are
    // moved in.
    return Peaks4d(std::move(mz), std::move(mob), std::move(rt), std::move(in));
}

}  // namespace vexo::algorithm::deisotoping_testkit
