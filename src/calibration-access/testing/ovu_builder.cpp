/*
 * Serialises records into a growing byte vector, so that container files can be made in chosen
 * versions and shapes. Primitive writers append at the end of the buffer and return the stream,
 * which lets record writers chain them in field order; nested records are either written in place
 * or built as separate streams and appended. Version arguments go into the record header and also
 * select which fields follow. Nothing is checked for consistency, so a caller can produce versions
 * or lengths that a reader should reject. ovuFile then puts the file header before the finished
 * stream and writeOvuFile stores the result.
 */
#include "vexo/io/calibration/testing/ovu_builder.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vexo::io::calibration::testing {

namespace {

// The deduced type alone decides how many bytes are written, so callers pass fixed-width types.
// Bytes are copied in host order, which gives the little-endian layout on a little-endian host.
template <class T>
void put(std::vector<unsigned char>& out, T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

}  // namespace

OvuStream& OvuStream::u8(std::uint8_t v) { return put(bytes_, v), *this; }
OvuStream& OvuStream::u16(std::uint16_t v) { return put(bytes_, v), *this; }
OvuStream& OvuStream::u32(std::uint32_t v) { return put(bytes_, v), *this; }
OvuStream& OvuStream::i32(std::int32_t v) { return put(bytes_, v), *this; }
OvuStream& OvuStream::f32(float v) { return put(bytes_, v), *this; }
OvuStream& OvuStream::f64(double v) { return put(bytes_, v), *this; }
OvuStream& OvuStream::boolean(bool v) { return u8(v ? 1 : 0); }

// The argument must not be this stream's own buffer, because a vector may not insert a range of
// itself.
OvuStream& OvuStream::raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

OvuStream& OvuStream::object(std::uint32_t tag, std::uint16_t major, std::uint16_t minor) {
    return u32(tag).u16(major).u16(minor);
}

// The stored length includes the terminator: "note" gives the tag, length 5, four characters and a
// NUL, 13 bytes in all. stdString stores length 4 and no NUL, 12 bytes.
OvuStream& OvuStream::cstring(const std::string& text) {
    u32(ovu_tags::CStringAscii).u32(static_cast<std::uint32_t>(text.size() + 1));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return u8(0);
}

OvuStream& OvuStream::stdString(const std::string& text) {
    u32(ovu_tags::StdStringAscii).u32(static_cast<std::uint32_t>(text.size()));
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
}

OvuStream& OvuStream::arrayHeader(std::uint32_t count) { return u32(ovu_tags::Array).u32(count); }

OvuStream& OvuStream::byteArray(const Bytes& values) {
    arrayHeader(static_cast<std::uint32_t>(values.size()));
    return raw(values);
}

OvuStream& OvuStream::doubleArray(const std::vector<double>& values) {
    arrayHeader(static_cast<std::uint32_t>(values.size()));
    for (double v : values) f64(v);
    return *this;
}

OvuStream& OvuStream::floatArray(const std::vector<float>& values) {
    arrayHeader(static_cast<std::uint32_t>(values.size()));
    for (float v : values) f32(v);
    return *this;
}

OvuStream& OvuStream::payloadBlob(const Bytes& blob) {
    return object(ovu_tags::ReferenceCalibrator, 1, 0).byteArray(blob);
}

OvuStream& OvuStream::payload(std::uint16_t major, std::uint16_t minor, const boost::optional<std::string>& text) {
    object(ovu_tags::ReferenceCalibrator, major, minor);
    if (text) cstring(*text);
    return *this;
}

OvuStream& OvuStream::referenceCalibrator(std::uint16_t minor, std::uint32_t polarity, std::uint32_t msmsType,
                                          const OvuStream& calibratorField) {
    return object(ovu_tags::ReferenceCalibrator, 0, minor).u32(polarity).u32(msmsType).append(calibratorField);
}

OvuStream& OvuStream::referenceCalibrators(std::uint16_t minor, const std::vector<OvuStream>& entries,
                                           const boost::optional<OvuStream>& container) {
    object(ovu_tags::ReferenceCalibrators, 0, minor).arrayHeader(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) append(e);
    // From minor 2 on a status container is part of the record, so an empty one (header and zero
    // count, 16 bytes) is written when the caller gives none.
    if (minor >= 2) {
        if (container) append(*container);
        else calibrationContainer(1, {});
    }
    return *this;
}

// The version arguments change only the outer header; the nested DateTime stays at 1.0 and the
// body is the same. The whole record takes 27 bytes.
OvuStream& OvuStream::dateTimeTZI(std::uint16_t major, std::uint16_t minor) {
    object(ovu_tags::DateTimeTZI, major, minor);
    object(ovu_tags::DateTime, 1, 0).u16(2024).u8(3).u8(1).u8(10).u8(30).u16(500);
    return boolean(false).u16(60);
}

// The values are fixed and mostly distinct, so a field read from the wrong place shows up: the
// four leading arrays hold 1.0, 2.0, 3.0 and 4.0.
OvuStream& OvuStream::calibrationData(std::uint16_t major, std::uint16_t minor) {
    object(ovu_tags::CalibrationData, major, minor);
    for (int i = 0; i < 4; ++i) doubleArray({1.0 + i});
    // Versions up to 0.2 store these three values as doubles (32 bytes with the array header),
    // later ones as floats (20 bytes).
    if (major == 0 && minor <= 2) doubleArray({0.1, 0.2, 0.3});
    else floatArray({0.1f, 0.2f, 0.3f});
    doubleArray({6.0}).f64(7.0);
    if (major == 1) f64(8.0).f64(9.0);
    return *this;
}

OvuStream& OvuStream::qualityCheck(std::uint16_t minor, const Bytes& blob) {
    object(ovu_tags::CalibrationQualityCheck, 0, minor);
    // Minor 1 is the text form, and the blob argument is ignored. Other minors take the binary
    // layout, which ends in four empty arrays.
    if (minor == 1) return cstring("calibrator text");
    byteArray(blob).doubleArray({1.0}).doubleArray({2.0}).f64(3.0);
    for (int i = 0; i < 4; ++i) doubleArray({});
    return *this;
}

// Fields accumulate with the version: 0.3 adds the leading number and description, 1.1 the body
// after the early return, 1.2 a second date, and 1.3 the two closing strings.
OvuStream& OvuStream::calibrationStatus(std::uint16_t major, std::uint16_t minor) {
    object(ovu_tags::CalibrationStatus, major, minor);
    const bool atLeast03 = major > 0 || minor >= 3;
    if (atLeast03) u32(7).cstring("status description");
    cstring("spectrum description").floatArray({1.5f, 2.5f});
    if (major == 0 || (major == 1 && minor == 0)) return *this;  // the reader stops here
    byteArray({}).byteArray({});
    u32(3).cstring("note");
    arrayHeader(1).calibrationData(1, 0);
    dateTimeTZI();
    if (minor >= 2) dateTimeTZI();
    u32(1).u32(0);
    qualityCheck(2);
    // Both payloads consist of a header alone, since no text is passed.
    payload(0, 1).payload(1, 1);
    if (minor >= 3) cstring("spectrum 17").cstring("chromatogram 3");
    return *this;
}

OvuStream& OvuStream::calibrationContainer(std::uint16_t minor, const std::vector<OvuStream>& statuses) {
    object(ovu_tags::CalibrationStati, 0, minor).arrayHeader(static_cast<std::uint32_t>(statuses.size()));
    for (const auto& s : statuses) append(s);
    return *this;
}

OvuStream& OvuStream::referenceMassList(std::uint16_t major, std::uint16_t minor, std::uint32_t entries) {
    // The entry count is a bare 32-bit number here, not an array header with its tag.
    object(ovu_tags::ReferenceMassList, major, minor).cstring("lock masses").stdString("for tests").u32(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        cstring("mass " + std::to_string(i)).f64(622.02896 + i).i32(static_cast<std::int32_t>(i));
        if (major == 1) cstring("second");
    }
    return *this;
}

OvuStream& OvuStream::lockMassParams(std::uint16_t major, std::uint16_t minor) {
    object(ovu_tags::LockMassRecalibrationParams, major, minor).f64(0.25);
    referenceMassList(1, 0, 2);
    // The two conditions overlap only at 0.3: version 0.2 gets the boolean, 0.3 the boolean and
    // the two numbers, and major 1 the numbers without the boolean.
    if (major == 0 && (minor == 2 || minor == 3)) boolean(true);
    if ((major == 0 && minor == 3) || major == 1) f64(50.0).u32(9);
    return *this;
}

// Presence flags are 32-bit numbers here, unlike the one-byte flags of lockMassMgr. In minor 0 the
// blob only decides whether the fixed text is written; its bytes are not used. Above minor 2 there
// is no status field, and withStatus has no effect.
OvuStream& OvuStream::lockMassEntry(std::uint16_t minor, const boost::optional<Bytes>& blob, bool withStatus) {
    object(ovu_tags::LockMassCalibrationData, 1, minor).u32(blob ? 1 : 0);
    if (blob) {
        if (minor == 0) cstring("text calibrator");
        else byteArray(*blob);
    }
    if (minor <= 2) {
        u32(withStatus ? 1 : 0);
        if (withStatus) calibrationStatus(1, 2);
    }
    return *this;
}

OvuStream& OvuStream::lockMassMgr(std::uint16_t minor, const std::vector<OvuStream>& entries, bool withParams,
                                  const boost::optional<OvuStream>& container) {
    object(ovu_tags::LockMassCalibrationMgr, 1, minor).boolean(withParams);
    if (withParams) lockMassParams(1, 0);
    arrayHeader(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) append(e);
    // Only minor 1 carries the container; for other minors the argument is ignored.
    if (minor == 1) {
        if (container) append(*container);
        else calibrationContainer(1, {});
    }
    return *this;
}

// The order of the fields is fixed, and arguments that the version has no place for are dropped.
// For example, version 1.2 without references ignores managerKind, and around a 17-byte empty
// lock-mass record of minor 0 it takes 8 + 1 + 17 + 1 = 27 bytes.
OvuStream& OvuStream::organizer(std::uint16_t major, std::uint16_t minor, const boost::optional<OvuStream>& references,
                                const OvuStream& lockMass, bool useLockMass,
                                const boost::optional<std::uint32_t>& managerKind) {
    object(ovu_tags::Organizer, major, minor).boolean(static_cast<bool>(references));
    if (references) append(*references);
    append(lockMass);
    if (major == 1 && minor <= 1) {
        boolean(static_cast<bool>(managerKind));
        if (managerKind) {
            // A kind other than 0 or 1 is written with no manager record after it.
            u32(*managerKind);
            if (*managerKind == 0) object(ovu_tags::SingleCalibratorManager, 1, 0).byteArray({1, 2, 3});
            if (*managerKind == 1) object(ovu_tags::MultiCalibratorManager, 1, 1).u32(2).byteArray({1}).byteArray({});
        }
    }
    if (major == 1 && minor >= 1) boolean(useLockMass);
    return *this;
}

std::vector<unsigned char> ovuFile(const OvuStream& stream, std::uint32_t fileVersion,
                                   const boost::optional<std::uint32_t>& declaredLength) {
    std::vector<unsigned char> file;
    put(file, fileVersion);
    put(file, std::uint32_t{0});
    // A declared length is written as given, even if it differs from the stream's size, which
    // allows files with a wrong length field. The header takes 12 bytes, so a 27-byte stream gives
    // a 39-byte file.
    put(file, declaredLength.value_or(static_cast<std::uint32_t>(stream.bytes().size())));
    file.insert(file.end(), stream.bytes().begin(), stream.bytes().end());
    return file;
}

void writeOvuFile(const boost::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so this one check covers both opening and
    // writing. The parent directory is not created here.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace vexo::io::calibration::testing
