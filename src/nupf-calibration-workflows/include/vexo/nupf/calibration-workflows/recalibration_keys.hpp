#pragma once
// The recalibration keys a feature finder workflow declares for itself and forwards into its
// calibration graph "Ms.Calibration": the same rows in both modes but for the lock mass's
// default and whether its switch is required; the ion-mobility finder forwards them to its
// calibrant reader too.
//
//   nupf::declareAndForward(set, recalibrationKeys({.lockMass = 0.0,
//                                                   .calibrants = "Ms.Calibration.ReadTimsCalibrants."}));
//   fixLockMassSettings(set);

#include "vexo/nupf/parameters/forwarding.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <string>
#include <vector>

namespace vexo::nupf_calibration {

/// What differs between the finders' recalibration keys.
struct RecalibrationKeyDefaults {
    double lockMass = 0.0;
    bool lockMassSwitchRequired = false;
    /// Prefix of the calibrant reader's keys, which receive the keys it shares; empty: no reader.
    std::string calibrants;
};

/// "rawMassTolerance", "rawMassToleranceUnit", "referenceMassLists",
/// "calibrantIntensityThreshold", "enableLockMass" and "lockMass", in this order, forwarded to
/// "Ms.Calibration.MassRecalibration.…" (and the calibrant reader's keys of the same name,
/// "referenceMassLists" for "refMZ", where there is a reader).
std::vector<nupf::ForwardedParameter> recalibrationKeys(const RecalibrationKeyDefaults& defaults);

/// Sets and hides the lock-mass calibration's minimum intensity (0) and tolerance (0.05 Da),
/// which a feature finder does not let anyone change.
void fixLockMassSettings(nupf::ParameterSet& featureFinder);

}  // namespace vexo::nupf_calibration
