#pragma once
// Mobility transformators of one ion-mobility frame: scan number <-> ramp voltage
// <-> inverse reduced mobility 1/K0.
//
// The only kind is the linear-voltage-ramp transformator (strategy 2): the ramp
// voltage is linear in the (transit-time shifted) scan number, and
// K0 = c0 + c1 / |V| between vmin and vmax, continued by its tangents outside.
//
//   LinearVoltageRamp ramp(2, 8, 200.0, 40.0);
//   auto trafo = makeLinearVoltageRampBasedTransformator(ramp, 0.5, 0.2, 100.0, 50.0, 250.0);
//   double ook0 = trafo->scanNumberToOneOverK0(4.5);

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexo::calibration::tims {

/// Strategy id of the linear-voltage-ramp transformator.
inline constexpr int LinearVoltageRampStrategy = 2;

/// The voltage ramp of a frame: `vstart` at scan `ndelay`, `vend` at scan
/// `ndelay` + `ncycles`, linear in between. Positive-mode ramps fall, negative-mode
/// ramps rise; a ramp never crosses 0 V. The fields are set by the constructor
/// (`slope` and `intercept` derive from the other four).
class LinearVoltageRamp {
public:
    /// Throws std::invalid_argument when the ramp is not valid.
    LinearVoltageRamp(std::int32_t ndelay, std::int32_t ncycles, double vstart, double vend);

    double getVoltage(double scanNumber) const { return scanNumber * slope + intercept; }
    double getScanNumber(double voltage) const { return (voltage - intercept) / slope; }
    bool isNegative() const { return vstart < 0; }
    std::string toString() const;

    /// Exact comparison of ndelay, ncycles, vstart and vend.
    friend bool operator==(const LinearVoltageRamp& a, const LinearVoltageRamp& b);

    std::int32_t ndelay;
    std::int32_t ncycles;
    double vstart;
    double vend;
    double slope;      ///< volts per scan
    double intercept;  ///< voltage at scan number 0
};

/// A mobility transformator. Conversions are const and thread-safe while no setter runs.
class ITransformator {
public:
    virtual ~ITransformator() = default;

    virtual std::string toString() const = 0;
    /// 1/K0 of every integer scan number begin ... end - 1 (end < begin throws).
    virtual void scanNumbersToOneOverK0(std::vector<double>& out, int begin, int end) const = 0;
    virtual double scanNumberToOneOverK0(double scanNumber) const = 0;
    /// Voltage of every integer scan number begin ... end - 1 (end < begin throws).
    virtual void scanNumbersToVoltage(std::vector<double>& out, int begin, int end) const = 0;
    virtual double scanNumberToVoltage(double scanNumber) const = 0;
    virtual double oneOverK0ToScanNumber(double oneOverK0) const = 0;
    virtual double voltageToScanNumber(double voltage) const = 0;
    virtual double voltageToOneOverK0(double voltage) const = 0;
    virtual double oneOverK0ToVoltage(double oneOverK0) const = 0;
    virtual int getStrategy() const = 0;
};

class ILinearVoltageRampBasedTransformator : public ITransformator {
public:
    virtual LinearVoltageRamp getVoltageRamp() const = 0;
    /// Replaces the ramp (and the polarity); the coefficients stay.
    virtual void setVoltageRamp(const LinearVoltageRamp& ramp) = 0;
    /// Shift in scans between a scan number and the ramp position.
    virtual double getTransitTime() const = 0;
    /// Throws std::invalid_argument for a non-finite transit time.
    virtual void setTransitTime(double transitTime) = 0;
    /// (floor(ndelay + transit time), ceil(ndelay + ncycles + transit time)).
    virtual std::pair<int, int> getScanNumberRange() const = 0;
    virtual int getDegree() const = 0;
    /// c0, c1, vmin, vmax.
    virtual std::vector<double> getCoefficients() const = 0;
    /// Validates and installs c0, c1, vmin, vmax; throws std::invalid_argument and
    /// changes nothing when they do not describe a rising model.
    virtual void setCoefficients(const std::vector<double>& coefficients) = 0;
};

std::unique_ptr<ILinearVoltageRampBasedTransformator> makeLinearVoltageRampBasedTransformator(
    const LinearVoltageRamp& ramp, double transitTime, const std::vector<double>& coefficients);

std::unique_ptr<ILinearVoltageRampBasedTransformator> makeLinearVoltageRampBasedTransformator(
    const LinearVoltageRamp& ramp, double transitTime, double c0, double c1, double vmin, double vmax);

/// Same strategy and, for linear-voltage-ramp transformators, equal ramp, transit
/// time, scan-number range and coefficients. Other common strategies throw
/// std::runtime_error.
bool operator==(const ITransformator& a, const ITransformator& b);

}  // namespace vexo::calibration::tims
