/*
 * Keeps the fixed-size start of metadata resources as raw bytes and decodes single fields from
 * them on request, at fixed offsets. Read fills a block from the reader's position; until then the
 * byte arrays are zero, so numeric accessors give 0 and child pointers are null. ANALYSIS_HEADER,
 * SEGMENT_CONDITION and SPECTRUM_CONDITION are parents that hold their child blocks through shared
 * pointers. The variable tables share three class templates, which differ in element type and take
 * the plain or extended header as a parameter. QuickInfoRecord has no children and splits its
 * bytes into a prefix and a body.
 */
#pragma once
// Metadata blocks of the main file and quick-information records of the extra file.

#include <vexo/io/ruv2sql/ruvlib/ruv_util.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VEXO::io::RUV {

/// Acquisition key as records store it: polarity, acquisition mode, MS level, scan mode.
struct AcquisitionKeyBytes {
    // The member order matters: QuickInfoRecord::key() fills this struct by position. As the four
    // members have the same type, swapping two of them would still compile and silently mix up the
    // codes.
    std::uint8_t polarity = 0;
    std::uint8_t acquisitionMode = 0;
    std::uint8_t msLevel = 0;
    std::uint8_t scanMode = 0;
    bool operator==(const AcquisitionKeyBytes&) const = default;
};
/// "[ pol=.., scanmode=.., acqmode=.., mslevel=.. ]"
std::string toString(const AcquisitionKeyBytes& key);

/// Removes trailing zero bytes.
std::string trimTrailingNuls(std::string s);

/// Strings given as a list of offsets from a block start, each running to the next
/// nonzero offset or to the block's end. Lengths are computed, then each string with
/// nonzero offset and length is read at start + offset.
std::vector<std::string> readOffsetListStrings(RUVBlockedReader& reader, std::uint64_t start,
                                               const std::vector<std::uint32_t>& offsets, std::uint32_t blockSize);

// A 64-byte fixed part and ten strings. The string list has ten entries from construction on, so
// the named accessors are valid before Read as well and then return empty text.
class AnalysisDescriptionBlock {
public:
    static constexpr std::size_t kSize = 64;
    void Read(RUVBlockedReader& reader);

    // Checked access: an index past the list throws std::out_of_range. The named accessors below
    // index without a check and rely on the list keeping its ten entries.
    const std::string& string(std::size_t i) const { return strings_.at(i); }
    const std::string& instrumentName() const { return strings_[1]; }
    const std::string& operatorName() const { return strings_[2]; }
    const std::string& acquisitionSoftware() const { return strings_[3]; }
    const std::string& acquisitionSoftwareVersion() const { return strings_[4]; }
    const std::string& acquisitionMethod() const { return strings_[5]; }
    const std::string& sampleName() const { return strings_[8]; }
    const std::string& description() const { return strings_[9]; }
    std::uint8_t instrumentSourceType() const { return bytes_[50]; }
    // Little-endian, so the bytes 02 01 at offsets 52 and 53 give 0x0102 = 258. le() checks no
    // bounds: offset plus field size must stay within kSize, here 54 of 64.
    std::uint16_t instrumentFamily() const { return le<std::uint16_t>(bytes_.data() + 52); }
    float serialNumber() const { return le<float>(bytes_.data() + 56); }
    std::uint8_t instrumentRevision() const { return bytes_[60]; }

private:
    std::array<unsigned char, kSize> bytes_{};
    std::vector<std::string> strings_ = std::vector<std::string>(10);
};

// Describes one variable: 20 fixed bytes and six strings. The list is sized at construction
// because the accessors index it without a check.
class VarTabDescEntryBlock {
public:
    static constexpr std::size_t kSize = 20;
    /// Reads the entry at the reader's position; entryLimit is the first byte after
    /// the space it may occupy. Leaves the reader at the next entry.
    void Read(RUVBlockedReader& reader, std::uint64_t entryLimit);

    std::uint16_t size() const { return le<std::uint16_t>(bytes_.data()); }
    std::uint16_t index() const { return le<std::uint16_t>(bytes_.data() + 2); }
    std::uint8_t valueType() const { return bytes_[4]; }
    // Exactly 1 marks a vector; 0 and other values count as a scalar.
    bool isVector() const { return bytes_[6] == 1; }
    const std::string& permanentName() const { return strings_[0]; }
    const std::string& displayGroupName() const { return strings_[1]; }
    const std::string& displayName() const { return strings_[2]; }
    const std::string& displayValueText() const { return strings_[3]; }
    const std::string& displayFormat() const { return strings_[4]; }
    const std::string& displayDimension() const { return strings_[5]; }

private:
    std::array<unsigned char, kSize> bytes_{};
    std::vector<std::string> strings_ = std::vector<std::string>(6);
};

// The table of variable descriptions, with its entries held by shared pointers so that they can
// outlive the block.
class VarTabDescBlock {
public:
    static constexpr std::size_t kSize = 12;
    void Read(RUVBlockedReader& reader);
    std::vector<std::shared_ptr<VarTabDescEntryBlock>> entries;
};

// Keeps a calibration as undecoded bytes; this class offers no view of their meaning.
class CalibrationBlock {
public:
    static constexpr std::size_t kSize = 12;
    void Read(RUVBlockedReader& reader);
    std::vector<std::uint8_t> data;
};

// Top of the metadata tree. The date and time parts are separate fields of the fixed bytes, and
// they are returned as stored, without a range check.
class ANALYSIS_HEADER {
public:
    static constexpr std::size_t kSize = 60;
    void Read(RUVBlockedReader& reader);

    std::uint32_t size() const { return le<std::uint32_t>(bytes_.data()); }
    std::uint32_t poolOffset() const { return le<std::uint32_t>(bytes_.data() + 16); }
    std::uint32_t timeBaseMicroseconds() const { return le<std::uint32_t>(bytes_.data() + 32); }
    std::uint8_t day() const { return bytes_[48]; }
    std::uint8_t month() const { return bytes_[49]; }
    std::uint16_t year() const { return le<std::uint16_t>(bytes_.data() + 50); }
    // Signed on purpose: the bytes C4 FF give -60, while an unsigned read would give 65476.
    std::int16_t timeZoneOffsetMinutes() const { return le<std::int16_t>(bytes_.data() + 52); }
    std::uint16_t millisecond() const { return le<std::uint16_t>(bytes_.data() + 54); }
    std::uint8_t second() const { return bytes_[56]; }
    std::uint8_t minute() const { return bytes_[57]; }
    std::uint8_t hour() const { return bytes_[58]; }

    std::string text;
    std::shared_ptr<AnalysisDescriptionBlock> description;
    std::shared_ptr<VarTabDescBlock> variableDescriptions;
    // A list, since a header may have several calibrations, while the description and the variable
    // table above are single and stay null until set.
    std::vector<std::shared_ptr<CalibrationBlock>> calibrations;

private:
    std::array<unsigned char, kSize> bytes_{};
};

class INSTRUMENT_INFO {
public:
    static constexpr std::size_t kSize = 40;
    static constexpr std::size_t kEntrySize = 24;
    void Read(RUVBlockedReader& reader);

    /// Strings 1, 2 and 3 (index 0 unused).
    std::array<std::string, 4> strings;
    // Undecoded records of 24 bytes, kept apart from the decoded strings above.
    std::vector<std::array<unsigned char, kEntrySize>> entries;

private:
    std::array<unsigned char, kSize> bytes_{};
};

// kSize counts bytes of the file, not of this struct: size and guid take 18 of the 24, and the
// name is held separately as text.
struct CompressionInfoEntry {
    static constexpr std::size_t kSize = 24;
    std::uint16_t size = 0;
    std::array<unsigned char, 16> guid{};
    std::string name;
    /// The GUID as lower-case UUID text.
    std::string guidText() const;
};

class COMPRESSION_INFO {
public:
    static constexpr std::size_t kSize = 12;
    void Read(RUVBlockedReader& reader);
    std::vector<CompressionInfoEntry> entries;
};

/// Header of the plain (16 bytes) and extended (20 bytes) variable tables.
template <bool Extended>
struct TabHeader {
    // The resource header takes 8 bytes, the offset and the count 4 each, which makes 16; the four
    // key bytes of an extended table bring it to 20.
    static constexpr std::size_t kSize = Extended ? 20 : 16;
    // Repeats the template argument as a member, so that code templated on a header type can ask
    // whether the key is present.
    static constexpr bool kExtended = Extended;
    _RESOURCE_HEADER resource;
    std::uint32_t firstElementOffset = 0;
    std::uint32_t count = 0;
    AcquisitionKeyBytes key;  // extended tables only
};
using _VAR_TAB_HEADER = TabHeader<false>;
using _VAR_TAB_HEADER_EXTENDED = TabHeader<true>;
using _STRING_TAB_HEADER = TabHeader<false>;
using _STRING_TAB_HEADER_EXTENDED = TabHeader<true>;
using _TYPED_VAR_TAB_HEADER = TabHeader<false>;
using _TYPED_VAR_TAB_HEADER_EXTENDED = TabHeader<true>;

// Ten bytes in the file: a 2-byte index and an 8-byte value. The element doesn't record whether
// the value is an integer or a double, so the caller must know the variable's type before choosing
// an accessor.
struct ValueElement {
    static constexpr std::size_t kSize = 10;
    std::uint16_t index = 0;
    std::array<unsigned char, 8> value{};
    // Uses the first four value bytes and ignores the rest: 05 00 00 00 followed by anything gives
    // 5.
    std::int32_t asInt() const { return le<std::int32_t>(value.data()); }
    double asDouble() const { return le<double>(value.data()); }
};

// Has no kSize because the length varies with the text; the 16-bit size field caps what an element
// can state at 65535.
struct StringElement {
    std::uint16_t size = 0;
    std::uint16_t index = 0;
    std::string text;
};

// One variable with several values. The 16-bit count limits an element to 65535 of them.
template <class T>
struct TypedElement {
    std::uint16_t size = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    std::vector<T> values;
};

/// Element readers: count elements from the first-element position, none reaching
/// past tableEnd.
std::vector<ValueElement> readValueElements(std::uint32_t count, RUVBlockedReader& reader, std::uint64_t first,
                                            std::uint64_t tableEnd);
std::vector<StringElement> readStringElements(std::uint32_t count, RUVBlockedReader& reader, std::uint64_t first,
                                              std::uint64_t tableEnd);
template <class T>
std::vector<TypedElement<T>> readTypedElements(std::uint32_t count, RUVBlockedReader& reader, std::uint64_t first,
                                               std::uint64_t tableEnd);

// The plain value and string headers are the same C++ type, TabHeader<false>, so the header type
// can't tell the tables apart. That is why Read takes the expected resource type from the caller.
template <class H>
class VarTabValueBlock_Generic {
public:
    void Read(RUVBlockedReader& reader, int expectedType);
    H header;
    std::vector<ValueElement> elements;
};

template <class H>
class VarTabStringBlock_Generic {
public:
    void Read(RUVBlockedReader& reader, int expectedType);
    H header;
    std::vector<StringElement> elements;
};

// The element type T is chosen by the aliases below (int, double or std::string) and has to agree
// with the expectedType passed to Read, since the header doesn't depend on T.
template <class H, class T>
class TypedVarTabValueBlock_Generic {
public:
    void Read(RUVBlockedReader& reader, int expectedType);
    H header;
    std::vector<TypedElement<T>> elements;
};

using VarTabValueBlock = VarTabValueBlock_Generic<_VAR_TAB_HEADER>;
using VarTabValueBlockExtended = VarTabValueBlock_Generic<_VAR_TAB_HEADER_EXTENDED>;
using VarTabStringBlock = VarTabStringBlock_Generic<_STRING_TAB_HEADER>;
using VarTabStringBlockExtended = VarTabStringBlock_Generic<_STRING_TAB_HEADER_EXTENDED>;
using TypedIntTab = TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER, int>;
using TypedDoubleTab = TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER, double>;
using TypedStringTab = TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER, std::string>;
using TypedIntTabExtended = TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER_EXTENDED, int>;
using TypedDoubleTabExtended = TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER_EXTENDED, double>;
using TypedStringTabExtended = TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER_EXTENDED, std::string>;

class MSMSParameterBlock {
public:
    static constexpr std::size_t kSize = 16;
    void Read(RUVBlockedReader& reader);
    std::vector<float> values;
};

// Variables of one segment. There is room for one plain table of each kind, but for any number of
// extended ones, which carry their own acquisition key in header.key.
class SEGMENT_CONDITION {
public:
    static constexpr std::size_t kSize = 20;
    void Read(RUVBlockedReader& reader);

    std::uint32_t poolOffset() const { return le<std::uint32_t>(bytes_.data() + 8); }
    // At offset 16 here but at 12 in SPECTRUM_CONDITION, which has the spectrum number at 16. The
    // two layouts must not be interchanged.
    std::uint32_t segmentNumber() const { return le<std::uint32_t>(bytes_.data() + 16); }

    std::shared_ptr<VarTabValueBlock> valueTable;
    std::shared_ptr<VarTabStringBlock> stringTable;
    std::shared_ptr<TypedIntTab> intTable;
    std::shared_ptr<TypedDoubleTab> doubleTable;
    std::shared_ptr<TypedStringTab> stringVectorTable;
    std::vector<std::shared_ptr<VarTabValueBlockExtended>> extendedValueTables;
    std::vector<std::shared_ptr<VarTabStringBlockExtended>> extendedStringTables;
    std::vector<std::shared_ptr<TypedIntTabExtended>> extendedIntTables;
    std::vector<std::shared_ptr<TypedDoubleTabExtended>> extendedDoubleTables;
    std::vector<std::shared_ptr<TypedStringTabExtended>> extendedStringVectorTables;

private:
    std::array<unsigned char, kSize> bytes_{};
};

// Variables of one spectrum. Unlike a segment it has no extended tables, but it can hold a
// calibration and MS/MS parameters; a null pointer means that the part was not set.
class SPECTRUM_CONDITION {
public:
    static constexpr std::size_t kSize = 40;
    void Read(RUVBlockedReader& reader);

    std::uint32_t poolOffset() const { return le<std::uint32_t>(bytes_.data() + 8); }
    std::uint32_t segmentNumber() const { return le<std::uint32_t>(bytes_.data() + 12); }
    std::uint32_t spectrumNumber() const { return le<std::uint32_t>(bytes_.data() + 16); }

    std::shared_ptr<VarTabValueBlock> valueTable;
    std::shared_ptr<VarTabStringBlock> stringTable;
    std::shared_ptr<CalibrationBlock> calibration;
    std::shared_ptr<MSMSParameterBlock> msmsParameters;
    std::shared_ptr<TypedIntTab> intTable;
    std::shared_ptr<TypedDoubleTab> doubleTable;
    std::shared_ptr<TypedStringTab> stringVectorTable;

private:
    std::array<unsigned char, kSize> bytes_{};
};

/// One quick-information record of the extra file.
class QuickInfoRecord {
public:
    static constexpr std::size_t kPrefixSize = 12;
    static constexpr std::size_t kBodySize = 60;
    /// Reads the record whose layout starts at the reader's position (E); recordEnd is
    /// the first byte after the record's container.
    void Read(RUVBlockedReader& reader, std::uint64_t recordEnd);

    // The one accessor here that reads the prefix; the others read the body, so their offsets
    // count from the body's first byte.
    std::uint16_t bodyOffset() const { return le<std::uint16_t>(prefix_.data() + 4); }
    std::uint16_t bodySize() const { return le<std::uint16_t>(body_.data()); }
    std::uint16_t massListOffset() const { return le<std::uint16_t>(body_.data() + 2); }
    std::uint16_t calibrationOffset() const { return le<std::uint16_t>(body_.data() + 4); }
    std::uint64_t retentionTicks() const { return le<std::uint64_t>(body_.data() + 8); }
    std::uint32_t spectrumNumber() const { return le<std::uint32_t>(body_.data() + 20); }
    float acquisitionRangeLower() const { return le<float>(body_.data() + 28); }
    float acquisitionRangeUpper() const { return le<float>(body_.data() + 32); }
    float maxIntensity() const { return le<float>(body_.data() + 40); }
    float sumIntensity() const { return le<float>(body_.data() + 44); }
    std::uint8_t polarity() const { return body_[48]; }
    std::uint8_t acquisitionMode() const { return body_[49]; }
    std::uint8_t msLevel() const { return body_[50]; }
    std::uint8_t scanMode() const { return body_[51]; }
    // Passes the codes in the member order of AcquisitionKeyBytes, so the result compares directly
    // with the key of an extended table.
    AcquisitionKeyBytes key() const { return {polarity(), acquisitionMode(), msLevel(), scanMode()}; }
    // The two calibration words at 56 and 58 are the last four bytes of the 60-byte body.
    std::uint16_t calibrationWord1() const { return le<std::uint16_t>(body_.data() + 56); }
    std::uint16_t calibrationWord2() const { return le<std::uint16_t>(body_.data() + 58); }

    std::vector<float> precursorMasses;
    std::vector<std::uint8_t> calibrationData;
    /// The calibration as the cache stores it: both words, then the data.
    std::vector<std::uint8_t> calibrationBlob() const;

private:
    std::array<unsigned char, kPrefixSize> prefix_{};
    std::array<unsigned char, kBodySize> body_{};
};

}  // namespace VEXO::io::RUV
