#pragma once
// High-precision calibration: finds the TOF constants c2 and c0 common to a set of spectra ("spots")
// and a correction polynomial of the remaining mass deviation over mass.
//
// A polynomial is a vector [lowest mass, highest mass, a0, a1, ..., an]: its range in Da and its
// coefficients of increasing power; its value is a mass deviation in Da.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace vexo::calibration {

class HPCPolynomial {
public:
    /// The instrument family; the generation does not depend on it.
    enum ID_DEVICE : int { DEVICE_TOF = 6 };

    HPCPolynomial();
    virtual ~HPCPolynomial() = default;

    /// Degree of the correction polynomial, limited to 4..19.
    void SetOrder(unsigned int order);

    /// Generates from raw values (flight times): converts TOF2 spots to TOF1 (replacing them in
    /// `calibrators`), computes and sorts the masses and generates. Throws std::runtime_error on failure.
    void GenerateFromRawLists(ID_DEVICE device, const std::vector<std::vector<double>>& rawLists,
                              const std::vector<std::vector<double>>& intensityLists,
                              std::vector<boost::shared_ptr<ICalibrationTransformator>>& calibrators,
                              const std::vector<double>& referenceMasses, double value, std::string& resultMessage);

    /// The generation proper, on ascending mass lists and ascending reference masses.
    void GenerateFromMassListsInternal(ID_DEVICE device, const std::vector<std::vector<double>>& massLists,
                                       const std::vector<std::vector<double>>& intensityLists,
                                       const std::vector<boost::shared_ptr<ICalibrationTransformator>>& calibrators,
                                       const std::vector<double>& referenceMasses, double value,
                                       std::string& resultMessage, std::vector<double>& spotErrors,
                                       std::vector<unsigned int>& spotMatchCounts, bool debug);

    void GetPolynomial(double& lowestMass, double& highestMass, int& order, std::vector<double>& coefficients) const;
    void GetC0AndC2(double& c0, double& c2) const;

    /// Mean, smallest and largest spot error (ppm) of the last generation; -1 before one.
    double GetMeanSpotError() const { return meanSpotError_; }
    double GetMinSpotError() const { return minSpotError_; }
    double GetMaxSpotError() const { return maxSpotError_; }
    /// The generation log (never written anywhere by the generator itself).
    std::string GetLog() const { return log_.str(); }

    /// Value of a polynomial vector at `mass`; 0 outside its range or for fewer than 3 elements.
    static double EvaluatePolynomial(const std::vector<double>& polynomial, double mass);

    // The numerical steps of a generation.
    int ReCalibMasses(boost::shared_ptr<ICalibrationTransformator>& transformator, const std::vector<double>& masses,
                      std::vector<double>& massesBefore, std::vector<double>& massesAfter,
                      std::vector<double>& referencesMatched, const std::vector<double>& referenceMasses,
                      const std::vector<double>& polynomial, int calibrationMode, double fixedC2);
    int FindC2Values(const std::vector<std::vector<double>>& massLists,
                     const std::vector<std::vector<double>>& intensityLists,
                     const std::vector<boost::shared_ptr<ICalibrationTransformator>>& transformators,
                     const std::vector<double>& referenceMasses, double& c2, double& c0, int& done,
                     const std::vector<double>& polynomial);
    int GeneratePolynomial(const std::vector<std::vector<double>>& massLists,
                           const std::vector<std::vector<double>>& intensityLists,
                           const std::vector<boost::shared_ptr<ICalibrationTransformator>>& transformators,
                           const std::vector<double>& referenceMasses, const double& c2,
                           const std::vector<double>& polynomial, std::vector<double>& newPolynomial,
                           std::vector<double>& spotErrors, std::vector<unsigned int>& spotMatchCounts);
    bool TryCalibrateTOF(const boost::shared_ptr<ICalibrationTransformator>& transformator, int modeId,
                         const std::vector<double>& rawValues, const std::vector<double>& referenceMasses);
    void FitPolynomial(unsigned int degree, const std::vector<double>& x, const std::vector<double>& y,
                       std::vector<double>& coefficients);

    /// Kind 12 to kind 1; empty when not possible.
    static boost::shared_ptr<ICalibrationTransformator> ConvertToTOF1(const ICalibrationTransformator& transformator);
    /// Kind 13 to kind 9; empty when not possible.
    static boost::shared_ptr<ICalibrationTransformator> ConvertToTOF1TemperatureCompensation(
        const ICalibrationTransformator& transformator);

private:
    /// Peak assignment of one spot: pairs (reference mass, raw value of the most intense peak within the
    /// peak match tolerance) over the peaks inside the mass limits.
    void assignPeaks(const std::vector<double>& masses, const std::vector<double>& intensities,
                     const ICalibrationTransformator& transformator, const std::vector<double>& referenceMasses,
                     std::vector<double>& matchedReferences, std::vector<double>& matchedRaws,
                     std::vector<double>& candidates) const;
    double polynomialDifference(const std::vector<double>& previous, const std::vector<double>& next) const;

    // The steps of GenerateFromMassListsInternal.
    void checkGenerationInput(const std::vector<std::vector<double>>& massLists,
                              const std::vector<std::vector<double>>& intensityLists,
                              const std::vector<boost::shared_ptr<ICalibrationTransformator>>& calibrators,
                              const std::vector<double>& referenceMasses);
    void prepareSpots(const std::vector<std::vector<double>>& massLists,
                      const std::vector<boost::shared_ptr<ICalibrationTransformator>>& calibrators,
                      const std::vector<double>& referenceMasses, std::vector<std::vector<double>>& masses,
                      std::vector<boost::shared_ptr<ICalibrationTransformator>>& spots);
    std::vector<double> settlePolynomial(const std::vector<std::vector<double>>& masses,
                                         const std::vector<std::vector<double>>& intensityLists,
                                         const std::vector<boost::shared_ptr<ICalibrationTransformator>>& spots,
                                         const std::vector<double>& referenceMasses, double& c2, double& c0,
                                         std::vector<double>& spotErrors, std::vector<unsigned int>& spotMatchCounts);
    void logPolynomial(bool debug);
    void checkSpotErrors(const std::vector<double>& spotErrors, const std::vector<unsigned int>& spotMatchCounts,
                         std::string& resultMessage);

    // settings
    unsigned int order_ = 10;
    bool orderSet_ = false;
    double spotTolerance_ = 300.0;
    bool useSpotToleranceForRefit_ = false;
    double refitTolerance_ = 300.0;
    double peakMatchTolerance_ = 1.0;
    double lowestMass_ = 0.0;
    double highestMass_ = 4000.0;
    double maxMeanSpotError_ = 20.0;
    unsigned int minSpotCount_ = 15;
    unsigned int minMatchesPerSpot_ = 40;
    unsigned int minHitsPerReference_ = 5;

    // results
    std::vector<double> polynomial_;
    double c2_ = 0.0;
    double c0_ = 0.0;
    double meanSpotError_ = -1.0;
    double minSpotError_ = -1.0;
    double maxSpotError_ = -1.0;

    std::ostringstream log_;
    std::ostringstream polynomialData_;
};

}  // namespace vexo::calibration
