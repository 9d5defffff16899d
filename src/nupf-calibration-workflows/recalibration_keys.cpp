/*
 * Builds the table that lets short recalibration parameters drive the longer keys of the mass
 * recalibration and, when a calibrants prefix is given, a second set of keys as well. A separate
 * step sets and hides three lock mass settings on a parameter set, so those get fixed values
 * instead of a forwarded parameter. Both functions build their target names from the prefixes
 * below, so changing a prefix moves each target derived from it.
 */
#include "vexo/nupf/calibration-workflows/recalibration_keys.hpp"

#include <boost/any.hpp>

namespace vexo::nupf_calibration {

namespace {

const char* const kRecalibration = "Ms.Calibration.MassRecalibration.";
const char* const kCalibration = "Ms.Calibration.MassRecalibration.Calibration.";
const char* const kLockMass = "Ms.Calibration.MassRecalibration.LockMassCalibration.";

}  // namespace

std::vector<nupf::ForwardedParameter> recalibrationKeys(const RecalibrationKeyDefaults& defaults) {
    const std::string calibration = kCalibration;
    // The recalibration's key, then the calibrant reader's (none: nullptr).
    const auto to = [&](std::string target, const char* calibrantKey) {
        std::vector<nupf::ForwardTarget> targets{std::move(target)};
        // An empty prefix leaves each parameter with a single target. Otherwise the prefix is
        // joined as it stands, so it must already end in the separator its keys need.
        if (!defaults.calibrants.empty() && calibrantKey != nullptr) {
            targets.emplace_back(defaults.calibrants + calibrantKey);
        }
        return targets;
    };
    // Short name and target can differ: referenceMassLists goes to refMZ under the calibration
    // prefix but keeps its name for the calibrants.
    return {
        {"rawMassTolerance", "absolute mz tolerance before calibration", boost::any(0.05),
         to(calibration + "rawMassTolerance", "rawMassTolerance")},
        {"rawMassToleranceUnit", "unit for rawMassTolerance (Da or ppm)", boost::any(std::string("Da")),
         to(calibration + "rawMassToleranceUnit", "rawMassToleranceUnit")},
        {"referenceMassLists", "reference mass lists that are tried automatically",
         boost::any(std::vector<std::vector<double>>()), to(calibration + "refMZ", "referenceMassLists")},
        {"calibrantIntensityThreshold", "intensity threshold for matching calibrant peaks", boost::any(0.0),
         to(calibration + "intensityThreshold", nullptr)},
        {"enableLockMass", "set to enable lock mass calibration", boost::any(false),
         to(std::string(kRecalibration) + "LockMassSwitch.enable", "enableLockMass"), defaults.lockMassSwitchRequired},
        {"lockMass", "mz value for lock mass calibration", boost::any(defaults.lockMass),
         to(std::string(kLockMass) + "mz", "lockMass")},
    };
}

// These keys do not appear in recalibrationKeys, so no short parameter competes with the values
// set here.
void fixLockMassSettings(nupf::ParameterSet& featureFinder) {
    const std::string lockMass = kLockMass;
    featureFinder.setParameterValueAndHide(lockMass + "minIntensity", boost::any(0));
    featureFinder.setParameterValueAndHide(lockMass + "massTolerance", boost::any(0.05));
    featureFinder.setParameterValueAndHide(lockMass + "massToleranceUnit", boost::any(std::string("Da")));
}

}  // namespace vexo::nupf_calibration
