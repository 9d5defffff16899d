#pragma once
// The instrument calibration stored in "analysis.wmx": m/z transformators of the
// frames (temperature compensated), reference transformators per polarity,
// mobility transformators and the CalibrationInfo entries.

#include "vexo/calibration/interfaces/transformator.hpp"
#include "vexo/calibration/tims/transformator.hpp"
#include "vexo/io/calibration/calibration_tables.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::io::tims_calibration {

class WmxCalibrationReaderImpl {
public:
    WmxCalibrationReaderImpl(boost::shared_ptr<CppSQLite3DB> db, bool mobilitySupported);

    /// Empty when the frame's MzCalibration row does not exist.
    vexo::calibration::ICalibrationTransformatorPtr getMzTrafo(std::int64_t frameId,
                                                               bool temperatureCompensation) const;
    vexo::calibration::ICalibrationTransformatorPtr getReferenceMzTrafo(bool negativePolarity) const;
    /// Empty when the frame's TimsCalibration row does not exist.
    std::unique_ptr<vexo::calibration::tims::ITransformator> getMobTrafo(std::int64_t frameId) const;

    /// A CalibrationInfo value of the polarity (the key name is bound, never
    /// spliced into the SQL); empty without a row or for NULL.
    boost::optional<std::string> getCalibrationInfoString(bool negativePolarity, const std::string& keyName) const;
    boost::optional<std::vector<unsigned char>> getCalibrationInfoBlob(bool negativePolarity,
                                                                       const std::string& keyName) const;

private:
    vexo::logging::Logger logger_;
    boost::shared_ptr<CppSQLite3DB> db_;
    vexo::io::calibration::CalibrationTableReader mzTable_;
    std::unique_ptr<vexo::io::calibration::CalibrationTableReader> timsTable_;
};

/// Id of the one frame whose calibration is the polarity's reference; none when no
/// frame has that polarity. Several distinct calibrations throw.
boost::optional<std::int64_t> readRefMzTrafoId(CppSQLite3DB& db, bool negativePolarity);
std::int64_t getMobCalibId(std::int64_t frameId, CppSQLite3DB& db, vexo::logging::Logger& logger);
std::unique_ptr<vexo::calibration::tims::ITransformator> readMobilityTrafo(
    std::int64_t id, const vexo::io::calibration::CalibrationTableReader& reader);

}  // namespace vexo::io::tims_calibration
