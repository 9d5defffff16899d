// Recall of known compounds on generated spectra, and identical results whatever
// the number of concurrent bodies.
#include "deconv_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace {

using namespace deconv_test;
namespace tags = vexo::algorithm::tags;
namespace gen = vexo::algorithm::testing;

// The three vectors run in parallel: index i is the same spectrum in each, so they must grow
// together.
struct Workload {
    std::vector<MsmsPeaklist> spectra;
    std::vector<std::vector<gen::CompoundTruth>> truth;
    std::vector<MsDeconvolutionParameters> parameters;
};

// Spectrum i uses the seed firstSeed + i, which makes every workload repeatable. The tests start
// at 1000, 5000 and 9000 with 200 spectra each, so their seeds do not overlap.
Workload makeWorkload(std::size_t count, const gen::RandomSpectrumOptions& options, std::uint64_t firstSeed) {
    Workload w;
    for (std::size_t i = 0; i < count; ++i) {
        const auto spec = gen::randomSpectrumSpec(options, firstSeed + i);
        auto spectrum = gen::generateSpectrum(spec);
        // Peaks and truth are moved out of separate members, so the second move still finds its
        // data intact.
        w.spectra.push_back(std::move(spectrum.peaks));
        w.truth.push_back(std::move(spectrum.truth));
        // Resolution 20000 as the ion-mobility peak-list information sets it.
        w.parameters.push_back(
            forSpectrum([](vexo::nupf::ParameterSet& s) { s.setParameterValue("chargeMax", boost::any(4)); },
                        {static_cast<int>(i), 1, 0.0, spec.peakWidth}));
    }
    return w;
}

/// Everything a result sink reads, as text with full precision.
std::string fingerprint(const MsDeconvolutionCompoundList& list) {
    std::ostringstream os;
    // Seventeen significant digits are enough to tell any two different doubles apart, so equal
    // text means equal numbers.
    os.precision(17);
    os << list.adductMz << ";";
    for (const auto& p : list.peaks) os << p.get<tags::Index>() << ",";
    for (const auto& c : list.compounds) {
        // The bar opens each compound and appears nowhere else. The determinism test searches for
        // it to see whether a spectrum gave any compounds.
        os << "|" << c.neutralMass << " " << c.score;
        for (const auto& component : c.components) {
            // A missing charge is written as 0. The statistics are dereferenced unchecked, so
            // every component must have them.
            os << " z" << component.charge.value_or(0) << " m" << component.getMainPeak().get<tags::Index>() << " d"
               << component.deamidation << " s" << component.statistics->sumIntensity << ":";
            for (const auto& p : component.peaks) os << p.get<tags::Index>() << ",";
        }
    }
    return os.str();
}

/// Runs every spectrum on `threads` plain threads, each with its own body.
std::vector<std::string> runAll(const Workload& w, unsigned threads) {
    // The result has its full size before the threads start. Each thread writes only to the slots
    // of the indexes it drew, so no lock is needed and nothing is reallocated.
    std::vector<std::string> out(w.spectra.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            MsDeconvolution<MsmsPeaklist> body;
            // The atomic increment hands out each index once. Every thread stops on its first
            // index past the end: with 200 spectra and 8 threads they draw 200 to 207 and the
            // counter ends at 208.
            for (std::size_t i = next++; i < w.spectra.size(); i = next++) {
                MsDeconvolutionCompoundList list;
                body.process(w.spectra[i], w.parameters[i], list);
                out[i] = fingerprint(list);
            }
        });
    }
    // The threads refer to local variables of this function, so all of them must be joined before
    // it returns.
    for (auto& t : pool) t.join();
    return out;
}

// The total and found counters run over generated compounds, the other three over reported ones.
// One reported compound may match several generated ones, so found and unmatched need not add up
// to reported.
struct Recall {
    std::size_t total = 0;
    std::size_t found = 0;
    std::size_t reported = 0;
    std::size_t unmatched = 0;
    std::size_t multiCharge = 0;
    // With no generated compounds this is 0/0, which is NaN and fails the comparisons in the
    // tests.
    double fraction() const { return static_cast<double>(found) / static_cast<double>(total); }
    void print(const char* what) const {
        std::printf(
            "%s: %zu of %zu compounds found (%.3f); %zu compounds reported, %zu of them match no generated "
            "compound, %zu with more than one charge state\n",
            what, found, total, fraction(), reported, unmatched, multiCharge);
    }
};

// Both the mass and the charge must agree. A mass of 1000.015 matches a true 1000.000, while
// 1000.03 does not. Only the first component's charge is considered, without its sign, and the
// compound must have at least one component.
bool matches(const MsDeconvolutionCompound& c, const gen::CompoundTruth& truth) {
    if (std::fabs(c.neutralMass - truth.neutralMass) > 0.02) return false;
    const int z = std::abs(c.components.front().charge.value_or(0));
    return std::find(truth.charges.begin(), truth.charges.end(), z) != truth.charges.end();
}

/// Generated compounds found with a correct charge and mass within 0.02 Da.
Recall recall(const Workload& w) {
    Recall r;
    MsDeconvolution<MsmsPeaklist> body;
    for (std::size_t i = 0; i < w.spectra.size(); ++i) {
        MsDeconvolutionCompoundList list;
        body.process(w.spectra[i], w.parameters[i], list);
        EXPECT_TRUE(ascending(list));
        for (const auto& truth : w.truth[i]) {
            ++r.total;
            // Each generated compound counts at most once, however many reported ones match it.
            const bool hit = std::any_of(list.compounds.begin(), list.compounds.end(),
                                         [&](const MsDeconvolutionCompound& c) { return matches(c, truth); });
            r.found += hit ? 1 : 0;
        }
        for (const auto& c : list.compounds) {
            ++r.reported;
            r.multiCharge += c.components.size() > 1 ? 1 : 0;
            const bool known = std::any_of(w.truth[i].begin(), w.truth[i].end(),
                                           [&](const gen::CompoundTruth& t) { return matches(c, t); });
            r.unmatched += known ? 0 : 1;
        }
    }
    return r;
}

gen::RandomSpectrumOptions noiseFree() {
    gen::RandomSpectrumOptions o;
    o.maxCompounds = 5;
    o.maxCharge = 4;
    o.minMass = 500.0;
    o.maxMass = 4000.0;
    o.minGap = 2.0;
    o.minMonoisotopic = 200.0;  // 20 x the default intensity filter
    o.resolution = 20000.0;
    return o;
}

// Starts from the noise-free options, so both recall tests use the same compounds' ranges and
// differ in the disturbances alone.
gen::RandomSpectrumOptions noisy() {
    auto o = noiseFree();
    o.noisePeaks = 150;
    o.mzJitterPpm = 2.0;
    o.intensityJitter = 0.1;
    return o;
}

TEST(MsDeconvolutionRecall, NoiseFreeSpectra) {
    const auto r = recall(makeWorkload(200, noiseFree(), 1000));
    r.print("without noise");
    // The seeds are fixed, so this limit does not fluctuate between runs; a drop below it comes
    // from a change in the code.
    EXPECT_GE(r.fraction(), 0.9);
    EXPECT_GT(r.multiCharge, 20u);
}

TEST(MsDeconvolutionRecall, NoisySpectraIsPrinted) {
    const auto r = recall(makeWorkload(200, noisy(), 5000));
    r.print("with noise (150 noise peaks, 2 ppm m/z and 10 % intensity jitter)");
    // The recall with noise is meant to be read from the output, so the limit only demands that
    // something was found.
    EXPECT_GT(r.fraction(), 0.0);
}

TEST(MsDeconvolutionDeterminism, OneAndEightConcurrentBodiesAndARerun) {
    const auto w = makeWorkload(200, noisy(), 9000);
    // The run on one thread is the reference. The second run on eight threads gives the scheduling
    // another chance to differ.
    const auto serial = runAll(w, 1);
    const auto parallel = runAll(w, 8);
    const auto again = runAll(w, 8);
    std::size_t withCompounds = 0;
    for (std::size_t i = 0; i < serial.size(); ++i) {
        EXPECT_EQ(parallel[i], serial[i]) << "spectrum " << i;
        EXPECT_EQ(again[i], serial[i]) << "spectrum " << i;
        withCompounds += serial[i].find('|') != std::string::npos ? 1 : 0;
    }
    // Without this, the comparisons would also succeed if every spectrum gave an empty result.
    EXPECT_GT(withCompounds, 150u);
}

}  // namespace
