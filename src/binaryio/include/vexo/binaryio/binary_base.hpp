#pragma once
// Byte streams for binary records: the abstract input and output streams, the
// error category of stream failures and the one exception type of the library.
//
// Every record read through these streams is little-endian; scalars are taken as
// the machine representation (see scalars.hpp).

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace vexo::binaryio {

/// Error values of the category "binary io stream".
enum class StreamError : int {
    Success = 0,
    Unspecified = 1,
    PositionOutOfBounds = 2,
    UnexpectedMagicNumber = 3,
    EmptyVersionNumber = 4,
    UnexpectedVersionNumber = 5,
    EndOfStream = 6,
    InvalidOperation = 7,
};

/// The category of stream errors; one process-wide object made on first use.
class stream_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
    const char* message(int ev, char* buffer, std::size_t len) const noexcept override;
};

const boost::system::error_category& streamErrorCategory();

boost::system::error_code make_error_code(StreamError e);

/// The exception of the binary streams. `what()` is the text, ": " and the
/// message of the error value, or the message alone when the text is empty.
class BinaryFailure : public boost::system::system_error {
public:
    BinaryFailure(const std::string& text, boost::system::error_code code);
    explicit BinaryFailure(const std::string& text);
};

/// Where a new stream position is counted from.
struct origin {
    enum type {
        Begin = 0,    ///< the offset is the new position
        Current = 1,  ///< the offset is added to the position
        End = 2,      ///< the new position is the size minus the offset
    };
};

/// Common base of every stream: the options word.
class BinaryBase {
public:
    /// Container sizes in the stream are 64-bit instead of 32-bit.
    static constexpr std::uint32_t LargeContainerSizes = 2;

    std::uint32_t options() const { return options_; }
    void setOptions(std::uint32_t options) { options_ = options; }
    bool hasLargeContainerSizes() const { return (options_ & LargeContainerSizes) != 0; }

protected:
    BinaryBase() = default;
    BinaryBase(const BinaryBase&) = default;
    BinaryBase& operator=(const BinaryBase&) = default;
    ~BinaryBase() = default;

private:
    std::uint32_t options_ = 1;
};

/// Abstract input stream of bytes.
class IBinaryBase : public virtual BinaryBase {
public:
    /// Count for `skip` meaning "to the end of the data".
    static constexpr std::uint64_t toEnd = std::numeric_limits<std::uint64_t>::max();

    virtual ~IBinaryBase() = default;

    /// Reads exactly `count` bytes or throws `BinaryFailure`.
    void read(unsigned char* dst, std::uint64_t count) { doRead(dst, count); }
    void read(char* dst, std::uint64_t count) { doRead(reinterpret_cast<unsigned char*>(dst), count); }
    /// Reads up to `count` bytes; returns how many were read.
    std::uint64_t readSome(unsigned char* dst, std::uint64_t count) { return doReadSome(dst, count); }
    std::uint64_t readSome(char* dst, std::uint64_t count) {
        return doReadSome(reinterpret_cast<unsigned char*>(dst), count);
    }
    void skip(std::uint64_t count) { doSkip(count); }
    bool eof() { return doEof(); }

protected:
    virtual void doRead(unsigned char* dst, std::uint64_t count) = 0;
    virtual std::uint64_t doReadSome(unsigned char* dst, std::uint64_t count) = 0;
    virtual void doSkip(std::uint64_t count) = 0;
    virtual bool doEof() = 0;
};

/// Input stream with a known size and a movable read position.
class IRanAccessBinary : public IBinaryBase {
public:
    std::int64_t readPos() const { return doGetReadPos(); }
    void setReadPos(origin::type from, std::int64_t offset) { doSetReadPos(from, offset); }
    std::int64_t size() const { return doGetSize(); }

protected:
    virtual std::int64_t doGetReadPos() const = 0;
    virtual void doSetReadPos(origin::type from, std::int64_t offset) = 0;
    virtual std::int64_t doGetSize() const = 0;
};

/// Abstract output stream of bytes.
class OBinaryBase : public virtual BinaryBase {
public:
    virtual ~OBinaryBase() = default;

    void write(const unsigned char* src, std::uint64_t count) { doWrite(src, count); }
    void write(const char* src, std::uint64_t count) { doWrite(reinterpret_cast<const unsigned char*>(src), count); }

protected:
    virtual void doWrite(const unsigned char* src, std::uint64_t count) = 0;
};

/// Output stream with a known size and a movable write position.
class ORanAccessBinary : public OBinaryBase {
public:
    std::int64_t writePos() const { return doGetWritePos(); }
    void setWritePos(origin::type from, std::int64_t offset) { doSetWritePos(from, offset); }
    std::int64_t size() const { return doGetSize(); }

protected:
    virtual std::int64_t doGetWritePos() const = 0;
    virtual void doSetWritePos(origin::type from, std::int64_t offset) = 0;
    virtual std::int64_t doGetSize() const = 0;
};

/// A value that a read must find: `in >> expected(magic)` fails unless the value
/// read equals `magic`.
template <class T>
struct expected_type {
    T value;
};

template <class T>
expected_type<T> expected(const T& value) {
    return expected_type<T>{value};
}

}  // namespace vexo::binaryio

namespace boost::system {
template <>
struct is_error_code_enum<vexo::binaryio::StreamError> : std::true_type {};
}  // namespace boost::system
