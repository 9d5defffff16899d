#pragma once
// Reads one calibration state of the "calibration.sqlite" of an acquisition: the
// m/z transformator of a frame (frame calibrators, or the polarity's reference
// calibration adapted to the frame's temperatures), the reference m/z
// transformators, the mobility transformator of a frame and calibration
// information values. The store is opened read-only and never changed.
//
//   auto selector = CalibrationStateSelector::last(std::string("nupf"));
//   selector.setAnalysisInfo(frameCount, hasPositive, hasNegative, needsMobility);
//   if (auto reader = createCalibrationReaderSqlite(analysisDirectory, selector)) {
//       auto mz = reader->getCompensatedMzTrafo(frameId, negative, t1, t2, true);
//       auto mobility = reader->getMobTrafo(frameId);
//   }

#include "vexo/io/calibration/calibration_state_selector.hpp"

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/tims/transformator.hpp>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::io::calibration {

namespace details {
/// Reference temperatures and temperature-correction coefficients of a reference
/// m/z calibration (all 0.0 for models without them).
struct MzCalibTemperatureInfo {
    double T1 = 0.0;
    double T2 = 0.0;
    double dC1 = 0.0;
    double dC2 = 0.0;
};
}  // namespace details

class CalibrationReaderSqliteImpl;

class CalibrationReaderSqlite {
public:
    /// Opens the store of `analysisDirectory` for the state the selector picks;
    /// throws std::runtime_error when that is not possible.
    CalibrationReaderSqlite(const boost::filesystem::path& analysisDirectory, const CalibrationStateSelector& selector);
    ~CalibrationReaderSqlite();
    CalibrationReaderSqlite(const CalibrationReaderSqlite&) = delete;
    CalibrationReaderSqlite& operator=(const CalibrationReaderSqlite&) = delete;

    std::string getCalibrationStateUuid() const;
    bool hasFrameCalibrators() const;

    /// The frame calibrator of a frame (a new object on every call).
    vexo::calibration::ICalibrationTransformatorPtr getMzTrafo(std::int64_t frameId) const;
    /// The frame calibrator (temperature-compensated on request), or a copy of the
    /// polarity's reference calibration adapted to the frame temperatures.
    vexo::calibration::ICalibrationTransformatorPtr getCompensatedMzTrafo(std::int64_t frameId, bool negativePolarity,
                                                                          double t1, double t2,
                                                                          bool temperatureCompensation) const;
    /// The polarity's reference calibration (loaded once per reader; thread-safe).
    vexo::calibration::ICalibrationTransformatorConstPtr getReferenceMzTrafo(bool negativePolarity) const;
    /// The mobility calibration of a frame (a new object on every call).
    std::unique_ptr<vexo::calibration::tims::ITransformator> getMobTrafo(std::int64_t frameId) const;

    /// A calibration information value of the state; none when missing or NULL.
    boost::optional<std::string> getCalibrationInfoString(bool negativePolarity, const std::string& keyName) const;
    boost::optional<std::vector<unsigned char>> getCalibrationInfoBlob(bool negativePolarity,
                                                                       const std::string& keyName) const;

private:
    std::unique_ptr<CalibrationReaderSqliteImpl> impl_;
};

/// A reader of the selected state, or none when the store is missing, unusable or
/// has no such state (the reasons are logged).
std::unique_ptr<CalibrationReaderSqlite> createCalibrationReaderSqlite(const boost::filesystem::path& analysisDirectory,
                                                                       const CalibrationStateSelector& selector);

}  // namespace vexo::io::calibration
