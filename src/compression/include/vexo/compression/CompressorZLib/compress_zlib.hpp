/*
 * Declares the zlib-backed ICompressor for 32-bit integers and floats. Its typed operations all
 * deal in plain 4-byte values, which is why encode can take an untyped pointer and decompressRaw
 * can be one template. Compressed bytes are handed out through a pointer into storage the codec
 * owns, so a caller copies them before compressing again with the same object.
 */
#pragma once
// ZLib codec: the values' little-endian bytes as one zlib stream, no header.

#include <vexo/compression/compressor.hpp>

#include <memory>

namespace vexo::binaryio {
class OHeapBinary;
}

namespace vexo::compression {

class CompressZLibImpl : public ICompressor {
public:
    CompressZLibImpl();
    // Defined out of line because OHeapBinary is only forward-declared here, and the unique_ptr
    // needs the complete type to delete it.
    ~CompressZLibImpl() override;
    std::string GetId() const override { return kZLibId; }
    std::string GetName() const override { return "ZLib based compressor"; }
    bool IsSupported(int dataType) const override {
        return dataType == kInt32 || dataType == kUInt32 || dataType == kFloat;
    }

    // The double and int64 overrides exist because ICompressor declares them pure virtual; they
    // throw "not supported", in line with IsSupported.
    void CompressDouble(const double*, unsigned int, unsigned char**, unsigned int*) override;
    void CompressFloat(const float* values, unsigned int count, unsigned char** out, unsigned int* outSize) override;
    void CompressInt64(const std::int64_t*, unsigned int, unsigned char**, unsigned int*) override;
    void CompressUInt32(const std::uint32_t* values, unsigned int count, unsigned char** out,
                        unsigned int* outSize) override;
    void CompressInt32(const std::int32_t* values, unsigned int count, unsigned char** out,
                       unsigned int* outSize) override;

    void DecompressDouble(const std::vector<unsigned char>&, std::vector<double>&) override;
    void DecompressFloat(const std::vector<unsigned char>& source, std::vector<float>& values) override;
    void DecompressInt64(const std::vector<unsigned char>&, std::vector<std::int64_t>&) override;
    void DecompressUInt32(const std::vector<unsigned char>& source, std::vector<std::uint32_t>& values) override;
    void DecompressInt32(const std::vector<unsigned char>& source, std::vector<std::int32_t>& values) override;

    /// Raw-pointer form behind the vector operations (null pointers are rejected).
    template <class T>
    void decompressRaw(const unsigned char* source, std::size_t size, std::vector<T>* values);

private:
    void encode(const void* values, unsigned int count, unsigned char** out, unsigned int* outSize);

    std::unique_ptr<binaryio::OHeapBinary> output_;
    std::vector<unsigned char> scratch_;
};

}  // namespace vexo::compression
