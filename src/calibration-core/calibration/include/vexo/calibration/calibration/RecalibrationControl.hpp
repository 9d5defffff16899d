#pragma once
// Recalibrates one TOF transformator against reference masses, given the (ascending) peak masses it
// produces for one spectrum: matching with a shrinking ppm tolerance, a refit mode chosen from the
// spread of the matched reference masses, an optional fixed c2 and a check that no peak moves too far.

#include <vexo/calibration/calibration/CalibrationData.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace vexo::calibration::Calibration {

class RecalibrationControl {
public:
    struct CalibrantEntry {
        double referenceMass = 0.0;
        /// 0 unmatched, 1 matched in the last matching, 2 used in an accepted recalibration.
        int state = 0;
        double distance = 0.0;
        /// Position of the matched peak among the ascending masses; -1 when unmatched.
        int peakIndex = -1;
    };

    RecalibrationControl() = default;

    void SetTolerance(double ppm) { tolerance_ = ppm; }
    void SetIterations(int count, double floorPpm) {
        iterations_ = count;
        toleranceFloor_ = floorPpm;
    }
    void SetSpanLimits(double medium, double wide) {
        mediumSpan_ = medium;
        wideSpan_ = wide;
    }
    void SetSkipShiftCheck(int skip) { skipShiftCheck_ = skip; }
    void SetUseFixedC2(bool use) { useFixedC2_ = use; }
    void SetFixedC2(double c2) { fixedC2_ = c2; }

    /// Keeps the values whose magnitude exceeds 1e-6, in order.
    bool SetReferenceMasses(const std::vector<double>& masses);

    /// One recalibration: 1 with `masses` and `transformator` replaced by the recalibrated ones, 0 with
    /// both handed back unchanged. The masses must be in non-decreasing order.
    int RecalibrateTransformator(std::vector<double>& masses,
                                 boost::shared_ptr<ICalibrationTransformator>& transformator);

    ICalibrationMode::ModeId GetCalibModeByCalibratorType(
        const boost::shared_ptr<ICalibrationTransformator>& transformator) const;

    void GetMatchedPairs(double tolerance, std::vector<double>& massesBefore, std::vector<double>& massesAfter,
                         std::vector<double>& referencesMatched, std::vector<unsigned int>& entryNumbers,
                         std::vector<double>& residuals, double& meanAbsoluteResidual) const;

    int GetErrorStatistics(unsigned int& count, double& rmsBefore, double& rmsAfter) const;

    const std::vector<CalibrantEntry>& GetEntries() const { return entries_; }
    std::string GetLog() const { return log_.str(); }

    /// Matches every entry to the nearest mass within `tolerance` ppm (the lower of equally distant ones).
    static int MatchCalibrants(double tolerance, std::vector<CalibrantEntry>& entries,
                               const std::vector<double>& masses, std::vector<double>& matchedMasses,
                               std::vector<double>& matchedReferences);

private:
    int IterateRecalibration(double tolerance, boost::shared_ptr<ICalibrationTransformator>& working,
                             std::vector<double>& masses, ICalibrationMode::ModeId mode);
    bool RecalibrateWithMode(boost::shared_ptr<ICalibrationTransformator>& transformator, int mode,
                             const std::vector<double>& raws, const std::vector<double>& references) const;
    boost::shared_ptr<ICalibrationTransformator> withFixedC2(
        const boost::shared_ptr<ICalibrationTransformator>& t) const;

    double tolerance_ = 320.0;
    double shrinkFactor_ = 0.5;
    int iterations_ = 5;
    double toleranceFloor_ = 30.0;
    int leastMatches_ = 1;
    double mediumSpan_ = 500.0;
    double wideSpan_ = 1000.0;
    int skipShiftCheck_ = 0;
    bool useFixedC2_ = false;
    double fixedC2_ = 0.0;

    std::vector<double> referenceMasses_;
    std::vector<CalibrantEntry> entries_;
    std::vector<double> massesIn_;
    std::vector<double> massesOut_;
    boost::shared_ptr<ICalibrationTransformator> working_;
    boost::shared_ptr<ICalibrationTransformator> backup_;
    int result_ = 0;
    std::ostringstream log_;
};

}  // namespace vexo::calibration::Calibration
