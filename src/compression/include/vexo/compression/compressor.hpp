#pragma once
// Integer-array codecs of the older analysis format: the common interface and
// the factory that builds a codec from its GUID.

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::compression {

/// Data-type codes shared with the spectrum blocks.
enum DataTypeCode : int {
    kInt32 = 5,
    kUInt32 = 6,
    kInt64 = 7,
    kFloat = 9,
    kDouble = 10,
};

/// Most values one decoded array may hold (2^24, 64 MiB of 4-byte values). A profile
/// spectrum of the older format stays far below it, while the VLI2 zero run and zlib can
/// expand a few bytes into gigabytes: decoders fail beyond it instead of allocating.
inline constexpr std::size_t kMaxDecodedValues = std::size_t(1) << 24;

/// One codec. Compression writes into a buffer owned by the codec that stays valid
/// until its next compression call; decompression replaces the value vector's contents.
/// A codec object is not safe for concurrent use.
class ICompressor {
public:
    virtual std::string GetId() const = 0;
    virtual std::string GetName() const = 0;
    virtual bool IsSupported(int dataType) const = 0;

    virtual void CompressDouble(const double* values, unsigned int count, unsigned char** out,
                                unsigned int* outSize) = 0;
    virtual void CompressFloat(const float* values, unsigned int count, unsigned char** out, unsigned int* outSize) = 0;
    virtual void CompressInt64(const std::int64_t* values, unsigned int count, unsigned char** out,
                               unsigned int* outSize) = 0;
    virtual void CompressUInt32(const std::uint32_t* values, unsigned int count, unsigned char** out,
                                unsigned int* outSize) = 0;
    virtual void CompressInt32(const std::int32_t* values, unsigned int count, unsigned char** out,
                               unsigned int* outSize) = 0;

    virtual void DecompressDouble(const std::vector<unsigned char>& source, std::vector<double>& values) = 0;
    virtual void DecompressFloat(const std::vector<unsigned char>& source, std::vector<float>& values) = 0;
    virtual void DecompressInt64(const std::vector<unsigned char>& source, std::vector<std::int64_t>& values) = 0;
    virtual void DecompressUInt32(const std::vector<unsigned char>& source, std::vector<std::uint32_t>& values) = 0;
    virtual void DecompressInt32(const std::vector<unsigned char>& source, std::vector<std::int32_t>& values) = 0;

    virtual ~ICompressor() = default;
};

using ICompressorPtr = std::shared_ptr<ICompressor>;

/// GUID texts of the three codecs, as their GetId returns them.
inline constexpr const char* kVlcId = "4F1EA0CB-5A6A-43ED-9562-D6D873034577";
inline constexpr const char* kVli2Id = "7F88E97F-2038-40ba-8F3A-FCA9A9719569";
inline constexpr const char* kZLibId = "6BB2E64A-27A0-4575-A66A-4E312C8B9AD7";

/// A new codec whose GUID equals id; std::runtime_error
/// "unknown compressor id: <uuid>" for any other id.
ICompressorPtr createCompressor(const boost::uuids::uuid& id);

}  // namespace vexo::compression
