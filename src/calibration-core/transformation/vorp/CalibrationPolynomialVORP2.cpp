/*
 * Derives the polynomial for a measured parent mass from several parent polynomials, each
 * belonging to its own mass. The nearest parent is rescaled to the measured mass, its constant
 * term may be replaced by a function of that mass, and depending on the interpolation mode a
 * second parent is then brought in. A global polynomial is rescaled alongside. The setters here
 * store their input without recalculating, so ComputePolynomialCoefficients has to run after them.
 * Choosing the second parent by index relies on the parents being in ascending order of mass.
 */
#include <vexo/calibration/transformation/vorp/CalibrationTransformatorVORP.hpp>

#include <vexo/calibration/transformation/CalibrationPolynomialSimple.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <boost/pointer_cast.hpp>
#include <fmt/format.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vexo::calibration {

namespace {

/// q moved to the parent mass m into target: T(w) = sqrt(m / q.pm) q(w sqrt(q.pm / m)) on the scaled range.
void scaleToParentMass(const ICalibrationPolynomialSimple& q, double m, ICalibrationPolynomialSimple& target) {
    // The negated test also catches NaN masses. target is then left as it was, so it may still
    // hold earlier values.
    const double pm = q.GetParentMass();
    if (!(pm > 1e-12 && m > 1e-12)) return;
    const double up = std::sqrt(m / pm);
    const double down = std::sqrt(pm / m);
    const std::vector<double> c = q.GetCoefficients();
    std::vector<double> scaled(c.size());
    // Coefficient i gets the factor up * down^i, built by repeated multiplication. Going from mass
    // 100 to 400, up is 2 and down is 0.5, so {1, 1, 1} becomes {2, 1, 0.5} and a range of 3 to 5
    // becomes 6 to 10.
    double factor = up;
    for (std::size_t i = 0; i < c.size(); ++i) {
        scaled[i] = factor * c[i];
        factor *= down;
    }
    const double minArg = q.GetMinArg() * up;
    const double maxArg = q.GetMaxArg() * up;
    target.SetMinArg(minArg);
    target.SetMaxArg(maxArg);
    target.SetParentMass(m);
    target.SetCoefficients(scaled);
}

double powerOf(double b, std::size_t i) {
    if (i == 0) return 1.0;
    if (i == 2) return b * b;
    return std::pow(b, static_cast<double>(i));
}

}  // namespace

// Blends two polynomials with a weight that is linear in the square root of the mass. For m1 =
// 100, m2 = 400 and m = 225, w is (15 - 10) / (20 - 10) = 0.5, b1 is 2/3 and b2 is 4/3, so r[1] is
// 1/3 of p1[1] plus 2/3 of p2[1]. A mass outside m1 to m2 makes w negative or greater than 1,
// which extrapolates.
std::vector<double> interpolateNurekPrototype(double m1, const std::vector<double>& p1, double m2,
                                              const std::vector<double>& p2, double m) {
    if (m1 >= m2) VEXO_THROW(std::invalid_argument("Parent mass M2 must be greater than M1."));
    const double w = (std::sqrt(m) - std::sqrt(m1)) / (std::sqrt(m2) - std::sqrt(m1));
    const double b1 = std::sqrt(m1 / m);
    const double b2 = std::sqrt(m2 / m);
    const std::size_t n = std::max(p1.size(), p2.size());
    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter polynomial counts as padded with zeros, so the inputs may differ in degree.
        const double a = i < p1.size() ? p1[i] : 0.0;
        const double b = i < p2.size() ? p2[i] : 0.0;
        r[i] = (powerOf(b1, i) * (1 - w)) * a + (powerOf(b2, i) * w) * b;
    }
    return r;
}

// Scales both ranges to mass m and intersects them. For m = 225, a range of 2 to 4 at m1 = 100
// becomes 3 to 6 and one of 6 to 10 at m2 = 400 becomes 4.5 to 7.5, leaving 4.5 to 6. Without a
// common stretch, or with just a single shared point, the scaled first range is returned and a
// warning is logged.
std::pair<double, double> interpolateNurekPrototypeMinMaxArg(double m1, const std::pair<double, double>& range1,
                                                             double m2, const std::pair<double, double>& range2,
                                                             double m) {
    if (m1 >= m2) VEXO_THROW(std::invalid_argument("Parent mass M2 must be greater than M1."));
    const double s1 = std::sqrt(m / m1);
    const double s2 = std::sqrt(m / m2);
    const double a1 = range1.first * s1;
    const double b1 = range1.second * s1;
    const double a2 = range2.first * s2;
    const double b2 = range2.second * s2;
    const double lo = a2 > a1 ? a2 : a1;
    const double hi = b1 > b2 ? b2 : b1;
    if (!(lo >= hi)) return {lo, hi};
    VEXO_LOG_WARN(logging::Logger::getLogger("vexo.calibration_core.Vorp2Transformator")) << fmt::format(
        "Strange calibration. Can't determine a common w range during interpolation. "
        "Using that of the first polynomial at M={:e}",
        m1);
    return {a1, b1};
}

// Can return an empty pointer when no polynomial was created, so the result needs a check before
// use.
ICalibrationPolynomialPtr makeParentPolynomialFromRecord(const VORP2PolynomialRecord& record) {
    ICalibrationPolynomialSimplePtr p = makeCalibrationPolynomialSimple();
    if (!p) return ICalibrationPolynomialPtr();
    p->SetCoefficients(record.coefficients);
    p->SetParentMass(record.parentMass);
    p->SetMinArg(record.minArg);
    p->SetMaxArg(record.maxArg);
    return p;
}

ICalibrationPolynomialVORP2Ptr makeCalibrationPolynomialVORP2() {
    return ICalibrationPolynomialVORP2Ptr(new Transformation::CalibrationPolynomialVORP2());
}

namespace Transformation {

// The three polynomials are created up front because the calculation, IsEqual and Print
// dereference them without a test.
CalibrationPolynomialVORP2::CalibrationPolynomialVORP2()
    : logger_(logging::Logger::getLogger("vexo.calibration_core.CalibrationPolynomialVORP2")),
      global_(makeCalibrationPolynomialSimple()),
      vorp2_(makeCalibrationPolynomialSimple()),
      measuredGlobal_(makeCalibrationPolynomialSimple()) {}

// The polynomials are cloned rather than shared, so recalculating the copy, which writes into
// vorp2_ and measuredGlobal_, does not alter the source object.
CalibrationPolynomialVORP2::CalibrationPolynomialVORP2(const CalibrationPolynomialVORP2& other)
    : ICloneable(other),
      ICalibrationPolynomial(other),
      ICalibrationPolynomialSimple(other),
      ICalibrationPolynomialVORP(other),
      ICalibrationPolynomialVORP2(other),
      logger_(logging::Logger::getLogger("vexo.calibration_core.CalibrationPolynomialVORP2")),
      global_(cloneShared(other.global_)),
      interpolationMode_(other.interpolationMode_),
      measuredParentMass_(other.measuredParentMass_),
      vorp2_(cloneShared(other.vorp2_)),
      measuredGlobal_(cloneShared(other.measuredGlobal_)),
      vc0_(other.vc0_),
      firstIndex_(other.firstIndex_),
      lastIndex_(other.lastIndex_),
      ignoreIndexBounds_(other.ignoreIndexBounds_),
      correctionTime_(other.correctionTime_),
      vorpTime_(other.vorpTime_),
      parentMass_(other.parentMass_),
      minArg_(other.minArg_),
      maxArg_(other.maxArg_) {
    parents_.reserve(other.parents_.size());
    for (const auto& p : other.parents_) parents_.push_back(cloneShared(p));
}

// The whole list is checked before it is assigned, so a rejected call leaves the old parents in
// place. The pointers are stored without cloning: later changes a caller makes to a parent show up
// here.
void CalibrationPolynomialVORP2::SetParentPolynomials(const Polynomials& polynomials) {
    for (const auto& p : polynomials) {
        if (!p) {
            VEXO_THROW(std::invalid_argument(
                "CalibrationPolynomialVORP2::SetParentPolynomials: a parent polynomial pointer is empty"));
        }
    }
    parents_ = polynomials;
}

// An empty pointer is refused because scaleGlobalToParentMass, IsEqual and Print use global_
// unchecked.
void CalibrationPolynomialVORP2::SetGlobalPolynomial(const ICalibrationPolynomialSimplePtr& polynomial) {
    if (!polynomial) {
        VEXO_THROW(std::invalid_argument(
            "CalibrationPolynomialVORP2::SetGlobalPolynomial: the global polynomial pointer is empty"));
    }
    global_ = polynomial;
}

namespace {

/// The parent whose mass lies nearest to m (NaN masses never win); 0 when none is comparable.
std::size_t nearestParent(const std::vector<ICalibrationPolynomialSimplePtr>& parents, double m) {
    std::size_t nearest = 0;
    double best = 0.0;
    bool haveBest = false;
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const double d = std::fabs(parents[i]->GetParentMass() - m);
        if (std::isnan(d)) continue;
        // The strict comparison lets the lower index win a tie: with parents at 400 and 800 and m
        // = 600 the first is chosen.
        if (!haveBest || d < best) {
            best = d;
            nearest = i;
            haveBest = true;
        }
    }
    return nearest;
}

/// The other parent used for interpolation: the one on m's far side of the nearest parent h when
/// there is one (then it brackets m), else the neighbour on the near side.
std::pair<std::size_t, bool> interpolationPartner(std::size_t h, std::size_t n, double m, double mh) {
    // Needs at least two parents, otherwise the index runs out of bounds. With masses 400, 800 and
    // 1200, m = 700 has h = 1 and gets partner 0, which brackets it; m = 1300 has h = 2 and gets
    // partner 1, which does not.
    if (m > mh) return h < n - 1 ? std::pair{h + 1, true} : std::pair{h - 1, false};
    return h > 0 ? std::pair{h - 1, true} : std::pair{h + 1, false};
}

}  // namespace

// Works with the mass ratio itself, not its square root as scaleToParentMass does: coefficient i
// is multiplied by (m / v) * (v / m)^i. From v = 100 to m = 200, {1, 1, 1} becomes {2, 1, 0.5} and
// the range doubles. If either mass is at most 1e-12, measuredGlobal_ keeps its previous content.
void CalibrationPolynomialVORP2::scaleGlobalToParentMass(double m) {
    const double v = global_->GetParentMass();
    if (v <= 1e-12 || m <= 1e-12) return;
    const std::vector<double> g = global_->GetCoefficients();
    std::vector<double> c(g.size());
    double factor = m / v;
    for (std::size_t i = 0; i < g.size(); ++i) {
        c[i] = factor * g[i];
        factor *= v / m;
    }
    measuredGlobal_->SetMinArg((m / v) * global_->GetMinArg());
    measuredGlobal_->SetMaxArg((m / v) * global_->GetMaxArg());
    measuredGlobal_->SetParentMass(m);
    measuredGlobal_->SetCoefficients(c);
}

// Evaluates the vc0_ coefficients as a polynomial in sqrt(m) and stores the value as coefficient
// 0: {1, 2} at m = 100 gives 1 + 2 * 10 = 21.
void CalibrationPolynomialVORP2::setConstantTerm(double m) {
    double s = 0.0;
    double power = 1.0;
    const double root = std::sqrt(m);
    for (double c : vc0_) {
        s += c * power;
        power *= root;
    }
    std::vector<double> c = vorp2_->GetCoefficients();
    if (c.empty()) c.push_back(0.0);
    c[0] = s;
    vorp2_->SetCoefficients(c);
}

// Expects vorp2_ to hold parent h already scaled to m. When neither mode below applies, that
// scaled parent remains the result.
void CalibrationPolynomialVORP2::interpolateParents(std::size_t h, double m) {
    const std::size_t n = parents_.size();
    const double mh = parents_[h]->GetParentMass();
    const auto [c, brackets] = interpolationPartner(h, n, m, mh);
    // Mode 0 never extrapolates: without a parent on the far side of m, the nearest one is used
    // alone.
    if (interpolationMode_ == 0 && brackets) {
        ICalibrationPolynomialSimplePtr q = makeCalibrationPolynomialSimple();
        scaleToParentMass(*parents_[c], m, *q);
        const double e = parents_[c]->GetParentMass();
        // Weight of the partner, linear in mass: mh = 800, e = 400 and m = 700 give t = -100 /
        // -400 = 0.25, so the nearest parent keeps 0.75.
        const double t = (m - mh) / (e - mh);
        std::vector<double> mine = vorp2_->GetCoefficients();
        const std::vector<double> theirs = q->GetCoefficients();
        // Coefficient lists of different length are not blended; the nearest parent's values stay.
        if (mine.size() == theirs.size()) {
            for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = t * theirs[i] + (1 - t) * mine[i];
            vorp2_->SetCoefficients(mine);
        }
        // Blending has mixed the partner's own constant term into coefficient 0, so the
        // mass-dependent value must be written again.
        if (!vc0_.empty()) setConstantTerm(m);
    } else if (interpolationMode_ == 10 && std::fabs(mh - m) > mh * 6.661338147750939e-16) {
        // Mode 10 also runs without bracketing, but not when m practically equals the nearest
        // parent's mass. The lower index goes first because interpolateNurekPrototype throws
        // unless the first mass is the smaller one. It starts from the unscaled parents and
        // replaces the coefficients in vorp2_, including a constant term set earlier.
        const auto& p1 = parents_[std::min(c, h)];
        const auto& p2 = parents_[std::max(c, h)];
        const auto coefficients = interpolateNurekPrototype(p1->GetParentMass(), p1->GetCoefficients(),
                                                            p2->GetParentMass(), p2->GetCoefficients(), m);
        const auto range =
            interpolateNurekPrototypeMinMaxArg(p1->GetParentMass(), {p1->GetMinArg(), p1->GetMaxArg()},
                                               p2->GetParentMass(), {p2->GetMinArg(), p2->GetMaxArg()}, m);
        vorp2_->SetCoefficients(coefficients);
        vorp2_->SetMinArg(range.first);
        vorp2_->SetMaxArg(range.second);
    }
}

// The order matters: interpolateParents builds on the scaled nearest parent, and the constant term
// has to be in place for the cases where no interpolation follows. Without parents nothing is
// updated, so results of an earlier run persist.
void CalibrationPolynomialVORP2::ComputePolynomialCoefficients() {
    const double m = measuredParentMass_;
    VEXO_LOG_TRACE(logger_) << "Preparing for parent mass = " << m;
    if (parents_.empty()) return;
    const std::size_t h = nearestParent(parents_, m);
    scaleToParentMass(*parents_[h], m, *vorp2_);
    scaleGlobalToParentMass(m);
    // In mode 3 the parent keeps its own scaled constant term, as interpolateParents does nothing
    // in that mode either.
    if (!vc0_.empty() && interpolationMode_ != 3) setConstantTerm(m);
    // A single parent has no interpolation partner, so its scaled form is final.
    if (parents_.size() >= 2) interpolateParents(h, m);
    if (logger_.isEnabled(logging::Level::TRACE)) {
        VEXO_LOG_TRACE(logger_) << "Polynomial after interpolation: " << vorp2_->Print();
    }
}

// Masses, times and range limits are compared with a tolerance, the vc0_ values exactly. An empty
// pointer or another polynomial type gives false.
bool CalibrationPolynomialVORP2::IsEqual(ICalibrationPolynomialPtr other) const {
    using detail::equalWithinTolerance;
    auto o = boost::dynamic_pointer_cast<ICalibrationPolynomialVORP2>(other);
    if (!o) return false;
    if (!(equalWithinTolerance(parentMass_, o->GetParentMass()) && equalWithinTolerance(minArg_, o->GetMinArg()) &&
          equalWithinTolerance(maxArg_, o->GetMaxArg()) && equalWithinTolerance(vorpTime_, o->GetVorpTime()) &&
          equalWithinTolerance(correctionTime_, o->GetCorrectionTime()) &&
          equalWithinTolerance(measuredParentMass_, o->GetMeasuredParentMass()))) {
        return false;
    }
    if (interpolationMode_ != o->GetInterpolationMode() || firstIndex_ != o->GetFirstIndex() ||
        lastIndex_ != o->GetLastIndex() || ignoreIndexBounds_ != o->GetIgnoreIndexBounds()) {
        return false;
    }
    // The derived polynomials take part as well, so two objects with the same input can differ if
    // only one of them has been recalculated.
    if (!global_->IsEqual(o->GetGlobalPolynomial()) || !vorp2_->IsEqual(o->GetVorp2Polynomial()) ||
        !measuredGlobal_->IsEqual(o->GetMeasuredGlobalPolynomial())) {
        return false;
    }
    if (vc0_ != o->GetVC0Coefficients()) return false;
    const Polynomials& theirs = o->GetParentPolynomials();
    if (theirs.size() != parents_.size()) return false;
    // Parents are compared position by position; the same set in another order is unequal.
    for (std::size_t i = 0; i < parents_.size(); ++i) {
        if (!parents_[i]->IsEqual(theirs[i])) return false;
    }
    return true;
}

// Nested polynomials contribute their own Print text, so the layout depends on their line breaks
// too.
std::string CalibrationPolynomialVORP2::Print() const {
    std::ostringstream os;
    os << "\tCalibrationPolynomialVORP2[ " << std::endl;
    os << "\t\tPolynomial coefficients[";
    for (double c : coefficients_) os << c << ",";
    os << "] " << std::endl;
    os << "\t\tVC0 coefficients[";
    for (double c : vc0_) os << c << ",";
    os << "]" << std::endl;
    os << "\t\tInterpolation mode = " << interpolationMode_ << std::endl;
    os << "\t\tGlobal polynomial[ " << std::endl << global_->Print() << "\t\t] " << std::endl;
    os << "\t\tParent polynomials[ " << std::endl;
    for (const auto& p : parents_) os << p->Print();
    os << "\t\t] " << std::endl;
    os << "\t\tVORP2 polynomial[ " << std::endl << vorp2_->Print() << "\t\t] " << std::endl;
    os << "\t\tMeasured global polynomial[ " << std::endl << measuredGlobal_->Print() << "\t\t] " << std::endl;
    os << "\t\tMeasured parent mass = " << measuredParentMass_ << ", Arg range = [" << minArg_ << "," << maxArg_ << "]"
       << std::endl;
    os << "\t\tidx range = [" << firstIndex_ << "," << lastIndex_ << "] ignore? " << (ignoreIndexBounds_ ? "yes" : "no")
       << std::endl;
    os << "\t\tparent mass = " << parentMass_ << ", correction time  = " << correctionTime_
       << ", vorp time = " << vorpTime_ << std::endl;
    os << "\t] " << std::endl;
    return os.str();
}

}  // namespace Transformation
}  // namespace vexo::calibration
