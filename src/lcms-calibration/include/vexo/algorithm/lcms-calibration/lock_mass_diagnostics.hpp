#pragma once
// The outcome of one lock-mass calibration: the lock mass measured in every examined spectrum.

#include <cstdint>
#include <vector>

namespace vexo::algorithm {

/// One lock-mass trace (only trace 0 exists; another trace number throws std::invalid_argument
/// "Only supporting single lock mass right now."). Both lists always have the same length.
/// A plain value type: not thread-safe for concurrent writes.
class LockMassDiagnostics {
public:
    void addMeasurement(double rt, double mz);
    /// A spectrum without lock mass: its m/z is a quiet NaN.
    void addMissingMeasurement(double rt);
    /// Empties both lists; the lock mass and the success flag stay.
    void clear();

    void setLockMass(std::uint64_t trace, double mz);
    double getLockMass(std::uint64_t trace) const;
    const std::vector<double>& getMeasuredLockMasses(std::uint64_t trace) const;
    const std::vector<double>& getRetentionTimes() const { return retentionTimes_; }
    /// Found spectra / examined spectra in single precision; NaN for no spectrum.
    float getCoverage(std::uint64_t trace) const;
    std::uint64_t getNumberOfTraces() const { return 1; }
    void setSuccessful(bool successful) { successful_ = successful; }
    bool isSuccessful() const { return successful_; }

private:
    std::vector<double> retentionTimes_;      ///< s, map order
    std::vector<double> measuredLockMasses_;  ///< NaN where not found
    double lockMass_ = 0.0;
    bool successful_ = false;
};

}  // namespace vexo::algorithm
