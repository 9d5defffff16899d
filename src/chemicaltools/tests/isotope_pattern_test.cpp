// Isotope patterns: the simulation entry, composition statistics, emass, the cluster
// tree, the FFT methods and published values.
#include "vexo/chemicaltools/chem_tools_exceptions.hpp"
#include "vexo/chemicaltools/isotopepatterns/isotope_cluster_tree.hpp"
#include "vexo/chemicaltools/isotopepatterns/isotope_distribution.hpp"
#include "vexo/chemicaltools/isotopepatterns/rockwood.hpp"
#include "vexo/chemicaltools/isotopepatterns/rockwood_emass.hpp"
#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"

#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <thread>

using namespace vexo::algorithm;
using ::testing::HasSubstr;

namespace {

// Both el() and formula() look elements up through this one table, which is why tests can compare
// elements by pointer with EXPECT_EQ.
const PerioTab& table() { return *PerioTab::instance(); }

// Uses EXPECT and not ASSERT because a fatal assertion needs a void function. An unknown symbol is
// therefore recorded as a failure and the null pointer is still handed to the caller.
boost::shared_ptr<const Element> el(const char* symbol) {
    auto e = table().getElement(symbol);
    EXPECT_TRUE(e) << symbol;
    return e;
}

AtomComposition formula(const std::string& text) { return compositionFromSumFormula(text, table()); }

struct Pattern {
    std::vector<double> masses;
    std::vector<double> intensities;
};

// Goes through the public entry, including its count check and warnings, whereas distribution()
// below drives IsotopeDistribution directly. Mind the order of arguments: method comes before
// threshold here but last in calculatePattern.
Pattern simulate(const AtomComposition& composition, int charge, int method, double threshold = 0.0001,
                 double resolution = 15000) {
    Pattern p;
    SimulateIsotopePatternPeaks(composition)
        .calculatePattern(p.masses, p.intensities, charge, threshold, resolution, method);
    return p;
}

Pattern distribution(const AtomComposition& composition, int charge, unsigned method, double threshold,
                     double resolution = 15000) {
    IsotopeDistribution d(composition, charge);
    // The getters read what this call stores, so it has to come first.
    d.calculate(method, threshold, resolution);
    Pattern p;
    d.getMasses(p.masses);
    d.getIntensities(p.intensities);
    return p;
}

/// Probability per nominal-mass step by convolving atom after atom.
std::vector<double> directConvolution(const AtomComposition& composition) {
    // A single 1.0 is the pattern of zero atoms and the neutral element of convolution, so an
    // empty composition returns {1.0}.
    std::vector<double> result{1.0};
    for (const auto& [element, count] : composition) {
        std::vector<double> atom;
        // Starting at the monoisotopic index makes entry 0 of the result the monoisotopic peak and
        // entry k the peak k steps above it. Isotopes below that index are left out.
        for (std::size_t i = element->monoisotopicIndex(); i <= element->lastIsotopeIndex(); ++i) {
            atom.push_back(element->getAbundance(i));
        }
        // The cast cuts off fractions, so a count of 2.5 would run two passes. The formulas used
        // with this helper have whole counts.
        for (int n = 0; n < static_cast<int>(count); ++n) {
            // Convolving lengths p and q gives p + q - 1 entries. Two carbons with {0.9893,
            // 0.0107} give three: 0.97871449, 0.02117102 and 0.00011449.
            std::vector<double> next(result.size() + atom.size() - 1, 0.0);
            for (std::size_t a = 0; a < result.size(); ++a) {
                for (std::size_t b = 0; b < atom.size(); ++b) next[a + b] += result[a] * atom[b];
            }
            result = std::move(next);
        }
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Compositions and their text

TEST(Compositions, Averagine) {
    // The expected counts are ten times the factors, which fits a unit mass of 111.125. Both
    // 1111.25 and 111.125 are exact in binary, so the quotient is exactly 10 and the counts can be
    // compared without a tolerance.
    const auto peptide = averagineComposition(1111.25, 0, table());
    ASSERT_EQ(peptide.size(), 5u);
    const char* symbols[] = {"C", "H", "N", "O", "S"};
    const double factors[] = {4.9384, 7.7583, 1.3577, 1.4773, 0.0417};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(peptide[i].first, el(symbols[i]));
        EXPECT_EQ(peptide[i].second, 10.0 * factors[i]);
    }
    EXPECT_DOUBLE_EQ(peptide[0].second, 49.384);
    EXPECT_DOUBLE_EQ(peptide[4].second, 0.417);

    struct ClassCase {
        double mass;
        int substanceClass;
        std::vector<std::pair<const char*, double>> expected;
    };
    // These masses are also ten units each, 162.0523 and 308.759, but they are not exact in
    // binary. That is why the loop below compares with a relative tolerance of 1e-9, which in turn
    // needs expected counts other than zero.
    const ClassCase classCases[] = {
        {1620.523, 1, {{"C", 60}, {"H", 100}, {"N", 3}, {"O", 50}}},
        {3087.59, 3, {{"C", 98.1}, {"H", 123.13}, {"N", 36.9}, {"O", 60}, {"P", 10}}},
    };
    for (const ClassCase& c : classCases) {
        SCOPED_TRACE(c.substanceClass);
        const auto composition = averagineComposition(c.mass, c.substanceClass, table());
        ASSERT_EQ(composition.size(), c.expected.size());
        for (std::size_t i = 0; i < composition.size(); ++i) {
            EXPECT_EQ(composition[i].first, el(c.expected[i].first));
            EXPECT_NEAR(composition[i].second, c.expected[i].second, 1e-9 * c.expected[i].second);
        }
    }
    // A substance class without a composition yields an empty result and does not throw, so
    // callers have to check for empty.
    EXPECT_TRUE(averagineComposition(1000, 2, table()).empty());
    EXPECT_TRUE(averagineComposition(1000, 7, table()).empty());
}

TEST(Compositions, FromSumFormula) {
    // The labelled carbon is written first but ends up at index 2, so the result does not keep the
    // order of the text. It is an element of its own, not merged with plain C.
    const auto labelled = formula("^13C6H12O6");
    ASSERT_EQ(labelled.size(), 3u);
    EXPECT_EQ(labelled[2].first, el("^13C"));
    EXPECT_EQ(labelled[2].second, 6.0);

    // The group count multiplies its content and equal elements are added up: C is 3 * 1 + 1 = 4
    // and H is 3 * 2 + 4 = 10.
    const auto grouped = formula("[CH2]3CH4");
    ASSERT_EQ(grouped.size(), 2u);
    EXPECT_EQ(grouped[0].first, el("C"));
    EXPECT_EQ(grouped[0].second, 4.0);
    EXPECT_EQ(grouped[1].second, 10.0);

    // The braces stay part of the symbol, and the 2 after them is the atom count. Like the
    // labelled carbon, this element is sorted behind the plain one.
    const auto user = formula("C{13,1}2H4");
    ASSERT_EQ(user.size(), 2u);
    EXPECT_EQ(user[1].first->getSymbol(), "C{13,1}");
    EXPECT_EQ(user[1].second, 2.0);

    // An unknown symbol and an unacceptable definition in braces raise different exception types,
    // so a caller can tell them apart.
    EXPECT_THROW(formula("Xx2"), NoSuchAtomException);
    EXPECT_THROW(formula("C{40,1}"), InvalidUserDefinitionException);
}

TEST(Compositions, FormatComposition) {
    // The input order O, H, C must not show in the text, which comes out ordered by symbol.
    const AtomComposition glucose{{el("O"), 6}, {el("H"), 12}, {el("C"), 6}};
    EXPECT_EQ(formatComposition(glucose, false, true), "C 6 H 12 O 6");
    const AtomComposition ammonia{{el("N"), 1}, {el("H"), 3}};
    // The last argument puts spaces between symbol and count. A count of 1 is left out but the
    // space after its symbol stays, hence the trailing blank. With the middle argument set, the 1
    // is written.
    EXPECT_EQ(formatComposition(ammonia, false, true), "H 3 N ");
    EXPECT_EQ(formatComposition(ammonia, true, false), "H3N1");
    EXPECT_EQ(formatComposition(ammonia, false, false), "H3N");
    // A zero count drops the element altogether, while a tiny one such as 1e-7 is kept and printed
    // in exponent form. Fractions are not rounded.
    const AtomComposition withZero{{el("S"), 0}, {el("Cl"), 2.5}, {el("Br"), 1e-7}};
    EXPECT_EQ(formatComposition(withZero, false, false), "Br1e-07Cl2.5");
    EXPECT_EQ(formatComposition({}, true, true), "");
}

TEST(Compositions, Statistics) {
    const AtomComposition empty;
    // With no atoms each statistic has to be a plain 0, so callers can compute on without testing
    // for NaN.
    for (double v : {compositionAverageMass(empty), compositionMaxCount(empty), compositionMassVariance(empty),
                     compositionNominalMassVariance(empty), compositionAverageNominalMass(empty),
                     compositionMonoisotopicNominalMass(empty)}) {
        EXPECT_EQ(v, 0.0);
    }
    // The maximum never falls below zero, even when each count is negative.
    EXPECT_EQ(compositionMaxCount({{el("C"), -3}, {el("H"), -1}}), 0.0);
    EXPECT_EQ(compositionMaxCount({{el("C"), 2.5}, {el("H"), 7}}), 7.0);
    // NaN comes first on purpose: had it been taken as the running maximum, each later comparison
    // with it would be false and the 2 would be lost.
    EXPECT_EQ(compositionMaxCount({{el("C"), std::nan("")}, {el("H"), 2}}), 2.0);

    // An element listed twice must count like one entry with the sum. Means and variances of
    // independent atoms add up, so 1 + 2 sulfurs equal 3. RockwoodEmass treats duplicates
    // differently, see CountsAndSpecialCompositions.
    const AtomComposition split{{el("S"), 1}, {el("S"), 2}};
    const AtomComposition joined{{el("S"), 3}};
    EXPECT_DOUBLE_EQ(compositionAverageMass(split), compositionAverageMass(joined));
    EXPECT_DOUBLE_EQ(compositionMassVariance(split), compositionMassVariance(joined));
    EXPECT_DOUBLE_EQ(compositionNominalMassVariance(split), compositionNominalMassVariance(joined));
    EXPECT_DOUBLE_EQ(compositionAverageNominalMass(split), compositionAverageNominalMass(joined));
    // Takes the monoisotopic isotope and not the average: 3 * 32 = 96, and below 2 * 35 = 70.
    EXPECT_EQ(compositionMonoisotopicNominalMass(joined), 96.0);
    EXPECT_EQ(compositionMonoisotopicNominalMass({{el("Cl"), 2}}), 70.0);

    // Charge 0 returns the mass unchanged instead of dividing by zero. A positive charge takes
    // electrons away and a negative one adds them, then the result is divided by the absolute
    // charge: 1000 at charge 2 gives about 499.999451.
    EXPECT_EQ(massToMz(1000, 0), 1000.0);
    EXPECT_EQ(massToMz(1000, 2), (1000 - 2 * 0.00054857990946) / 2);
    EXPECT_EQ(massToMz(1000, -1), 1000 + 0.00054857990946);
}

// ---------------------------------------------------------------------------------------
// Simulation entry

TEST(SimulateIsotopePattern, NegativeCountIsRefused) {
    // The capture has to exist before the constructor runs, because the refusal is logged as well
    // as thrown. The exception comes from construction itself; no calculation is requested.
    LogCapture capture1;
    try {
        SimulateIsotopePatternPeaks simulation({{el("H"), 2}, {el("C"), -1}});
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Broken element composition: An element cannot occur <0 times. 'C' occurs "
                     "-1.000000 times.");
    }
    EXPECT_THAT(capture1.text(), HasSubstr("An element cannot occur <0 times."));
    // NaN gets past this check because NaN < 0 is false. The calculation classes test for it
    // themselves.
    EXPECT_NO_THROW(SimulateIsotopePatternPeaks({{el("C"), std::nan("")}}));
}

TEST(SimulateIsotopePattern, EmptyCompositionClearsTheOutputs) {
    // Filled beforehand, and with different lengths, so that empty results prove the call clears
    // both vectors and does not just leave them alone.
    std::vector<double> masses{1, 2}, intensities{3};
    LogCapture capture2;
    // The negative threshold and the empty composition trigger one warning each. The threshold is
    // checked first, and neither case throws.
    SimulateIsotopePatternFunctor::doCalculatePattern(masses, intensities, {}, 1, -1, 15000, 6);
    const std::string log = capture2.text();
    EXPECT_TRUE(masses.empty());
    EXPECT_TRUE(intensities.empty());
    const auto threshold = log.find("Intensity threshold < 0. Do you know what you are doing?");
    const auto empty = log.find("Formula atom composition object is empty. Not calculating anything.");
    ASSERT_NE(threshold, std::string::npos);
    ASSERT_NE(empty, std::string::npos);
    EXPECT_LT(threshold, empty);
    // Excluding newlines between the level and the message makes sure that both stand on the same
    // log line.
    EXPECT_THAT(log, ::testing::ContainsRegex("WARN[^\n]*Intensity threshold < 0\\."));
    EXPECT_THAT(log, ::testing::ContainsRegex("WARN[^\n]*Formula atom composition object is empty\\."));

    LogCapture capture3;
    // Resolution 0 is worth a warning but does not stop the calculation, so peaks are still
    // expected.
    const Pattern tree = simulate(formula("CH4"), 1, 4, 0.0001, 0);
    EXPECT_THAT(capture3.text(),
                HasSubstr("Resoultion <= 0 for polynomial simulation algorithm. Do you know what you are doing?"));
    EXPECT_FALSE(tree.masses.empty());
}

TEST(SimulateIsotopePattern, ChargeZeroGivesNeutralMasses) {
    const auto composition = formula("C8H10N4O2");
    const Pattern neutral = simulate(composition, 0, 6);
    const Pattern charged = simulate(composition, 1, 6);
    ASSERT_EQ(neutral.masses.size(), charged.masses.size());
    ASSERT_FALSE(neutral.masses.empty());
    for (std::size_t i = 0; i < neutral.masses.size(); ++i) {
        // At charge 1 the division has no effect, so the masses differ by one electron mass.
        // Intensities do not depend on the charge and must match exactly.
        EXPECT_NEAR(neutral.masses[i] - charged.masses[i], 0.00054857990946, 1e-9);
        EXPECT_EQ(neutral.intensities[i], charged.intensities[i]);
    }
    const Pattern unknown = simulate(composition, 1, 9);
    EXPECT_TRUE(unknown.masses.empty());
}

// ---------------------------------------------------------------------------------------
// emass

TEST(RockwoodEmass, TwoCarbons) {
    // Small enough to check by hand: the masses are 12 + 12, 12 + 13.0033548351 and 2 *
    // 13.0033548351. Intensities are relative to the largest peak, so the second is 0.02117102 /
    // 0.97871449, about 0.0216. The threshold of 1e-99 keeps the weak third peak.
    RockwoodEmass emass({{el("C"), 2}});
    emass.calculate(1e-99);
    const auto& m = *emass.masses();
    const auto& i = *emass.intensities();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_DOUBLE_EQ(m[0], 24.0);
    EXPECT_DOUBLE_EQ(m[1], 25.0033548351);
    EXPECT_DOUBLE_EQ(m[2], 26.0067096702);
    EXPECT_DOUBLE_EQ(i[0], 1.0);
    EXPECT_DOUBLE_EQ(i[1], 2 * 0.9893 * 0.0107 / (0.9893 * 0.9893));
    EXPECT_DOUBLE_EQ(i[2], 0.0107 * 0.0107 / (0.9893 * 0.9893));
}

TEST(RockwoodEmass, CountsAndSpecialCompositions) {
    // At this tiny threshold n carbon atoms give n + 1 peaks, so the peak count reveals how a
    // count was rounded: 2.5 becomes 3 atoms, 2.4999 becomes 2 and 0.4 becomes none.
    const auto peaks = [](const AtomComposition& composition) {
        RockwoodEmass emass(composition);
        emass.calculate(1e-99);
        return emass.masses()->size();
    };
    EXPECT_EQ(peaks({{el("C"), 2.5}}), 4u);
    EXPECT_EQ(peaks({{el("C"), 2.4999}}), 3u);
    EXPECT_EQ(peaks({{el("C"), 0.4}}), 1u);
    EXPECT_EQ(peaks({{el("C"), 3}, {el("C"), 4}}), 4u);  // the first count holds
    // With no atoms the starting pattern is left, which is one peak and not an empty result.
    EXPECT_EQ(peaks({}), 1u);

    RockwoodEmass sulfur({{el("S"), 1}});
    sulfur.calculate(1e-99);
    ASSERT_EQ(sulfur.masses()->size(), 5u);  // 32 to 36, 35 has no abundance
    // The pattern keeps one slot per nominal mass, so the gap at 35 stays in place with a dummy
    // mass and zero intensity. Code reading these vectors must check the intensity before it uses
    // a mass.
    EXPECT_EQ((*sulfur.masses())[3], -10000000.0);
    EXPECT_EQ((*sulfur.intensities())[3], 0.0);
    EXPECT_DOUBLE_EQ((*sulfur.intensities())[2], 0.0425 / 0.9499);

    // Pruning works inwards from both ends and stops at the first peak that is strong enough.
    // Masses 1 and 5 go, while 3 stays despite its 0.2 because it lies between 0.9 and 0.8.
    RockwoodEmass::Pattern wide{{1, 0.1}, {2, 0.9}, {3, 0.2}, {4, 0.8}, {5, 0.1}};
    RockwoodEmass::prune(wide, 0.5);
    ASSERT_EQ(wide.size(), 3u);
    EXPECT_EQ(wide[1].mass, 3.0);
    // No peak reaches 1.0, so trimming runs through the whole pattern and must end cleanly at
    // empty.
    RockwoodEmass::prune(wide, 1.0);
    EXPECT_TRUE(wide.empty());
}

TEST(RockwoodEmass, Errors) {
    // The constructor accepts these counts, and calculate() refuses them. 5e9 is finite but larger
    // than 4294967295, the greatest 32-bit unsigned value.
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 5e9}) {
        RockwoodEmass emass({{el("C"), bad}});
        try {
            emass.calculate(1e-99);
            FAIL() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_THAT(e.what(), HasSubstr("'C'"));
        }
    }
    // The one isotope has abundance 0, so the largest intensity is 0 and scaling by it is
    // impossible.
    auto nothing = boost::shared_ptr<const Element>(new Element("Zq", 1, {{1.0, 0.0}}, {1}));
    RockwoodEmass empty({{nothing, 2}});
    try {
        empty.calculate(1e-99);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero during normalization.");
    }
    try {
        RockwoodEmass({{el("C"), 1}, {nullptr, 1}});
        FAIL();
    } catch (const std::runtime_error& e) {
        // Positions count from zero, so the second entry is position 1. Unlike a bad count, a null
        // element is already refused by the constructor.
        EXPECT_STREQ(e.what(), "no atom at position 1");
    }
}

TEST(IsotopeDistribution, EmassCutChargeAndOrder) {
    const auto composition = formula("C50H71N13O12");
    // The strongest peak is scaled to 1.0 and the cut keeps strictly greater values, so a
    // threshold of 1.0 removes even that peak.
    EXPECT_TRUE(distribution(composition, 1, Emass, 1.0).masses.empty());
    const Pattern all = distribution(composition, 0, Emass, 0.0);
    // A threshold below zero lets through no more peaks than zero does.
    const Pattern negative = distribution(composition, 0, Emass, -1.0);
    EXPECT_EQ(all.masses.size(), negative.masses.size());
    for (std::size_t i = 1; i < all.masses.size(); ++i) EXPECT_LT(all.masses[i - 1], all.masses[i]);
    const Pattern cut = distribution(composition, 0, Emass, 0.01);
    for (double i : cut.intensities) EXPECT_GT(i, 0.01);
    EXPECT_LT(cut.masses.size(), all.masses.size());

    // The charge changes masses but not which peaks survive the cut, so the loop can use indices
    // of the neutral pattern for both charged ones.
    const Pattern minus2 = distribution(composition, -2, Emass, 0.01);
    const Pattern plus3 = distribution(composition, 3, Emass, 0.01);
    for (std::size_t i = 0; i < cut.masses.size(); ++i) {
        EXPECT_DOUBLE_EQ(minus2.masses[i], (cut.masses[i] + 2 * 0.00054857990946) / 2);
        EXPECT_DOUBLE_EQ(plus3.masses[i], (cut.masses[i] - 3 * 0.00054857990946) / 3);
    }

    // The old content differs in length from the result and from each other. The getters have to
    // replace it, not append to it.
    std::vector<double> masses{7, 8, 9}, intensities{1};
    IsotopeDistribution d(composition, 1);
    d.calculate(Emass, 0.5, 0);
    d.getMasses(masses);
    d.getIntensities(intensities);
    EXPECT_EQ(masses.size(), intensities.size());
    EXPECT_NE(masses[0], 7.0);
}

TEST(IsotopeDistribution, UnknownMethodsWarn) {
    for (unsigned method : {0u, 7u}) {
        LogCapture capture4;
        const Pattern p = distribution(formula("CH4"), 1, method, 0.01);
        EXPECT_THAT(capture4.text(), ::testing::ContainsRegex("WARN[^\n]*Unknown value for PatternCalculation "
                                                              "algorithm enum\\. No calculation is being done\\."));
        EXPECT_TRUE(p.masses.empty());
        EXPECT_TRUE(p.intensities.empty());
    }
}

TEST(IsotopeDistribution, PolynomialMethodsChooseTreeOrEmass) {
    // Tells the two paths apart by structure: nodes built by the tree calculation have children,
    // whereas peaks copied in from emass have none.
    const auto usedTree = [](const AtomComposition& composition, unsigned method) {
        IsotopeDistribution d(composition, 1);
        d.calculate(method, 0.001, 15000);
        const auto& tree = d.clusterTree();
        EXPECT_TRUE(tree);
        return !tree->molecules().empty() && !tree->molecules().front()->children.empty();
    };
    // Tin has ten isotopes, so 11 atoms give 167960 combinations and 12 give 293930. The limited
    // method switches to emass between these two, while the unlimited one still builds the tree.
    EXPECT_TRUE(usedTree({{el("Sn"), 11}}, ClusterTreeLimited));
    EXPECT_FALSE(usedTree({{el("Sn"), 12}}, ClusterTreeLimited));
    EXPECT_TRUE(usedTree({{el("Sn"), 12}}, ClusterTree));
    EXPECT_TRUE(usedTree({{el("C"), 2023}}, ClusterTree));
    // The count is rounded before the size check: 2023.5 becomes 2024, which the tree refuses, see
    // SplitsLargeCounts.
    EXPECT_FALSE(usedTree({{el("C"), 2023.5}}, ClusterTree));
    EXPECT_FALSE(usedTree({{el("C"), 5000}}, ClusterTreeLimited));

    // The fall-back returns exactly the emass result and keeps it in the tree.
    const AtomComposition tin{{el("Sn"), 12}};
    const Pattern fallback = distribution(tin, 1, ClusterTreeLimited, 0.001);
    const Pattern emass = distribution(tin, 1, Emass, 0.001);
    EXPECT_EQ(fallback.masses, emass.masses);
    EXPECT_EQ(fallback.intensities, emass.intensities);

    // 0.4 rounds to no atoms, and the result here is empty although RockwoodEmass alone returns
    // one peak for the same composition.
    const Pattern none = distribution({{el("C"), 0.4}}, 1, ClusterTree, 0.001);
    EXPECT_TRUE(none.masses.empty());
    EXPECT_TRUE(distribution({}, 1, ClusterTreeLimited, 0.001).masses.empty());
}

// ---------------------------------------------------------------------------------------
// Cluster tree

TEST(IsotopeClusterTree, CombinationCounts) {
    // The number of ways to spread n atoms over k isotopes is binomial(n + k - 1, n). For 100
    // atoms and two isotopes that is binomial(101, 100) = 101; for 11 atoms and ten isotopes it is
    // binomial(20, 11).
    chemicaltools_detail::ClusterElement two("C", 100);
    two.appendIsotope(12, 12.0, 0.9893, "C");
    two.appendIsotope(13, 13.0033548351, 0.0107, "C");
    EXPECT_EQ(two.combinationCount(), 101.0);

    chemicaltools_detail::ClusterElement ten("Sn", 11);
    for (int i = 0; i < 10; ++i) ten.appendIsotope(112 + i, 112.0 + i, 0.1, "Sn");
    EXPECT_EQ(ten.combinationCount(), binomialCoefficient(20, 11));
    EXPECT_EQ(binomialCoefficient(20, 11), 167960.0);
    EXPECT_EQ(binomialCoefficient(21, 12), 293930.0);
    // Choosing more than there are gives 0, not an error or a read outside the stored values.
    EXPECT_EQ(binomialCoefficient(5, 7), 0.0);
    EXPECT_NEAR(binomialCoefficient(2000, 3), 2000.0 * 1999 * 1998 / 6, 1e-3);

    IsotopeClusterTree tree({{el("Sn"), 11}}, 15000, 0.001, 1);
    EXPECT_EQ(tree.maxComponentCount(), 167960u);
}

TEST(IsotopeClusterTree, SplitsLargeCounts) {
    struct Case {
        double count;
        std::vector<std::string> keys;
        std::size_t elements;
    };
    // Large counts are split into two halves. Equal halves such as 750 and 750 share one cluster
    // element, while 750 and 751 need two. 2024 is too large and leaves the tree without keys.
    // Fractions are rounded, 12.5 to 13, but 0.5 counts as no atom.
    const Case cases[] = {{1500, {"C750", "C750"}, 1},
                          {1501, {"C750", "C751"}, 2},
                          {2023, {"C1011", "C1012"}, 2},
                          {2024, {}, 0},
                          {12.5, {"C13"}, 1},
                          {0.6, {"C1"}, 1},
                          {0.5, {}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        IsotopeClusterTree tree({{el("C"), c.count}}, 15000, 0.001, 0);
        EXPECT_EQ(tree.keys(), c.keys);
        EXPECT_EQ(tree.clusterElements().size(), c.elements);
    }
    // Here both halves refer to the same cluster element, so it has to be combined with itself.
    // Emass serves as an independent reference for the result.
    IsotopeClusterTree joined({{el("C"), 1500}}, 15000, 0.001, 0);
    joined.calculatePeaks();
    std::vector<double> masses, probabilities;
    joined.getMasses(masses);
    joined.getProbabilities(probabilities);
    ASSERT_FALSE(masses.empty());
    const Pattern emass = distribution({{el("C"), 1500}}, 0, Emass, 0.001);
    ASSERT_EQ(masses.size(), emass.masses.size());
    for (std::size_t i = 0; i < masses.size(); ++i) {
        EXPECT_NEAR(masses[i], emass.masses[i], 1e-6);
        EXPECT_NEAR(probabilities[i], emass.intensities[i], 1e-3);
    }

    // The vector still holds the previous masses, so this also shows that getMasses clears it when
    // there are no peaks.
    IsotopeClusterTree refused({{el("C"), 2024}}, 15000, 0.001, 0);
    refused.calculatePeaks();
    refused.getMasses(masses);
    EXPECT_TRUE(masses.empty());
}

TEST(IsotopeClusterTree, ResolutionThresholdAndErrors) {
    // The constructor takes a negative resolution as it is; the error comes from calculatePeaks().
    // A resolution of 0 is instead replaced by a value derived from the average mass, about 36.1
    // for three carbons.
    IsotopeClusterTree negative({{el("C"), 3}}, -5, 0.001, 0);
    try {
        negative.calculatePeaks();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Resolution can not be <= 0.0, but is -5");
    }
    IsotopeClusterTree capped({{el("C"), 3}}, 0, 0.001, 0);
    EXPECT_DOUBLE_EQ(capped.resolution(), compositionAverageMass({{el("C"), 3}}) / 0.9970349);

    IsotopeClusterTree belowZero({{el("C"), 3}}, 15000, -0.1, 0);
    EXPECT_THROW(belowZero.calculatePeaks(), std::runtime_error);
    // Null elements, NaN and counts that are too large are refused while the tree is built. A
    // negative count is let through here, unlike in RockwoodEmass.
    EXPECT_THROW(IsotopeClusterTree({{nullptr, 3}}, 15000, 0.001, 0), std::runtime_error);
    EXPECT_THROW(IsotopeClusterTree({{el("C"), std::nan("")}}, 15000, 0.001, 0), std::invalid_argument);
    EXPECT_THROW(IsotopeClusterTree({{el("C"), 1e10}}, 15000, 0.001, 0), std::invalid_argument);
    EXPECT_NO_THROW(IsotopeClusterTree({{el("C"), -4}}, 15000, 0.001, 0));

    IsotopeClusterTree one({{el("F"), 7}}, 15000, 0.001, 0);
    one.calculatePeaks();
    std::vector<double> masses, probabilities;
    one.getProbabilities(probabilities);
    EXPECT_EQ(probabilities, std::vector<double>{1.0});

    IsotopeClusterTree cut({{el("C"), 10}}, 15000, 1.0, 0);
    cut.calculatePeaks();
    cut.getMasses(masses);
    EXPECT_TRUE(masses.empty());

    IsotopeClusterTree charged({{el("C"), 10}}, 15000, 0.0, 2);
    charged.calculatePeaks();
    charged.getMasses(masses);
    ASSERT_GE(masses.size(), 2u);
    // The charge is applied when masses are read out. The nodes keep the neutral mass, which is
    // why the molecule below still has 120.
    EXPECT_DOUBLE_EQ(masses[0], (120.0 - 2 * 0.00054857990946) / 2);
    EXPECT_EQ(charged.molecules()[0]->mass, 120.0);
    for (std::size_t i = 1; i < masses.size(); ++i) EXPECT_LT(masses[i - 1], masses[i]);
}

TEST(IsotopeClusterTree, SetPeaksAndMerging) {
    IsotopeClusterTree tree({{el("C"), 1}}, 15000, 0.001, 0);
    // Peaks set from outside are scaled to the largest one: 2 / 4 = 0.5 and 4 / 4 = 1. The emass
    // fall-back relies on this way of storing peaks.
    tree.setPeaks({100.0, 101.0}, {2.0, 4.0});
    std::vector<double> probabilities;
    tree.getProbabilities(probabilities);
    EXPECT_EQ(probabilities, (std::vector<double>{0.5, 1.0}));
    EXPECT_THROW(tree.setPeaks({-1.0}, {1.0}), std::runtime_error);

    using chemicaltools_detail::TreeComponent;
    const auto node = [](double mass, double probability) {
        return std::make_shared<TreeComponent>(mass, probability, 1.0);
    };
    // window m / R with R = 1000 at m = 100: 0.1
    auto merged = mergeByResolution({node(100.0, 1.0), node(100.05, 3.0), node(100.2, 1.0)}, 1000, true);
    // 100.0 and 100.05 lie within the window of 0.1 and merge, but 100.2 is too far from either.
    // The merged mass is the weighted mean 400.15 / 4 = 100.0375, probabilities are added without
    // scaling, and the sources become children.
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_DOUBLE_EQ(merged[0]->mass, (100.0 + 3 * 100.05) / 4);
    EXPECT_DOUBLE_EQ(merged[0]->probability, 4.0);
    EXPECT_EQ(merged[0]->children.size(), 2u);
    EXPECT_TRUE(merged[0]->peak);
    auto apart = mergeByResolution({node(100.0, 1.0), node(100.5, 1.0)}, 201, false);
    EXPECT_EQ(apart.size(), 2u);  // exactly m / R apart (100.5 / 201)
    // Nodes without probability are dropped, which also avoids a weighted mean of 0 / 0.
    auto dropped = mergeByResolution({node(100.0, 0.0)}, 1000, false);
    EXPECT_TRUE(dropped.empty());

    auto molecule = std::make_shared<TreeComponent>();
    // A node marked as a peak is a finished result, so joining a further element to it must fail.
    molecule->peak = true;
    EXPECT_THROW(molecule->joinWithElement(node(1, 1)), std::runtime_error);
}

TEST(IsotopeClusterTree, ConcurrentFirstUseOfTheTriangle) {
    // Sized before the threads start, so nothing reallocates and each thread writes a slot of its
    // own. The index is captured by value because the loop variable changes while threads run.
    std::vector<double> values(8, 0.0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < values.size(); ++i) {
        threads.emplace_back([&values, i] { values[i] = binomialCoefficient(1000, 500); });
    }
    for (auto& t : threads) t.join();
    for (double v : values) EXPECT_EQ(v, values[0]);
    // The value is about 2.7e299, close to the top of the double range but still finite.
    EXPECT_GT(values[0], 1e298);
}

// ---------------------------------------------------------------------------------------
// FFT methods

TEST(RockwoodFft, ResolutionConditionAndCharge) {
    const auto composition = formula("C50H71N13O12");  // monoisotopic mass 1045.5
    // The resolution has to suit the mass: for this peptide 100 yields nothing while 200 is
    // enough. Such a request gives empty output and no exception.
    Rockwood low(composition, 1, 0.001, 100);
    Pattern p;
    low.calculate2003(p.masses, p.intensities);
    EXPECT_TRUE(p.masses.empty());
    Rockwood high(composition, 1, 0.001, 200);
    high.calculate2003(p.masses, p.intensities);
    EXPECT_FALSE(p.masses.empty());
    // Without a charge calculate2003 returns nothing, whatever the resolution, and it clears the
    // peaks left from the run before. The other two methods accept charge 0, as shown below.
    Rockwood neutral(composition, 0, 0.001, 15000);
    neutral.calculate2003(p.masses, p.intensities);
    EXPECT_TRUE(p.masses.empty());

    Rockwood r1996(composition, 0, 0.0, 15000);
    r1996.calculate1996(p.masses, p.intensities);
    // A threshold of 0 is replaced by a default that depends on the method: 0.001 here and 1e-4
    // for calculate2003mu.
    EXPECT_EQ(r1996.intensityThreshold(), 0.001);
    for (double i : p.intensities) EXPECT_GT(i, 0.001);
    Rockwood mu(composition, 0, 0.0, 15000);
    mu.calculate2003mu(p.masses, p.intensities);
    EXPECT_EQ(mu.intensityThreshold(), 1e-4);
    ASSERT_FALSE(p.masses.empty());
    EXPECT_NEAR(p.masses[0], 1045.534515, 1e-5);
}

TEST(RockwoodFft, ElementOrderDoesNotMatter) {
    const AtomComposition so{{el("S"), 1}, {el("O"), 1}};
    const AtomComposition os{{el("O"), 1}, {el("S"), 1}};
    using Method = void (Rockwood::*)(std::vector<double>&, std::vector<double>&);
    for (Method method : {&Rockwood::calculate1996, &Rockwood::calculate2003, &Rockwood::calculate2003mu}) {
        Pattern a, b;
        Rockwood first(so, 1, 0.0001, 15000);
        (first.*method)(a.masses, a.intensities);
        Rockwood second(os, 1, 0.0001, 15000);
        (second.*method)(b.masses, b.intensities);
        ASSERT_EQ(a.masses.size(), b.masses.size());
        // Makes sure that the loop below has peaks to compare and cannot pass on empty patterns.
        ASSERT_GE(a.masses.size(), 3u);
        for (std::size_t i = 0; i < a.masses.size(); ++i) {
            EXPECT_NEAR(a.masses[i], b.masses[i], 1e-9);
            EXPECT_NEAR(a.intensities[i], b.intensities[i], 1e-12);
        }
    }
}

TEST(RockwoodFft, SingleIsotopeElementsAndZeroCounts) {
    // Fluorine and phosphorus have one isotope each and the zero chlorine must add nothing, so a
    // single peak remains at 87.9689714865 with the full intensity.
    const AtomComposition mono{{el("F"), 3}, {el("P"), 1}, {el("Cl"), 0}};
    Pattern p;
    Rockwood r(mono, 0, 0.001, 15000);
    r.calculate1996(p.masses, p.intensities);
    ASSERT_EQ(p.masses.size(), 1u);
    EXPECT_NEAR(p.masses[0], 3 * 18.9984031627 + 30.9737619984, 1e-9);
    EXPECT_NEAR(p.intensities[0], 1.0, 1e-12);

    EXPECT_THROW(Rockwood({{el("C"), 1}, {nullptr, 1}}, 0, 0.001, 15000).calculate2003mu(p.masses, p.intensities),
                 std::runtime_error);
    // Construction succeeds with an infinite count; the calculation is what refuses it.
    Rockwood infinite({{el("C"), std::numeric_limits<double>::infinity()}}, 0, 0.001, 15000);
    EXPECT_THROW(infinite.calculate1996(p.masses, p.intensities), std::invalid_argument);
}

// The variance is about 1e-7 * 100 * 100 = 0.001, which asks for a small transform even though the
// second isotope is 100 steps away. The method must throw and name the element and the size.
TEST(RockwoodFft, WideElementIsRefused) {
    // Isotopes 100 nominal masses apart with a small variance do not fit 32 steps.
    auto wide = boost::shared_ptr<const Element>(new Element("Wz", 1, {{10.0, 1 - 1e-7}, {110.0, 1e-7}}, {1}));
    Pattern p;
    Rockwood r({{wide, 1}}, 1, 0.001, 15000);
    try {
        r.calculate2003(p.masses, p.intensities);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("'Wz'"));
        EXPECT_THAT(e.what(), HasSubstr("32"));
    }
}

// ---------------------------------------------------------------------------------------
// Published values

struct Molecule {
    // Also serves as the key into the ratios of the test below, so both spellings must match.
    const char* name;
    const char* formula;
    double monoisotopic;
};

const Molecule kMolecules[] = {{"glucose", "C6H12O6", 180.063388},
                               {"caffeine", "C8H10N4O2", 194.080376},
                               {"angiotensin II", "C50H71N13O12", 1045.534515},
                               {"substance P", "C63H98N18O13S", 1346.728146}};

TEST(PublishedValues, MonoisotopicMassesAndRatios) {
    // Holds the second and third peak relative to the first. For glucose, carbon alone gives 6 *
    // 0.0107 / 0.9893 = 0.0649 of the 0.0686. Substance P has no entry and skips that comparison.
    const std::map<std::string, std::pair<double, double>> ratios{
        {"glucose", {0.0686, 0.0143}}, {"caffeine", {0.1031, 0.0089}}, {"angiotensin II", {0.6010, 0.2023}}};
    for (const Molecule& m : kMolecules) {
        SCOPED_TRACE(m.name);
        const auto composition = formula(m.formula);
        const Pattern p = simulate(composition, 0, Emass, 0.0001);
        ASSERT_GE(p.masses.size(), 3u);
        EXPECT_NEAR(p.masses[0], m.monoisotopic, 1e-6);

        const std::vector<double> direct = directConvolution(composition);
        const double m1 = direct[1] / direct[0];
        const double m2 = direct[2] / direct[0];
        // Dividing by the first peak removes the scaling, so emass can be held against the plain
        // convolution, which shares none of its steps beyond the element table.
        EXPECT_NEAR(p.intensities[1] / p.intensities[0], m1, 1e-9 * m1);
        EXPECT_NEAR(p.intensities[2] / p.intensities[0], m2, 1e-9 * m2);
        const auto published = ratios.find(m.name);
        if (published != ratios.end()) {
            EXPECT_NEAR(m1, published->second.first, 5e-4);
            EXPECT_NEAR(m2, published->second.second, 5e-4);
        }
    }
}

TEST(PublishedValues, AllMethodsAgreeWithEmass) {
    for (const Molecule& m : kMolecules) {
        const auto composition = formula(m.formula);
        const Pattern reference = simulate(composition, 1, Emass, 0.0001);
        for (int method : {1, 2, 3, 4, 5}) {
            SCOPED_TRACE(std::string(m.name) + " method " + std::to_string(method));
            const Pattern p = simulate(composition, 1, method, 0.0001);
            // Method 1 is granted a wider mass tolerance than the others; the intensity tolerance
            // is the same.
            const double massTolerance = method == 1 ? 0.01 : 1e-3;
            for (std::size_t r = 0; r < reference.masses.size(); ++r) {
                // Peaks of 1 percent or less are skipped, since the comparison covers the main
                // peaks and methods may differ in the weak ones.
                if (reference.intensities[r] <= 0.01) continue;
                // The size serves as a mark for nothing found yet. The test for it must come first
                // in the condition below, as p.masses[best] would otherwise read past the end. If
                // p is empty the mark survives and the ASSERT stops the test.
                std::size_t best = p.masses.size();
                for (std::size_t i = 0; i < p.masses.size(); ++i) {
                    if (best == p.masses.size() || std::fabs(p.masses[i] - reference.masses[r]) <
                                                       std::fabs(p.masses[best] - reference.masses[r])) {
                        best = i;
                    }
                }
                ASSERT_LT(best, p.masses.size());
                EXPECT_NEAR(p.masses[best], reference.masses[r], massTolerance);
                EXPECT_NEAR(p.intensities[best], reference.intensities[r], 1e-3);
            }
        }
    }
}
