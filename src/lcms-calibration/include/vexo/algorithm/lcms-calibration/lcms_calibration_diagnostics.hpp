#pragma once
// The diagnostics of one mass recalibration (characteristics and, when it ran, the lock-mass
// outcome) and the two bodies that package them in the mass-recalibration sub-workflow.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/lock_mass_diagnostics.hpp"
#include "vexo/nupf/vocabulary/type_list.hpp"

#include <boost/optional.hpp>

namespace vexo::nupf_calibration {

/// What the mass recalibration (and lock mass, when enabled) did for one acquisition.
struct LcmsCalibrationDiagnostics {
    algorithm::CalibrationCharacteristicsLCMS characteristics;
    boost::optional<algorithm::LockMassDiagnostics> lockMassDiagnostics;
};

/// Body of "PackageDiagnostics": the characteristics without lock-mass part.
struct PackageCalibrationDiagnostics {
    using input_typelist = nupf::TypeList<algorithm::CalibrationCharacteristicsLCMS>;
    using output_typelist = nupf::TypeList<LcmsCalibrationDiagnostics>;
    void process(const algorithm::CalibrationCharacteristicsLCMS& characteristics, LcmsCalibrationDiagnostics& out) {
        out.characteristics = characteristics;
        out.lockMassDiagnostics.reset();
    }
};

/// Body of "PackageDiagnosticsWithLockMass": the characteristics with the lock-mass outcome.
struct PackageCalibrationDiagnosticsWithLockMass {
    using input_typelist = nupf::TypeList<algorithm::CalibrationCharacteristicsLCMS, algorithm::LockMassDiagnostics>;
    using output_typelist = nupf::TypeList<LcmsCalibrationDiagnostics>;
    void process(const algorithm::CalibrationCharacteristicsLCMS& characteristics,
                 const algorithm::LockMassDiagnostics& lockMass, LcmsCalibrationDiagnostics& out) {
        out.characteristics = characteristics;
        out.lockMassDiagnostics = lockMass;
    }
};

}  // namespace vexo::nupf_calibration
