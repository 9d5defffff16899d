/*
 * Turns binary metadata blocks into objects: analysis, instrument and compression information,
 * variable tables, segment and spectrum conditions, and quick-information records. A Read takes
 * the reader's current position as the start of its block, loads the fixed part and resolves the
 * offsets found there against that start. Blocks with a pool have it indexed by a ChildBlockMap,
 * then seek to each wanted child and let it read itself. Bounds checks go through requireWithin,
 * which throws a format error. The reader is one shared cursor that nested reads move, so code
 * here seeks before reading anything that does not directly follow the last read.
 */
#include <vexo/io/ruv2sql/ruvlib/metadata_blocks.hpp>

#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <sstream>

namespace VEXO::io::RUV {

namespace {

/// Throws a format error unless [pos, pos + n) lies before end.
void requireWithin(std::uint64_t pos, std::uint64_t n, std::uint64_t end, const char* what) {
    // Subtracting instead of testing pos + n > end keeps a huge n from wrapping around and
    // passing. The first test must come first, because end - pos would wrap if pos were larger.
    // With end 100, pos 90 and n 20 fail since 20 > 10, while pos 100 and n 0 pass: an empty range
    // at the very end is allowed.
    if (pos > end || n > end - pos) {
        std::ostringstream s;
        s << "RUV: " << what << " of " << n << " bytes at offset " << pos << " reaches past " << end;
        formatError(s.str());
    }
}

// Reads from the current position without seeking. The buffer must hold n bytes and n must cover
// at least the 8 header bytes that fromBytes decodes; the rest stays in the buffer for the
// caller's own fields.
_RESOURCE_HEADER readHeaderAt(RUVBlockedReader& reader, unsigned char* bytes, std::size_t n) {
    reader.read(bytes, n);
    return _RESOURCE_HEADER::fromBytes(bytes);
}

// pos is absolute in the file, so callers add their block start first. The reader is left behind
// the text. The result can be shorter than length, since NUL padding at the end is cut off.
std::string readString(RUVBlockedReader& reader, std::uint64_t pos, std::uint64_t length) {
    reader.seek(pos);
    // Asked before the string is allocated, so that an absurd length is dealt with here and not by
    // a huge allocation.
    reader.requireAvailable(length, "string");
    std::string s(length, '\0');
    if (length) reader.read(s.data(), length);
    return trimTrailingNuls(std::move(s));
}

// Without a position the target keeps its old value, so callers must reset their pointers before
// they start. The type is handed on because the table classes check it against the header they
// read.
template <class T>
void readInto(RUVBlockedReader& reader, std::shared_ptr<T>& target, std::optional<std::uint64_t> pos, int type) {
    if (!pos) return;
    target = std::make_shared<T>();
    reader.seek(*pos);
    target->Read(reader, type);
}

// Appends in the order of the positions and does not clear the target first; a caller that reuses
// an object has to empty the vector itself.
template <class T>
void readAllInto(RUVBlockedReader& reader, std::vector<std::shared_ptr<T>>& target,
                 const std::vector<std::uint64_t>& positions, int type) {
    for (std::uint64_t pos : positions) {
        auto block = std::make_shared<T>();
        // The previous block left the reader wherever its last element ended, so each position
        // needs its own seek.
        reader.seek(pos);
        block->Read(reader, type);
        target.push_back(std::move(block));
    }
}

/// Indexes the pool of a block at start; false when it has none.
bool buildPool(RUVBlockedReader& reader, std::uint64_t start, std::uint32_t poolOffset, std::uint32_t size,
               ChildBlockMap& pool) {
    // An offset of 0 means that the block has no pool. Otherwise the pool runs from the offset to
    // the end of the block: a block at 1000 of size 200 with pool offset 48 has its children in
    // [1048, 1200). An offset equal to the size is accepted and gives an empty pool.
    if (poolOffset == 0) return false;
    if (poolOffset > size) {
        std::ostringstream s;
        s << "RUV: block at offset " << start << " has its pool at " << poolOffset << ", beyond its size " << size;
        formatError(s.str());
    }
    pool.Build(start + poolOffset, start + size, reader);
    return true;
}

}  // namespace

// The casts to int make the fields print as numbers; a byte-sized field would go to the stream as
// a character.
std::string toString(const AcquisitionKeyBytes& key) {
    std::ostringstream s;
    s << "[ pol=" << int(key.polarity) << ", scanmode=" << int(key.scanMode) << ", acqmode=" << int(key.acquisitionMode)
      << ", mslevel=" << int(key.msLevel) << " ]";
    return s.str();
}

// Strips from the end only, so a NUL between other characters survives: 'a', NUL, 'b', NUL, NUL
// becomes the three characters 'a', NUL, 'b'. A string of nothing but NULs becomes empty.
std::string trimTrailingNuls(std::string s) {
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

// Derives the length of each string from the distance to the next used offset, since the list
// stores no lengths; the last one runs to blockSize. Offsets 48, 0, 60 in a block of 80 give a
// string of 12 bytes, an empty one and one of 20 bytes. The result has one slot per offset, so a
// missing string does not shift the indices of the others.
std::vector<std::string> readOffsetListStrings(RUVBlockedReader& reader, std::uint64_t start,
                                               const std::vector<std::uint32_t>& offsets, std::uint32_t blockSize) {
    std::vector<std::string> strings(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint32_t off = offsets[i];
        std::uint32_t next = blockSize;
        // Zero offsets mark absent strings and must be skipped here, or the string before them
        // would get length 0.
        for (std::size_t j = i + 1; j < offsets.size(); ++j) {
            if (offsets[j] != 0) {
                next = offsets[j];
                break;
            }
        }
        // If the next offset is not larger, the length becomes 0 instead of wrapping to a huge
        // unsigned value, and the string stays empty.
        const std::uint32_t length = next > off ? next - off : 0;
        if (off == 0 || length == 0) continue;
        // Still needed after the length is computed: both off and next come from the file and can
        // lie beyond the block.
        requireWithin(off, length, blockSize, "string");
        strings[i] = readString(reader, start + off, length);
    }
    return strings;
}

// Ten 32-bit string offsets follow the 8-byte header, in bytes 8 to 47. The block size from the
// header closes the last string, so the header must be verified before the strings are read.
void AnalysisDescriptionBlock::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    const auto h = readHeaderAt(reader, bytes_.data(), kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_ANALYSIS_DESCRIPTION, s);
    std::vector<std::uint32_t> offsets(10);
    for (std::size_t i = 0; i < 10; ++i) offsets[i] = le<std::uint32_t>(bytes_.data() + 8 + 4 * i);
    strings_ = readOffsetListStrings(reader, s, offsets, h.size);
}

// entryLimit is the absolute end of the enclosing block. The entry is checked against it twice:
// first for its fixed part, because the declared size is known only after those bytes are read,
// then for the whole declared size.
void VarTabDescEntryBlock::Read(RUVBlockedReader& reader, std::uint64_t entryLimit) {
    const std::uint64_t e = reader.tell();
    requireWithin(e, kSize, entryLimit, "variable description entry");
    reader.read(bytes_.data(), kSize);
    // The caller steps to the next entry by size(), so a value below the fixed part would make
    // entries overlap or repeat the same one.
    if (size() < kSize) {
        std::ostringstream s;
        s << "RUV: variable description entry at offset " << e << " has size " << size() << ", less than " << kSize;
        formatError(s.str());
    }
    requireWithin(e, size(), entryLimit, "variable description entry");
    // The six offsets are 16 bits wide in this entry and are widened so that it can share the
    // string helper with the 32-bit lists.
    std::vector<std::uint32_t> offsets(6);
    for (std::size_t i = 0; i < 6; ++i) offsets[i] = le<std::uint16_t>(bytes_.data() + 8 + 2 * i);
    strings_ = readOffsetListStrings(reader, e, offsets, size());
    // Reading the strings moved the reader, so it is put at the end of the entry explicitly.
    reader.seek(e + size());
}

void VarTabDescBlock::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    unsigned char bytes[kSize];
    const auto h = readHeaderAt(reader, bytes, kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_VAR_TAB_DESC, s);
    const std::uint16_t first = le<std::uint16_t>(bytes + 8);
    const std::uint16_t count = le<std::uint16_t>(bytes + 10);
    const std::uint64_t end = s + h.size;
    // A cheap lower bound before the loop: count entries of the minimum size must fit. Entries may
    // be longer than that because their strings follow the fixed part, so each one is checked
    // against end again while it is read.
    requireWithin(s + first, std::uint64_t(count) * VarTabDescEntryBlock::kSize, end, "variable description entries");
    entries.clear();
    std::uint64_t pos = s + first;
    for (std::uint16_t i = 0; i < count; ++i) {
        reader.seek(pos);
        auto entry = std::make_shared<VarTabDescEntryBlock>();
        entry->Read(reader, end);
        // Steps by the size the entry declares and not by kSize; the next entry starts behind this
        // one's strings.
        pos += entry->size();
        entries.push_back(std::move(entry));
    }
}

// The data is whatever follows the fixed part up to the size in the header, so there is no
// separate length field to keep in step.
void CalibrationBlock::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    unsigned char bytes[kSize];
    const auto h = readHeaderAt(reader, bytes, kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_CALIBRATION, reader.tell());
    // Must come before the subtractions below: h.size - kSize would wrap to a huge length for a
    // smaller block. A size equal to kSize is valid and leaves data empty.
    if (h.size < kSize) {
        std::ostringstream m;
        m << "RUV: calibration block at offset " << s << " has size " << h.size << ", less than " << kSize;
        formatError(m.str());
    }
    reader.requireAvailable(h.size - kSize, "calibration data");
    data.assign(h.size - kSize, 0);
    if (!data.empty()) reader.read(data.data(), data.size());
    reader.seek(s + h.size);
}

// Loads the fixed part and the text, then looks up the description, the variable descriptions and
// the calibrations in the pool. A child missing from the pool is no error: its pointer stays null
// or its vector empty.
void ANALYSIS_HEADER::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    const auto h = readHeaderAt(reader, bytes_.data(), kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_ANALYSIS_HEADER, s);
    const std::uint32_t textOffset = le<std::uint32_t>(bytes_.data() + 12);
    const std::uint16_t textLength = le<std::uint16_t>(bytes_.data() + 24);
    text.clear();
    if (textOffset != 0 && textLength != 0) text = readString(reader, s + textOffset, textLength);
    // Children are dropped before the pool is looked at, so an object that is read a second time
    // keeps none of its old ones when the function returns early.
    description.reset();
    variableDescriptions.reset();
    calibrations.clear();
    ChildBlockMap pool;
    if (!buildPool(reader, s, poolOffset(), h.size, pool)) return;
    if (auto pos = pool.TakeFirst(RESTYPE_ANALYSIS_DESCRIPTION)) {
        description = std::make_shared<AnalysisDescriptionBlock>();
        reader.seek(*pos);
        description->Read(reader);
    }
    if (auto pos = pool.TakeFirst(RESTYPE_VAR_TAB_DESC)) {
        variableDescriptions = std::make_shared<VarTabDescBlock>();
        reader.seek(*pos);
        variableDescriptions->Read(reader);
    }
    // Every calibration block in the pool is kept, in file order; for the two types above one
    // block is taken.
    for (std::uint64_t pos : pool.TakeAll(RESTYPE_CALIBRATION)) {
        auto block = std::make_shared<CalibrationBlock>();
        reader.seek(pos);
        block->Read(reader);
        calibrations.push_back(std::move(block));
    }
}

// Fills slots 1 to 3 of strings; slot 0 is not touched. For slot i the offset is at byte 16 + 4 *
// (i - 1) and the length at 32 + 2 * (i - 1), so slot 2 uses bytes 20 and 34.
void INSTRUMENT_INFO::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    const auto h = readHeaderAt(reader, bytes_.data(), kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_INSTRUMENT_INFO, s);
    for (int i = 1; i <= 3; ++i) {
        const std::uint32_t off = le<std::uint32_t>(bytes_.data() + 16 + 4 * (i - 1));
        const std::uint16_t len = le<std::uint16_t>(bytes_.data() + 32 + 2 * (i - 1));
        // Cleared before the test, so that an absent string ends up empty and does not keep the
        // text of an earlier Read.
        strings[i].clear();
        if (off == 0 || len == 0) continue;
        requireWithin(off, len, h.size, "instrument information string");
        strings[i] = readString(reader, s + off, len);
    }
    const std::uint32_t listOffset = le<std::uint32_t>(bytes_.data() + 28);
    const std::uint16_t count = le<std::uint16_t>(bytes_.data() + 38);
    entries.clear();
    if (count == 0) return;
    // Checks that count entries of the minimum size fit. The loop has to check again, because its
    // step comes from the file and can be larger than kEntrySize.
    requireWithin(listOffset, std::uint64_t(count) * kEntrySize, h.size, "instrument information entries");
    std::uint64_t pos = s + listOffset;
    for (std::uint16_t i = 0; i < count; ++i) {
        requireWithin(pos, kEntrySize, s + h.size, "instrument information entry");
        reader.seek(pos);
        std::array<unsigned char, kEntrySize> entry;
        reader.read(entry.data(), kEntrySize);
        entries.push_back(entry);
        // The first two bytes of an entry hold its own size. Only kEntrySize bytes are stored, and
        // anything an entry has beyond them is stepped over.
        pos += le<std::uint16_t>(entry.data());
    }
}

// The GUID is stored with its first three fields (4, 2 and 2 bytes) in little-endian order, while
// the text form wants them big-endian; the last eight bytes keep their order. Stored bytes 33 22
// 11 00 55 44 77 66 give a text that begins with 00112233-4455-6677.
std::string CompressionInfoEntry::guidText() const {
    boost::uuids::uuid u;
    const unsigned char* g = guid.data();
    const unsigned char reordered[16] = {g[3], g[2], g[1],  g[0],  g[5],  g[4],  g[7],  g[6],
                                         g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
    std::copy(reordered, reordered + 16, u.begin());
    return boost::uuids::to_string(u);
}

// Each entry has a fixed part followed directly by the compressor name. The count is a single
// byte, so a block lists at most 255 entries.
void COMPRESSION_INFO::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    unsigned char bytes[kSize];
    const auto h = readHeaderAt(reader, bytes, kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_COMPRESSION_INFO, s);
    const std::uint16_t first = le<std::uint16_t>(bytes + 8);
    const std::uint8_t count = bytes[10];
    entries.clear();
    std::uint64_t pos = s + first;
    for (std::uint8_t i = 0; i < count; ++i) {
        requireWithin(pos, CompressionInfoEntry::kSize, s + h.size, "compression information entry");
        reader.seek(pos);
        unsigned char raw[CompressionInfoEntry::kSize];
        reader.read(raw, sizeof raw);
        CompressionInfoEntry e;
        e.size = le<std::uint16_t>(raw);
        const std::uint16_t textLength = le<std::uint16_t>(raw + 2);
        // The bytes are kept in file order; guidText rearranges them when text is wanted.
        std::copy(raw + 8, raw + 24, e.guid.begin());
        requireWithin(pos + CompressionInfoEntry::kSize, textLength, s + h.size, "compressor name");
        e.name = readString(reader, pos + CompressionInfoEntry::kSize, textLength);
        // The next entry is located by the declared size and not by the end of the name, so
        // padding after the name is skipped.
        pos += e.size;
        entries.push_back(std::move(e));
    }
}

// first and tableEnd are absolute. The elements have a fixed size and lie back to back, so one
// check covers the whole table and one seek is enough.
std::vector<ValueElement> readValueElements(std::uint32_t count, RUVBlockedReader& reader, std::uint64_t first,
                                            std::uint64_t tableEnd) {
    // Checked before the vector is sized, so that a wild count fails here and not in the
    // allocation. The product is formed in 64 bits because count can use its full 32-bit range.
    requireWithin(first, std::uint64_t(count) * ValueElement::kSize, tableEnd, "variable value elements");
    std::vector<ValueElement> elements(count);
    reader.seek(first);
    for (auto& e : elements) {
        unsigned char raw[ValueElement::kSize];
        reader.read(raw, sizeof raw);
        e.index = le<std::uint16_t>(raw);
        std::copy(raw + 2, raw + 10, e.value.begin());
    }
    return elements;
}

namespace {
// Head shared by string and typed elements. size covers the whole element including these 8 bytes;
// count is a number of text bytes in a string element and a number of values in a typed one.
struct ElementHead {
    std::uint16_t size, index, count;
};
// Reads the head at pos and leaves the reader just behind it. On return the size is at least 8 and
// the element lies within the table, so callers can step by size and always advance, and can
// compute size - 8 without wrapping.
ElementHead readElementHead(RUVBlockedReader& reader, std::uint64_t pos, std::uint64_t tableEnd, const char* what) {
    requireWithin(pos, 8, tableEnd, what);
    reader.seek(pos);
    unsigned char raw[8];
    reader.read(raw, sizeof raw);
    ElementHead h{le<std::uint16_t>(raw), le<std::uint16_t>(raw + 2), le<std::uint16_t>(raw + 4)};
    if (h.size < 8) {
        std::ostringstream s;
        s << "RUV: " << what << " at offset " << pos << " has size " << h.size << ", less than its 8-byte head";
        formatError(s.str());
    }
    // The first check covered just the 8 bytes of the head; the full extent can be tested only now
    // that the size is known.
    requireWithin(pos, h.size, tableEnd, what);
    return h;
}
}  // namespace

// Walks elements of varying length, each found by adding the size of the one before. The vector
// grows as elements prove to fit, so an excessive count fails at the first element beyond
// tableEnd.
std::vector<StringElement> readStringElements(std::uint32_t count, RUVBlockedReader& reader, std::uint64_t first,
                                              std::uint64_t tableEnd) {
    std::vector<StringElement> elements;
    std::uint64_t pos = first;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ElementHead h = readElementHead(reader, pos, tableEnd, "string element");
        requireWithin(pos + 8, h.count, tableEnd, "string element text");
        StringElement e;
        e.size = h.size;
        e.index = h.index;
        e.text = readString(reader, pos + 8, h.count);
        elements.push_back(std::move(e));
        // The step is the element size and not 8 plus the text length, so padding after the text
        // is skipped.
        pos += h.size;
        reader.seek(pos);
    }
    return elements;
}

// Walks the elements like readStringElements, but each one carries several values. Numbers are
// copied as raw bytes straight into the vector; strings arrive as one NUL-separated run that has
// to be split.
template <class T>
std::vector<TypedElement<T>> readTypedElements(std::uint32_t count, RUVBlockedReader& reader, std::uint64_t first,
                                               std::uint64_t tableEnd) {
    std::vector<TypedElement<T>> elements;
    std::uint64_t pos = first;
    for (std::uint32_t i = 0; i < count; ++i) {
        const ElementHead h = readElementHead(reader, pos, tableEnd, "typed element");
        TypedElement<T> e;
        e.size = h.size;
        e.index = h.index;
        e.count = h.count;
        reader.seek(pos + 8);
        if constexpr (std::is_same_v<T, std::string>) {
            // Cannot wrap, since readElementHead rejects sizes below 8.
            std::string payload(h.size - 8u, '\0');
            if (!payload.empty()) reader.read(payload.data(), payload.size());
            std::vector<std::string> pieces;
            std::size_t start = 0;
            for (std::size_t k = 0; k < payload.size(); ++k) {
                // A piece ends at each NUL, and text behind the last NUL is dropped. The payload
                // 'a', 'b', NUL, 'c', NUL gives the pieces "ab" and "c".
                if (payload[k] == '\0') {
                    pieces.push_back(payload.substr(start, k - start));
                    start = k + 1;
                }
            }
            // Pieces are accepted only if their number equals the declared count. Otherwise values
            // stays empty while e.count keeps the number from the file, so go by values.size()
            // when indexing.
            if (pieces.size() == h.count) e.values = std::move(pieces);
        } else {
            // Bounds the values by their own element instead of the table. An element of size 24
            // has 16 bytes of payload: two doubles fit, three need 24 bytes and throw.
            requireWithin(0, std::uint64_t(h.count) * sizeof(T), h.size - 8u, "typed element values");
            e.values.resize(h.count);
            if (h.count) reader.read(e.values.data(), std::uint64_t(h.count) * sizeof(T));
        }
        elements.push_back(std::move(e));
        pos += h.size;
        reader.seek(pos);
    }
    return elements;
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here. A further element type needs its own line.
template std::vector<TypedElement<int>> readTypedElements<int>(std::uint32_t, RUVBlockedReader&, std::uint64_t,
                                                               std::uint64_t);
template std::vector<TypedElement<double>> readTypedElements<double>(std::uint32_t, RUVBlockedReader&, std::uint64_t,
                                                                     std::uint64_t);
template std::vector<TypedElement<std::string>> readTypedElements<std::string>(std::uint32_t, RUVBlockedReader&,
                                                                               std::uint64_t, std::uint64_t);

namespace {
// Reads the header common to the table blocks and returns the absolute start of the table, which
// callers need because the element offset and the size are relative to it.
template <class H>
std::uint64_t readTabHeader(RUVBlockedReader& reader, H& header, int expectedType) {
    const std::uint64_t t = reader.tell();
    unsigned char raw[H::kSize];
    header.resource = readHeaderAt(reader, raw, H::kSize);
    CRUVUtil::BlockVerify(header.resource, expectedType, t);
    header.firstElementOffset = le<std::uint32_t>(raw + 8);
    header.count = le<std::uint32_t>(raw + 12);
    // Extended tables carry an acquisition key in bytes 16 to 19. For plain headers the statement
    // is discarded at compile time, so these need neither the key nor the bytes.
    if constexpr (H::kExtended) header.key = {raw[16], raw[17], raw[18], raw[19]};
    // An offset equal to the size is allowed: it is what an empty table placed at the end of its
    // block has. With a count above 0 the element readers then throw.
    if (header.firstElementOffset > header.resource.size) {
        std::ostringstream s;
        s << "RUV: variable table at offset " << t << " has its first element at " << header.firstElementOffset
          << ", beyond its size " << header.resource.size;
        formatError(s.str());
    }
    return t;
}
}  // namespace

// The two sums turn the relative offset and size into the absolute start and end that the element
// readers expect. The string and typed variants below work the same way.
template <class H>
void VarTabValueBlock_Generic<H>::Read(RUVBlockedReader& reader, int expectedType) {
    const std::uint64_t t = readTabHeader(reader, header, expectedType);
    elements = readValueElements(header.count, reader, t + header.firstElementOffset, t + header.resource.size);
}

template <class H>
void VarTabStringBlock_Generic<H>::Read(RUVBlockedReader& reader, int expectedType) {
    const std::uint64_t t = readTabHeader(reader, header, expectedType);
    elements = readStringElements(header.count, reader, t + header.firstElementOffset, t + header.resource.size);
}

template <class H, class T>
void TypedVarTabValueBlock_Generic<H, T>::Read(RUVBlockedReader& reader, int expectedType) {
    const std::uint64_t t = readTabHeader(reader, header, expectedType);
    elements = readTypedElements<T>(header.count, reader, t + header.firstElementOffset, t + header.resource.size);
}

// Every header and value type in use has to be listed here, as the Read bodies are not visible to
// other files.
template class VarTabValueBlock_Generic<_VAR_TAB_HEADER>;
template class VarTabValueBlock_Generic<_VAR_TAB_HEADER_EXTENDED>;
template class VarTabStringBlock_Generic<_STRING_TAB_HEADER>;
template class VarTabStringBlock_Generic<_STRING_TAB_HEADER_EXTENDED>;
template class TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER, int>;
template class TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER, double>;
template class TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER, std::string>;
template class TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER_EXTENDED, int>;
template class TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER_EXTENDED, double>;
template class TypedVarTabValueBlock_Generic<_TYPED_VAR_TAB_HEADER_EXTENDED, std::string>;

// Reads a counted list of 4-byte values at an offset from the block start. The type was already
// matched by the pool lookup in SPECTRUM_CONDITION::Read; the header serves here for the block
// size.
void MSMSParameterBlock::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    unsigned char raw[kSize];
    const auto h = readHeaderAt(reader, raw, kSize);
    const std::uint32_t listOffset = le<std::uint32_t>(raw + 8);
    const std::uint8_t count = raw[12];
    values.clear();
    // Either field being 0 means an empty list, and values has already been cleared. A count of 3
    // reads 12 bytes.
    if (listOffset != 0 && count != 0) {
        requireWithin(listOffset, 4u * count, h.size, "MS/MS parameter values");
        reader.seek(s + listOffset);
        values.resize(count);
        reader.read(values.data(), 4u * count);
    }
    reader.seek(s + h.size);
}

void SEGMENT_CONDITION::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    const auto h = readHeaderAt(reader, bytes_.data(), kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_SEGMENT_CONDITION, s);
    // Assigning a fresh object clears all tables at once, but would also wipe the fixed part just
    // read, so that is saved and put back. poolOffset() below depends on it.
    const auto fixedPart = bytes_;
    *this = SEGMENT_CONDITION();
    bytes_ = fixedPart;
    ChildBlockMap pool;
    if (!buildPool(reader, s, poolOffset(), h.size, pool)) return;
    // For the plain tables one block of each type is used, and a missing one leaves its pointer
    // null.
    readInto(reader, valueTable, pool.TakeFirst(RESTYPE_VAR_TAB), RESTYPE_VAR_TAB);
    readInto(reader, stringTable, pool.TakeFirst(RESTYPE_STRING_TAB), RESTYPE_STRING_TAB);
    readInto(reader, intTable, pool.TakeFirst(RESTYPE_TYPED_INT_TAB), RESTYPE_TYPED_INT_TAB);
    readInto(reader, doubleTable, pool.TakeFirst(RESTYPE_TYPED_DOUBLE_TAB), RESTYPE_TYPED_DOUBLE_TAB);
    readInto(reader, stringVectorTable, pool.TakeFirst(RESTYPE_TYPED_STRING_TAB), RESTYPE_TYPED_STRING_TAB);
    // Extended tables can occur several times, each with its own acquisition key, so all of them
    // are collected.
    readAllInto(reader, extendedValueTables, pool.TakeAll(RESTYPE_VAR_TAB_EXTENDED), RESTYPE_VAR_TAB_EXTENDED);
    readAllInto(reader, extendedStringTables, pool.TakeAll(RESTYPE_STRING_TAB_EXTENDED), RESTYPE_STRING_TAB_EXTENDED);
    readAllInto(reader, extendedIntTables, pool.TakeAll(RESTYPE_TYPED_INT_TAB_EXTENDED),
                RESTYPE_TYPED_INT_TAB_EXTENDED);
    readAllInto(reader, extendedDoubleTables, pool.TakeAll(RESTYPE_TYPED_DOUBLE_TAB_EXTENDED),
                RESTYPE_TYPED_DOUBLE_TAB_EXTENDED);
    readAllInto(reader, extendedStringVectorTables, pool.TakeAll(RESTYPE_TYPED_STRING_TAB_EXTENDED),
                RESTYPE_TYPED_STRING_TAB_EXTENDED);
}

void SPECTRUM_CONDITION::Read(RUVBlockedReader& reader) {
    const std::uint64_t s = reader.tell();
    const auto h = readHeaderAt(reader, bytes_.data(), kSize);
    CRUVUtil::BlockVerify(h, RESTYPE_SPECTRUM_CONDITION, s);
    // The members are reset one by one so that bytes_, already loaded, is left alone. A new child
    // member has to be added here, or it would survive a second Read.
    valueTable.reset();
    stringTable.reset();
    calibration.reset();
    msmsParameters.reset();
    intTable.reset();
    doubleTable.reset();
    stringVectorTable.reset();
    ChildBlockMap pool;
    if (!buildPool(reader, s, poolOffset(), h.size, pool)) return;
    readInto(reader, valueTable, pool.TakeFirst(RESTYPE_VAR_TAB), RESTYPE_VAR_TAB);
    readInto(reader, stringTable, pool.TakeFirst(RESTYPE_STRING_TAB), RESTYPE_STRING_TAB);
    // Calibration and MS/MS blocks have a Read without a type argument, so they cannot go through
    // readInto.
    if (auto pos = pool.TakeFirst(RESTYPE_CALIBRATION)) {
        calibration = std::make_shared<CalibrationBlock>();
        reader.seek(*pos);
        calibration->Read(reader);
    }
    if (auto pos = pool.TakeFirst(RESTYPE_MSMS_PARAMETER)) {
        msmsParameters = std::make_shared<MSMSParameterBlock>();
        reader.seek(*pos);
        msmsParameters->Read(reader);
    }
    readInto(reader, intTable, pool.TakeFirst(RESTYPE_TYPED_INT_TAB), RESTYPE_TYPED_INT_TAB);
    readInto(reader, doubleTable, pool.TakeFirst(RESTYPE_TYPED_DOUBLE_TAB), RESTYPE_TYPED_DOUBLE_TAB);
    readInto(reader, stringVectorTable, pool.TakeFirst(RESTYPE_TYPED_STRING_TAB), RESTYPE_TYPED_STRING_TAB);
}

// Offsets form a chain: the body offset counts from the record start, while the mass list and
// calibration offsets count from the body start. recordEnd is absolute and bounds them all.
void QuickInfoRecord::Read(RUVBlockedReader& reader, std::uint64_t recordEnd) {
    const std::uint64_t e = reader.tell();
    requireWithin(e, kPrefixSize, recordEnd, "quick-information record");
    reader.read(prefix_.data(), kPrefixSize);
    const std::uint64_t b = e + bodyOffset();
    requireWithin(b, kBodySize, recordEnd, "quick-information record body");
    reader.seek(b);
    reader.read(body_.data(), kBodySize);
    // The fixed body was checked first so that it could be read; this checks the full declared
    // size, which also covers the calibration data at the end of the body.
    requireWithin(b, bodySize(), recordEnd, "quick-information record body");
    precursorMasses.clear();
    calibrationData.clear();
    // The list has no count of its own: it holds one 4-byte mass per MS level, so level 2 means 8
    // bytes.
    if (massListOffset() != 0 && msLevel() != 0) {
        requireWithin(b + massListOffset(), 4u * msLevel(), recordEnd, "precursor-mass list");
        reader.seek(b + massListOffset());
        precursorMasses.resize(msLevel());
        reader.read(precursorMasses.data(), 4u * msLevel());
    }
    // Calibration data fills the body from its offset to the end, so offset 100 in a body of 160
    // gives 60 bytes. An offset equal to the body size means there is none, and one beyond it
    // would make the subtraction below wrap, so it throws.
    if (calibrationOffset() != 0 && calibrationOffset() != bodySize()) {
        if (calibrationOffset() > bodySize()) {
            std::ostringstream s;
            s << "RUV: quick-information record at offset " << e << " has its calibration at " << calibrationOffset()
              << ", beyond its body size " << bodySize();
            formatError(s.str());
        }
        reader.seek(b + calibrationOffset());
        calibrationData.resize(bodySize() - calibrationOffset());
        reader.read(calibrationData.data(), calibrationData.size());
    }
    // Leaves the reader at the end of the body, whichever optional parts were read before.
    reader.seek(b + bodySize());
}

// Puts bytes 56 to 59 of the fixed body in front of the calibration data. Without calibration data
// the blob still has these 4 bytes, so its being non-empty says nothing about whether data is
// present.
std::vector<std::uint8_t> QuickInfoRecord::calibrationBlob() const {
    std::vector<std::uint8_t> blob;
    blob.reserve(4 + calibrationData.size());
    for (std::size_t i = 56; i < 60; ++i) blob.push_back(body_[i]);
    for (std::uint8_t b : calibrationData) blob.push_back(b);
    return blob;
}

}  // namespace VEXO::io::RUV
