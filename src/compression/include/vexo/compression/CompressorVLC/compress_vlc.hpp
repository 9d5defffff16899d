/*
 * Declares the codec that createCompressor() returns for kVlcId. It plugs into ICompressor and
 * reports support for signed and unsigned 32-bit integers only. Compressed bytes come back through
 * a pointer and a size, decompressed values through a vector.
 */
#pragma once
// DPCM/VLC codec: first value escaped, then differences in variable-length codes.

#include <vexo/compression/compressor.hpp>

namespace vexo::compression {

class CompressVLCImpl : public ICompressor {
public:
    // The same constant is parsed by the factory, so the reported id leads back to this class.
    std::string GetId() const override { return kVlcId; }
    std::string GetName() const override { return "DPCM/VLC based compressor"; }
    // Worth asking before a call, since the interface also has double, float and 64-bit forms.
    bool IsSupported(int dataType) const override { return dataType == kInt32 || dataType == kUInt32; }

    void CompressDouble(const double*, unsigned int, unsigned char**, unsigned int*) override;
    void CompressFloat(const float*, unsigned int, unsigned char**, unsigned int*) override;
    void CompressInt64(const std::int64_t*, unsigned int, unsigned char**, unsigned int*) override;
    void CompressUInt32(const std::uint32_t* values, unsigned int count, unsigned char** out,
                        unsigned int* outSize) override;
    void CompressInt32(const std::int32_t* values, unsigned int count, unsigned char** out,
                       unsigned int* outSize) override;

    void DecompressDouble(const std::vector<unsigned char>&, std::vector<double>&) override;
    void DecompressFloat(const std::vector<unsigned char>&, std::vector<float>&) override;
    void DecompressInt64(const std::vector<unsigned char>&, std::vector<std::int64_t>&) override;
    void DecompressUInt32(const std::vector<unsigned char>& source, std::vector<std::uint32_t>& values) override;
    void DecompressInt32(const std::vector<unsigned char>& source, std::vector<std::int32_t>& values) override;

    /// Raw-pointer forms behind the vector operations (null pointers are rejected).
    void decompressInt32(const unsigned char* source, std::size_t size, std::vector<std::int32_t>* values);
    void decompressUInt32(const unsigned char* source, std::size_t size, std::vector<std::uint32_t>* values);

private:
    // The magic number is a parameter here, so the caller chooses it for each stream.
    void encode(const std::uint32_t* values, unsigned int count, std::uint32_t magic, unsigned char** out,
                unsigned int* outSize);
    // Has no result parameter, so decoded values can reach the decompress calls only through the
    // object's state. Calls on one object must therefore not overlap.
    void decode(const unsigned char* source, std::size_t size);

    std::vector<unsigned char> output_;
    std::vector<std::uint32_t> scratch_;
};

}  // namespace vexo::compression
