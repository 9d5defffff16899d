// The node kinds of the mass-recalibration sub-workflow in a graph: the recalibration node
// going on after events set to Continue, the lock-mass router's ports and the diagnostics join.

#include "vexo/nupf/calibration-workflows/recalibration_nodes.hpp"

#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"
#include "vexo/nupf/core/item_numberer.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"
#include "vexo/testing/test_top_level.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::algorithm {
namespace {

using MapTrafo = nupf::TypeList<LCMSMap, TrafoPtr>;
using MapItem = nupf::typelist::item_t<MapTrafo>;
using nupf::testkit::ItemCollector;
using nupf::testkit::ItemListSource;
using nupf::testkit::makeItem;

const std::vector<double> kCalibrants{300.0, 400.0, 500.0, 650.0, 800.0, 1000.0};

// Twelve spectra with the first `calibrants` masses of the list as peaks in spectra 2 to 9. The
// peaks are placed with `truth` but read 5 ppm off, which gives the calibration an error to find.
LCMSMap calibrantMap(std::size_t calibrants) {
    const TrafoPtr read = testing::makeTof2Transformator(testing::shiftedByPpm({}, 5.0));
    const TrafoPtr truth = testing::makeTof2Transformator();
    return testing::LcmsMapBuilder(
               12, [&](std::size_t) { return read; }, [&](std::size_t) { return truth; })
        .peaks(std::vector<double>(kCalibrants.begin(), kCalibrants.begin() + static_cast<std::ptrdiff_t>(calibrants)),
               1e5f, 2, 9)
        .build();
}

// Sends a map with six calibrants and one with three through the calibration node. Both must come
// out, the second one marked as not calibrated and carrying the reason in its characteristics.
TEST(RecalibrationNodesTest, CalibrationNodeGoesOnAfterContinueEvents) {
    vexo::testing::TestTopLevel top("Top");
    const TrafoPtr reference = testing::makeTof2Transformator(testing::shiftedByPpm({}, 5.0));
    std::vector<MapItem> items;
    // The calibrant count doubles as the tag `n`, so the checks can tell from an output item what
    // to expect of it.
    for (std::size_t n : {6u, 3u}) {
        items.push_back(makeItem<MapItem>({{"n", n}}, std::make_shared<LCMSMap>(calibrantMap(n)),
                                          std::make_shared<TrafoPtr>(reference)));
    }
    auto& source = top.addChild(std::make_unique<ItemListSource<MapTrafo>>(top, "Maps", items));
    auto& calibration = top.addChild(nupf_calibration::createCalibrationNode(top, "Calibration"));
    auto& out = top.addChild(
        std::make_unique<ItemCollector<nupf::TypeList<LCMSMap, CalibrationCharacteristicsLCMS>>>(top, "Out"));
    nupf::makeEdge<0, 0>(&source, &calibration);
    nupf::makeEdge<0, 0>(&calibration, &out);
    // Set before the run starts, so that the event from the map with three calibrants is recorded
    // without cancelling the run.
    calibration.setEventPolicy("NotEnoughCalibrants", nupf::EventPolicy::Continue);
    top.configureAndRun([](nupf::ParameterSet& set) {
        // Twice the 5 ppm shift, so the shifted peaks still fall inside the window around their
        // reference masses.
        set.setParameterValue("Calibration.rawMassTolerance", 10.0);
        set.setParameterValue("Calibration.rawMassToleranceUnit", std::string("ppm"));
        set.setParameterValue("Calibration.refMZ", std::vector<std::vector<double>>{kCalibrants});
        set.setParameterValue("Calibration.calibrationModels", std::vector<std::string>{"Enhanced Quadratic"});
    });
    const auto got = out.items();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& item : got) {
        const auto& [map, characteristics] = item.getData();
        const auto n = nupf::getTag<std::uint64_t>(item, "n");
        // The map passes through with all twelve spectra, whether or not its calibration
        // succeeded.
        EXPECT_EQ(map->size(), 12u);
        EXPECT_EQ(characteristics->successfulCalibration, n == 6u) << n;
        // The reason is also kept in the item itself, so a later node can see it without access to
        // the run's events.
        if (n == 3u) {
            EXPECT_EQ(characteristics->processingEvents,
                      std::vector<LcmsCalibrationError>{LcmsCalibrationError::NotEnoughCalibrants});
        }
    }
    const auto events = top.drainEvents();
    // One event for two maps: the successful calibration raises none, and the other is not
    // repeated or turned into an abort.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].name.find("NotEnoughCalibrants"), std::string::npos);
    EXPECT_FALSE(events[0].abortFlag);
}

// Runs the same graph with the switch off and on and checks that the item leaves by exactly one
// port.
TEST(RecalibrationNodesTest, LockMassRouterPorts) {
    for (bool enable : {false, true}) {
        vexo::testing::TestTopLevel top("Top");
        using MapOnly = nupf::TypeList<LCMSMap>;
        // An empty map is enough, because the port depends on the parameter and not on the data.
        std::vector<nupf::typelist::item_t<MapOnly>> items{
            makeItem<nupf::typelist::item_t<MapOnly>>({}, std::make_shared<LCMSMap>())};
        auto& source = top.addChild(std::make_unique<ItemListSource<MapOnly>>(top, "Maps", items));
        auto& router = top.addChild(nupf_calibration::createLockMassSwitchNode(top, "LockMassSwitch"));
        auto& bypass = top.addChild(std::make_unique<ItemCollector<MapOnly>>(top, "Bypass"));
        auto& lock = top.addChild(std::make_unique<ItemCollector<MapOnly>>(top, "Lock"));
        nupf::makeEdge<0, 0>(&source, &router);
        // Port 0 is the way past the lock mass and port 1 the way to it. Swapping the two numbers
        // would reverse the meaning of the switch.
        nupf::makeEdge<0, 0>(&router, &bypass);
        nupf::makeEdge<1, 0>(&router, &lock);
        top.configureAndRun([&](nupf::ParameterSet& set) { set.setParameterValue("LockMassSwitch.enable", enable); });
        // Both collectors are checked, so an item sent to both ports or to neither would fail the
        // test.
        EXPECT_EQ(bypass.items().size(), enable ? 0u : 1u);
        EXPECT_EQ(lock.items().size(), enable ? 1u : 0u);
    }
}

// Feeds the join two streams whose numbers arrive in opposite order, then packages each pair.
// Pairing by arrival would combine 1 with 2 and 2 with 1; pairing by number gives 1 with 1 and 2
// with 2.
TEST(RecalibrationNodesTest, DiagnosticsJoinPairsItemsInFlightByNumber) {
    vexo::testing::TestTopLevel top("Top");
    nupf::ItemNumberer numberer;
    // The items are tagged under the numberer's own tag name, and the join gets the same numberer,
    // so both sides agree on the tag to match by.
    const std::string key = numberer.getTagName();
    using CharItem = nupf::typelist::item_t<nupf::TypeList<CalibrationCharacteristicsLCMS>>;
    using LockItem = nupf::typelist::item_t<nupf::TypeList<LockMassDiagnostics>>;
    std::vector<CharItem> characteristics;
    std::vector<LockItem> lockMasses;
    for (std::uint64_t k : {1u, 2u}) {
        auto c = std::make_shared<CalibrationCharacteristicsLCMS>();
        // The number is stored in the payload as well as in the tag, so the pairing can be checked
        // after the join from the data alone.
        c->bestReferencePeakListIndex = static_cast<std::int32_t>(k);
        characteristics.push_back(makeItem<CharItem>({{key, k}}, c));
    }
    // Reversed against the loop above on purpose: with equal orders, a join that ignored the
    // numbers would pass too.
    for (std::uint64_t k : {2u, 1u}) {
        auto d = std::make_shared<LockMassDiagnostics>();
        d->setLockMass(0, static_cast<double>(k));
        lockMasses.push_back(makeItem<LockItem>({{key, k}}, d));
    }
    auto& sc = top.addChild(std::make_unique<ItemListSource<nupf::TypeList<CalibrationCharacteristicsLCMS>>>(
        top, "Characteristics", characteristics));
    auto& sl = top.addChild(
        std::make_unique<ItemListSource<nupf::TypeList<LockMassDiagnostics>>>(top, "LockMass", lockMasses));
    auto& join = top.addChild(nupf_calibration::createDiagnosticsJoinNode(top, numberer));
    auto& package =
        top.addChild(nupf_calibration::createPackageDiagnosticsWithLockMassNode(top, "PackageDiagnosticsWithLockMass"));
    auto& out = top.addChild(
        std::make_unique<ItemCollector<nupf::TypeList<nupf_calibration::LcmsCalibrationDiagnostics>>>(top, "Out"));
    nupf::makeEdge<0, 0>(&sc, &join);
    // The characteristics enter the join at input 0 and the lock-mass diagnostics at input 1.
    nupf::makeEdge<0, 1>(&sl, &join);
    nupf::makeEdge<0, 0>(&join, &package);
    nupf::makeEdge<0, 0>(&package, &out);
    top.configureAndRun();
    const auto got = out.items();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& item : got) {
        const auto& diagnostics = *std::get<0>(item.getData());
        // Asserted before the value is read, since the optional is dereferenced on the next line.
        ASSERT_TRUE(diagnostics.lockMassDiagnostics.has_value());
        // Both sides carry the number their item was made with, so they are equal when the join
        // matched the right two, for example index 2 with lock mass 2.0.
        EXPECT_EQ(diagnostics.lockMassDiagnostics->getLockMass(0),
                  static_cast<double>(diagnostics.characteristics.bestReferencePeakListIndex));
    }
}

}  // namespace
}  // namespace vexo::algorithm
