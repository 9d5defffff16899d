/*
 * Deflates written bytes into a sink and inflates bytes pulled from a source, each through an
 * input and an output buffer of the same size. On the way out, small writes gather in the input
 * buffer, full buffers go through zlib to the sink, and finishing writes the tail of the zlib
 * stream. On the way in, the constructor already inflates the first data, and reads take what
 * waits in the output buffer before inflating more. Both hold references to the other stream, so
 * an unfinished compressor needs its sink alive, and a decompressor needs its source alive until
 * it is destroyed.
 */
#include "vexo/binaryio/compressed_binary.hpp"

#include "vexo/logging/logger.hpp"

#include <boost/numeric/conversion/cast.hpp>
#include <boost/throw_exception.hpp>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::binaryio {
namespace {

/// The buffer size actually used: at least one byte, and zlib counts are 32-bit.
uInt adjustedBufferSize(std::uint64_t requested) {
    // A size of 0 would leave zlib no room to make progress, so it becomes 1. A size beyond the
    // range of uInt makes the cast below throw instead of being cut off.
    std::uint64_t size = std::max<std::uint64_t>(requested, 1);
    size = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    return boost::numeric_cast<uInt>(size);
}

/// `text`, then ": " and zlib's own message when it gives one, then ".".
std::string zlibText(const char* text, const z_stream& zs) {
    std::string result(text);
    if (zs.msg != nullptr) {
        result += ": ";
        result += zs.msg;
    }
    result += '.';
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compression

class OCompressBinary::Impl {
public:
    // Finishing also stands for failure: a write or finish that throws leaves the stream in this
    // state, and nothing leads back to Open.
    enum State { Open = 0, Finishing = 1, Finished = 2 };

    Impl(OCompressBinary& owner, OBinaryBase& sink, int level, std::uint64_t bufferSize)
        : owner_(owner), sink_(&sink), level_(level), bufferSize_(adjustedBufferSize(bufferSize)) {
        init();
    }

    ~Impl() {
        if (initialised_) deflateEnd(&zs_);
    }

    // zlib's internal state points back to its z_stream, so the object must stay at one address.
    // Copying is therefore ruled out, and the owner holds it by pointer.
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // An empty write returns before the state check, so it succeeds even on a finished or failed
    // stream.
    void write(const unsigned char* src, std::uint64_t count) {
        if (count == 0) return;
        // Stands outside the try block so that a write refused after finishing leaves the state
        // Finished.
        verifyOpen();
        try {
            writeOpen(src, count);
        } catch (...) {
            // Data may be lost: never complete this stream as if nothing happened.
            state_ = Finishing;
            throw;
        }
    }

    void finalFlush() {
        if (state_ == Finished) return;
        verifyOpen();  // a stream whose writing or finishing failed stays failed
        // Set before any work, so that an exception from zlib or the sink leaves the stream marked
        // as failed.
        state_ = Finishing;
        // avail_in holds the number of bytes waiting in input_; it is passed by value because
        // softFlush overwrites the field.
        softFlush(input_.data(), zs_.avail_in);
        int result = Z_OK;
        // Z_OK means that zlib has more to write than the output buffer held, so the loop drains
        // it and calls again until Z_STREAM_END. With a buffer of 1 byte the tail leaves one byte
        // at a time.
        do {
            zs_.next_out = output_.data();
            zs_.avail_out = bufferSize_;
            result = deflate(&zs_, Z_FINISH);
            if (result != Z_OK && result != Z_STREAM_END) {
                BOOST_THROW_EXCEPTION(
                    std::runtime_error(zlibText("An error occurred during zlib finishing deflation", zs_)));
            }
            writeOutput();
        } while (result != Z_STREAM_END);
        state_ = Finished;
        // The options word set on this stream passes to the sink only here, after the last
        // compressed byte.
        sink_->setOptions(owner_.options());
        sink_ = nullptr;
    }

    State state() const { return state_; }

private:
    // Fills input_ and deflates only when it is full, so fewer than bufferSize_ bytes wait between
    // calls. With a buffer of 8 and 5 bytes waiting, a write of 6 adds 3, deflates 8 and keeps 3.
    // A write of 20 adds 3, deflates 8 and then deflates the other 17 without copying them.
    void writeOpen(const unsigned char* src, std::uint64_t count) {
        const std::uint64_t waiting = zs_.avail_in;
        const std::uint64_t toBuffer = std::min<std::uint64_t>(count, bufferSize_ - waiting);
        // Appends behind the waiting bytes; next_in stays at the start of input_ because none of
        // them has been deflated yet.
        std::memcpy(input_.data() + waiting, src, static_cast<std::size_t>(toBuffer));
        zs_.next_in = input_.data();
        zs_.avail_in = static_cast<uInt>(waiting + toBuffer);
        if (zs_.avail_in < bufferSize_) return;

        softFlush(input_.data(), bufferSize_);
        const unsigned char* rest = src + toBuffer;
        const std::uint64_t restCount = count - toBuffer;
        if (restCount >= bufferSize_) {
            softFlush(rest, restCount);  // straight from the caller's memory
        } else {
            std::memcpy(input_.data(), rest, static_cast<std::size_t>(restCount));
            zs_.next_in = input_.data();
            zs_.avail_in = static_cast<uInt>(restCount);
        }
    }

    void init() {
        input_.resize(bufferSize_);
        output_.resize(bufferSize_);
        // Null allocator fields make zlib use its own default allocation functions.
        std::memset(&zs_, 0, sizeof(zs_));
        const int result = deflateInit(&zs_, level_);
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result == Z_STREAM_ERROR) {
            BOOST_THROW_EXCEPTION(std::runtime_error(zlibText("Invalid compression level provided", zs_)));
        }
        if (result != Z_OK) {
            BOOST_THROW_EXCEPTION(std::runtime_error(zlibText("Unknown error during ZLib initialization", zs_)));
        }
        initialised_ = true;
        zs_.next_in = input_.data();
        zs_.avail_in = 0;
    }

    void verifyOpen() const {
        if (state_ != Open) {
            BOOST_THROW_EXCEPTION(BinaryFailure("", make_error_code(StreamError::InvalidOperation)));
        }
    }

    /// Deflates `count` bytes at `data` (without finishing the stream).
    void softFlush(const unsigned char* data, std::uint64_t count) {
        while (count > 0) {
            // avail_in is a uInt, so a larger block goes in pieces. With a 32-bit uInt, 5368709120
            // bytes become pieces of 4294967295 and 1073741825.
            const uInt piece = static_cast<uInt>(std::min<std::uint64_t>(count, std::numeric_limits<uInt>::max()));
            zs_.next_in = const_cast<Bytef*>(data);
            zs_.avail_in = piece;
            // One piece can yield more than the output buffer holds; deflate lowers avail_in as it
            // goes, and each round starts with an empty output buffer.
            while (zs_.avail_in > 0) {
                zs_.next_out = output_.data();
                zs_.avail_out = bufferSize_;
                const int result = deflate(&zs_, Z_NO_FLUSH);
                if (result != Z_OK) {
                    BOOST_THROW_EXCEPTION(std::runtime_error(zlibText("An error occurred during zlib deflation", zs_)));
                }
                writeOutput();
            }
            data += piece;
            count -= piece;
        }
        // next_in may still point into the caller's memory, which need not outlive the call.
        // Pointing it back to input_ with a count of 0 restores the state that writeOpen expects.
        zs_.next_in = input_.data();
        zs_.avail_in = 0;
    }

    void writeOutput() {
        const std::uint64_t produced = bufferSize_ - zs_.avail_out;
        if (produced > 0) sink_->write(output_.data(), produced);
    }

    OCompressBinary& owner_;
    OBinaryBase* sink_;
    State state_ = Open;
    int level_;
    uInt bufferSize_;
    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    z_stream zs_;
    bool initialised_ = false;
};

OCompressBinary::OCompressBinary(OBinaryBase& sink, int level, std::uint64_t bufferSize)
    : impl_(std::make_unique<Impl>(*this, sink, level, bufferSize)) {}

// Only an Open stream is finished here: a Finished one has nothing left to do, and a failed one
// must not get an ending that makes it look complete. No exception may leave a destructor, so even
// a failure of the logging is swallowed.
OCompressBinary::~OCompressBinary() {
    if (impl_->state() != Impl::Open) return;
    try {
        impl_->finalFlush();
    } catch (const std::exception& e) {
        try {
            static const auto logger = logging::Logger::getLogger("vexo.binaryio.OCompressBinary");
            VEXO_LOG_ERROR(logger) << "Compressed stream destroyed without finish(); finishing it failed: " << e.what();
        } catch (...) {
        }
    } catch (...) {
    }
}

void OCompressBinary::finish() { impl_->finalFlush(); }

bool OCompressBinary::isFinished() const { return impl_->state() == Impl::Finished; }

void OCompressBinary::doWrite(const unsigned char* src, std::uint64_t count) { impl_->write(src, count); }

// ---------------------------------------------------------------------------------------------
// Decompression

class IDecompressBinary::Impl {
public:
    Impl(IDecompressBinary& owner, IBinaryBase& source, std::uint64_t bufferSize)
        : owner_(owner), source_(source), bufferSize_(adjustedBufferSize(bufferSize)) {
        init();
        // Prime: a corrupt header fails here rather than at the first read.
        try {
            // With nothing requested, inflation just fills the output buffer, and the null
            // destination is never touched. The source must already stand at the zlib header.
            std::uint64_t remaining = 0;
            std::uint64_t copied = 0;
            zLibInflation(remaining, nullptr, copied);
        } catch (...) {
            // A constructor that throws does not run the destructor, so the zlib state has to be
            // freed here.
            inflateEnd(&zs_);
            throw;
        }
    }

    ~Impl() {
        // Members are destroyed before the base classes, so the owner's options word can still be
        // read here.
        source_.setOptions(owner_.options());
        if (initialised_) inflateEnd(&zs_);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Returns less than `count` only at the end of the zlib stream; compressed data that breaks
    // off earlier throws. With a buffer of 4, a read of 6 takes the 4 waiting bytes, inflates 4
    // more, hands out 2 and leaves 2 for the next read.
    std::uint64_t readSome(unsigned char* dst, std::uint64_t count) {
        if (count == 0) return 0;
        std::uint64_t remaining = count;
        std::uint64_t copied = 0;
        copyWaiting(remaining, dst, copied);
        while (remaining > 0 && !streamEnded_) {
            zLibInflation(remaining, dst, copied);
        }
        return copied;
    }

    void read(unsigned char* dst, std::uint64_t count) {
        // The bytes before the end have already been copied and consumed when this throws.
        if (readSome(dst, count) < count) {
            BOOST_THROW_EXCEPTION(BinaryFailure("Read position", make_error_code(StreamError::PositionOutOfBounds)));
        }
    }

    // Compressed data cannot be jumped over, so skipping inflates into a scratch buffer and drops
    // the result. Reaching the end of the zlib stream early is not an error. A skip of 100000
    // takes chunks of 65536 and 34464.
    void skip(std::uint64_t count) {
        if (count == 0 || (waiting() == 0 && streamEnded_)) return;
        unsigned char small[256];
        std::vector<unsigned char> large;
        unsigned char* buffer = small;
        std::uint64_t bufferLength = sizeof(small);
        if (count > sizeof(small)) {
            large.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536)));
            buffer = large.data();
            bufferLength = large.size();
        }
        if (count == IBinaryBase::toEnd) {
            // A short read marks the end; when the data ends exactly on a chunk, the next round
            // reads 0 and stops.
            while (readSome(buffer, bufferLength) == bufferLength) {
            }
            return;
        }
        std::uint64_t left = count;
        while (left > 0) {
            const std::uint64_t chunk = std::min(left, bufferLength);
            const std::uint64_t got = readSome(buffer, chunk);
            left -= got;
            if (got < chunk) break;
        }
    }

    // May read from the source and inflate, so it can throw on corrupt data. What it inflates
    // stays in the output buffer for the next read.
    bool eof() {
        if (waiting() > 0) return false;
        if (streamEnded_) return true;
        if (sourceExhausted_ && zs_.avail_in == 0) return true;
        // Input is left: inflate ahead to learn whether it yields more data.
        std::uint64_t remaining = 0;
        std::uint64_t copied = 0;
        zLibInflation(remaining, nullptr, copied);
        return waiting() == 0;
    }

private:
    void init() {
        input_.resize(bufferSize_);
        output_.resize(bufferSize_);
        std::memset(&zs_, 0, sizeof(zs_));
        zs_.next_in = input_.data();
        zs_.avail_in = 0;
        const int result = inflateInit(&zs_);
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result != Z_OK) {
            BOOST_THROW_EXCEPTION(std::runtime_error(zlibText("Unknown error during ZLib initialization", zs_)));
        }
        initialised_ = true;
        resetOutput();
    }

    // next_out is both where zlib writes next and the end of the inflated data. The bytes from
    // cursor_ up to it are inflated but not yet handed out.
    std::uint64_t outputPos() const { return static_cast<std::uint64_t>(zs_.next_out - output_.data()); }
    std::uint64_t waiting() const { return outputPos() - cursor_; }

    void resetOutput() {
        cursor_ = 0;
        zs_.next_out = output_.data();
        zs_.avail_out = bufferSize_;
    }

    void copyWaiting(std::uint64_t& remaining, unsigned char* dst, std::uint64_t& copied) {
        const std::uint64_t n = std::min(remaining, waiting());
        if (n > 0) {
            std::memcpy(dst + copied, output_.data() + cursor_, static_cast<std::size_t>(n));
            cursor_ += n;
            copied += n;
            remaining -= n;
        }
    }

    /// Copies up to `remaining` inflated bytes to `dst + copied`; inflates ahead
    /// while the output buffer has room.
    void zLibInflation(std::uint64_t& remaining, unsigned char* dst, std::uint64_t& copied) {
        if (streamEnded_) return;
        // Callers come here with nothing waiting. Rewinding gives inflate a whole empty buffer;
        // with avail_out at 0 it could not advance.
        if (waiting() == 0) resetOutput();
        int result = Z_OK;
        do {
            if (zs_.avail_in == 0) {
                if (!sourceExhausted_) {
                    // Takes up to a whole buffer, so the source may end up positioned past the end
                    // of the zlib stream.
                    const std::uint64_t got = source_.readSome(input_.data(), bufferSize_);
                    // A short read normally means the end; a source that hands out its data
                    // in smaller pieces is asked again unless it says it is at its end.
                    if (got < bufferSize_ && (got == 0 || source_.eof())) sourceExhausted_ = true;
                    zs_.next_in = input_.data();
                    zs_.avail_in = static_cast<uInt>(got);
                }
                if (zs_.avail_in == 0) {
                    // The compressed data ended before the end of the zlib stream.
                    if (remaining > 0) {
                        BOOST_THROW_EXCEPTION(std::runtime_error(
                            "An error occurred during zlib inflation: unexpected end of compressed data."));
                    }
                    return;
                }
            }
            result = inflate(&zs_, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) {
                BOOST_THROW_EXCEPTION(std::runtime_error(zlibText("An error occurred during zlib inflation", zs_)));
            }
            copyWaiting(remaining, dst, copied);
            // Once everything inflated has been handed out, the buffer is reused, so one call can
            // serve a request larger than the buffer. The loop ends when unread bytes fill it up
            // or the zlib stream ends.
            if (waiting() == 0) resetOutput();
        } while (zs_.avail_out > 0 && result == Z_OK);
        // Inflated bytes may still be waiting at this point, so the end of the zlib stream is not
        // yet the end for the reader.
        if (result == Z_STREAM_END) streamEnded_ = true;
    }

    IDecompressBinary& owner_;
    IBinaryBase& source_;
    uInt bufferSize_;
    bool sourceExhausted_ = false;
    bool streamEnded_ = false;
    std::vector<unsigned char> input_;
    std::vector<unsigned char> output_;
    std::uint64_t cursor_ = 0;
    z_stream zs_;
    bool initialised_ = false;
};

IDecompressBinary::IDecompressBinary(IBinaryBase& source, std::uint64_t bufferSize)
    : impl_(std::make_unique<Impl>(*this, source, bufferSize)) {}

IDecompressBinary::~IDecompressBinary() = default;

void IDecompressBinary::doRead(unsigned char* dst, std::uint64_t count) { impl_->read(dst, count); }

std::uint64_t IDecompressBinary::doReadSome(unsigned char* dst, std::uint64_t count) {
    return impl_->readSome(dst, count);
}

void IDecompressBinary::doSkip(std::uint64_t count) { impl_->skip(count); }

bool IDecompressBinary::doEof() { return impl_->eof(); }

}  // namespace vexo::binaryio
