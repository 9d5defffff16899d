/*
 * Converts between scan numbers, ramp voltages and inverse mobility (1/K0). A LinearVoltageRamp
 * supplies the straight line from scan to voltage, and the transformator shifts scans by the
 * transit time around it. Voltage becomes 1/K0 through a two-coefficient model on the voltage
 * magnitude between vmin and vmax, with tangents outside, so values beyond the calibrated span can
 * still be converted and inverted. The scan to 1/K0 conversions chain these two steps. Setters
 * validate before they change any member, and callers get the class through the factory functions
 * and its interface.
 */
#include "vexo/calibration/tims/transformator.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vexo::calibration::tims {

// The checks run in a fixed order, so input that breaks several rules is reported by the first.
// The line through (ndelay, vstart) and (ndelay + ncycles, vend) is then stored: delay 0, 10
// cycles and -100 to -10 V give slope 9 and intercept -100.
LinearVoltageRamp::LinearVoltageRamp(std::int32_t ndelay_, std::int32_t ncycles_, double vstart_, double vend_)
    : ndelay(ndelay_), ncycles(ncycles_), vstart(vstart_), vend(vend_) {
    if (vend == vstart) VEXO_THROW(std::invalid_argument("Vend must be != Vstart."));
    if (ncycles < 1) VEXO_THROW(std::invalid_argument("ncycles must be > 0."));
    if (ndelay < 0) VEXO_THROW(std::invalid_argument("ndelay must be >= 0."));
    // A start of 0 takes the negative branch: a lower end is refused there, a higher one by the
    // product test below.
    if (vstart > 0) {
        if (vend > vstart) VEXO_THROW(std::invalid_argument("Ramp in positive mode must be decreasing."));
    } else if (vend < vstart) {
        VEXO_THROW(std::invalid_argument("Ramp in negative mode must be increasing."));
    }
    if (vstart * vend <= 0) VEXO_THROW(std::invalid_argument("Voltage ramp has zero crossing (not allowed)."));

    // The end scan is summed in integers (64-bit: both are non-negative 32-bit values).
    const std::int64_t endScan = std::int64_t{ndelay} + std::int64_t{ncycles};
    // d equals -ncycles, so it is at most -1 and can be divided by.
    const double d = static_cast<double>(ndelay) - static_cast<double>(endScan);
    slope = (vstart - vend) / d;
    intercept = (static_cast<double>(ndelay) * vend - static_cast<double>(endScan) * vstart) / d;
}

std::string LinearVoltageRamp::toString() const {
    std::ostringstream s;
    s << "[ LinearVoltageRamp: ndelay = " << ndelay << ", ncycles = " << ncycles << ", voltage = " << vstart << " ... "
      << vend << " (pol=" << (isNegative() ? "-" : "+") << ") ]";
    return s.str();
}

// slope and intercept are left out because they follow from these four values. The comparison is
// exact, without a tolerance.
bool operator==(const LinearVoltageRamp& a, const LinearVoltageRamp& b) {
    return a.ndelay == b.ndelay && a.ncycles == b.ncycles && a.vstart == b.vstart && a.vend == b.vend;
}

namespace {

/// A function used between x0 and x1 and continued by its tangents outside:
/// (x0, y0) with slope s0 and (x1, y1) with slope s1.
struct LinearlyContinuedFunction {
    // Both conditions are negated so that a NaN argument fails them too. Slopes of one sign make
    // the tangents run in the same direction, which the inverse needs to pick a branch from y
    // alone.
    LinearlyContinuedFunction(double x0_, double y0_, double s0_, double x1_, double y1_, double s1_)
        : x0(x0_), y0(y0_), s0(s0_), x1(x1_), y1(y1_), s1(s1_) {
        if (!(x1 > x0)) VEXO_THROW(std::invalid_argument("x1 must be > x0."));
        if (!(s0 * s1 > 0)) VEXO_THROW(std::invalid_argument("slopes must be non-zero and have same sign."));
    }

    double x0, y0, s0, x1, y1, s1;
};

/// K0 = c0 + c1 / V as 1/K0 of a voltage magnitude, and its derivative.
double modelValue(double c0, double c1, double x) { return 1.0 / (c1 / x + c0); }
// The model equals x / (c0 * x + c1), and its derivative is c1 / (c0 * x + c1)^2. For c0 0.2, c1
// 100 and x 50 that is 100 / 110^2, about 0.00826.
double modelSlope(double c0, double c1, double x) {
    const double t = c0 * x + c1;
    return c1 / (t * t);
}

/// Converts a rounded scan number to int, refusing values outside the int range.
int toScanNumber(double value) {
    // Written as a negation so that NaN is refused as well; casting a value that int cannot hold
    // would be undefined behaviour.
    if (!(value >= static_cast<double>(std::numeric_limits<int>::min()) &&
          value <= static_cast<double>(std::numeric_limits<int>::max()))) {
        VEXO_THROW(std::out_of_range("scan number range exceeds the int range."));
    }
    return static_cast<int>(value);
}

template <class F>
void rangeTransform(std::vector<double>& out, int begin, int end, F&& f) {
    // Tested before the resize, so out keeps its contents when the range is refused.
    if (end < begin) VEXO_THROW(std::invalid_argument("end must be >= begin."));
    // The difference is formed in 64 bits because end - begin can exceed int, for instance from
    // -2000000000 to 2000000000. The index in the loop is formed the same way.
    out.resize(static_cast<std::size_t>(std::int64_t{end} - std::int64_t{begin}));
    for (int i = begin; i < end; ++i) out[static_cast<std::size_t>(std::int64_t{i} - begin)] = f(i);
}

void checkTransitTime(double transitTime) {
    if (!std::isfinite(transitTime)) VEXO_THROW(std::invalid_argument("transit time must be finite."));
}

// Once constructed, continued_ is engaged and belongs to c0_, c1_, vmin_ and vmax_, and polarity_
// belongs to ramp_. The conversions rely on this and dereference continued_ without a test, so a
// new setter has to keep these pairs together.
class LinearVoltageRampBasedTransformator final : public ILinearVoltageRampBasedTransformator {
public:
    LinearVoltageRampBasedTransformator(const LinearVoltageRamp& ramp, double transitTime,
                                        const std::vector<double>& coefficients)
        : ramp_(ramp), polarity_(ramp.isNegative() ? -1.0 : 1.0), transitTime_(transitTime) {
        checkTransitTime(transitTime);
        // Going through the setter applies the same rules as a later change and engages continued_
        // before any conversion can run.
        setCoefficients(coefficients);
    }
    LinearVoltageRampBasedTransformator(const LinearVoltageRampBasedTransformator&) = delete;
    LinearVoltageRampBasedTransformator& operator=(const LinearVoltageRampBasedTransformator&) = delete;

    std::string toString() const override {
        std::ostringstream s;
        s << "[ ILinearVoltageRampBasedTransformator: transit time = " << transitTime_ << " TOF scans"
          << "\n  " << ramp_.toString() << "\n  [ coeffs = " << c0_ << ", " << c1_ << ", " << vmin_ << ", " << vmax_
          << " ] ]";
        return s.str();
    }

    void scanNumbersToOneOverK0(std::vector<double>& out, int begin, int end) const override {
        rangeTransform(out, begin, end, [this](int i) { return scanNumberToOneOverK0(i); });
    }
    double scanNumberToOneOverK0(double scanNumber) const override {
        return voltageToOneOverK0(scanNumberToVoltage(scanNumber));
    }
    void scanNumbersToVoltage(std::vector<double>& out, int begin, int end) const override {
        rangeTransform(out, begin, end, [this](int i) { return scanNumberToVoltage(i); });
    }
    double scanNumberToVoltage(double scanNumber) const override { return ramp_.getVoltage(scanNumber - transitTime_); }
    double oneOverK0ToScanNumber(double oneOverK0) const override {
        return voltageToScanNumber(oneOverK0ToVoltage(oneOverK0));
    }
    double voltageToScanNumber(double voltage) const override { return ramp_.getScanNumber(voltage) + transitTime_; }
    double voltageToOneOverK0(double voltage) const override {
        const LinearlyContinuedFunction& f = *continued_;
        // A voltage with the ramp's sign becomes its magnitude. One of the opposite sign turns
        // negative and takes the lower tangent, so the model never divides by an x of 0 or less.
        const double x = voltage * polarity_;
        if (x <= vmin_) return f.y0 + (x - vmin_) * f.s0;
        if (x >= vmax_) return f.y1 + (x - vmax_) * f.s1;
        return modelValue(c0_, c1_, x);
    }
    double oneOverK0ToVoltage(double y) const override {
        const LinearlyContinuedFunction& f = *continued_;
        double x;
        // The branch is chosen by comparing y with the end values of the model, as x is still
        // unknown. setCoefficients admits positive slopes only, so the first half of each
        // condition decides.
        if ((f.s0 >= 0 && y <= f.y0) || (f.s0 <= 0 && y >= f.y0)) {
            x = (y - f.y0) / f.s0 + vmin_;
        } else if ((f.s1 >= 0 && y >= f.y1) || (f.s1 <= 0 && y <= f.y1)) {
            x = (y - f.y1) / f.s1 + vmax_;
        } else {
            // Solves y = 1 / (c1 / x + c0) for x: with y 1.2121 and the coefficients 0.2 and 100,
            // 100 / (0.825 - 0.2) = 160. Here y lies strictly between two positive end values, so
            // it is not 0.
            x = c1_ / (1.0 / y - c0_);
        }
        return x * polarity_;
    }
    int getStrategy() const override { return LinearVoltageRampStrategy; }

    LinearVoltageRamp getVoltageRamp() const override { return ramp_; }
    void setVoltageRamp(const LinearVoltageRamp& ramp) override {
        ramp_ = ramp;
        // Has to change with the ramp; with a stale sign, magnitudes would come out negative and
        // end up on the lower tangent.
        polarity_ = ramp.isNegative() ? -1.0 : 1.0;
    }
    double getTransitTime() const override { return transitTime_; }
    void setTransitTime(double transitTime) override {
        checkTransitTime(transitTime);
        transitTime_ = transitTime;
    }
    std::pair<int, int> getScanNumberRange() const override {
        const std::int64_t endScan = std::int64_t{ramp_.ndelay} + std::int64_t{ramp_.ncycles};
        // Rounds outwards so that the whole scans enclose the shifted ramp: 0 to 10 with a transit
        // time of 0.25 gives 0 and 11.
        return {toScanNumber(std::floor(ramp_.ndelay + transitTime_)),
                toScanNumber(std::ceil(static_cast<double>(endScan) + transitTime_))};
    }
    int getDegree() const override { return 1; }
    std::vector<double> getCoefficients() const override { return {c0_, c1_, vmin_, vmax_}; }

    // Works on locals and assigns the members last, so a throw leaves the previous model in force.
    void setCoefficients(const std::vector<double>& c) override {
        if (c.size() != 4) VEXO_THROW(std::invalid_argument("Only polynomials of degree 1 supported currently."));
        const double c0 = c[0], c1 = c[1], vmin = c[2], vmax = c[3];
        if (c1 <= 0 || vmin <= 0 || vmax <= 0)
            VEXO_THROW(std::invalid_argument("c1, vmin and vmax must be strictly positive."));
        if (vmin >= vmax) VEXO_THROW(std::invalid_argument("vmax must be larger than vmin."));
        // With a negative c0 the model has a pole where c1 / V equals -c0. For c0 -0.5 and c1 100
        // that is 200 V, so vmax must stay below 200.
        if (c0 < 0 && vmax >= -(c1 / c0)) VEXO_THROW(std::invalid_argument("vmax is too large."));
        const double s0 = modelSlope(c0, c1, vmin);
        const double s1 = modelSlope(c0, c1, vmax);
        // An infinite vmax gives a slope of 0 and is refused here. NaN passes this comparison and
        // is stopped by the constructor of the continued function below.
        if (s0 <= 0 || s1 <= 0) VEXO_THROW(std::invalid_argument("Slopes at vmin and vmax must be strictly positive."));
        const LinearlyContinuedFunction continued(vmin, modelValue(c0, c1, vmin), s0, vmax, modelValue(c0, c1, vmax),
                                                  s1);
        c0_ = c0;
        c1_ = c1;
        vmin_ = vmin;
        vmax_ = vmax;
        continued_ = continued;
    }

private:
    LinearVoltageRamp ramp_;
    double polarity_;
    double transitTime_;
    double c0_ = 0, c1_ = 0, vmin_ = 0, vmax_ = 0;
    std::optional<LinearlyContinuedFunction> continued_;  ///< engaged by setCoefficients
};

}  // namespace

std::unique_ptr<ILinearVoltageRampBasedTransformator> makeLinearVoltageRampBasedTransformator(
    const LinearVoltageRamp& ramp, double transitTime, const std::vector<double>& coefficients) {
    return std::make_unique<LinearVoltageRampBasedTransformator>(ramp, transitTime, coefficients);
}

std::unique_ptr<ILinearVoltageRampBasedTransformator> makeLinearVoltageRampBasedTransformator(
    const LinearVoltageRamp& ramp, double transitTime, double c0, double c1, double vmin, double vmax) {
    return makeLinearVoltageRampBasedTransformator(ramp, transitTime, std::vector<double>{c0, c1, vmin, vmax});
}

// Operands with different strategies are simply unequal; the exception is kept for two operands
// that share a strategy with no comparison.
bool operator==(const ITransformator& a, const ITransformator& b) {
    const int strategy = a.getStrategy();
    if (strategy != b.getStrategy()) return false;
    if (strategy != LinearVoltageRampStrategy) {
        VEXO_THROW(std::runtime_error("comparison not implemented for strategy " + std::to_string(strategy)));
    }
    // The strategy number promises this interface; a reference cast throws std::bad_cast if an
    // implementation does not keep that promise.
    const auto& la = dynamic_cast<const ILinearVoltageRampBasedTransformator&>(a);
    const auto& lb = dynamic_cast<const ILinearVoltageRampBasedTransformator&>(b);
    if (!(la.getVoltageRamp() == lb.getVoltageRamp())) return false;
    if (!(la.getTransitTime() == lb.getTransitTime())) return false;
    if (la.getScanNumberRange() != lb.getScanNumberRange()) return false;
    const std::vector<double> ca = la.getCoefficients();
    const std::vector<double> cb = lb.getCoefficients();
    if (ca.size() != cb.size()) return false;
    for (std::size_t i = 0; i < ca.size(); ++i) {
        if (!(ca[i] == cb[i])) return false;
    }
    return true;
}

}  // namespace vexo::calibration::tims
