/*
 * Decodes the framing shared by the records of the object stream: tags, versions, array counts and
 * the calibrators embedded in them. Record loaders read the header first, then check the version,
 * then read the body, since the stream is consumed strictly in order. Calibrators that cannot be
 * decoded are mostly tolerated and logged or ignored, whereas unaccepted versions throw.
 */
#include "vexo/io/ovu_reader/framing.hpp"

#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/calibration/transformation/serialization/string.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <stdexcept>

namespace vexo::io::ovu_reader {

namespace tags {
// A function-local static is built on first call, thread-safely, so tags can be used regardless of
// the order in which other static objects are initialised.
#define VEXO_OVU_TAG(function, name)                  \
    const binaryio::MagicNumber& function() {         \
        static const binaryio::MagicNumber tag(name); \
        return tag;                                   \
    }
VEXO_OVU_TAG(dataFileCalibrationOrganizer, "CDataFileCalibrationOrganizer")
VEXO_OVU_TAG(referenceCalibrators, "CReferenceCalibrators")
VEXO_OVU_TAG(referenceCalibrator, "ReferenceCalibrator")
VEXO_OVU_TAG(singleCalibratorManager, "CSingleCalibratorManager")
VEXO_OVU_TAG(multiCalibratorManager, "CMultiCalibratorManager")
VEXO_OVU_TAG(calibrationStati, "CCalibrationStati")
VEXO_OVU_TAG(calibrationStatus, "CCalibrationStatus")
VEXO_OVU_TAG(calibrationData, "CalibrationData")
VEXO_OVU_TAG(calibrationQualityCheck, "CalibrationQualityCheck")
VEXO_OVU_TAG(dateTimeTZI, "CDateTimeTZI")
VEXO_OVU_TAG(dateTime, "CDateTime")
VEXO_OVU_TAG(lockMassCalibrationMgr, "CLockMassCalibrationMgr")
VEXO_OVU_TAG(lockMassCalibrationData, "CLockMassCalibrationMgr::CCalibrationData")
VEXO_OVU_TAG(lockMassRecalibrationParams, "CKelpMethodMSLockMassRecalibrationParams")
VEXO_OVU_TAG(referenceMassList, "CReferenceMassList")
#undef VEXO_OVU_TAG
}  // namespace tags

void throwUntestedCodePath() { VEXO_THROW(std::runtime_error("Untested code path.")); }

binaryio::VersionNumber readObjectHeader(binaryio::IBinaryBase& in, const binaryio::MagicNumber& tag) {
    in >> binaryio::expected(tag);
    binaryio::VersionNumber version;
    in >> version;
    return version;
}

// Matches exactly, with no range or newer-is-fine rule, so each supported version has to be listed
// by the caller.
void requireVersion(const binaryio::VersionNumber& version, std::initializer_list<binaryio::VersionNumber> accepted) {
    for (const auto& v : accepted) {
        if (v == version) return;
    }
    VEXO_THROW(UnsupportedVersionError(version));
}

std::uint32_t readObjectArrayCount(binaryio::IBinaryBase& in) {
    in >> binaryio::expected(binaryio::arrayMagic());
    const std::uint64_t count = binaryio::readContainerSize(in);
    // Every object takes at least its tag and its version.
    binaryio::checkedByteCount(in, count, 8);
    // At 8 bytes per object, a stream of at most 256 MiB holds no more than 33,554,432 objects, so
    // the checked count fits 32 bits.
    return static_cast<std::uint32_t>(count);
}

bool DeserializeReferenceCalibrator(binaryio::IBinaryBase& in,
                                    vexo::calibration::ICalibrationTransformatorPtr& target) {
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader.deserializeReferenceCalibrator");
    const binaryio::VersionNumber version = readObjectHeader(in, tags::referenceCalibrator());
    VEXO_LOG_DEBUG(log) << "version = " << version.toString();
    const binaryio::VersionNumber v1_0(1, 0), v0_1(0, 1), v0_2(0, 2);
    // A newer version returns before its body is read and leaves target as it was.
    if (version > v1_0) return false;
    if (version < v1_0) {
        // Thrown outside the try block, so versions between 0.2 and 1.0 reach the caller as
        // errors, unlike the failures caught below.
        if (version > v0_2) VEXO_THROW(std::runtime_error("Shouldn't happen."));
        // In these older versions a failure leaves target empty, in contrast to version 1.0, where
        // the previous value is kept.
        target.reset();
        try {
            // The handler below catches this throw as well, so version 0.1 ends in false rather
            // than an exception.
            if (version == v0_1) throwUntestedCodePath();
            if (version == v0_2) {
                std::string text;
                in >> text;
                VEXO_LOG_TRACE(log) << "trying to deserialize: " << text;
                target = vexo::calibration::deserializeFromString(text);
            }
        } catch (const std::exception& e) {
            VEXO_LOG_DEBUG(log) << "Failed to deserialize reference transformator."
                                << " calibration-core exception: " << e.what()
                                << " - assuming this is because we were trying to deserialize an undefined (5) "
                                   "transformator which is not needed anyway.";
            target.reset();
        }
        return static_cast<bool>(target);
    }
    // Read outside the try block: a broken stream still propagates, and only a failure to decode
    // the complete byte array is swallowed.
    std::vector<std::uint8_t> bytes;
    in >> bytes;
    try {
        target = vexo::calibration::deserializeFromRuvBlob(bytes);
    } catch (const std::exception&) {
        // An undecodable calibrator is treated as none; the previous value stays.
    }
    // True can also mean that target held a calibrator before the call and the new one could not
    // be decoded.
    return static_cast<bool>(target);
}

// Handles the same body as a version 1.0 reference calibrator but without tag and version. Nothing
// is returned, so a caller that must detect failure should pass an empty target.
void ReadBlobCalibrator(binaryio::IBinaryBase& in, vexo::calibration::ICalibrationTransformatorPtr& target) {
    std::vector<std::uint8_t> bytes;
    in >> bytes;
    try {
        target = vexo::calibration::deserializeFromRuvBlob(bytes);
    } catch (const std::exception&) {
        // An undecodable calibrator is treated as none; the previous value stays.
    }
}

void ExtractFromStream(binaryio::IBinaryBase& in, vexo::calibration::ICalibrationTransformatorPtr& /*target*/) {
    std::string text;
    in >> text;
    // Reached whenever the text could be read, so this function never returns normally.
    throwUntestedCodePath();
}

}  // namespace vexo::io::ovu_reader
