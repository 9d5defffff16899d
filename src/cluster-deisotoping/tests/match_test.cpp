// Essential isotopes, fit, error, members, acceptance and rejection texts of a match.

#include "vexo/algorithm/cluster-deisotoping/input_data.hpp"
#include "vexo/algorithm/cluster-deisotoping/match.hpp"
#include "vexo/algorithm/cluster-deisotoping/testkit/testkit.hpp"
#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace vexo::algorithm;
using namespace vexo::algorithm::lcms_cluster_deisotoping;

// Checks how a match between a theoretical isotope pattern and observed components is judged. The
// helpers build one from two short intensity lists: parameters are defaults changed by a lambda,
// an observed intensity of 0 becomes an empty component, and pattern and components share m/z
// values one unit apart. The tests then follow the judgement from the essential isotopes through
// scale, error and correlation to the members and the rejection text. The last test leaves Match
// aside and compares MatchQuality values directly, since they decide between two candidates.
std::shared_ptr<const DeisotopingParameters> params(const std::function<void(DeisotopingParameters&)>& adjust = {}) {
    DeisotopingParameters p;
    if (adjust) adjust(p);
    return std::make_shared<const DeisotopingParameters>(p);
}

/// Components with the given intensities (0: no component), all correlating.
Components components(const std::vector<float>& intensities) {
    Components c;
    for (std::size_t i = 0; i < intensities.size(); ++i) {
        if (intensities[i] > 0) {
            c.emplace_back(ComponentData{static_cast<std::int32_t>(i), 500.0 + i, intensities[i], i, true});
        } else {
            // The empty entry keeps the later components at their isotope index and the list as
            // long as the pattern, which the Match constructor insists on.
            c.emplace_back();
        }
    }
    return c;
}

Match match(const std::vector<float>& pattern, const std::vector<float>& observed,
            std::shared_ptr<const DeisotopingParameters> p, float base = 0) {
    std::vector<double> mzs;
    // The same 500 + i as in the components, so the m/z values agree and a test's outcome rests on
    // intensities and correlation.
    for (std::size_t i = 0; i < pattern.size(); ++i) mzs.push_back(500.0 + i);
    return Match(0, 0, pattern, mzs, components(observed), base, false, std::move(p));
}

std::vector<bool> flags(std::initializer_list<int> v) {
    std::vector<bool> out;
    for (int x : v) out.push_back(x != 0);
    return out;
}

TEST(Match, EqualPatternIntensitiesSortByTheLargerIndexFirst) {
    // Coverage 0.5 is reached by the first peak; two essentials are required.
    auto m = match({1.0f, 0.8f, 0.8f}, {10, 8, 8}, params([](auto& p) {
                       p.isotopePatternCoverage = 0.5;
                       p.minNumClusters = 2;
                   }));
    EXPECT_EQ(m.maxPatternIndex(), 0);
    // After the strongest peak one more is taken, giving 1.8 of 2.6 or 69 %, above the required 50
    // %. Isotopes 1 and 2 tie at 0.8, and index 2 goes first, so isotope 1 stays out.
    EXPECT_EQ(m.essential(), flags({1, 0, 1}));
}

TEST(Match, EssentialSetsInCoverageAndThresholdModes) {
    const std::vector<float> pattern{0.2f, 1.0f, 0.7f, 0.3f, 0.1f, 0.02f};
    // With 0.1 added the sum is 2.3 of 2.32, or 99.1 %, which exceeds 95 %, so the 0.02 peak is
    // not essential.
    auto coverage = match(pattern, {2, 10, 7, 3, 1, 0.2f}, params([](auto& p) { p.isotopePatternCoverage = 0.95; }));
    // 1.0 + 0.7 + 0.3 + 0.2 = 2.2 of 2.32 (94.8 %), so 0.1 is needed too.
    EXPECT_EQ(coverage.essential(), flags({1, 1, 1, 1, 1, 0}));
    auto threshold = match(pattern, {2, 10, 7, 3, 1, 0.2f}, params([](auto& p) {
                               p.useIsotopePatternCoverage = false;
                               p.detectionThreshold = 2.5f;
                               p.minNumClusters = 3;
                           }));
    // The three strongest always; 0.3 x 10 = 3 reaches 2.5, 0.2 x 10 = 2 does not.
    EXPECT_EQ(threshold.essential(), flags({0, 1, 1, 1, 0, 0}));
    // Even a threshold of 0.0001 admits nothing when the expected intensities are 0, so what
    // remains are the three strongest pattern peaks from the minimum count.
    auto unseen = match(pattern, {2, 0, 7, 3, 1, 0.2f}, params([](auto& p) {
                            p.useIsotopePatternCoverage = false;
                            p.detectionThreshold = 0.0001f;
                        }));
    // Without a component at the strongest peak the expected intensities are 0.
    EXPECT_EQ(unseen.essential(), flags({0, 1, 1, 1, 0, 0}));
    // Compares the start of the text alone, so further reasons may follow the first.
    EXPECT_EQ(unseen.getRejectionReason(false).rfind("{no correspondence to max pattern peak, ", 0), 0u);
}

TEST(Match, ProportionalIntensitiesFitWithoutError) {
    // One factor maps the observed values onto the pattern: 25, 50 and 30 times 1/50 are 0.5, 1.0
    // and 0.6, so no error is left.
    auto m = match({0.5f, 1.0f, 0.6f}, {25, 50, 30}, params());
    EXPECT_NEAR(m.getError(), 0.0, 1e-6);
    EXPECT_NEAR(m.getScale(), 1.0 / 50, 1e-9);
    EXPECT_TRUE(m.isGood());
    EXPECT_EQ(m.getRejectionReason(false), "{}");
    EXPECT_EQ(m.members(), flags({1, 1, 1}));
    // No common factor fits here: relative to the middle peak the first is 1.0 instead of 0.5 and
    // the last 0.1 instead of 0.6. All three peaks exist and correlate, so the error is the sole
    // reason.
    auto distorted = match({0.5f, 1.0f, 0.6f}, {50, 50, 5}, params());
    EXPECT_GT(distorted.getError(), 0.2);
    EXPECT_EQ(distorted.getRejectionReason(false), "{err > maxIsotopePatternError}");
    EXPECT_FALSE(distorted.isGood());
}

TEST(Match, RejectionReasonsNameEveryFailedCondition) {
    // Isotope 1 is the one component seen. The strongest peak is missing, and one component is
    // fewer than the enforced minimum of 2.
    auto empty = match({1.0f, 0.5f, 0.2f}, {0, 5, 0}, params([](auto& p) { p.minNumClusters_enforce = 2; }));
    EXPECT_EQ(empty.getRejectionReason(false),
              "{no correspondence to max pattern peak, #essential < minNumClusters, #essential < minExistFraction, "
              "#cor < minCorrelatedFraction, err > maxIsotopePatternError}");
    // The enforced judgement lists fewer conditions: correlation and error, which fail in the
    // normal judgement above, do not appear in it.
    EXPECT_EQ(empty.getRejectionReason(true),
              "{no correspondence to max pattern peak, #essential < minNumClusters_enforce}");
    EXPECT_FALSE(empty.isGoodEnforced());
    Components c = components({10, 5, 2});
    // The value is set to false, which means checked and not correlating. A value that was never
    // set is a different state and throws when it is read.
    c[1]->correlation = false;
    c[2]->correlation = false;
    Match uncorrelated(0, 0, {1.0f, 0.5f, 0.2f}, {500, 501, 502}, c, 0, false, params());
    // The comma and blank before the closing brace belong to the expected text, which is compared
    // character by character.
    EXPECT_EQ(uncorrelated.getRejectionReason(false), "{#cor < minCorrelatedFraction, }");
    EXPECT_TRUE(uncorrelated.isGoodEnforced());
    // The expected flags fit a limit of base 1 times scale 3: intensities 10 and 5 reach it and
    // need a correlation, 2 does not. Isotope 1 is required but does not correlate, which gives
    // the rejection below.
    Match required(0, 0, {1.0f, 0.5f, 0.2f}, {500, 501, 502}, c, 1, false, params([](auto& p) {
                       p.correlationCriterion = COR_THRESH_REAL;
                       p.scaleToCorThresh = 3;
                   }));
    EXPECT_EQ(required.correlationRequired(), flags({1, 1, 0}));
    EXPECT_EQ(required.getRejectionReason(false), "{correlation(s) missing, }");
}

TEST(Match, GuardsOfBrokenInvariants) {
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([] { match({}, {}, params()); }),
              "in Match::ctor: empty pattern");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([] {
                  Match(0, 0, {1.0f, 0.5f}, {500.0}, components({1, 1}), 0, false, params());
              }),
              "in Match::constr: vector sizes don't match: pattern: 2, mzs: 1, comps: 2");
    Components c = components({10, 5, 2});
    c[1]->correlation.reset();
    // Built outside the lambda because construction has to succeed; the missing correlation value
    // is noticed when isGood reads it.
    Match unset(0, 0, {1.0f, 0.5f, 0.2f}, {500, 501, 502}, c, 0, false, params());
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([&] { unset.isGood(); }),
              "ComponentData::correlates: attribute not set");
    EXPECT_EQ(vexo::testing::messageOf<std::logic_error>([] {
                  match({1.0f, 0.5f}, {1, 0}, params()).getId(1);
              }),
              "in Match::getId: no component at this index");
}

TEST(Match, MembersExtendBeyondTheEssentialRangeByGoodFitsAndGaps) {
    // Essential: 2, 3 (the two strongest); isotopes 0, 1, 4, 5, 6 are tested as fits.
    const std::vector<float> pattern{0.1f, 0.3f, 1.0f, 0.8f, 0.4f, 0.2f, 0.1f};
    // Minimum and maximum are both 2, which fixes the essentials to isotopes 2 and 3 and leaves
    // the others to the extension step being tested.
    const auto withEssentials = [](DeisotopingParameters& p) {
        p.useIsotopePatternCoverage = false;
        p.minNumClusters = 2;
        p.maxNumEssential = 2;
    };
    // Isotope 4 misfits (observed 0), isotope 5 fits.
    auto peptide = match(pattern, {1, 3, 10, 8, 0, 2, 1}, params(withEssentials));
    // Below the essentials, 3 and 1 match 0.3 x 10 and 0.1 x 10, so isotopes 1 and 0 join. Above
    // them isotope 4 is missing and ends the extension, so 5 and 6 stay out although they would
    // fit.
    EXPECT_EQ(peptide.members(), flags({1, 1, 1, 1, 0, 0, 0}));
    auto small = match(pattern, {1, 3, 10, 8, 0, 2, 1}, params([&](auto& p) {
                           withEssentials(p);
                           p.substanceClass = SubstanceClass::smallMolecules;
                           p.smallMoleculesAllowedGaps = 1;
                       }));
    // One allowed gap carries the extension past isotope 4, which is itself no member, to isotopes
    // 5 and 6.
    EXPECT_EQ(small.members(), flags({1, 1, 1, 1, 0, 1, 1}));
    auto twoMisses = match(pattern, {1, 3, 10, 8, 0, 0, 1}, params([&](auto& p) {
                               withEssentials(p);
                               p.substanceClass = SubstanceClass::smallMolecules;
                               p.smallMoleculesAllowedGaps = 1;
                           }));
    // Isotopes 4 and 5 are two misses in a row, more than the one allowed gap, so the fitting
    // isotope 6 is not reached.
    EXPECT_EQ(twoMisses.members(), flags({1, 1, 1, 1, 0, 0, 0}));
}

TEST(Match, MonoisotopicMzMovesTheLowestMemberDownByThePatternSpacing) {
    using namespace vexo::algorithm::deisotoping_testkit;
    const LcmsClusterTable table =
        lcmsClusters({gaussianTrace(600.0, 10, 1, 0.5f, 9, 100), gaussianTrace(600.5, 10, 1, 0.5f, 9, 100),
                      gaussianTrace(601.01, 10, 1, 0.5f, 9, 100), gaussianTrace(601.51, 10, 1, 0.5f, 9, 80)});
    InputData<Cluster3D> input(&table, nullptr, {}, false, nullptr, vexo::logging::Logger::getLogger("vexo.test.M"));
    Components c(4);
    // The fourth value matches the table row that has this m/z: row 2 lies at 601.01 and row 3 at
    // 601.51.
    c[2] = ComponentData{0, 601.01, 100, 2, true};
    c[3] = ComponentData{1, 601.51, 80, 3, true};
    Match m(0, 2, {0.5f, 0.8f, 1.0f, 0.8f}, {599.0, 599.5, 600.0, 600.5}, c, 0, false, params([](auto& p) {
                p.minNumClusters = 2;
                // 1.0 of 3.1 is 32 % and one 0.8 more makes 58 %, so two essentials suffice. Of
                // the equal peaks 1 and 3 the larger index is taken, which makes 2 and 3 the
                // essentials.
                p.isotopePatternCoverage = 0.4;
            }));
    EXPECT_EQ(m.members(), flags({0, 0, 1, 1}));
    // The lowest member is isotope 2, and nothing was observed below it, so the distance down to
    // isotope 0 comes from the pattern: 601.01 - 1.0 = 600.01.
    EXPECT_NEAR(m.getMonoisotopicMz(input), 601.01 - (600.0 - 599.0), 1e-9);
    // Has to run before quality() is read through on the next line.
    m.calcQuality();
    EXPECT_FALSE(m.quality()->error.has_value() && m.numEssential() <= 1);
}

TEST(MatchQuality, ComparisonRulesInOrder) {
    DeisotopingParameters p;
    struct Case {
        MatchQuality a, b;
        bool aWins;
        std::string decided;
    };
    // The cases change copies of this value; fields left alone tie, so the criterion named in the
    // case is the one that decides.
    const MatchQuality base{true, false, 100, 2, 0.1f, 0.9f};
    auto with = [&](auto change) {
        MatchQuality q = base;
        change(q);
        return q;
    };
    // The first case shows the order: a good match with sum 1 beats a bad one with sum 100. Two
    // identical values are not better than each other, which keeps the comparison strict. With sum
    // and correlating count 0 on both sides the quality ties, and the pattern coverage of 1
    // against 0.9 decides.
    const std::vector<Case> cases = {
        {with([](auto& q) { q.intensitySum = 1; }), with([](auto& q) { q.good = false; }), true, "goodness"},
        {with([](auto& q) {
             q.additionalElements = true;
             q.intensitySum = 1e6;
         }),
         base, false, "additional elements"},
        {with([](auto& q) { q.intensitySum = 200; }), base, true, "quality"},
        {with([](auto& q) { q.error = 0.5f; }), base, false, "quality"},
        {with([](auto& q) { q.numCorrelating = 3; }), base, true, "quality"},
        {with([](auto& q) { q.patternCoverage = 0.95f; }), base, true, "pattern coverage"},
        {base, base, false, "pattern coverage"},
        {with([](auto& q) {
             q.intensitySum = 0;
             q.numCorrelating = 0;
             q.patternCoverage = 1;
         }),
         with([](auto& q) {
             q.intensitySum = 0;
             q.numCorrelating = 0;
         }),
         true, "pattern coverage"},
    };
    for (const auto& c : cases) {
        std::ostringstream trace;
        EXPECT_EQ(c.a.isBetterThan(c.b, p, trace, 2), c.aWins) << trace.str();
        EXPECT_EQ(c.a.isBetterThan(c.b, p), c.aWins);
        // The two leading blanks are the indentation of 2 passed above. A tie is also reported as
        // the other one being better.
        EXPECT_NE(trace.str().find(std::string(c.aWins ? "  this" : "  other") + " better (" + c.decided),
                  std::string::npos)
            << trace.str();
    }
    std::ostringstream trace;
    // An absent error is printed as a dash; the result of the comparison does not matter here.
    MatchQuality noError = base;
    noError.error.reset();
    noError.isBetterThan(base, p, trace, 0);
    EXPECT_NE(trace.str().find("this/other error: - / 0.1"), std::string::npos);
}

}  // namespace
