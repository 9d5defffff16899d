#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_path.hpp>
#include <vexo/io/ruv2sql/ruvlib/ruv_util.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sys/regular_file.hpp>

#include <boost/filesystem/operations.hpp>

#include <utf8.h>

#include <cstdio>
#include <sstream>

namespace vexo::io {

namespace RUV = VEXO::io::RUV;

RUVBlockedReader::RUVBlockedReader(const boost::filesystem::path& path)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.ruvblockedreader")), path_(checkAndGetRuvPath(path)) {
    const std::string text = path_.string();
    const auto invalid = utf8::find_invalid(text.begin(), text.end());
    if (invalid != text.end()) throw utf8::invalid_utf8(static_cast<std::uint8_t>(*invalid));
    if (!vexo::sys::openRegularFile(stream_, path_.string()))
        VEXO_THROW(Ruv2SqlCannotOpenFileError("Can't open file: " + path_.string()));
    boost::system::error_code ec;
    fileSize_ = boost::filesystem::file_size(path_, ec);
    if (ec) VEXO_THROW(Ruv2SqlCannotOpenFileError("Can't open file: " + path_.string()));
}

void RUVBlockedReader::readError(const std::string& what) {
    const int eof = stream_.eof() ? 1 : 0;
    const int fail = stream_.fail() ? 1 : 0;
    const int bad = stream_.bad() ? 1 : 0;
    const long long pos = static_cast<long long>(stream_.tellg());
    std::ostringstream s;
    s << "Error while " << what << ": eof=" << eof << " fail=" << fail << " bad=" << bad << " tellg=" << pos
      << " current_pos=" << currentResourcePosition_;
    VEXO_THROW(Ruv2SqlFileFormatError(s.str()));
}

void RUVBlockedReader::read(void* destination, std::uint64_t n) {
    stream_.read(static_cast<char*>(destination), static_cast<std::streamsize>(n));
    if (!stream_ || stream_.eof()) readError("reading " + std::to_string(n) + " bytes");
}

void RUVBlockedReader::seek(std::uint64_t position) {
    stream_.seekg(static_cast<std::streamoff>(position), std::ios::beg);
    if (!stream_) readError("seeking to position " + std::to_string(position));
}

void RUVBlockedReader::skip(std::int64_t offset) {
    stream_.seekg(static_cast<std::streamoff>(offset), std::ios::cur);
    if (!stream_) readError("skipping " + std::to_string(offset) + " bytes");
}

std::uint64_t RUVBlockedReader::tell() { return static_cast<std::uint64_t>(static_cast<std::streamoff>(stream_.tellg())); }

void RUVBlockedReader::requireAvailable(std::uint64_t n, const std::string& what) {
    const std::uint64_t pos = tell();
    if (pos > fileSize_ || n > fileSize_ - pos) {
        std::ostringstream s;
        s << "RUV: " << what << " of " << n << " bytes at offset " << pos << " runs past the end of the file (size "
          << fileSize_ << ")";
        RUV::formatError(s.str());
    }
}

std::uint64_t RUVBlockedReader::nextResource() {
    seek(currentResourcePosition_);
    if (logger_.isEnabled(vexo::logging::Level::TRACE))
        VEXO_LOG_TRACE(logger_) << "We're now at position 0x" << std::hex << currentResourcePosition_;
    walkEnd_ = WalkEnd::NotYet;
    walkEndPosition_ = currentResourcePosition_;
    if (currentResourcePosition_ >= fileSize_) {
        walkEnd_ = WalkEnd::EndOfFile;
        return 0;
    }
    unsigned char raw[RUV::_RESOURCE_HEADER::kSize];
    read(raw, sizeof raw);
    const auto header = RUV::_RESOURCE_HEADER::fromBytes(raw);
    if (logger_.isEnabled(vexo::logging::Level::TRACE))
        VEXO_LOG_TRACE(logger_) << "Resource type = 0x" << std::hex << header.type;
    if (header.type == RUV::RESTYPE_END) {
        walkEnd_ = WalkEnd::EndResource;
        return 0;
    }
    const std::uint64_t remaining = fileSize_ - currentResourcePosition_;
    if (header.type == RUV::RESTYPE_CONTAINER) {
        unsigned char total[4];
        read(total, sizeof total);
        const std::uint32_t totalSize = RUV::le<std::uint32_t>(total);
        lastResourceLength_ = totalSize;
        if (static_cast<std::int64_t>(totalSize) - 24 < 0) readError("verifying contained_data_size < 0");
        if (totalSize > remaining) {
            std::ostringstream s;
            s << "RUV: container resource at offset " << currentResourcePosition_ << " with total size " << totalSize
              << " runs past the end of the file (size " << fileSize_ << ")";
            RUV::formatError(s.str());
        }
        if (totalSize == 24) walkEnd_ = WalkEnd::EmptyContainer;
        return totalSize - 24;
    }
    if (header.size < RUV::_RESOURCE_HEADER::kSize || header.size > remaining) {
        std::ostringstream s;
        s << "RUV: resource of type 0x" << std::hex << header.type << std::dec << " at offset "
          << currentResourcePosition_ << " has size " << header.size
          << (header.size < RUV::_RESOURCE_HEADER::kSize ? ", less than its header"
                                                          : ", running past the end of the file");
        RUV::formatError(s.str());
    }
    skip(-8);
    lastResourceLength_ = header.size;
    return header.size;
}

}  // namespace vexo::io
