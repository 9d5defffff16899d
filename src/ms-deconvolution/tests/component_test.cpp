// Components, compounds and the compound list.
#include "deconv_fixtures.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace deconv_test;
namespace tags = vexo::algorithm::tags;

// Builds a component from table rows. `main` is a position in the component's m/z order, not a
// table row, and a negative value leaves the component without a main peak. The statistics come
// last because they are calculated from the peaks inserted before.
MsDeconvolutionComponent component(const std::shared_ptr<MsDeconvolutionPeakTable>& t, std::vector<std::size_t> rows,
                                   int charge, int main = 0) {
    MsDeconvolutionComponent c;
    c.charge = charge;
    for (auto r : rows) c.insertPeak(MsDeconvolutionPeak(t, r));
    if (main >= 0) c.setMainPeakIdx(main);
    c.statistics = c.calculateStatistics();
    return c;
}

MsDeconvolutionCompound compound(std::vector<MsDeconvolutionComponent> components) {
    MsDeconvolutionCompound c;
    c.components = std::move(components);
    // Parent links are set only after the move, when the components sit in the vector that belongs
    // to this compound.
    c.resetParents();
    return c;
}

TEST(MsDeconvolutionComponent, InsertKeepsAscendingMzAndInsertionOrderOfTies) {
    auto t = internalTable({{500.0, 1.0f}, {501.0, 2.0f}, {500.0, 3.0f}});
    MsDeconvolutionComponent c;
    // Row 2 ties with row 0 at 500.0 and arrives later, so it goes behind row 0 but ahead of row 1
    // at 501.0. The expected row order is 0, 2, 1.
    for (std::size_t r = 0; r < 3; ++r) c.insertPeak(MsDeconvolutionPeak(t, r));
    ASSERT_EQ(c.peaks.size(), 3u);
    EXPECT_EQ(c.peaks.getRow(0).index(), 0u);
    EXPECT_EQ(c.peaks.getRow(1).index(), 2u);
    EXPECT_EQ(c.peaks.getRow(2).index(), 1u);
}

TEST(MsDeconvolutionComponent, MainPeakErrors) {
    auto t = internalTable({{500.0, 10.0f}, {500.5, 5.0f}, {600.0, 1.0f}});
    MsDeconvolutionComponent c;
    c.insertPeak(MsDeconvolutionPeak(t, 0));
    c.insertPeak(MsDeconvolutionPeak(t, 1));
    // With two peaks the valid positions are 0 and 1, so these are the nearest invalid values on
    // either side.
    for (int idx : {-1, 2}) {
        EXPECT_EQ(vexo::testing::messageOf<std::invalid_argument>([&] { c.setMainPeakIdx(idx); }),
                  "MsDeconvolutionComponent::setMainPeakIdx: idx must fulfill 0 <= idx < peaks.size(). idx given is '" +
                      std::to_string(idx) + "'");
    }
    // Row 2 exists in the table but was never inserted here, so membership is judged by the
    // component's own peaks and not by the shared table.
    EXPECT_EQ(vexo::testing::messageOf<std::invalid_argument>([&] { c.setMainPeak(MsDeconvolutionPeak(t, 2)); }),
              "MsDeconvolutionComponent::setMainPeak: main peak must be contained in the peaklist of this component");

    // Without main peak every line has four leading blanks and getMainPeak quotes the text.
    const std::string text = toString(c);
    EXPECT_NE(text.find("unknown charge\n<Peaks>\n    MZ Idx Intensity FWHM<MZ> PredictedMz\n    500 0 10 0.025 nan\n"),
              std::string::npos)
        << text;
    const auto message = vexo::testing::messageOf<std::runtime_error>([&] { c.getMainPeak(); });
    EXPECT_EQ(message,
              "Can't get main peak because it has not been designated. Use 'hasMainPeak' to check first. This "
              "component: " +
                  text);

    // Setting the main peak by handle must also update mainPeakIdx, and the printed row then
    // carries [x] in place of the blanks.
    c.setMainPeak(MsDeconvolutionPeak(t, 1));
    c.charge = 2;
    EXPECT_EQ(c.mainPeakIdx, 1);
    EXPECT_NE(toString(c).find("Charge = 2\n"), std::string::npos);
    EXPECT_NE(toString(c).find("[x] 500.5 1 5"), std::string::npos);
}

TEST(MsDeconvolutionComponent, Statistics) {
    auto t = internalTable({{100.0, 4.0f}, {101.0, 16.0f}});
    MsDeconvolutionComponent c;
    c.insertPeak(MsDeconvolutionPeak(t, 0));
    c.insertPeak(MsDeconvolutionPeak(t, 1));
    const auto s = c.calculateStatistics();
    EXPECT_EQ(s.sumIntensity, 20.0f);
    // The average weights m/z by intensity: (4 * 100 + 16 * 101) / 20 = 100.8. The centroid
    // weights by the square root of intensity, 2 and 4, which gives 604 / 6 = 100.667.
    EXPECT_NEAR(s.averageMz, 100.8, 1e-12);
    EXPECT_NEAR(s.centroidMz, (2 * 100.0 + 4 * 101.0) / 6.0, 1e-12);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(),
              "<MsDeconvolutionComponentStatistics>\nAverage MZ = 100.8\nCentroid MZ = 100.667\n"
              "Sum Intensity = 20\n</MsDeconvolutionComponentStatistics>\n");
}

TEST(MsDeconvolutionCompound, PredictedMzsAndMissingMainPeak) {
    auto t = internalTable({{500.0, 100.0f}, {500.5016, 50.0f}, {700.0, 10.0f}, {700.5, 5.0f}});
    auto lead = component(t, {0, 1}, 2);
    // The -1 leaves this component without a main peak. It must be logged and skipped while the
    // other component is still calculated.
    auto orphan = component(t, {2, 3}, 2, -1);
    auto c = compound({lead, orphan});
    vexo::testing::LogCapture log;
    c.calculatePredictedPeakMzs(1.00782503207, 997.9843);
    EXPECT_TRUE(log.has("ERROR",
                        "algorithm.MsDeconvolutionComponent.calculatePredictedPeakMzs: Trying to calculate "
                        "predicted mzs for component without main peak! Skipping that component. (in "
                        "Compound at M = 997.984)"));
    // NeutralMass comes from the measured m/z of the peak, whereas PredictedMz comes from the mass
    // passed in. For row 1 one isotope step of 1.003344 is added to that mass before the division
    // by charge 2, so the prediction lies about 0.5017 above that of row 0.
    EXPECT_NEAR(t->value<NeutralMass>(1), (500.5016 - 1.00782503207) * 2, 1e-9);
    EXPECT_NEAR(t->value<PredictedMz>(0), 997.9843 / 2 + 1.00782503207, 1e-9);
    EXPECT_NEAR(t->value<PredictedMz>(1), (997.9843 + 1.003344) / 2 + 1.00782503207, 1e-9);
    // Rows 2 and 3 belong to the skipped component, so their columns must stay NaN.
    EXPECT_TRUE(std::isnan(t->value<PredictedMz>(2)));
    EXPECT_TRUE(std::isnan(t->value<NeutralMass>(3)));
}

TEST(MsDeconvolutionCompoundList, AddRemoveParentsAndAssigned) {
    auto t = internalTable({{400.0, 1.0f}, {400.5, 1.0f}, {500.0, 1.0f}, {500.5, 1.0f}, {600.0, 1.0f}, {600.5, 1.0f}});
    MsDeconvolutionCompoundList list;
    list.add(compound({component(t, {0, 1}, 2)}));
    list.add(compound({component(t, {2, 3}, 2)}));
    list.add(compound({component(t, {4, 5}, 2), component(t, {1}, 1)}));  // shares peak 1 with the first
    // When two compounds claim the same peak, the one added last holds the assignment.
    EXPECT_EQ(list.assignedComponent(MsDeconvolutionPeak(t, 1)), &list.compounds[2].components[1]);

    // The argument is a newly built compound, so the list has to find its entry by equality and
    // not by address.
    list.remove(compound({component(t, {0, 1}, 2)}));
    ASSERT_EQ(list.compounds.size(), 2u);
    for (const auto& c : list.compounds) {
        for (const auto& component : c.components) EXPECT_EQ(component.parent, &c);
    }
    EXPECT_FALSE(list.isAssigned(MsDeconvolutionPeak(t, 0)));
    // Only peak 0 becomes free. Peak 1 was also in the removed compound, but it stays assigned
    // because the later compound still holds it.
    EXPECT_EQ(list.assigned.size(), 5u);
    // Removal moves the remaining compounds down by one position. Pointers in the assignment map
    // and the parent links would be stale unless they were renewed, so both are checked against
    // the new positions.
    EXPECT_EQ(list.assignedComponent(MsDeconvolutionPeak(t, 3)), &list.compounds[0].components[0]);
    EXPECT_EQ(list.assignedComponent(MsDeconvolutionPeak(t, 1)), &list.compounds[1].components[1]);

    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { list.remove(compound({component(t, {0}, 1)})); }),
              "Tried to remove non-existing compound from list.");

    // A copy is independent: its map and parents point into the copy.
    const MsDeconvolutionCompoundList copy = list;
    EXPECT_EQ(copy.assignedComponent(MsDeconvolutionPeak(t, 3)), &copy.compounds[0].components[0]);
    EXPECT_EQ(copy.compounds[1].components[0].parent, &copy.compounds[1]);
    // Clearing the source after the copy shows that the copy owns its compounds, as it still has
    // both afterwards.
    list.reset();
    EXPECT_TRUE(list.compounds.empty() && list.assigned.empty() && list.peaks.empty());
    EXPECT_EQ(copy.compounds.size(), 2u);
}

TEST(MsDeconvolutionCompound, EqualityComparesPeakHandlesOnly) {
    auto t = internalTable({{400.0, 1.0f}, {400.5, 1.0f}});
    auto a = compound({component(t, {0, 1}, 2)});
    auto b = compound({component(t, {0, 1}, 3)});
    b.neutralMass = 5.0;
    // Charge (2 against 3) and neutral mass differ, yet the compounds are equal because they refer
    // to the same rows of the same table.
    EXPECT_TRUE(a == b);
    // A second table with identical values gives different handles, so equal numbers alone do not
    // make compounds equal.
    auto other = internalTable({{400.0, 1.0f}, {400.5, 1.0f}});
    EXPECT_FALSE(a == compound({component(other, {0, 1}, 2)}));
    EXPECT_EQ(a.peakCount(), 2u);
}

}  // namespace
