/*
 * Corrects a calibration with one lock mass, bridges stretches in which that mass was not
 * measured, and selects a route by an on/off parameter. lockTrafo clones the transformator, and
 * the transformator type decides which constant of the clone is moved and by which formula.
 * ImmediateGapRemover returns a mass together with a weight that falls from 1 towards 0 during a
 * gap, the same range that applyStrength accepts as strength. It keeps state between calls, so one
 * instance must see one run in order of retention time.
 */
#include "vexo/algorithm/lcms-calibration/single_lock_mass.hpp"

#include "vexo/algorithm/lcms-calibration/primary_calibration.hpp"
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/datastructures/io/table_writer.hpp"

#include <vexo/calibration/interfaces/cloneable.hpp>
#include <vexo/calibration/utilities/CalibrationUtilities.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm {

using calibration::ICalibrationTransformatorPtr;

namespace {

/// c1' for a flight-time constant c1 = 1e12 / g^2: g scaled by sqrt(measured / reference).
double lockedTofC1(double c1, const LockMassParameter& p) {
    // Inverts c1 = 1e12 / g^2, so c1 must be positive. With c1 = 250000, g is 2000; a
    // measured/reference ratio of 1.0002 at full strength gives g of about 2000.2 and a new c1 of
    // about 249950.
    const double g = std::sqrt(1e12 / c1);
    // The strength blends g, not c1, so half strength moves g by exactly half of the full shift.
    const double locked = applyStrength(g, g * std::sqrt(p.measuredMz / p.referenceMz), p.strength);
    return 1e12 / (locked * locked);
}

// Used both for an unknown type and for constants whose class does not fit the type. Being
// noreturn, it guarantees that the code after a failed cast never uses the null pointer.
[[noreturn]] void unsupportedStrategy(int type) {
    VEXO_THROW(std::runtime_error("Don't know how to apply lock-mass calibration to transformator strategy " +
                                  std::to_string(type)));
}

/// Adjusts the one constant of `constants` (a copy owned by the clone) that the lock mass moves.
void lockConstants(int type, const calibration::ICalibrationConstantsFunctionalPtr& constants,
                   const LockMassParameter& p) {
    const bool move = p.strength != 0.0;  // strength 0 keeps the value (and divides by nothing)
    // The type and the class of the constants are checked even when nothing moves, so an
    // unsupported transformator also throws at strength 0.
    switch (type) {
        case 1:
        case 9: {
            const auto tof = boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalTOF1>(constants);
            if (!tof) unsupportedStrategy(type);
            if (move) tof->SetC1(lockedTofC1(tof->GetC1(), p));
            return;
        }
        case 12:
        case 13: {
            const auto tof2 = boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalTOF2>(constants);
            if (!tof2) unsupportedStrategy(type);
            if (move) tof2->SetC1(lockedTofC1(tof2->GetC1(), p));
            return;
        }
        case 3: {
            // c1 of the linear (FTMS04) or quadratic (FTMS1356) coefficients: the 1/frequency term.
            const bool known =
                boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalFTMS04>(constants) ||
                boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalFTMS1356>(constants);
            // Offering GetA1 through the linear interface is not enough; the constants must also
            // be one of the two FTMS classes tested above.
            const auto linear =
                boost::dynamic_pointer_cast<calibration::ICalibrationConstantsFunctionalComputationLinear>(constants);
            if (!known || !linear) unsupportedStrategy(type);
            if (move) {
                const double c1 = linear->GetA1();
                // The ratio is reference over measured, the inverse of the one under the root for
                // TOF. With c1 = 1000, reference 500 and measured 500.5, full strength gives about
                // 999.0 and half strength about 999.5.
                linear->SetA1(applyStrength(c1, c1 * p.referenceMz / p.measuredMz, p.strength));
            }
            return;
        }
        default: unsupportedStrategy(type);
    }
}

}  // namespace

// Linear blend that returns a at strength 0 and b at strength 1, both ends allowed: a = 100, b =
// 110 and s = 0.25 give 102.5.
double applyStrength(double a, double b, double s) {
    if (s < 0.0 || s > 1.0) VEXO_THROW(std::out_of_range("Strength out of range."));
    return (1.0 - s) * a + s * b;
}

// The given transformator stays unchanged; only the returned clone carries the correction.
// reportHpc works in both directions: true asks for the HPC check, and it is set to false once the
// message is written, so a caller that reuses the flag over many spectra gets a single message.
// HPC data does not stop the correction.
ICalibrationTransformatorPtr lockTrafo(const calibration::ICalibrationTransformator& transformator,
                                       const LockMassParameter& parameter, bool& reportHpc) {
    static const logging::Logger logger = logging::Logger::getLogger("vexo.lcms_calibration.lockTrafo");
    if (reportHpc) {
        const calibration::Utilities::CalibrationUtilities utilities;
        const calibration::ICalibrationTransformatorHPC* hpc = utilities.getHPC(&transformator);
        if (hpc != nullptr && hpc->GetUseHpc()) {
            VEXO_LOG_INFO(logger) << "Transformator has HPC data; ignoring.";
            reportHpc = false;
        }
    }
    // release gives up ownership of the new object, and the returned pointer takes it over.
    ICalibrationTransformatorPtr clone(
        calibration::cloneAs<calibration::ICalibrationTransformator>(transformator).release());
    const int type = transformator.GetTransformatorType();
    const calibration::ICalibrationConstantsFunctionalPtr constants = clone->GetFunctionalConstants();
    lockConstants(type, constants, parameter);
    clone->SetFunctionalConstants(constants);
    return clone;
}

// The times share the unit of rt, seconds according to the trace message. The count is converted
// to unsigned later and must not be negative, and the decay time is a divisor and must be positive
// for the weight to fall.
ImmediateGapRemover::ImmediateGapRemover(double pregapMaxAvgRt, std::int32_t pregapMaxAvgCnt, double gapHoldTime,
                                         double gapDecayTime)
    : logger_(logging::Logger::getLogger("vexo.lcms_calibration.ImmediateGapRemover")),
      pregapMaxAvgRt_(pregapMaxAvgRt),
      pregapMaxAvgCnt_(pregapMaxAvgCnt),
      gapHoldTime_(gapHoldTime),
      gapDecayTime_(gapDecayTime) {}

// Returns a mass and its weight. A positive mz comes back unchanged with weight 1; anything else,
// NaN included, counts as missing and is replaced by the mean from before the gap. Missing values
// ahead of the first measurement give {0, 0}.
std::pair<double, double> ImmediateGapRemover::process(double rt, double mz) {
    std::pair<double, double> result{0.0, 0.0};
    if (mz > 0) {
        window_.push_back({counter_, rt, mz});
        const auto count = static_cast<std::uint64_t>(pregapMaxAvgCnt_);
        // The window is limited by age and by number of calls. With a count of 3 and the current
        // counter at 10, entries 7 to 10 stay. Missing calls advance the counter too, so they also
        // age the entries.
        while (!window_.empty() &&
               (rt > window_.front().rt + pregapMaxAvgRt_ || window_.front().counter + count < counter_)) {
            window_.pop_front();
        }
        inGap_ = false;
        result = {mz, 1.0};
    } else {
        // The mean is formed once, at the first missing value, and then held for the whole gap. A
        // new measurement clears inGap_, so the next gap forms a new mean.
        if (!inGap_) {
            if (window_.empty()) {
                hasGapValue_ = false;
            } else {
                double sum = 0.0;
                for (const Measurement& m : window_) sum += m.mz;
                gapValue_ = sum / static_cast<double>(window_.size());
                hasGapValue_ = true;
                gapStart_ = rt;
                inGap_ = true;
                if (logger_.isEnabled(logging::Level::TRACE)) {
                    char line[128];
                    std::snprintf(line, sizeof line, "Continuing into lock-mass gap starting at RT/sec = %.3f",
                                  gapStart_);
                    logger_.log(logging::Level::TRACE, line);
                }
            }
        }
        if (hasGapValue_) {
            // The weight stays 1 during the hold time and then decays exponentially. With a gap
            // start of 100, hold 10 and decay 20, rt 105 gives 1 and rt 130 gives exp(-1), about
            // 0.37.
            const double dt = rt - (gapStart_ + gapHoldTime_);
            result = {gapValue_, dt < 0 ? 1.0 : std::exp(-dt / gapDecayTime_)};
        }
    }
    ++counter_;
    return result;
}

// The default is false, so the lock mass stays off unless the key is set.
void LockMassCalibrationSwitch::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("enable", "turn lockmass calibration on/off", boost::any(false), true, nullptr);
}

void LockMassCalibrationSwitch::setParameters(const nupf::IParameterSet& set) {
    enable_ = set.getParameterValue<bool>("enable");
    static const logging::Logger logger = logging::Logger::getLogger("vexo.algorithm.LockMassCalibrationSwitch");
    VEXO_LOG_INFO(logger) << (enable_ ? "Lockmass calibration active." : "Lockmass calibration disabled.");
}

// Depends on the switch alone; the content of the map plays no part.
std::size_t LockMassCalibrationSwitch::route(const LCMSMap&) const { return enable_ ? 1 : 0; }

}  // namespace vexo::algorithm
