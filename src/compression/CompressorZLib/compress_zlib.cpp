/*
 * Turns arrays of 32-bit values into a compressed byte stream and back, taking the bytes as they
 * lie in memory, so neither count nor element type is recorded. The typed calls share encode() in
 * one direction and the decompressRaw() template in the other. Compressed bytes collect in
 * output_, whose buffer is handed out by pointer, while decompressed bytes collect in scratch_ and
 * are copied out as whole values. Both belong to the object and are reused by the next call.
 */
#include <vexo/compression/CompressorZLib/compress_zlib.hpp>

#include <vexo/binaryio/compressed_binary.hpp>
#include <vexo/binaryio/heap_binary.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vexo::compression {

namespace {
constexpr std::size_t kBufferSize = 65536;
// Growth step of the decoding buffer in values, so 40,000 bytes a round.
constexpr std::size_t kGrowValues = 10000;
// Passed to OCompressBinary as its level; zlib itself takes 0 to mean stored without compression.
constexpr int kLevel = 0;

// Has no general definition, so checkSource() does not compile for a type without a specialisation
// below.
template <class T>
struct TypeName;
template <>
struct TypeName<std::int32_t> {
    static constexpr const char* text = "int32_t";
};
template <>
struct TypeName<std::uint32_t> {
    static constexpr const char* text = "uint32_t";
};
template <>
struct TypeName<float> {
    static constexpr const char* text = "float";
};
}  // namespace

CompressZLibImpl::CompressZLibImpl() : output_(std::make_unique<binaryio::OHeapBinary>()) {}
// Defaulted here, where OHeapBinary is complete, because unique_ptr needs the full type to delete
// it.
CompressZLibImpl::~CompressZLibImpl() = default;

void CompressZLibImpl::encode(const void* values, unsigned int count, unsigned char** out, unsigned int* outSize) {
    if ((values == nullptr && count > 0) || out == nullptr || outSize == nullptr)
        VEXO_THROW(std::invalid_argument("ZLib compressor - invalid compression input"));
    // Discards the previous result, so a pointer from an earlier call must not be used after this.
    output_->clear();
    {
        // The inner scope destroys the deflating stream before the buffer is read below.
        binaryio::OCompressBinary deflating(*output_, kLevel, kBufferSize);
        // Widened before multiplying: 2^30 values are 2^32 bytes, which would wrap to 0 in 32
        // bits.
        if (count) deflating.write(static_cast<const unsigned char*>(values), 4 * std::uint64_t(count));
        deflating.finish();
    }
    const std::vector<unsigned char>& bytes = output_->buffer();
    *out = bytes.empty() ? nullptr : const_cast<unsigned char*>(bytes.data());
    *outSize = static_cast<unsigned int>(bytes.size());
}

template <class T>
void CompressZLibImpl::decompressRaw(const unsigned char* source, std::size_t size, std::vector<T>* values) {
    // The loop and the copy below count four bytes to a value.
    static_assert(sizeof(T) == 4);
    if (source == nullptr || values == nullptr)
        VEXO_THROW(std::invalid_argument("ZLib compressor - invalid decompression input"));
    binaryio::IHeapBinary compressed(source, size);
    binaryio::IDecompressBinary reader(compressed, kBufferSize);
    scratch_.clear();
    std::size_t total = 0;
    // The size is not known in advance, so the buffer grows until a read comes back short. 100,000
    // bytes arrive as 40,000, 40,000 and 20,000; exactly 80,000 need a third read that returns 0.
    // The limit is tested every round, so the buffer passes it by one step at most.
    for (;;) {
        scratch_.resize(total + 4 * kGrowValues);
        const std::size_t got = reader.readSome(scratch_.data() + total, 4 * kGrowValues);
        total += got;
        // zlib has no count field; a small stream can still inflate a thousandfold.
        if (total / 4 > kMaxDecodedValues)
            VEXO_THROW(std::runtime_error("ZLib compressor: decompressed array exceeds the limit of " +
                                          std::to_string(kMaxDecodedValues) + " values"));
        if (got < 4 * kGrowValues) break;
    }
    // Division rounds down, so a tail of one to three bytes yields no value.
    values->resize(total / 4);
    if (!values->empty()) std::memcpy(values->data(), scratch_.data(), 4 * values->size());
}

// The template body is visible only in this source file, so other files can link just the element
// types instantiated here.
template void CompressZLibImpl::decompressRaw<std::int32_t>(const unsigned char*, std::size_t,
                                                            std::vector<std::int32_t>*);
template void CompressZLibImpl::decompressRaw<std::uint32_t>(const unsigned char*, std::size_t,
                                                             std::vector<std::uint32_t>*);
template void CompressZLibImpl::decompressRaw<float>(const unsigned char*, std::size_t, std::vector<float>*);

namespace {
// Runs before decompressRaw() because an empty vector may have a null data(), which would give a
// message without the element type.
template <class T>
void checkSource(const std::vector<unsigned char>& source) {
    if (source.empty())
        VEXO_THROW(std::invalid_argument(std::string("ZLib compressor: ") + TypeName<T>::text +
                                         " decompression invalid source data"));
}
}  // namespace

void CompressZLibImpl::DecompressInt32(const std::vector<unsigned char>& source, std::vector<std::int32_t>& values) {
    checkSource<std::int32_t>(source);
    // The element type is deduced from the destination pointer.
    decompressRaw(source.data(), source.size(), &values);
}
void CompressZLibImpl::DecompressUInt32(const std::vector<unsigned char>& source, std::vector<std::uint32_t>& values) {
    checkSource<std::uint32_t>(source);
    decompressRaw(source.data(), source.size(), &values);
}
void CompressZLibImpl::DecompressFloat(const std::vector<unsigned char>& source, std::vector<float>& values) {
    checkSource<float>(source);
    decompressRaw(source.data(), source.size(), &values);
}

// The three typed forms differ only in pointer type; encode() makes the null checks for them.
void CompressZLibImpl::CompressInt32(const std::int32_t* values, unsigned int count, unsigned char** out,
                                     unsigned int* outSize) {
    encode(values, count, out, outSize);
}
void CompressZLibImpl::CompressUInt32(const std::uint32_t* values, unsigned int count, unsigned char** out,
                                      unsigned int* outSize) {
    encode(values, count, out, outSize);
}
void CompressZLibImpl::CompressFloat(const float* values, unsigned int count, unsigned char** out,
                                     unsigned int* outSize) {
    encode(values, count, out, outSize);
}

// Only four-byte elements are handled, so the eight-byte types throw whatever the arguments.
void CompressZLibImpl::CompressDouble(const double*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("ZLib compressor: double compression not supported"));
}
void CompressZLibImpl::CompressInt64(const std::int64_t*, unsigned int, unsigned char**, unsigned int*) {
    VEXO_THROW(std::runtime_error("ZLib compressor: int64_t compression not supported"));
}
void CompressZLibImpl::DecompressDouble(const std::vector<unsigned char>&, std::vector<double>&) {
    VEXO_THROW(std::runtime_error("ZLib compressor: double decompression not supported"));
}
void CompressZLibImpl::DecompressInt64(const std::vector<unsigned char>&, std::vector<std::int64_t>&) {
    VEXO_THROW(std::runtime_error("ZLib compressor: int64_t decompression not supported"));
}

}  // namespace vexo::compression
