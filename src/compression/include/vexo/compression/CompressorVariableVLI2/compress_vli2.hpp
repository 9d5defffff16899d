/*
 * Declares the class table of the code and the codec built on it. The table maps a magnitude to a
 * class with its prefix and bit lengths, and encoder and decoder consult the same instance. The
 * codec keeps its working buffers as members, so calls on one object must not overlap.
 */
#pragma once
// Variable VLI2 codec: differences in nine prefix classes with zero runs.

#include <vexo/compression/compressor.hpp>

#include <stdexcept>

namespace vexo::compression {

/// Value classes of the VLI2 code: bit length and covered magnitude range per class.
class DetermineCodeAndBase {
public:
    // Both lists must have the same length. This constructor does not compare them;
    // SpecialZeroTable does so before calling it.
    DetermineCodeAndBase(std::vector<unsigned> bitLengths, std::vector<unsigned> prefixLengths);
    virtual ~DetermineCodeAndBase() = default;

    std::size_t classes() const { return bits_.size(); }
    unsigned bits(std::size_t k) const { return bits_[k]; }
    unsigned prefix(std::size_t k) const { return prefix_[k]; }
    std::uint32_t base(std::size_t k) const { return base_[k]; }
    // First magnitude beyond the class, so class 1 with base 1 and end 17 covers 1 to 16. The
    // 32-bit class is an exception: its values are stored whole and its range is not used to
    // rebuild them.
    std::uint32_t end(std::size_t k) const { return end_[k]; }

protected:
    std::vector<unsigned> bits_;
    std::vector<unsigned> prefix_;
    std::vector<std::uint32_t> base_;
    std::vector<std::uint32_t> end_;
};

/// The table with a class of its own for zero (switched on by the flag).
class SpecialZeroTable : public DetermineCodeAndBase {
public:
    SpecialZeroTable(std::vector<unsigned> bitLengths, std::vector<unsigned> prefixLengths, bool specialZero);
    bool specialZero() const { return specialZero_; }

private:
    // Written into the stream by encode(); it does not alter the ranges.
    bool specialZero_;
};

/// The table every VLI2 stream uses: bit lengths 0,4,5,6,7,9,10,11,32, prefixes 1..9.
const SpecialZeroTable& vli2Table();

class CompressVariableVLI2Impl : public ICompressor {
public:
    std::string GetId() const override { return kVli2Id; }
    std::string GetName() const override { return "Variable VLI2 based compressor"; }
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

    // Null pointers are rejected, and earlier contents of the destination are replaced.
    void decompressInt32(const unsigned char* source, std::size_t size, std::vector<std::int32_t>* values);
    void decompressUInt32(const unsigned char* source, std::size_t size, std::vector<std::uint32_t>* values);

private:
    void encode(const std::uint32_t* values, unsigned int count, unsigned char** out, unsigned int* outSize);
    void decode(const unsigned char* source, std::size_t size);

    // Backs the pointer given to the caller, so it must stay untouched until those bytes have been
    // used.
    std::vector<unsigned char> output_;
    // Holds differences while decode() runs and the finished values once it returns. If decode()
    // throws, it may hold a partial result, which the next call clears.
    std::vector<std::uint32_t> scratch_;
};

}  // namespace vexo::compression
