/*
 * Recalibrates an LC-MS map against one known m/z that is looked up again in each spectrum. The
 * first pass of process picks the strongest peak in the window, sends its m/z or a gap marker
 * through the gap remover and stores a locked transformator. The second pass writes the output
 * rows, because the choice between locked and original transformators is made once for the whole
 * map and needs the coverage of all spectra. setParameters has to run before process, which throws
 * otherwise.
 */
#include "vexo/algorithm/lcms-calibration/single_lock_mass.hpp"

#include "vexo/algorithm/lcms-calibration/primary_calibration.hpp"
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/datastructures/io/table_writer.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm {
namespace {

/// Position of the strongest peak inside the closed m/z window with at least `minIntensity`
/// (the first of equals); the peak count when there is none. NaN never matches.
std::size_t strongestLockMassPeak(const PeakList& peaks, double low, double high, float minIntensity) {
    const auto& mz = peaks.getColumn<tags::MZ>();
    const auto& intensity = peaks.getColumn<tags::Intensity>();
    std::size_t chosen = peaks.size();
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        // The upper bound on the intensity rejects infinity, which would otherwise beat every
        // finite peak.
        const bool inside = low <= mz[i] && mz[i] <= high && minIntensity <= intensity[i] &&
                            intensity[i] <= std::numeric_limits<float>::max();
        // While chosen equals the peak count it is not a valid index, so that test has to stand
        // before the read of intensity[chosen].
        if (inside && (chosen == peaks.size() || intensity[i] > intensity[chosen])) chosen = i;
    }
    return chosen;
}

}  // namespace

template <class InMap, class OutMap>
SingleLockMassCalibration<InMap, OutMap>::SingleLockMassCalibration()
    : logger_(logging::Logger::getLogger("vexo.algorithm.lcms_calibration.LockMass")) {}

template <class InMap, class OutMap>
void SingleLockMassCalibration<InMap, OutMap>::declareParameters(nupf::ParameterSet& set) {
    // boost::any keeps the exact type of a default: 0 and 50 are int, 10.0 is double, matching the
    // types setParameters asks for. Writing 50.0 for pregapMaxAvgCnt would store a double where an
    // int is read.
    set.addParameter("mz", "exact m/z of lock mass", boost::any(0.0), true, nullptr);
    set.addParameter("massTolerance", "absolute +- tolerance (unit given by massToleranceUnit)", boost::any(0.05),
                     false, nullptr);
    set.addParameter("massToleranceUnit", "unit for mass tolerance (default Da)", boost::any(ToleranceUnit::kDaText),
                     false, nullptr);
    set.addParameter("minIntensity", "minimum intensity for lock-mass peaks", boost::any(0), false, nullptr);
    set.addParameter("pregapMaxAvgRt", "before gaps: maximum RT span (sec) to average over", boost::any(10.0), false,
                     nullptr);
    set.addParameter("pregapMaxAvgCnt", "before gaps: maximum number of spectra to average over", boost::any(50), false,
                     nullptr);
    set.addParameter("gapHoldTime", "in gaps: amount of time (sec) to continue with averaged m/z", boost::any(10.0),
                     false, nullptr);
    set.addParameter("gapDecayTime", "in gaps: exponential decay constant (sec) to use after gapHoldTime",
                     boost::any(10.0), false, nullptr);
    set.addParameter("coverageThreshold",
                     "If coverage is below this fraction, trafos are not changed, i.e. lock mass calibration is not "
                     "applied",
                     boost::any(0.9), false, nullptr);
}

template <class InMap, class OutMap>
void SingleLockMassCalibration<InMap, OutMap>::setParameters(const nupf::IParameterSet& set) {
    parametersSet_ = true;
    // Neutral values go in first, so if one of the reads below throws, no setting from an earlier
    // call survives next to the new ones.
    lockMass_ = 0.0;
    windowLow_ = -std::numeric_limits<double>::max();
    windowHigh_ = std::numeric_limits<double>::max();
    minIntensity_ = 0;
    pregapMaxAvgRt_ = gapHoldTime_ = gapDecayTime_ = coverageThreshold_ = 0.0;
    pregapMaxAvgCnt_ = 0;
    lockMass_ = set.getParameterValue<double>("mz");
    const double tolerance = set.getParameterValue<double>("massTolerance");
    const ToleranceUnit unit = ToleranceUnit::fromString(set.getParameterValue<std::string>("massToleranceUnit"));
    // A tolerance in data points has no m/z equivalent: refused like an unknown unit.
    const double halfWidth = absoluteToleranceForMass(lockMass_, {unit, tolerance});
    // A lock mass of 1000 with a tolerance of 0.05 Da gives the window 999.95 to 1000.05, and
    // strongestLockMassPeak accepts both ends.
    windowLow_ = lockMass_ - halfWidth;
    windowHigh_ = lockMass_ + halfWidth;
    minIntensity_ = set.getParameterValue<int>("minIntensity");
    pregapMaxAvgRt_ = set.getParameterValue<double>("pregapMaxAvgRt");
    pregapMaxAvgCnt_ = set.getParameterValue<int>("pregapMaxAvgCnt");
    gapHoldTime_ = set.getParameterValue<double>("gapHoldTime");
    gapDecayTime_ = set.getParameterValue<double>("gapDecayTime");
    coverageThreshold_ = set.getParameterValue<double>("coverageThreshold");
}

// in and out must be different objects, because out is cleared before the rows of in are read. A
// cancelled run returns with out empty and success set to false, while diagnostics keeps the
// measurements made up to that row.
template <class InMap, class OutMap>
void SingleLockMassCalibration<InMap, OutMap>::process(const InMap& in, OutMap& out, LockMassDiagnostics& diagnostics) {
    if (!parametersSet_) VEXO_THROW(std::runtime_error("Parameters not set."));
    VEXO_LOG_DEBUG(logger_) << "Lock-mass calibration with " << in.size() << " input spectra in LCMS map.";
    out.clear();
    diagnostics.clear();
    diagnostics.setLockMass(0, lockMass_);
    diagnostics.setSuccessful(false);
    // Lives for one call and is fed in row order, so values averaged before a gap can serve inside
    // it and nothing carries over from an earlier map.
    ImmediateGapRemover gapRemover(pregapMaxAvgRt_, pregapMaxAvgCnt_, gapHoldTime_, gapDecayTime_);
    bool reportHpc = true;
    std::vector<TrafoPtr> locked;
    locked.reserve(in.size());
    const auto& rts = in.template getColumn<tags::RT>();
    const auto& trafos = in.template getColumn<tags::Trafo>();
    const auto& peakLists = in.template getColumn<tags::Peaklist>();
    for (std::size_t row = 0; row < in.size(); ++row) {
        if (nupf::cancelled(callback)) {
            VEXO_LOG_DEBUG(logger_) << "Lock-mass calibration cancelled.";
            return;
        }
        const double rt = rts[row];
        // The pointer is dereferenced for lockTrafo further down. Since rows are written only in
        // the second pass, a null entry anywhere in the map leaves out empty.
        if (!trafos[row]) VEXO_THROW(std::runtime_error("Transformator pointer is null!"));
        const PeakList& peaks = peakLists[row];
        const std::size_t chosen =
            strongestLockMassPeak(peaks, windowLow_, windowHigh_, static_cast<float>(minIntensity_));
        const bool found = chosen < peaks.size();
        // The level is tested before the text is built, because formatting a whole peak list for
        // each gap would be costly with TRACE switched off.
        if (!found && logger_.isEnabled(logging::Level::TRACE)) {
            std::ostringstream os;
            int level = -1;
            table_writer_detail::writeTable(os, peaks, true, level);
            logger_.log(logging::Level::TRACE, ("Found gap: " + os.str()).c_str());
        }
        // 0.0 is what the gap remover receives for a spectrum without a lock-mass peak.
        const double measured = found ? peaks.template value<tags::MZ>(chosen) : 0.0;
        if (found) {
            diagnostics.addMeasurement(rt, measured);
        } else {
            diagnostics.addMissingMeasurement(rt);
        }
        const auto [lockValue, strength] = gapRemover.process(rt, measured);
        if (logger_.isEnabled(logging::Level::TRACE)) {
            char line[128];
            std::snprintf(line, sizeof line, " locking RT = %.2f with mz = %.8f and strength = %.5f", rt, lockValue,
                          strength);
            logger_.log(logging::Level::TRACE, line);
        }
        // Gap rows get an entry as well, so locked stays parallel to the input and the second pass
        // can index it by row.
        locked.push_back(lockTrafo(*trafos[row], {lockMass_, lockValue, strength}, reportHpc));
    }
    const double coverage = diagnostics.getCoverage(0);
    // Reaching the threshold exactly is enough: with the default of 0.9, a coverage of 0.9 applies
    // the locked transformators, while 0.89 sends every row out with its original one.
    const bool successful = coverage >= coverageThreshold_;
    diagnostics.setSuccessful(successful);
    for (std::size_t row = 0; row < in.size(); ++row) {
        out.push_back(lcms_calibration::recalibrateRow(in.rowValues(row), successful ? locked[row] : trafos[row]));
    }
    VEXO_LOG_INFO(logger_) << (successful ? "Lock-mass calibration successful, coverage = "
                                          : "Lock-mass calibration not successful, coverage = ")
                           << coverage * 100 << " %, " << out.size() << " spectra in lock-mass-calibrated LCMS map.";
}

template class SingleLockMassCalibration<LCMSMap, LCMSMap>;

}  // namespace vexo::algorithm
