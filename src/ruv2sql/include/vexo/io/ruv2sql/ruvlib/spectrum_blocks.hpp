#pragma once
// Scan (profile) and line (centroid) spectrum blocks of the main file.

#include <vexo/io/ruv2sql/ruvlib/ruv_util.hpp>

#include <vexo/compression/compressor.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace VEXO::io::RUV {

/// Values of one type, filled from the file or by decompression.
template <class T>
class DataVectorBlock {
public:
    /// Decodes compressed bytes into the block; codec failures become Ruv2SqlFileFormatError.
    void AcceptForDecompression(const std::vector<unsigned char>& bytes, vexo::compression::ICompressor& compressor);
    void GetData(std::vector<T>& values) const;

    std::vector<T> values;
    const T* data = nullptr;
    std::uint32_t dataSize = 0;  // bytes
};

class ScanSpectrumBlock {
public:
    static constexpr std::size_t kHeaderSize = 44;

    /// Reads the block at the reader's position; compressor may be empty.
    void Read(RUVBlockedReader& reader, const vexo::compression::ICompressorPtr& compressor);
    int GetNumberOfEntries() const;
    template <class T>
    void GetScanDataSave(std::vector<T>& values) const;

    /// Data type as held after reading (low byte of the uint16 at offset 20).
    std::uint8_t dataType() const { return header_[20]; }
    std::uint16_t dataTypeWord() const { return le<std::uint16_t>(header_.data() + 20); }
    std::uint32_t countField() const { return le<std::uint32_t>(header_.data() + 24); }
    std::uint64_t bytesRead() const { return bytesRead_; }
    std::uint64_t valueBytes() const { return valueBytes_; }

private:
    std::array<unsigned char, kHeaderSize> header_{};
    std::uint64_t bytesRead_ = 0;
    std::uint64_t valueBytes_ = 0;
    DataVectorBlock<std::int32_t> int32_;
    DataVectorBlock<std::uint32_t> uint32_;
    DataVectorBlock<std::int64_t> int64_;
    DataVectorBlock<float> float_;
    DataVectorBlock<double> double_;
};

/// Extended line header: offsets of the field arrays from its own first byte.
class IExtendedLineBlock {
public:
    virtual ~IExtendedLineBlock() = default;
    /// Reads the header at the reader's position and seeks to the field; false when absent.
    virtual bool SeekTo(RUVBlockedReader& reader, int fieldId) = 0;
    virtual std::uint32_t fieldOffset(int fieldId) const = 0;
    /// 1 = float, 2 = double.
    virtual int fieldValueType(int fieldId) const = 0;
};

template <class X, class Y>
class ExtendedLineBlock : public IExtendedLineBlock {
public:
    static constexpr std::size_t kSize = sizeof(Y) == 8 ? 44 : 40;
    bool SeekTo(RUVBlockedReader& reader, int fieldId) override;
    std::uint32_t fieldOffset(int fieldId) const override;
    int fieldValueType(int fieldId) const override { return (fieldId == 16 ? sizeof(X) : sizeof(Y)) == 8 ? 2 : 1; }
    std::uint64_t headerPosition() const { return position_; }

private:
    std::array<unsigned char, kSize> bytes_{};
    std::uint64_t position_ = 0;
};

class LineSpectrumBlock {
public:
    static constexpr std::size_t kHeaderSize = 52;

    /// Reads the header at the reader's position and positions the reader at the first
    /// value of the field (16..21); false when the field is absent.
    bool ReadHeaderAndSeekToFieldData(RUVBlockedReader& reader, int fieldId);

    std::uint32_t kind() const { return le<std::uint32_t>(header_.data() + 20); }
    std::uint32_t numberOfPeaks() const { return le<std::uint32_t>(header_.data() + 24); }
    std::uint64_t dataPosition() const { return dataPosition_; }
    std::uint64_t count() const { return count_; }
    /// 1 = float, 2 = double.
    int valueType() const { return valueType_; }

private:
    std::array<unsigned char, kHeaderSize> header_{};
    std::shared_ptr<ExtendedLineBlock<float, float>> kind1_;
    std::shared_ptr<ExtendedLineBlock<double, double>> kind2_;
    std::shared_ptr<ExtendedLineBlock<double, float>> kind3_;
    std::uint64_t dataPosition_ = 0;
    std::uint64_t count_ = 0;
    int valueType_ = 0;
};

}  // namespace VEXO::io::RUV
