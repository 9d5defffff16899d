/*
 * Computes isotope distributions with Fourier transforms: a molecule's distribution is the
 * convolution of its atoms' patterns, so each transformed pattern is raised to the atom count and
 * the product transformed back. Array index k stands for k nominal mass steps above the
 * monoisotopic nominal mass. The calculate methods size their arrays with stepCount, get
 * probabilities from CalcPeaksCore and then attach real masses. calculate1996 uses an evenly
 * spaced mass axis, while the 2003 methods add an average mass defect per peak, which needs the
 * distributions with one atom removed.
 */
#include "vexo/chemicaltools/isotopepatterns/rockwood.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vexo::algorithm {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kMaxSteps = 1073741824.0;  // 2^30

// For re < 0 and im < 0 the angle is a full turn above that of atan2: (-1, -1) yields 5*pi/4
// instead of -3*pi/4. Multiplied by a whole atom count, this turn has no effect.
double phaseOf(double re, double im) {
    if (re > 0.0) return std::atan(im / re);
    if (re < 0.0) return std::atan(im / re) + kPi;
    return im > 0.0 ? kHalfPi : -kHalfPi;
}

// Gets cosine and sine from one tangent of the half angle: for phi = pi/2, t is 1, so re is 0 and
// im is r.
void fromPolar(double r, double phi, double& re, double& im) {
    const double t = std::tan(phi * 0.5);
    const double t2 = t * t;
    re = r * (1.0 - t2) / (1.0 + t2);
    im = r * 2.0 * t / (1.0 + t2);
}

void scaleBySum(std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    const double factor = sum > 0.0 ? 1.0 / sum : 1.0;
    for (double& v : values) v *= factor;
}

void checkSizes(bool ok, const char* message) {
    if (!ok) VEXO_THROW(std::runtime_error(message));
}

}  // namespace

Rockwood::Rockwood(const AtomComposition& composition, std::int32_t charge, double intensityThreshold,
                   double resolution, std::unique_ptr<fft::IFFT<double>> engine)
    : composition_(composition),
      charge_(charge),
      intensityThreshold_(intensityThreshold),
      resolution_(resolution),
      fft_(engine ? std::move(engine) : std::make_unique<fft::FFTmkl<double>>()) {}

// The length grows with the standard deviation and is rounded up to a power of two: variance 0
// gives 25 and hence 32 steps, variance 3 gives 50 and hence 64. The transform is periodic, so a
// distribution wider than the array would wrap around into its start.
std::size_t Rockwood::stepCount() const {
    const double variance = compositionMassVariance(composition_);
    const double b = 25.0 * std::sqrt(variance + 1.0) + 0.5;
    if (!std::isfinite(variance) || !(b < kMaxSteps)) {
        VEXO_THROW(std::invalid_argument("Rockwood: composition mass variance " + std::to_string(variance) +
                                         " is not finite or too large for the step vector"));
    }
    const auto bound = static_cast<std::size_t>(b);
    std::size_t n = 1;
    while (n < bound) n *= 2;
    return n;
}

// Has to run before the patterns are built, since those dereference the element, while the
// composition sums skip null silently.
void Rockwood::checkElements() const {
    for (const auto& entry : composition_) {
        if (!entry.first)
            VEXO_THROW(std::runtime_error("Rockwood::CalcPeaksCore: Nullptr atom found in atom composition."));
    }
}

// Writes abundances at their nominal mass offsets; carbon's mass numbers 12 and 13 go to steps 0
// and 1. The pattern is cleared first because callers reuse the buffer.
void Rockwood::elementPattern(const Element& element, std::vector<double>& pattern) const {
    const std::size_t n = pattern.size();
    std::fill(pattern.begin(), pattern.end(), 0.0);
    const auto base = static_cast<std::int64_t>(element.monoisotopicMass() + 0.5);
    const std::int64_t span = static_cast<std::int64_t>(element.getNominalMass(element.lastIsotopeIndex())) -
                              element.getNominalMass(element.monoisotopicIndex());
    for (std::size_t i = element.monoisotopicIndex(); i <= element.lastIsotopeIndex(); ++i) {
        const std::int64_t step = element.getNominalMass(i) - base;
        if (span >= static_cast<std::int64_t>(n) || step < 0 || step >= static_cast<std::int64_t>(n)) {
            VEXO_THROW(std::runtime_error("Rockwood: the isotopes of element '" + element.getSymbol() +
                                          "' do not fit into " + std::to_string(n) + " nominal mass steps"));
        }
        pattern[static_cast<std::size_t>(step)] = element.getAbundance(i);
    }
}

// real must already have the step count as its size. In polar form a power is a pow on the
// magnitude and a multiplication of the phase; a count of 0 contributes a factor of 1.
void Rockwood::characteristicFunction(std::vector<double>& real, std::vector<double>& imaginary) {
    const std::size_t n = real.size();
    std::vector<double> magnitude(n, 1.0);
    std::vector<double> phase(n, 0.0);
    std::vector<double> pattern(n), re, im;
    for (const auto& [element, count] : composition_) {
        elementPattern(*element, pattern);
        fft_->forward(pattern, re, im);
        for (std::size_t k = 0; k < n; ++k) {
            magnitude[k] *= std::pow(std::sqrt(re[k] * re[k] + im[k] * im[k]), count);
            phase[k] += count * phaseOf(re[k], im[k]);
        }
    }
    imaginary.resize(n);
    for (std::size_t k = 0; k < n; ++k) fromPolar(magnitude[k], phase[k], real[k], imaginary[k]);
}

// Rescaling to a largest value of 1 or to a sum of 1 cancels the scale of the backward transform.
// calculate1996 compares with a relative threshold and uses the first; the mass defects need
// probabilities and use the second.
void Rockwood::CalcPeaksCore(std::vector<double>& distribution, bool toMaximum) {
    checkElements();
    const std::size_t n = distribution.size();
    std::vector<double> re(n), im(n), values;
    characteristicFunction(re, im);
    fft_->backward(re, im, values);
    double factor = 1.0;
    if (toMaximum) {
        double m = 0.0;
        for (double v : values) m = std::max(m, v);
        if (m > 0.0) factor = 1.0 / m;
    } else {
        double s = 0.0;
        for (double v : values) s += v;
        if (s > 0.0) factor = 1.0 / s;
    }
    for (std::size_t k = 0; k < n; ++k) distribution[k] = factor * values[k];
}

// Computes the transform of the full composition and, for each element with a positive count, of
// the composition with one atom of it fewer. All start from a common product with every count
// reduced by one, and single patterns are multiplied in, which avoids dividing by values near 0.
// For C2H6 the common product is C1H5, and the parts become C1H6 and C2H5.
void Rockwood::compexMultiplication(std::vector<double>& fullReal, std::vector<double>& fullImaginary,
                                    std::vector<std::vector<double>>& leaveOneOutReal,
                                    std::vector<std::vector<double>>& leaveOneOutImaginary) {
    const std::size_t n = fullReal.size();
    std::vector<double> magnitude(n, 1.0);
    std::vector<double> phase(n, 0.0);
    std::vector<double> pattern(n), re, im;
    // The outputs are indexed by position in this list, not in composition_; calculate2003mu has
    // to skip the same entries to stay in step.
    std::vector<std::size_t> active;
    for (std::size_t e = 0; e < composition_.size(); ++e) {
        const auto& [element, count] = composition_[e];
        if (!(count > 0.0)) continue;
        active.push_back(e);
        elementPattern(*element, pattern);
        fft_->forward(pattern, re, im);
        for (std::size_t k = 0; k < n; ++k) {
            magnitude[k] *= std::pow(std::sqrt(re[k] * re[k] + im[k] * im[k]), count - 1.0);
            phase[k] += (count - 1.0) * phaseOf(re[k], im[k]);
        }
    }
    std::vector<double> commonReal(n), commonImaginary(n);
    for (std::size_t k = 0; k < n; ++k) fromPolar(magnitude[k], phase[k], commonReal[k], commonImaginary[k]);

    leaveOneOutReal.assign(active.size(), commonReal);
    leaveOneOutImaginary.assign(active.size(), commonImaginary);
    std::fill(fullReal.begin(), fullReal.end(), 0.0);
    fullImaginary.assign(n, 0.0);

    for (std::size_t q = 0; q < active.size(); ++q) {
        elementPattern(*composition_[active[q]].first, pattern);
        fft_->forward(pattern, re, im);
        for (std::size_t k = 0; k < n; ++k)
            fromPolar(std::sqrt(re[k] * re[k] + im[k] * im[k]), phaseOf(re[k], im[k]), re[k], im[k]);
        checkSizes(re.size() == im.size(),
                   "compexMultiplication: real multiplier vector size does not match imag multiplier vector size.");
        const auto multiply = [&](std::vector<double>& a, std::vector<double>& b, std::vector<double>& outRe,
                                  std::vector<double>& outIm) {
            checkSizes(a.size() == b.size(),
                       "compexMultiplication: real values vector size does not match imag values vector size.");
            checkSizes(re.size() == a.size(),
                       "compexMultiplication: real multiplier vector size does not match real values vector size.");
            for (std::size_t k = 0; k < n; ++k) {
                // The copies are needed because the leave-one-out update writes its output over
                // its input.
                const double ar = a[k];
                const double ai = b[k];
                outRe[k] = re[k] * ar - im[k] * ai;
                outIm[k] = re[k] * ai + im[k] * ar;
            }
        };
        for (std::size_t p = 0; p < active.size(); ++p) {
            if (p == q) continue;
            multiply(leaveOneOutReal[p], leaveOneOutImaginary[p], leaveOneOutReal[p], leaveOneOutImaginary[p]);
        }
        // In the last round part q already holds the single patterns of the other elements, so its
        // own completes the full product: C2H5 times H gives C2H6.
        if (q + 1 == active.size()) {
            checkSizes(fullReal.size() == leaveOneOutReal[q].size(),
                       "compexMultiplication: real result vector size does not match real values vector size.");
            checkSizes(fullReal.size() == fullImaginary.size(),
                       "compexMultiplication: real result vector size does not match imag result vector size.");
            multiply(leaveOneOutReal[q], leaveOneOutImaginary[q], fullReal, fullImaginary);
        }
    }
}

void Rockwood::CalcPeaksCore(std::vector<double>& distribution, std::vector<std::vector<double>>& leaveOneOut) {
    checkElements();
    const std::size_t n = distribution.size();
    std::vector<double> fullReal(n), fullImaginary(n);
    std::vector<std::vector<double>> partReal, partImaginary;
    compexMultiplication(fullReal, fullImaginary, partReal, partImaginary);
    fft_->backward(fullReal, fullImaginary, distribution);
    scaleBySum(distribution);
    leaveOneOut.assign(partReal.size(), {});
    for (std::size_t p = 0; p < partReal.size(); ++p) {
        fft_->backward(partReal[p], partImaginary[p], leaveOneOut[p]);
        scaleBySum(leaveOneOut[p]);
    }
}

void Rockwood::calculate1996(std::vector<double>& masses, std::vector<double>& intensities) {
    // Raises the stored threshold, so the higher value also applies to later calls on this object.
    if (intensityThreshold_ < 0.001) intensityThreshold_ = 0.001;
    const double a = compositionAverageMass(composition_);
    const double b = compositionAverageNominalMass(composition_);
    const double c = std::trunc(compositionMonoisotopicNominalMass(composition_));
    const double v = compositionMassVariance(composition_);
    const double w = compositionNominalMassVariance(composition_);
    std::vector<double> p(stepCount());
    CalcPeaksCore(p, true);
    // The axis is a straight line through the average: where c + k equals the average nominal mass
    // b, the mass is a. The ratio of standard deviations stretches nominal steps to real ones;
    // without nominal variance a step counts as 1.
    const double spacing = w != 0.0 ? std::sqrt(v) / std::sqrt(w) : 1.0;
    masses.clear();
    intensities.clear();
    for (std::size_t k = 0; k < p.size(); ++k) {
        if (!(p[k] > intensityThreshold_)) continue;
        const double mass = (c - b) * spacing + static_cast<double>(k) * spacing + a;
        masses.push_back(charge_ != 0 ? massToMz(mass, charge_) : mass);
        intensities.push_back(p[k]);
    }
}

// Adds the average mass defect of this element to each peak. x is the expected number of atoms of
// isotope i in peak k, with q supplying the other k - d steps. For a single atom with abundances
// 0.9 and 0.1, peak 1 gets x = 0.1 * 1 * 1 / 0.1 = 1. Both p and q must sum to 1.
void Rockwood::addMassDefects(const Element& element, double count, const std::vector<double>& p,
                              const std::vector<double>& q, std::vector<double>& defect, const char* shiftError) const {
    const std::size_t n = p.size();
    const std::int32_t t0 = element.getNominalMass(element.monoisotopicIndex());
    for (std::size_t i = element.monoisotopicIndex(); i <= element.lastIsotopeIndex(); ++i) {
        const double abundance = element.getAbundance(i);
        if (abundance == 0.0) continue;
        const std::int64_t d = static_cast<std::int64_t>(element.getNominalMass(i)) - t0;
        if (d < 0) VEXO_THROW(std::runtime_error(shiftError));
        const double massDefect = element.getMass(i) - element.getNominalMass(i);
        for (std::size_t k = static_cast<std::size_t>(d); k < n; ++k) {
            const std::size_t source = k - static_cast<std::size_t>(d);
            // Dividing by a vanishing probability would amplify rounding noise of the transform,
            // so such steps get no contribution.
            if (p[source] > 1e-12 && p[k] > 1e-12) {
                const double x = abundance * count * q[source] / p[k];
                defect[k] += massDefect * x;
            }
        }
    }
}

void Rockwood::calculate2003(std::vector<double>& masses, std::vector<double>& intensities) {
    const std::size_t n = stepCount();
    std::vector<double> p(n);
    CalcPeaksCore(p, false);
    std::vector<double> defect(n, 0.0);
    std::vector<double> q(n);
    for (auto& entry : composition_) {
        const double count = entry.second;
        if (!(count > 0.0)) continue;
        // CalcPeaksCore reads composition_, so the atom is removed there temporarily and the count
        // is restored afterwards, also on an exception.
        entry.second = count - 1.0;
        try {
            CalcPeaksCore(q, false);
        } catch (...) {
            entry.second = count;
            throw;
        }
        entry.second = count;
        addMassDefects(*entry.first, count, p, q, defect, "Rockwood::calculate2003: Isotope shift < 0. Aborting.");
    }
    const double h = compositionMonoisotopicNominalMass(composition_);
    double m = 0.0;
    for (double v : p) m = std::max(m, v);

    masses.clear();
    intensities.clear();
    if (n == 0) return;
    const double firstMass = h + defect[0];
    // The output vectors are already cleared, so failing this test gives an empty result. At
    // charge 2 and resolution 10000 the first mass has to be below 200000.
    if (!(std::abs(charge_) * 10.0 > firstMass / resolution_)) return;
    for (std::size_t k = 0; k < n; ++k) {
        const double relative = (1.0 / m) * p[k];
        const double mass = static_cast<double>(k) + h + defect[k];
        // The mass test drops the zero-mass peak of an empty composition.
        if (relative > intensityThreshold_ && mass != 0.0) {
            masses.push_back(charge_ != 0 ? massToMz(mass, charge_) : mass);
            intensities.push_back(relative);
        }
    }
}

// Uses the same mass model as calculate2003, but one call delivers all leave-one-out distributions
// instead of one CalcPeaksCore run per element.
void Rockwood::calculate2003mu(std::vector<double>& masses, std::vector<double>& intensities) {
    if (intensityThreshold_ < 1e-4) intensityThreshold_ = 1e-4;
    const std::size_t n = stepCount();
    std::vector<double> p(n);
    std::vector<std::vector<double>> leaveOneOut;
    CalcPeaksCore(p, leaveOneOut);
    std::vector<double> defect(n, 0.0);
    std::size_t next = 0;
    for (const auto& [element, count] : composition_) {
        if (!(count > 0.0)) continue;
        addMassDefects(*element, count, p, leaveOneOut[next++], defect, "Rockwood::calculate2003mu: isotope shift < 0");
    }
    const double h = compositionMonoisotopicNominalMass(composition_);
    double m = 0.0;
    for (double v : p) m = std::max(m, v);

    masses.clear();
    intensities.clear();
    for (std::size_t k = 0; k < n; ++k) {
        const double relative = p[k] / m;
        const double mass = defect[k] + h + static_cast<double>(k);
        if (relative > intensityThreshold_ && mass != 0.0) {
            masses.push_back(charge_ != 0 ? massToMz(mass, charge_) : mass);
            intensities.push_back(relative);
        }
    }
}

}  // namespace vexo::algorithm
