#pragma once
// Test fixtures: "Calibrator.ovu" files written byte by byte from the container
// format (little-endian fields, literal tag values), independently of the reader.
//
//   OvuStream s;
//   s.organizer(1, 2, {}, OvuStream().lockMassMgr(1, 0, {}), false, {});
//   writeOvuFile(dir / "Calibrator.ovu", ovuFile(s));

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::io::calibration::testing {

/// Tag values of the container's records.
namespace ovu_tags {
inline constexpr std::uint32_t Organizer = 0xBFA070CD;
inline constexpr std::uint32_t ReferenceCalibrators = 0xBFA36DF5;
inline constexpr std::uint32_t ReferenceCalibrator = 0xBFA1F2D3;
inline constexpr std::uint32_t SingleCalibratorManager = 0xBFA1A1F8;
inline constexpr std::uint32_t MultiCalibratorManager = 0xBFA5B3F7;
inline constexpr std::uint32_t CalibrationStati = 0xBFA36CC1;
inline constexpr std::uint32_t CalibrationStatus = 0xBFA6D0D2;
inline constexpr std::uint32_t CalibrationData = 0xBFA9AEAF;
inline constexpr std::uint32_t CalibrationQualityCheck = 0xBFA15487;
inline constexpr std::uint32_t DateTimeTZI = 0xBFA21EDC;
inline constexpr std::uint32_t DateTime = 0xBFAE4569;
inline constexpr std::uint32_t LockMassCalibrationMgr = 0xBFAF6FD7;
inline constexpr std::uint32_t LockMassCalibrationData = 0xBFA41C49;
inline constexpr std::uint32_t LockMassRecalibrationParams = 0xBFA4C538;
inline constexpr std::uint32_t ReferenceMassList = 0xBFA0E602;
inline constexpr std::uint32_t Array = 0xBFA00001;
inline constexpr std::uint32_t CStringAscii = 0xBFAB271D;
inline constexpr std::uint32_t StdStringAscii = 0xBFA29610;
}  // namespace ovu_tags

/// An object stream under construction.
class OvuStream {
public:
    using Bytes = std::vector<unsigned char>;

    OvuStream& u8(std::uint8_t v);
    OvuStream& u16(std::uint16_t v);
    OvuStream& u32(std::uint32_t v);
    OvuStream& i32(std::int32_t v);
    OvuStream& f32(float v);
    OvuStream& f64(double v);
    OvuStream& boolean(bool v);
    OvuStream& raw(const Bytes& bytes);
    OvuStream& append(const OvuStream& other) { return raw(other.bytes_); }

    /// Tag and version of an object.
    OvuStream& object(std::uint32_t tag, std::uint16_t major, std::uint16_t minor);
    /// "CString-ASCII" (length counts the NUL) and "std_string_ascii" strings.
    OvuStream& cstring(const std::string& text);
    OvuStream& stdString(const std::string& text);
    /// The array tag and an element count.
    OvuStream& arrayHeader(std::uint32_t count);
    OvuStream& byteArray(const Bytes& values);
    OvuStream& doubleArray(const std::vector<double>& values);
    OvuStream& floatArray(const std::vector<float>& values);

    // Records (complete objects).
    /// A calibrator payload of version 1.0 holding a calibrator blob.
    OvuStream& payloadBlob(const Bytes& blob);
    /// A calibrator payload of another version (0.2 holds the text form).
    OvuStream& payload(std::uint16_t major, std::uint16_t minor, const boost::optional<std::string>& text = {});
    OvuStream& referenceCalibrator(std::uint16_t minor, std::uint32_t polarity, std::uint32_t msmsType,
                                   const OvuStream& calibratorField);
    OvuStream& referenceCalibrators(std::uint16_t minor, const std::vector<OvuStream>& entries,
                                    const boost::optional<OvuStream>& container = {});
    OvuStream& dateTimeTZI(std::uint16_t major = 1, std::uint16_t minor = 0);
    OvuStream& calibrationData(std::uint16_t major, std::uint16_t minor);
    OvuStream& qualityCheck(std::uint16_t minor, const Bytes& blob = {});
    /// A status record of version 1.minor (1 to 3 load; 0 stops early).
    OvuStream& calibrationStatus(std::uint16_t major, std::uint16_t minor);
    OvuStream& calibrationContainer(std::uint16_t minor, const std::vector<OvuStream>& statuses);
    OvuStream& referenceMassList(std::uint16_t major, std::uint16_t minor, std::uint32_t entries);
    OvuStream& lockMassParams(std::uint16_t major, std::uint16_t minor);
    /// One lock-mass entry; version 1.1 stores the blob as a plain byte array.
    OvuStream& lockMassEntry(std::uint16_t minor, const boost::optional<Bytes>& blob, bool withStatus = false);
    OvuStream& lockMassMgr(std::uint16_t minor, const std::vector<OvuStream>& entries, bool withParams = false,
                           const boost::optional<OvuStream>& container = {});
    /// The organizer record: reference calibrators (when given), the lock-mass
    /// record, the calibrator manager (versions 1.0 and 1.1; kind or none) and the
    /// lock-mass flag (versions 1.1 and 1.2).
    OvuStream& organizer(std::uint16_t major, std::uint16_t minor, const boost::optional<OvuStream>& references,
                         const OvuStream& lockMass, bool useLockMass,
                         const boost::optional<std::uint32_t>& managerKind = {});

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

/// The file: version, a second word, the stream length (`declaredLength` or the
/// stream's size) and the stream.
std::vector<unsigned char> ovuFile(const OvuStream& stream, std::uint32_t fileVersion = 2,
                                   const boost::optional<std::uint32_t>& declaredLength = {});
void writeOvuFile(const boost::filesystem::path& path, const std::vector<unsigned char>& bytes);

}  // namespace vexo::io::calibration::testing
