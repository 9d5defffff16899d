#pragma once
// Lock-mass calibration: corrects every spectrum's transformator so that the measured m/z of one
// reference ion (the lock mass) maps onto its reference m/z; gaps without lock mass are bridged
// with the average before the gap, held and then decaying. The corrected map is passed on only
// when the lock mass was found in enough spectra.

#include "vexo/algorithm/lcms-calibration/lock_mass_diagnostics.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"
#include "vexo/nupf/vocabulary/type_list.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <deque>
#include <limits>
#include <utility>

namespace vexo::algorithm {

/// What is applied to one transformator: reference and measured lock mass, strength 0..1.
struct LockMassParameter {
    double referenceMz = 0.0;
    double measuredMz = 0.0;
    double strength = 0.0;
};

/// (1 - s) a + s b. Throws std::out_of_range "Strength out of range." for s outside [0, 1].
double applyStrength(double a, double b, double s);

/// A deep copy of `transformator` with the one functional constant adjusted that moves the
/// measured lock mass onto the reference (TOF, TOF2 with or without temperature compensation,
/// FT-ICR). Throws std::runtime_error for other strategies. `reportHpc` lets the note about an
/// HPC correction be logged once.
calibration::ICalibrationTransformatorPtr lockTrafo(const calibration::ICalibrationTransformator& transformator,
                                                    const LockMassParameter& parameter, bool& reportHpc);

/// Bridges spectra without lock mass: (lock value, strength) for each spectrum, offered in order.
/// One object per run; not thread-safe.
class ImmediateGapRemover {
public:
    ImmediateGapRemover(double pregapMaxAvgRt, std::int32_t pregapMaxAvgCnt, double gapHoldTime, double gapDecayTime);

    /// `mz` is the measured lock mass, 0 when none was found.
    std::pair<double, double> process(double rt, double mz);

private:
    struct Measurement {
        std::uint64_t counter;
        double rt;
        double mz;
    };

    logging::Logger logger_;
    double pregapMaxAvgRt_;
    std::int32_t pregapMaxAvgCnt_;
    double gapHoldTime_;
    double gapDecayTime_;
    std::uint64_t counter_ = 0;
    bool inGap_ = false;
    double gapStart_ = 0.0;
    bool hasGapValue_ = false;
    double gapValue_ = 0.0;
    std::deque<Measurement> window_;
};

/// Body of "LockMassCalibration". One body serves one item at a time.
template <class InMap, class OutMap>
class SingleLockMassCalibration {
public:
    using input_typelist = nupf::TypeList<InMap>;
    using output_typelist = nupf::TypeList<OutMap, LockMassDiagnostics>;

    SingleLockMassCalibration();

    static void declareParameters(nupf::ParameterSet& set);
    /// Reads the parameters; a unit text outside "ppm", "Da", "points" and the unit "points"
    /// (no m/z equivalent) throw std::runtime_error.
    void setParameters(const nupf::IParameterSet& set);

    /// Fills `out` (one row per row of `in`) and `diagnostics`. Throws std::runtime_error
    /// "Parameters not set." before setParameters and "Transformator pointer is null!" for a
    /// spectrum without transformator.
    void process(const InMap& in, OutMap& out, LockMassDiagnostics& diagnostics);

    /// The lock-mass m/z window (closed).
    std::pair<double, double> window() const { return {windowLow_, windowHigh_}; }

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    logging::Logger logger_;
    bool parametersSet_ = false;
    double lockMass_ = 0.0;
    double windowLow_ = -std::numeric_limits<double>::max();
    double windowHigh_ = std::numeric_limits<double>::max();
    std::int32_t minIntensity_ = 0;
    double pregapMaxAvgRt_ = 0.0;
    std::int32_t pregapMaxAvgCnt_ = 0;
    double gapHoldTime_ = 0.0;
    double gapDecayTime_ = 0.0;
    double coverageThreshold_ = 0.0;
};

/// Body of the router "LockMassSwitch": port 1 (lock-mass calibration) when enabled, else 0.
class LockMassCalibrationSwitch {
public:
    using input_typelist = nupf::TypeList<LCMSMap>;

    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);
    std::size_t route(const LCMSMap& map) const;

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    bool enable_ = false;
};

extern template class SingleLockMassCalibration<LCMSMap, LCMSMap>;

}  // namespace vexo::algorithm
