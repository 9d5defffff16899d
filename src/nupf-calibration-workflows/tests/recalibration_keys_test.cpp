// The recalibration keys both feature finders forward: the same targets in the calibration
// graph, the calibrant reader's keys only where a reader is named, and each finder's own lock
// mass default and switch.

#include "vexo/nupf/calibration-workflows/recalibration_keys.hpp"

#include <gtest/gtest.h>

#include <boost/any.hpp>

#include <iterator>
#include <string>
#include <vector>

namespace {

using vexo::nupf::ForwardedParameter;
using vexo::nupf_calibration::recalibrationKeys;

// Returns the target keys in their stored order, which the comparisons below depend on. A target
// with a conversion is reported as a failure, but the loop goes on so that the key lists are still
// compared.
std::vector<std::string> targetsOf(const ForwardedParameter& p) {
    std::vector<std::string> keys;
    for (const auto& t : p.targets) {
        EXPECT_FALSE(t.conversion) << p.key << " -> " << t.key << ": forwarded unchanged";
        keys.push_back(t.key);
    }
    return keys;
}

TEST(RecalibrationKeys, SameRowsWithTheReadersKeysAndEachFindersLockMass) {
    const std::string r = "Ms.Calibration.MassRecalibration.";
    // One forwarded key with its target in the calibration graph and, where there is one, the name
    // the reader knows it by.
    struct Case {
        const char* key;
        std::string target;
        std::string readerKey;  ///< empty: the reader does not receive it
    };
    // Rows are compared by index, so their order has to follow that of `recalibrationKeys`.
    const Case cases[] = {
        {"rawMassTolerance", r + "Calibration.rawMassTolerance", "rawMassTolerance"},
        {"rawMassToleranceUnit", r + "Calibration.rawMassToleranceUnit", "rawMassToleranceUnit"},
        {"referenceMassLists", r + "Calibration.refMZ", "referenceMassLists"},
        {"calibrantIntensityThreshold", r + "Calibration.intensityThreshold", ""},
        {"enableLockMass", r + "LockMassSwitch.enable", "enableLockMass"},
        {"lockMass", r + "LockMassCalibration.mz", "lockMass"},
    };
    // The two calls differ in all three options: an empty `calibrants` leaves the reader's targets
    // out, while "Reader." is the prefix put before its keys, dot included.
    const auto without = recalibrationKeys({.lockMass = 1221.990637, .lockMassSwitchRequired = true, .calibrants = ""});
    const auto with = recalibrationKeys({.lockMass = 0.0, .calibrants = "Reader."});
    ASSERT_EQ(without.size(), std::size(cases));
    ASSERT_EQ(with.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(without[i].key, c.key);
        EXPECT_EQ(with[i].key, c.key);
        EXPECT_EQ(targetsOf(without[i]), std::vector<std::string>{c.target}) << c.key;
        std::vector<std::string> expected{c.target};
        // The graph's target comes first and the reader's second, so referenceMassLists goes to
        // refMZ and then to "Reader.referenceMassLists".
        if (!c.readerKey.empty()) expected.push_back("Reader." + c.readerKey);
        EXPECT_EQ(targetsOf(with[i]), expected) << c.key;
        // Converting one side to std::string compares the text; two char pointers would compare
        // addresses.
        EXPECT_EQ(without[i].required, c.key == std::string("enableLockMass")) << c.key;
        EXPECT_FALSE(with[i].required) << c.key;
        EXPECT_EQ(without[i].description, with[i].description) << c.key;
    }
    // `back()` is the lockMass row and `front()` the rawMassTolerance row. The cast throws if a
    // default is stored as another type than double.
    EXPECT_EQ(boost::any_cast<double>(without.back().defaultValue), 1221.990637);
    EXPECT_EQ(boost::any_cast<double>(with.back().defaultValue), 0.0);
    EXPECT_EQ(boost::any_cast<double>(with.front().defaultValue), 0.05);
}

}  // namespace
