#pragma once
// Fourier-transform isotope patterns over nominal mass steps: the 1996 calculation
// (masses from the composition's moments), 2003 (masses from expected mass defects of
// leave-one-atom-out distributions) and 2003 mu (the same in one pass).

#include "vexo/chemicaltools/isotopepatterns/atom_composition.hpp"
#include "vexo/fft/fft.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vexo::algorithm {

class Rockwood {
public:
    /// A null engine gets the library's default FFT engine.
    Rockwood(const AtomComposition& composition, std::int32_t charge, double intensityThreshold, double resolution,
             std::unique_ptr<fft::IFFT<double>> engine = nullptr);

    /// Each clears both outputs, then appends peaks (m/z when the charge is not 0) with
    /// intensities relative to the most intense step.
    void calculate1996(std::vector<double>& masses, std::vector<double>& intensities);
    void calculate2003(std::vector<double>& masses, std::vector<double>& intensities);
    void calculate2003mu(std::vector<double>& masses, std::vector<double>& intensities);

    /// Step distribution of the composition over distribution.size() steps, scaled to
    /// a maximum of 1 (toMaximum) or a sum of 1.
    void CalcPeaksCore(std::vector<double>& distribution, bool toMaximum);
    /// 2003 mu form: the distribution (sum 1) and one leave-one-atom-out distribution per
    /// entry of count above 0 (each sum 1).
    void CalcPeaksCore(std::vector<double>& distribution, std::vector<std::vector<double>>& leaveOneOut);

    /// Smallest power of two not below 25 x sqrt(compositionMassVariance + 1), rounded.
    /// Throws std::invalid_argument for a variance that is not finite or too large.
    std::size_t stepCount() const;

    void characteristicFunction(std::vector<double>& real, std::vector<double>& imaginary);
    void compexMultiplication(std::vector<double>& fullReal, std::vector<double>& fullImaginary,
                              std::vector<std::vector<double>>& leaveOneOutReal,
                              std::vector<std::vector<double>>& leaveOneOutImaginary);

    double intensityThreshold() const { return intensityThreshold_; }

private:
    void checkElements() const;
    void elementPattern(const Element& element, std::vector<double>& pattern) const;
    void addMassDefects(const Element& element, double count, const std::vector<double>& P,
                        const std::vector<double>& Q, std::vector<double>& defect, const char* shiftError) const;

    AtomComposition composition_;
    std::int32_t charge_;
    double intensityThreshold_;
    double resolution_;
    std::unique_ptr<fft::IFFT<double>> fft_;
};

}  // namespace vexo::algorithm
