#pragma once
// The object stream of "Calibrator.ovu": every object is a tag (a MagicNumber of
// the record's name), a version and a body; arrays of objects are the "CArray"
// tag, a count and the objects; calibrators are stored as payload objects or as
// blob byte arrays.

#include "vexo/io/ovu_reader/exceptions.hpp"

#include <vexo/binaryio/binary_base.hpp>
#include <vexo/binaryio/magic_number.hpp>
#include <vexo/binaryio/scalars.hpp>
#include <vexo/binaryio/strings.hpp>
#include <vexo/binaryio/version_number.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vexo::io::ovu_reader {

/// Polarity codes as stored: 0 and 1 are the two ion polarities, 2 either.
enum EPolarity : std::int32_t { ePositive = 0, eNegative = 1, eAnyPolarity = 2 };

struct CMSMSInfo {
    /// The MS/MS type code of a calibration (stored and logged, never compared).
    using EMSMSType = std::int32_t;
};

/// The tag of a record name (built once per name and process).
namespace tags {
const binaryio::MagicNumber& dataFileCalibrationOrganizer();
const binaryio::MagicNumber& referenceCalibrators();
const binaryio::MagicNumber& referenceCalibrator();
const binaryio::MagicNumber& singleCalibratorManager();
const binaryio::MagicNumber& multiCalibratorManager();
const binaryio::MagicNumber& calibrationStati();
const binaryio::MagicNumber& calibrationStatus();
const binaryio::MagicNumber& calibrationData();
const binaryio::MagicNumber& calibrationQualityCheck();
const binaryio::MagicNumber& dateTimeTZI();
const binaryio::MagicNumber& dateTime();
const binaryio::MagicNumber& lockMassCalibrationMgr();
const binaryio::MagicNumber& lockMassCalibrationData();
const binaryio::MagicNumber& lockMassRecalibrationParams();
const binaryio::MagicNumber& referenceMassList();
}  // namespace tags

/// Reads the expected tag and the version.
binaryio::VersionNumber readObjectHeader(binaryio::IBinaryBase& in, const binaryio::MagicNumber& tag);
/// Throws UnsupportedVersionError unless the version is one of `accepted`.
void requireVersion(const binaryio::VersionNumber& version, std::initializer_list<binaryio::VersionNumber> accepted);

/// Reads the tag and count of an array of objects; the count is checked against
/// the bytes left (every object takes at least its tag and version).
std::uint32_t readObjectArrayCount(binaryio::IBinaryBase& in);

/// Reads one calibrator payload object into `target`; true when it holds a
/// calibrator afterwards.
bool DeserializeReferenceCalibrator(binaryio::IBinaryBase& in, vexo::calibration::ICalibrationTransformatorPtr& target);
/// Reads one blob calibrator (a byte array); an undecodable blob leaves `target` as it was.
void ReadBlobCalibrator(binaryio::IBinaryBase& in, vexo::calibration::ICalibrationTransformatorPtr& target);
/// Reads a calibrator in text form, which this reader does not take.
void ExtractFromStream(binaryio::IBinaryBase& in, vexo::calibration::ICalibrationTransformatorPtr& target);

/// The runtime error of record versions never met in practice.
[[noreturn]] void throwUntestedCodePath();

}  // namespace vexo::io::ovu_reader
