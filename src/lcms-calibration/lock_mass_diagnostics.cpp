/*
 * Records lock-mass measurements over retention time and reports which share of them succeeded.
 * Each attempt adds one entry to two parallel vectors, with NaN as the mass if none was found, so
 * equal indices belong together. The interface takes a trace index, but any value other than 0
 * throws.
 */
#include "vexo/algorithm/lcms-calibration/lock_mass_diagnostics.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vexo::algorithm {
namespace {

void requireSingleTrace(std::uint64_t trace) {
    if (trace != 0) VEXO_THROW(std::invalid_argument("Only supporting single lock mass right now."));
}

}  // namespace

void LockMassDiagnostics::addMeasurement(double rt, double mz) {
    retentionTimes_.push_back(rt);
    measuredLockMasses_.push_back(mz);
}

void LockMassDiagnostics::addMissingMeasurement(double rt) {
    addMeasurement(rt, std::numeric_limits<double>::quiet_NaN());
}

// Empties the measurements only; the reference value in lockMass_ stays set.
void LockMassDiagnostics::clear() {
    retentionTimes_.clear();
    measuredLockMasses_.clear();
}

void LockMassDiagnostics::setLockMass(std::uint64_t trace, double mz) {
    requireSingleTrace(trace);
    lockMass_ = mz;
}

double LockMassDiagnostics::getLockMass(std::uint64_t trace) const {
    requireSingleTrace(trace);
    return lockMass_;
}

const std::vector<double>& LockMassDiagnostics::getMeasuredLockMasses(std::uint64_t trace) const {
    requireSingleTrace(trace);
    return measuredLockMasses_;
}

// Three masses and one NaN give 0.75.
float LockMassDiagnostics::getCoverage(std::uint64_t trace) const {
    requireSingleTrace(trace);
    std::size_t found = 0;
    for (double mz : measuredLockMasses_) {
        if (!std::isnan(mz)) ++found;
    }
    // 0 / 0 gives NaN for an empty trace.
    return static_cast<float>(found) / static_cast<float>(measuredLockMasses_.size());
}

}  // namespace vexo::algorithm
