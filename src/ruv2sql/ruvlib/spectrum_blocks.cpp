/*
 * Reads the intensities of scan spectra and locates the fields of line spectra.
 * ScanSpectrumBlock::Read fills one of five typed vector blocks, either by decompression or
 * directly, and the data type in the header tells the later calls which of them to use.
 * GetScanDataSave then converts the values to the type the caller wants. LineSpectrumBlock loads
 * no peak values: it reads the headers, checks that the requested field lies in the block and
 * leaves the reader at its first value.
 */
#include <vexo/io/ruv2sql/ruvlib/spectrum_blocks.hpp>

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace VEXO::io::RUV {

namespace {

// Returns 0 for an unknown type, which ScanSpectrumBlock::Read turns into a format error.
std::size_t elementSize(int dataType) {
    switch (dataType) {
        case vexo::compression::kInt32:
        case vexo::compression::kUInt32:
        case vexo::compression::kFloat: return 4;
        case vexo::compression::kInt64:
        case vexo::compression::kDouble: return 8;
        default: return 0;
    }
}

// Maps the element type to the matching compressor method. The general template has no body, so
// using it with a type that has no specialization below does not build.
template <class T>
void decompressInto(vexo::compression::ICompressor& c, const std::vector<unsigned char>& bytes, std::vector<T>& v);
template <>
void decompressInto(vexo::compression::ICompressor& c, const std::vector<unsigned char>& b,
                    std::vector<std::int32_t>& v) {
    c.DecompressInt32(b, v);
}
template <>
void decompressInto(vexo::compression::ICompressor& c, const std::vector<unsigned char>& b,
                    std::vector<std::uint32_t>& v) {
    c.DecompressUInt32(b, v);
}
template <>
void decompressInto(vexo::compression::ICompressor& c, const std::vector<unsigned char>& b,
                    std::vector<std::int64_t>& v) {
    c.DecompressInt64(b, v);
}
template <>
void decompressInto(vexo::compression::ICompressor& c, const std::vector<unsigned char>& b, std::vector<float>& v) {
    c.DecompressFloat(b, v);
}
template <>
void decompressInto(vexo::compression::ICompressor& c, const std::vector<unsigned char>& b, std::vector<double>& v) {
    c.DecompressDouble(b, v);
}

// bytes must be a multiple of sizeof(T) and already checked against the block; Read ensures both
// by computing it as count times element size.
template <class T>
void readPlain(RUVBlockedReader& reader, DataVectorBlock<T>& block, std::uint64_t bytes) {
    block.values.resize(bytes / sizeof(T));
    if (bytes) reader.read(block.values.data(), bytes);
    // data points into values, so it has to be set again whenever the vector changes.
    block.data = block.values.empty() ? nullptr : block.values.data();
    block.dataSize = static_cast<std::uint32_t>(bytes);
}

/// Converts one value to the requested type: integers wrap, floating point goes to
/// unsigned through a signed 64-bit truncation (0 where that is undefined).
template <class T, class S>
T convertValue(S s) {
    // Casting an out-of-range double directly to unsigned is undefined. Going through a signed
    // 64-bit integer truncates and then wraps: -1.9 becomes -1 and then 4294967295, and
    // 4294967297.0 becomes 1.
    if constexpr (std::is_same_v<T, std::uint32_t> && std::is_floating_point_v<S>) {
        const double d = static_cast<double>(s);
        // Range of doubles whose truncation fits a signed 64-bit integer.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d <= -9223372036854777856.0) return 0u;
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
    } else {
        return static_cast<T>(s);
    }
}

// Fetches the values through GetData, so it works both for a block that owns its values and for
// one that just points to them.
template <class T, class S>
void convertAll(const DataVectorBlock<S>& block, std::vector<T>& out) {
    std::vector<S> src;
    block.GetData(src);
    out.resize(src.size());
    for (std::size_t i = 0; i < src.size(); ++i) out[i] = convertValue<T>(src[i]);
}

}  // namespace

template <class T>
void DataVectorBlock<T>::AcceptForDecompression(const std::vector<unsigned char>& bytes,
                                                vexo::compression::ICompressor& compressor) {
    try {
        decompressInto(compressor, bytes, values);
    } catch (const vexo::io::Ruv2SqlFileFormatError&) {
        throw;
    } catch (const std::exception& e) {
        // The vector may be partly filled when the compressor throws, so the block is emptied
        // before the error is translated.
        values.clear();
        data = nullptr;
        dataSize = 0;
        VEXO_THROW(vexo::io::Ruv2SqlFileFormatError(std::string("Decompression failed; std::exception::what() = ") +
                                                    e.what()));
    }
    // Decompression may have reallocated the vector, so pointer and size are taken afresh.
    // dataSize counts bytes, not elements.
    data = values.empty() ? nullptr : values.data();
    dataSize = static_cast<std::uint32_t>(values.size() * sizeof(T));
}

// Owned values take precedence over the raw pointer; with neither, out is cleared. The division
// turns the byte size into an element count.
template <class T>
void DataVectorBlock<T>::GetData(std::vector<T>& out) const {
    if (!values.empty()) out = values;
    else if (data != nullptr) out.assign(data, data + dataSize / sizeof(T));
    else out.clear();
}

template class DataVectorBlock<std::int32_t>;
template class DataVectorBlock<std::uint32_t>;
template class DataVectorBlock<std::int64_t>;
template class DataVectorBlock<float>;
template class DataVectorBlock<double>;

// Starts from an empty object, then takes one of two paths: decompression if the compressor
// supports the type in header byte 22, else plain values of the type in byte 20. The count field
// means compressed bytes on the first path and number of values on the second.
void ScanSpectrumBlock::Read(RUVBlockedReader& reader, const vexo::compression::ICompressorPtr& compressor) {
    *this = ScanSpectrumBlock();
    reader.read(header_.data(), kHeaderSize);
    const auto h = _RESOURCE_HEADER::fromBytes(header_.data());
    CRUVUtil::BlockVerify(h, RESTYPE_SCAN_SPECTRUM, reader.tell());
    // A block smaller than its header gets no room at all instead of a wrapped, huge one.
    const std::uint64_t room = h.size >= kHeaderSize ? h.size - kHeaderSize : 0;
    const std::uint8_t compressedType = header_[22];
    // Without a compressor, or with a type it does not support, the block is read as plain data.
    if (compressor && compressor->IsSupported(compressedType)) {
        header_[20] = compressedType;
        const std::uint32_t nBytes = countField();
        if (nBytes > room) {
            std::ostringstream s;
            s << "RUV: scan spectrum claims " << nBytes << " compressed bytes but holds " << room;
            formatError(s.str());
        }
        reader.requireAvailable(nBytes, "compressed scan data");
        // Holds the stored size, while valueBytes_ further down gets the decoded one; the two
        // agree only for plain data or by chance.
        bytesRead_ = nBytes;
        std::vector<unsigned char> bytes(nBytes);
        if (nBytes) reader.read(bytes.data(), nBytes);
        std::uint64_t decoded = 0;
        switch (compressedType) {
            case vexo::compression::kInt32:
                int32_.AcceptForDecompression(bytes, *compressor);
                decoded = int32_.dataSize;
                break;
            case vexo::compression::kUInt32:
                uint32_.AcceptForDecompression(bytes, *compressor);
                decoded = uint32_.dataSize;
                break;
            case vexo::compression::kInt64:
                int64_.AcceptForDecompression(bytes, *compressor);
                decoded = int64_.dataSize;
                break;
            case vexo::compression::kFloat:
                float_.AcceptForDecompression(bytes, *compressor);
                decoded = float_.dataSize;
                break;
            case vexo::compression::kDouble:
                double_.AcceptForDecompression(bytes, *compressor);
                decoded = double_.dataSize;
                break;
            default: formatError("DATA_TYPE, __FILE__,__LINE__, reading scan: unknown data type for intensities");
        }
        // The header is rewritten to describe the decoded data. Bytes 24 to 27 get its size in
        // bytes, not its number of values.
        const std::uint32_t decoded32 = static_cast<std::uint32_t>(decoded);
        std::memcpy(header_.data() + 24, &decoded32, 4);
        // Packs the type code in the low byte and the element size in the high byte; for a 4-byte
        // type that is 1024 plus the code.
        const std::uint16_t typeWord = static_cast<std::uint16_t>(compressedType + 256 * elementSize(compressedType));
        std::memcpy(header_.data() + 20, &typeWord, 2);
        valueBytes_ = decoded;
        return;
    }
    const std::uint8_t type = header_[20];
    const std::size_t es = elementSize(type);
    // Has to be tested before the product: a size of 0 would give 0 bytes and slip through the
    // room check.
    if (es == 0)
        formatError("FAULT_BASE_UNKNOWN_DATA_TYPE, __FILE__,__LINE__, reading scan: unknown data type for intensities");
    // Formed in 64 bits, since a 32-bit count times 8 can exceed 32 bits.
    const std::uint64_t bytes = std::uint64_t(countField()) * es;
    if (bytes > room) {
        std::ostringstream s;
        s << "RUV: scan spectrum claims " << countField() << " values of " << es << " bytes but holds " << room
          << " bytes";
        formatError(s.str());
    }
    reader.requireAvailable(bytes, "scan data");
    switch (type) {
        case vexo::compression::kInt32: readPlain(reader, int32_, bytes); break;
        case vexo::compression::kUInt32: readPlain(reader, uint32_, bytes); break;
        case vexo::compression::kInt64: readPlain(reader, int64_, bytes); break;
        case vexo::compression::kFloat: readPlain(reader, float_, bytes); break;
        // Only double can arrive here, as elementSize has already ruled out unknown types.
        default: readPlain(reader, double_, bytes); break;
    }
    bytesRead_ = valueBytes_ = bytes;
}

// Counts from the size of the filled vector and not from the header's count field, which holds a
// byte size after decompression.
int ScanSpectrumBlock::GetNumberOfEntries() const {
    switch (dataType()) {
        case vexo::compression::kInt32: return static_cast<int>(int32_.dataSize / 4);
        case vexo::compression::kUInt32: return static_cast<int>(uint32_.dataSize / 4);
        case vexo::compression::kFloat: return static_cast<int>(float_.dataSize / 4);
        case vexo::compression::kInt64: return static_cast<int>(int64_.dataSize / 8);
        case vexo::compression::kDouble: return static_cast<int>(double_.dataSize / 8);
        default: formatError("FAULT_BASE_UNKNOWN_DATA_TYPE, __FILE__,__LINE__, ScanSpectrumBlock::GetNumberOfEntries");
    }
}

// Converts from the stored type to T value by value and replaces the contents of out. The output
// types that can be linked are the three instantiated below.
template <class T>
void ScanSpectrumBlock::GetScanDataSave(std::vector<T>& out) const {
    switch (dataType()) {
        case vexo::compression::kInt32: convertAll(int32_, out); break;
        case vexo::compression::kUInt32: convertAll(uint32_, out); break;
        case vexo::compression::kInt64: convertAll(int64_, out); break;
        case vexo::compression::kFloat: convertAll(float_, out); break;
        case vexo::compression::kDouble: convertAll(double_, out); break;
        default: formatError("FAULT_BASE_UNKNOWN_DATA_TYPE, __FILE__,__LINE__, unknown scan data type");
    }
}

template void ScanSpectrumBlock::GetScanDataSave<std::uint32_t>(std::vector<std::uint32_t>&) const;
template void ScanSpectrumBlock::GetScanDataSave<float>(std::vector<float>&) const;
template void ScanSpectrumBlock::GetScanDataSave<double>(std::vector<double>&) const;

// Maps field IDs 16 to 21 to six consecutive 32-bit offsets behind the first 4 bytes: 16 is read
// at byte 4, 21 at byte 24. The range check keeps the read within these.
template <class X, class Y>
std::uint32_t ExtendedLineBlock<X, Y>::fieldOffset(int fieldId) const {
    if (fieldId < 16 || fieldId > 21)
        VEXO_THROW(std::invalid_argument("Requested field ID out of range: #" + std::to_string(fieldId)));
    return le<std::uint32_t>(bytes_.data() + 4 * (fieldId - 15));
}

// Expects the reader at the start of the extended block and remembers that position, because field
// offsets count from it. Offset 0 means the field is absent; the reader then stays behind the
// fixed part and the result is false.
template <class X, class Y>
bool ExtendedLineBlock<X, Y>::SeekTo(RUVBlockedReader& reader, int fieldId) {
    position_ = reader.tell();
    reader.read(bytes_.data(), kSize);
    const std::uint32_t offset = fieldOffset(fieldId);
    if (offset == 0) return false;
    reader.seek(position_ + offset);
    return true;
}

template class ExtendedLineBlock<float, float>;
template class ExtendedLineBlock<double, double>;
template class ExtendedLineBlock<double, float>;

// Returns false if the field is absent; the value type is set even then, while position and count
// stay 0. On true the reader stands at the first value of the field.
bool LineSpectrumBlock::ReadHeaderAndSeekToFieldData(RUVBlockedReader& reader, int fieldId) {
    const std::uint64_t start = reader.tell();
    reader.read(header_.data(), kHeaderSize);
    const auto h = _RESOURCE_HEADER::fromBytes(header_.data());
    CRUVUtil::BlockVerify(h, RESTYPE_LINE_SPECTRUM, reader.tell());
    // All three are reset, so that at most the block of the current kind is set, even if the
    // object was used for another kind before.
    kind1_.reset();
    kind2_.reset();
    kind3_.reset();
    dataPosition_ = 0;
    count_ = 0;
    // The kinds differ in their value types but share this interface, so the code after the switch
    // need not know which one it has. The default branch throws, so the pointer is set beyond it.
    IExtendedLineBlock* ext = nullptr;
    switch (kind()) {
        case 1:
            kind1_ = std::make_shared<ExtendedLineBlock<float, float>>();
            ext = kind1_.get();
            break;
        case 2:
            kind2_ = std::make_shared<ExtendedLineBlock<double, double>>();
            ext = kind2_.get();
            break;
        case 3:
            kind3_ = std::make_shared<ExtendedLineBlock<double, float>>();
            ext = kind3_.get();
            break;
        default: {
            VEXO_LOG_DEBUG(vexo::logging::Logger::getLogger("vexo.io.ruv2sql")) << "Shouldn't happen";
            std::ostringstream s;
            s << "RUV: line spectrum at offset " << start << " has the header kind " << kind()
              << "; the kinds are 1, 2 and 3";
            formatError(s.str());
        }
    }
    // Relies on the extended block starting right behind the header, where the reader stands now.
    const bool present = ext->SeekTo(reader, fieldId);
    valueType_ = ext->fieldValueType(fieldId);
    if (!present) return false;
    // Value type 2 takes 8 bytes per value; anything else is counted as 4.
    const std::uint64_t valueSize = valueType_ == 2 ? 8 : 4;
    // Recomputes the place SeekTo moved to: block start, plus header, plus the offset within the
    // extended block.
    const std::uint64_t fieldStart = start + kHeaderSize + ext->fieldOffset(fieldId);
    const std::uint64_t blockEnd = start + h.size;
    const std::uint64_t bytes = std::uint64_t(numberOfPeaks()) * valueSize;
    // With the field at 1100 and the block ending at 1500, 50 values of 8 bytes fit exactly and 51
    // throw. Position and count are set after this check, so they never describe a field that
    // failed it.
    if (fieldStart > blockEnd || bytes > blockEnd - fieldStart) {
        std::ostringstream s;
        s << "RUV: line spectrum at offset " << start << ": field " << fieldId << " of " << numberOfPeaks()
          << " values does not lie inside the block of size " << h.size;
        formatError(s.str());
    }
    dataPosition_ = reader.tell();
    count_ = numberOfPeaks();
    return true;
}

}  // namespace VEXO::io::RUV
