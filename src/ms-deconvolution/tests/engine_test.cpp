// The deconvolution engine on generated and hand-made spectra.
#include "deconv_fixtures.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using namespace deconv_test;
using vexo::nupf::ParameterSet;
namespace tags = vexo::algorithm::tags;
namespace gen = vexo::algorithm::testing;

// Drives the deconvolution engine at two levels. One test runs generated spectra through the
// public body, while the others call single steps of MsDeconvolutionV2 on small peak tables whose
// outcome can be worked out by hand. PreparedEngine joins table, list and engine after `prepare`,
// the state that the stepwise calls work from. Much of the evidence is log text: which anchors and
// charges were tried shows only in captured messages, so rewording a message in the engine breaks
// tests here. A LogCapture is therefore created just before the call it observes.
constexpr double kHydrogen = 1.00782503207;

// Keeps only m/z and intensity. The FWHM is dropped because `internalTable` computes it again from
// the width model it is given.
std::vector<std::pair<double, float>> linesOf(const MsmsPeaklist& t) {
    std::vector<std::pair<double, float>> out;
    for (std::size_t i = 0; i < t.size(); ++i) out.emplace_back(t.value<tags::MZ>(i), t.value<tags::Intensity>(i));
    return out;
}

// A component without a charge reads as 0, which matches no expected charge, so the comparison
// fails with a readable list instead of an exception.
std::vector<int> chargesOf(const MsDeconvolutionCompound& c) {
    std::vector<int> z;
    for (const auto& component : c.components) z.push_back(component.charge.value_or(0));
    return z;
}

/// An engine over hand-made lines, prepared but not run.
struct PreparedEngine {
    // Members initialise in declaration order, so `table` is built before `prepare` takes handles
    // to it. After this call the engine works on `list` without being passed it again:
    // `verifyUniqueSet` removes compounds from it, for instance. Keep the object in place while
    // the engine is in use.
    PreparedEngine(const std::vector<std::pair<double, float>>& peaks, const MsDeconvolutionParameters& p, double width)
        : table(internalTable(peaks, p.peakWidth)), engine(p, width) {
        engine.prepare(handles(table), p, list);
    }
    MsDeconvolutionPeak byMz(double mz) const {
        // Compares doubles exactly, so callers must pass the same value the row was built from.
        // With duplicate m/z values the first row wins.
        for (std::size_t i = 0; i < table->size(); ++i) {
            if (table->value<tags::MZ>(i) == mz) return MsDeconvolutionPeak(table, i);
        }
        throw std::logic_error("no such peak");
    }
    std::shared_ptr<MsDeconvolutionPeakTable> table;
    MsDeconvolutionCompoundList list;
    MsDeconvolutionV2 engine;
};

TEST(MsDeconvolutionEngine, GeneratedSpectraTable) {
    struct Case {
        const char* name;
        gen::SpectrumSpec spec;
        std::function<void(ParameterSet&)> adjust;
        std::vector<int> charges;  // of the one expected compound, lead first
        const char* mustLog = "";
    };
    // `scale` runs parallel to `charges`: {2, 3} with {1.0, 0.6} makes charge 3 weaker than charge
    // 2, which is why charge 2 is expected as the lead.
    auto single = [](double mass, std::vector<int> charges, std::vector<double> scale, int polarity = 1) {
        gen::SpectrumSpec s;
        s.compounds = {{mass, std::move(charges), 20000.0, std::move(scale)}};
        s.polarity = polarity;
        return s;
    };
    // The charge-4 case is ambiguous by design: its lines lie 1.00309 / 4 = 0.2508 apart, so every
    // second line is 0.5015 apart and looks like a charge-2 envelope. The expected log line proves
    // that this reading was considered and refused, not merely missed.
    const std::vector<Case> cases = {
        {"peptide at charges 2 and 3", single(1500.75, {2, 3}, {1.0, 0.6}), {}, {2, 3}},
        {"charge 4 keeps its charge over the charge-2 harmonic",
         single(3200.4, {4}, {}),
         [](ParameterSet& s) { s.setParameterValue("chargeMax", boost::any(4)); },
         {4},
         "isHarmonic: Charge 2: Harmonic of 4"},
        {"charge range 1..1 still finds charge 1",
         single(880.4, {1}, {}),
         [](ParameterSet& s) {
             s.setParameterValue("chargeMin", boost::any(1));
             s.setParameterValue("chargeMax", boost::any(1));
         },
         {1}},
        {"negative spectrum gives negative charges", single(1500.75, {2, 3}, {1.0, 0.6}, -1), {}, {-2, -3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spectrum = gen::generateSpectrum(c.spec);
        // The record must carry the polarity and width model the spectrum was generated with, as
        // the sign of the reported charges and the peak matching depend on them.
        PeaklistInfo info{5, c.spec.polarity, 0.0, c.spec.peakWidth};
        vexo::testing::LogCapture log;
        const auto list = deconvolute(spectrum.peaks, forSpectrum(c.adjust, info));
        // Tests the first character, so only cases that name a message check the log.
        if (*c.mustLog) {
            EXPECT_GE(log.count(c.mustLog), 1u);
        }
        EXPECT_TRUE(ascending(list));
        ASSERT_EQ(list.compounds.size(), 1u);
        const auto& found = list.compounds[0];
        // Compares order as well as content: the lead component has to come first.
        EXPECT_EQ(chargesOf(found), c.charges);
        const double truth = spectrum.truth[0].neutralMass;
        EXPECT_NEAR(found.neutralMass, truth, 0.01);
        // The monoisotopic peak (the lowest of the envelope) is the main peak.
        const auto& lead = found.components[0];
        EXPECT_EQ(lead.mainPeakIdx, 0);
        EXPECT_NEAR(lead.getMainPeak().get<tags::MZ>(), spectrum.truth[0].monoisotopicMz[0], 1e-6);
        EXPECT_LT(found.score, 0.01);
        for (const auto& component : found.components) {
            ASSERT_TRUE(component.statistics.has_value());
            EXPECT_TRUE(component.hasMainPeak());
        }
    }
}

TEST(MsDeconvolutionEngine, AnchorsSkippedAsReporterIonsExclusionsAndBelowThreshold) {
    auto p = forSpectrum([](ParameterSet& s) {
        s.setParameterValue("reporterIons", boost::any(std::string("TMT6")));
        s.setParameterValue("exclusionMassesStart", boost::any(std::vector<double>{500.0}));
        s.setParameterValue("exclusionMassesEnd", boost::any(std::vector<double>{510.0}));
    });
    // Base peak 10000: the anchor loop stops at the first peak of intensity 100 or less.
    PreparedEngine e({{126.13, 5000.0f},
                      {126.15, 4000.0f},
                      {500.0, 3000.0f},
                      {510.0, 2000.0f},
                      {700.0, 10000.0f},
                      {800.0, 100.5f},
                      {900.0, 100.0f},
                      {950.0, 99.0f}},
                     p, 0.01);
    vexo::testing::LogCapture log;
    e.engine.determineBestChargeState(handles(e.table), p, e.list);
    EXPECT_EQ(
        log.count(
            "Peak is within 1.5*fwhm of a reporter ion for Kit 'TMT6'. Skipping. Deconvoluted Peak: {mz = 126.13,"),
        1u);
    EXPECT_EQ(log.count("Trying charges for peak at mz = 126.15======"), 1u);
    EXPECT_EQ(log.count("Peak is inside exclusion mass ranges. Skipping. Deconvoluted Peak: {mz = 500,"), 1u);
    EXPECT_EQ(log.count("Trying charges for peak at mz = 510======"), 1u);
    EXPECT_EQ(log.count("Trying charges for peak at mz = 800======"), 1u);
    // The threshold is 0.01 * 10000 = 100 and the comparison is strict: 100.5 is still tried,
    // while exactly 100 ends the loop.
    EXPECT_EQ(log.count("Trying charges for peak at mz = 900======"), 0u);
    EXPECT_EQ(log.count("Anchor peak threshold = 100"), 1u);
    EXPECT_TRUE(e.list.compounds.empty());
    // `prepare` puts the list in order of intensity for the anchor loop; by the end of the run it
    // must be back in m/z order, with skipped peaks still present.
    EXPECT_TRUE(ascending(e.list));
    EXPECT_EQ(e.list.peaks.size(), 8u);
}

TEST(MsDeconvolutionEngine, MassRangeLimitsTheChargesTried) {
    struct Case {
        double lower, upper;
        std::vector<int> tried;
    };
    for (const Case& c : {Case{0.0, 1000.0, {2, 1}}, Case{900.0, 1e308, {3}}}) {
        auto p = forSpectrum([&](ParameterSet& s) {
            s.setParameterValue("massLowerBound", boost::any(c.lower));
            s.setParameterValue("massUpperBound", boost::any(c.upper));
        });
        PreparedEngine e({{400.2, 1000.0f}}, p, 0.02);
        vexo::testing::LogCapture log;
        // A lone peak has no isotopes, so each charge that is tried ends in a rejection message.
        // That makes the rejections a record of the charges tried; a charge outside the mass range
        // leaves none.
        EXPECT_FALSE(e.engine.checkChargeStates(e.byMz(400.2)).has_value());
        std::vector<int> tried;
        // Probes charges from high to low, so the expected lists must be descending too. The
        // result shows which charges were tried exactly once, not the order in which the engine
        // tried them.
        for (int z = 3; z >= 1; --z) {
            if (log.count("tryChargeState: Charge " + std::to_string(z) + " for mz=400.2 rejected") == 1)
                tried.push_back(z);
        }
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(log.count("checkChargeStates: No charge state match found for 400.2"), 1u);
    }
}

// Unlike the probe in the mass range test, this keeps the order of the log lines, which is the
// order of the search.
std::vector<int> relatedChargesTried(const vexo::testing::LogCapture& log) {
    std::vector<int> out;
    const std::string marker = "findRelatedPeaks: looking for related mz ";
    for (const auto& line : log.lines()) {
        const auto at = line.find(marker);
        if (at == std::string::npos) continue;
        const auto charge = line.find(", charge ", at);
        // The 9 skips the length of ", charge ". `stoi` accepts a minus sign and stops at the
        // first character after the number, so negative charges parse as well.
        out.push_back(std::stoi(line.substr(charge + 9)));
    }
    return out;
}

// From an anchor at charge 2 the search goes up first, then down. Going up stops at the first
// charge not found: with {2, 4} present, charge 3 is missing, so 4 is never looked for and only
// the lead component remains. Charge 1 is still tried afterwards.
TEST(MsDeconvolutionEngine, RelatedChargeOrder) {
    struct Case {
        std::vector<int> present;
        int polarity;
        std::vector<int> tried;
        std::size_t components;
    };
    for (const Case& c :
         {Case{{2, 3, 4}, 1, {3, 4, 1}, 3}, Case{{2, 4}, 1, {3, 1}, 1}, Case{{2, 3, 4}, -1, {-3, -4, -1}, 3}}) {
        SCOPED_TRACE(c.tried.size());
        gen::SpectrumSpec spec;
        std::vector<double> scale(c.present.size(), 0.5);
        // The first charge must be the strongest, because the test takes row 0 of the prepared
        // list as a charge-2 peak.
        scale[0] = 1.0;
        spec.compounds = {{2400.2, c.present, 20000.0, scale}};
        spec.polarity = c.polarity;
        const auto spectrum = gen::generateSpectrum(spec);
        auto p = forSpectrum([](ParameterSet& s) { s.setParameterValue("chargeMax", boost::any(4)); },
                             {1, c.polarity, 0.0, spec.peakWidth});
        PreparedEngine e(linesOf(spectrum.peaks), p, 0.03);
        const auto anchor = e.list.peaks.getRow(0);  // the most intense: charge 2
        vexo::testing::LogCapture log;
        // The charge is passed without a sign even for the negative spectrum; the engine applies
        // the polarity, as the expected {-3, -4, -1} shows.
        const auto compound = e.engine.tryChargeState(anchor, 2);
        ASSERT_TRUE(compound.has_value());
        EXPECT_EQ(relatedChargesTried(log), c.tried);
        EXPECT_EQ(compound->components.size(), c.components);
    }
}

TEST(MsDeconvolutionEngine, FindRelatedPeakWindows) {
    struct Case {
        bool fixed;
        double peak;
        bool found;
    };
    // 100 ppm of 1000 is 0.1; the automatic window is the peak's own FWHM (0.05 at R 20000).
    for (const Case& c : {Case{true, 1000.09, true}, Case{true, 1000.11, false}, Case{true, 999.91, true},
                          Case{false, 1000.04, true}, Case{false, 1000.06, false}}) {
        SCOPED_TRACE(c.peak);
        auto p = forSpectrum([&](ParameterSet& s) {
            if (!c.fixed) return;
            s.setParameterValue("autoWindow", boost::any(false));
            s.setParameterValue("massAgreement", boost::any(1.0));
        });
        // The peaks at 900 and 1100 are far outside each window, so a hit can only be the middle
        // peak, and a miss has to be recognised with neighbours on both sides.
        PreparedEngine e({{900.0, 50.0f}, {c.peak, 100.0f}, {1100.0, 50.0f}}, p, 0.03);
        const auto hit = e.engine.findRelatedPeak(1000.0);
        EXPECT_EQ(hit.has_value(), c.found);
        if (hit) {
            EXPECT_EQ(hit->get<tags::MZ>(), c.peak);
        }
    }
    // A set agreement of 0.0 is an exact match.
    auto exact = forSpectrum([](ParameterSet& s) {
        s.setParameterValue("autoWindow", boost::any(false));
        s.setParameterValue("massAgreement", boost::any(0.0));
    });
    PreparedEngine e({{1000.0, 100.0f}, {1000.001, 100.0f}}, exact, 0.03);
    ASSERT_TRUE(e.engine.findRelatedPeak(1000.0).has_value());
    EXPECT_EQ(e.engine.findRelatedPeak(1000.0)->get<tags::MZ>(), 1000.0);
    // The target lies between the two rows, 0.0005 from each. With a zero window the nearest peak
    // must not be returned in place of an exact match.
    EXPECT_FALSE(e.engine.findRelatedPeak(1000.0005).has_value());
}

// The accepted shapes have one apex, however steep or flat the sides: 100, 1000, 900 passes, and
// so does a flat run ending in 1000. The refused ones fall and rise again between peaks of 1000,
// as in 1000, 100, 1000.
TEST(MsDeconvolutionEngine, EnvelopeShape) {
    struct Case {
        std::vector<float> v;
        double cutoff;
        bool ok;
    };
    for (const Case& c :
         {Case{{100, 1000, 100}, 75.0, true}, Case{{1000, 100, 1000}, 10.0, false}, Case{{100, 1000, 900}, 10.0, true},
          Case{{10, 10, 10, 10, 10, 1000}, 75.0, true}, Case{{1000, 10, 10, 10, 10, 1000}, 50.0, false},
          Case{{100, 1000, 100, 1000, 100, 1000, 100, 50}, 10.0, false}}) {
        SCOPED_TRACE(::testing::PrintToString(c.v));
        EXPECT_EQ(MsDeconvolutionV2::isEnvelopeShapeOk(c.v, c.cutoff), c.ok);
    }
}

// The width of 0.6 exceeds the charge-2 isotope spacing of about 0.5015, so neighbouring isotopes
// merge. The charge range is fixed at 2 because charge 1, with a spacing of about 1.003, would
// still be wider than 0.6.
TEST(MsDeconvolutionEngine, PoorResolutionRejectsEveryAnchor) {
    gen::SpectrumSpec spec;
    spec.compounds = {{1500.75, {2}, 20000.0, {}}};
    const auto spectrum = gen::generateSpectrum(spec);
    auto p = forSpectrum([](ParameterSet& s) {
        s.setParameterValue("chargeMin", boost::any(2));
        s.setParameterValue("chargeMax", boost::any(2));
    });
    PreparedEngine e(linesOf(spectrum.peaks), p, 0.6);
    vexo::testing::LogCapture log;
    e.engine.determineBestChargeState(handles(e.table), p, e.list);
    EXPECT_TRUE(e.list.compounds.empty());
    EXPECT_GE(log.count("Resolution is not good enough to separate isotope peaks"), 3u);
    EXPECT_EQ(log.count("tryChargeState: Found anchor component"), 0u);
}

TEST(MsDeconvolutionEngine, WorkedScores) {
    auto p = forSpectrum();
    auto t = internalTable({{500.0, 100.0f},
                            {500.5016, 50.0f},
                            {501.0, 20.0f},
                            {501.5, 10.0f},
                            {502.0, 5.0f},
                            {502.5, 2.0f},
                            {503.0, 1.0f},
                            {503.5, 1.0f},
                            {504.0, 1.0f}});
    MsDeconvolutionV2 engine(p, 0.02);
    // Builds a compound by hand with a given score. `resetParents` comes after the components are
    // in their final vector, an order that every builder in these tests follows.
    auto compoundOf = [&](std::vector<std::size_t> rows, int charge, double score) {
        MsDeconvolutionComponent c;
        c.charge = charge;
        for (auto r : rows) c.insertPeak(MsDeconvolutionPeak(t, r));
        c.setMainPeakIdx(0);
        MsDeconvolutionCompound compound;
        compound.components = {c};
        compound.resetParents();
        compound.score = score;
        return compound;
    };
    const auto candidate = compoundOf({0, 1, 2, 3, 4, 5, 6, 7, 8}, 3, 0.004);
    const auto best = compoundOf({0, 1, 2, 3}, 2, 0.005);
    // A lower score is better: 0.004 beats 0.005. In the next check the same nine peaks with 0.02
    // lose, so a larger number of peaks does not make up for a worse score.
    EXPECT_TRUE(engine.compareCompounds(candidate, best));
    EXPECT_FALSE(engine.compareCompounds(compoundOf({0, 1, 2, 3, 4, 5, 6, 7, 8}, 3, 0.02), best));

    // The candidate has charge 2 and 3 peaks, the best has charge 4 and 6 peaks, and their scores
    // come last in the order best, candidate. Each following check changes one argument, and that
    // alone ends the harmonic verdict: a candidate score of 0.004, a charge of 3 that does not
    // divide 4, or 6 peaks instead of 3.
    EXPECT_TRUE(engine.isHarmonic(2, 4, 3, 6, 0.1, 0.01));
    EXPECT_FALSE(engine.isHarmonic(2, 4, 3, 6, 0.1, 0.004));
    EXPECT_FALSE(engine.isHarmonic(3, 4, 3, 6, 0.1, 0.01));
    EXPECT_FALSE(engine.isHarmonic(2, 4, 6, 6, 0.1, 0.01));
    // A harmonic candidate never replaces the best, whatever its score.
    EXPECT_FALSE(engine.compareCompounds(compoundOf({0, 1, 2}, 2, 0.01), compoundOf({0, 1, 2, 3, 4, 5}, 4, 0.1)));

    const auto pair = compoundOf({0, 1}, 2, 0.0);
    // The main peak alone gives 2 * 500.0 - 2 * 1.00782503207 = 997.98435, which already sits at
    // the edge of the tolerance, so a small change in how the peaks are combined will show.
    EXPECT_NEAR(MsDeconvolutionV2::computeCompoundMass(pair, kHydrogen), 997.9843, 5e-5);

    // Scoring reads the stored statistics and not only the peaks, so the centroids are set
    // directly. Adding kHydrogen to them makes the neutral masses at charge 1 round numbers.
    auto scored = [&](std::vector<double> centroids) {
        MsDeconvolutionCompound c;
        for (double centroid : centroids) {
            MsDeconvolutionComponent component;
            component.charge = 1;
            for (std::size_t r = 0; r < 3; ++r) component.insertPeak(MsDeconvolutionPeak(t, r));
            component.setMainPeakIdx(0);
            component.statistics = MsDeconvolutionComponentStatistics{1.0f, centroid, centroid};
            c.components.push_back(component);
        }
        c.resetParents();
        return c;
    };
    // One component has no spread between charge states, hence exactly 0. In the next check the
    // masses 1000 and 1000.01 each lie 0.005 from their mean, a relative deviation of 5e-6, which
    // the score scales down further.
    EXPECT_EQ(engine.uniqueCompoundScore(scored({1000.0 + kHydrogen})), 0.0);
    EXPECT_NEAR(engine.uniqueCompoundScore(scored({1000.0 + kHydrogen, 1000.01 + kHydrogen})), 1.4434e-6, 1e-9);
    auto withoutStats = scored({1000.0});
    withoutStats.components[0].statistics.reset();
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { engine.uniqueCompoundScore(withoutStats); }),
              "Trying to compare component without stats. (Programming error, fix this)");
    vexo::testing::LogCapture log;
    // An empty compound does not throw. It gets a huge score, and since lower is better it loses
    // to any ordinary one.
    EXPECT_EQ(engine.uniqueCompoundScore(MsDeconvolutionCompound{}), 1e9);
    EXPECT_TRUE(log.has("WARN", "A compound without components is being processed. Something went wrong..."));

    // The RMS deviation reads the neutral masses written by calculatePredictedPeakMzs.
    pair.calculatePredictedPeakMzs(kHydrogen, 997.9843);
    EXPECT_NEAR(MsDeconvolutionV2::compoundMassDeviation(pair, 997.9843), 1.0e-4, 1e-4);
}

TEST(MsDeconvolutionEngine, DuplicateMzDoesNotEndTheRun) {
    // Two peaks at exactly 500.0, the later the more intense, inside a charge-2 envelope.
    const std::vector<std::pair<double, float>> peaks = {{499.0, 50.0f},      {500.0, 400.0f},     {500.0, 1000.0f},
                                                         {500.50143, 600.0f}, {501.00286, 250.0f}, {501.5043, 80.0f}};
    auto p = forSpectrum();
    PreparedEngine e(peaks, p, 0.025);
    vexo::testing::LogCapture log;
    EXPECT_NO_THROW(e.engine.determineBestChargeState(handles(e.table), p, e.list));
    // The weaker twin is tried as an anchor too: the search steps over the stronger one
    // (ordered first among equal m/z) to reach its own row.
    EXPECT_EQ(log.count("Trying charges for peak at mz = 500======"), 2u);
    EXPECT_EQ(log.count("Couldn't find peak"), 0u);
    EXPECT_EQ(e.list.peaks.size(), peaks.size());
    EXPECT_TRUE(ascending(e.list));
    // Trying the weaker twin as an anchor must not produce a second compound from the same
    // envelope.
    ASSERT_EQ(e.list.compounds.size(), 1u);
    EXPECT_EQ(e.list.compounds[0].components[0].charge, 2);
    // Both rows at 500.0 stay in the list, the stronger first; the anchor (row 2) is in the component.
    EXPECT_EQ(e.list.peaks.getRow(1).index(), 2u);
    EXPECT_EQ(e.list.peaks.getRow(2).index(), 1u);
    EXPECT_TRUE(e.list.isAssigned(MsDeconvolutionPeak(e.table, 2)));
    EXPECT_FALSE(e.list.isAssigned(MsDeconvolutionPeak(e.table, 1)));
}

// The stranger has the same m/z and intensity as row 0 but belongs to another table. The lookup
// must go by table and row, since matching on values would accept it.
TEST(MsDeconvolutionEngine, AnchorMissingFromThePeaksIsAProgrammingError) {
    auto p = forSpectrum();
    PreparedEngine e({{500.0, 1000.0f}, {500.5, 500.0f}}, p, 0.025);
    auto stranger = internalTable({{500.0, 1000.0f}});
    vexo::testing::LogCapture log;
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>(
                  [&] { e.engine.findResolvedIsotopes(MsDeconvolutionPeak(stranger, 0), 2, std::nullopt); }),
              "Couldn't find peak in peaklist. Duplicate mass in input list?");
    EXPECT_TRUE(log.has("ERROR", "Couldn't find peak in peaklist. Duplicate mass in input list?"));
}

TEST(MsDeconvolutionEngine, ProgressAndCancellation) {
    gen::SpectrumSpec spec;
    spec.compounds = {{1500.75, {2}, 20000.0, {}}, {900.3, {1}, 20000.0, {}}};
    const auto spectrum = gen::generateSpectrum(spec);
    auto p = forSpectrum();
    std::vector<double> reports;
    int polls = 0;
    // The third poll is the first to return true, so two anchors are handled and the run stops at
    // index 2. The single report of 0.0 shows that progress is not reported for each anchor.
    MsDeconvolutionProgress progress{[&] { return ++polls > 2; }, [&](double f) { reports.push_back(f); }};
    auto table = internalTable(linesOf(spectrum.peaks));
    MsDeconvolutionV2 engine(p, 0.03, progress);
    MsDeconvolutionCompoundList list;
    vexo::testing::LogCapture log;
    // This engine never had a separate `prepare` call, so the full run has to do its own
    // preparation.
    engine.determineBestChargeState(handles(table), p, list);
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(reports, std::vector<double>{0.0});
    EXPECT_TRUE(
        log.has("INFO", "Algorithm was canceled. Stopping at 2 of " + std::to_string(table->size()) + " peaks."));
    // Cancelling must still leave the list in m/z order, not in the intensity order of the anchor
    // loop.
    EXPECT_TRUE(ascending(list));
}

/// Peaks of a charge-2 envelope starting at `mono` (spacing 1.00309 / 2).
std::vector<std::pair<double, float>> envelope2(double mono, const std::vector<float>& intensities,
                                                std::size_t missing = 99) {
    std::vector<std::pair<double, float>> out;
    for (std::size_t k = 0; k < intensities.size(); ++k) {
        // Skipping an index leaves a gap and does not move later isotopes. The default of 99 is
        // beyond the lists used here, so nothing is left out.
        if (k != missing) out.emplace_back(mono + k * 1.00309 / 2, intensities[k]);
    }
    return out;
}

std::vector<double> mzsOf(const MsDeconvolutionComponent& c) {
    std::vector<double> out;
    for (const auto& p : c.peaks) out.push_back(p.get<tags::MZ>());
    return out;
}

TEST(MsDeconvolutionEngine, ResolvedIsotopeSearch) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, float>> peaks;
        double anchor;
        bool proteomics;
        std::size_t count;  // peaks of the component (0: none)
        double mainMz;
        bool deamidation;
    };
    const double m = 1.00309 / 2;
    // The 900.0 and 500.0 cases start one spacing lower so that the anchor is the second peak and
    // the left search has something to find. In the first case seven peaks are offered and six
    // kept: the anchor plus five to its right.
    const std::vector<Case> cases = {
        // m0 ~ 1198.6 with proteomics: nothing to the left, at most five isotopes to the right.
        {"right search stops after nRight", envelope2(600.3, {1000, 700, 400, 200, 100, 60, 40}), 600.3, true, 6, 600.3,
         false},
        {"a missing second isotope is skipped once", envelope2(600.3, {1000, 700, 400, 200, 100, 60}, 2), 600.3, true,
         5, 600.3, false},
        {"a missing first isotope ends the search", envelope2(600.3, {1000, 700, 400, 200}, 1), 600.3, true, 0, 0.0,
         false},
        {"proteomics: the lowest peak is the main peak", envelope2(900.0 - m, {800, 1000, 800, 500, 250}), 900.0, true,
         5, 900.0 - m, false},
        {"no proteomics: the most intense peak is the main peak", envelope2(500.0 - m, {800, 1000, 800, 500}), 500.0,
         false, 4, 500.0, false},
        {"a first right isotope higher than a light anchor is a deamidation", envelope2(600.3, {600, 1000, 700}), 600.3,
         true, 3, 600.3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = forSpectrum([&](ParameterSet& s) { s.setParameterValue("proteomics", boost::any(c.proteomics)); });
        PreparedEngine e(c.peaks, p, 0.03);
        // The anchor is looked up by exact value, which works for the shifted envelopes because
        // subtracting m from 900.0 or 500.0 and adding it back rounds to the same double.
        const auto component = e.engine.findResolvedIsotopes(e.byMz(c.anchor), 2, std::nullopt);
        ASSERT_EQ(component.has_value(), c.count != 0);
        if (!component) continue;
        EXPECT_EQ(component->peaks.size(), c.count) << ::testing::PrintToString(mzsOf(*component));
        EXPECT_NEAR(component->getMainPeak().get<tags::MZ>(), c.mainMz, 1e-9);
        EXPECT_EQ(component->deamidation, c.deamidation);
        EXPECT_EQ(component->charge, 2);
        const auto mzs = mzsOf(*component);
        // Peaks found left of the anchor must end up before it, so the component stays in m/z
        // order whichever side a peak came from.
        EXPECT_TRUE(std::is_sorted(mzs.begin(), mzs.end()));
    }
}

TEST(MsDeconvolutionEngine, VerifyUniqueSetRules) {
    auto p = forSpectrum();
    // Rows 0-3: a charge-2 envelope; 4-7: another one; 8-11: a third.
    auto lines = envelope2(500.0, {1000, 800, 400, 200});
    for (const auto& l : envelope2(700.0, {900, 700, 300, 100})) lines.push_back(l);
    for (const auto& l : envelope2(800.0, {900, 700, 300, 100})) lines.push_back(l);
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::vector<std::size_t>>> kept;       // one compound per entry
        std::vector<std::pair<int, std::vector<std::size_t>>> candidate;  // components of the new compound
        bool accepted;
        std::size_t keptAfter;
    };
    // In the second case the candidate shares row 0 with the charge-3 set and rows 4 and 5 with a
    // set of its own charge. The first overlap settles the matter, so the later one, which would
    // discard it as in the first case, is not reached. In both harmonic cases the shared highest
    // peak is row 0, and the charge-4 set survives whether it is the new or the existing one.
    const std::vector<Case> cases = {
        {"same charge, no neighbours: new set discarded", {{2, {0, 1, 2}}}, {{2, {1, 2, 3}}}, false, 1},
        {"other charge decides at once", {{3, {0, 1}}, {2, {4, 5, 6}}}, {{2, {0, 4, 5}}}, true, 2},
        {"harmonic existing set with the same highest peak is removed",
         {{2, {0, 1, 2, 3}}},
         {{4, {0, 1, 2, 3, 8}}},
         true,
         0},
        {"new set harmonic of an existing one with the same highest peak",
         {{4, {0, 1, 2, 3}}},
         {{2, {0, 1, 2, 3}}},
         false,
         1},
        {"no shared peak", {{2, {0, 1, 2}}}, {{2, {4, 5, 6}}}, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh engine and list, because checking a candidate can remove
        // compounds already kept.
        PreparedEngine e(lines, p, 0.03);
        auto make = [&](const std::vector<std::pair<int, std::vector<std::size_t>>>& parts) {
            MsDeconvolutionCompound compound;
            for (const auto& [z, rows] : parts) {
                MsDeconvolutionComponent component;
                component.charge = z;
                for (auto r : rows) component.insertPeak(MsDeconvolutionPeak(e.table, r));
                component.setMainPeakIdx(0);
                // Statistics must be filled in once the peaks are in place, since scoring a
                // component without them throws.
                component.statistics = component.calculateStatistics();
                compound.components.push_back(component);
            }
            compound.resetParents();
            return compound;
        };
        for (const auto& k : c.kept) e.list.add(make({k}));
        // An accepted candidate is not added by this call: the first harmonic case is accepted and
        // leaves the list empty. Adding it is up to the caller.
        EXPECT_EQ(e.engine.verifyUniqueSet(make(c.candidate)), c.accepted);
        EXPECT_EQ(e.list.compounds.size(), c.keptAfter);
    }
}

TEST(MsDeconvolutionEngine, SingleHighChargeWithoutNeighboursScoresWorse) {
    // One charge-4 component at 500 (+ small offsets so the spread is not zero); its
    // mass at charges 3 and 5 lies at m/z 666.3 and 400.2.
    const double step = 1.00309 / 4;
    const std::vector<std::pair<double, float>> envelope = {{500.0, 1000.0f},
                                                            {500.0 + step + 0.001, 800.0f},
                                                            {500.0 + 2 * step - 0.001, 500.0f},
                                                            {500.0 + 3 * step, 200.0f}};
    struct Case {
        const char* name;
        double isolationMz;
        std::vector<std::pair<double, float>> extra;  // widen the spectrum's m/z range
        double factor;
    };
    const std::vector<Case> cases = {
        {"no precursor", 0.0, {}, 1.0},
        {"precursor within 10 m/z of the lead", 505.0, {}, 1.0},
        {"neighbours outside the spectrum", 800.0, {}, 1.5},
        // The weakest peak at the low end, the strongest at the high end: the range is
        // the spectrum's m/z range, not the first and last of the intensity order.
        {"neighbours inside, too few peaks", 800.0, {{300.0, 10.5f}, {800.0, 5000.0f}}, 5.0},
    };
    auto scoreOf = [&](double isolationMz, std::vector<std::pair<double, float>> peaks, double& base) {
        auto p = forSpectrum([](ParameterSet& s) { s.setParameterValue("chargeMax", boost::any(5)); });
        p.precursorIsolationMass = isolationMz;
        // The extra peaks go in front, so the rows are not in m/z order either. With 300 and 800
        // added, the last row is near 500.75, and the range cannot be read from the ends of the
        // table.
        peaks.insert(peaks.end(), envelope.begin(), envelope.end());
        PreparedEngine e(peaks, p, 0.025);
        MsDeconvolutionComponent c;
        c.charge = 4;
        for (const auto& [mz, i] : envelope) c.insertPeak(e.byMz(mz));
        c.setMainPeakIdx(0);
        MsDeconvolutionCompound compound;
        compound.components = {c};
        compound.resetParents();
        // Clearing the precursor here gives the unscaled baseline. The prepared engine must hold
        // its own copy of the earlier value, because it is asked for its score only after this
        // change.
        p.precursorIsolationMass = 0.0;
        MsDeconvolutionV2 plain(p, 0.025);
        base = plain.SeparatePeaksStrong(compound, 4);
        return e.engine.SeparatePeaksStrong(compound, 4);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double base = 0.0;
        const double score = scoreOf(c.isolationMz, c.extra, base);
        EXPECT_GT(base, 0.0);
        // The tolerance is relative to the base score, as a fixed one could hide a wrong factor if
        // the score itself is tiny.
        EXPECT_NEAR(score, c.factor * base, 1e-12 * base);
    }
}

}  // namespace
