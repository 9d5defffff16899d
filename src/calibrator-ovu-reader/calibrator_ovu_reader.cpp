/*
 * Loads a calibrator file into an organizer and answers calibration queries from it. Opening
 * checks the path, reads two header words, then a length and that many bytes, and hands the whole
 * buffer to the organizer for parsing. Queries need a preceding successful open.
 */
#include "vexo/io/calibrator_ovu_reader.hpp"

#include "vexo/io/ovu_reader/records.hpp"
#include "vexo/sys/regular_file.hpp"

#include <vexo/binaryio/heap_binary.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <boost/filesystem/operations.hpp>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vexo::io {

namespace {

/// Reads up to `count` bytes; bytes the file lacks read as zero.
void readZeroFilled(std::istream& in, unsigned char* target, std::size_t count) {
    std::memset(target, 0, count);
    in.read(reinterpret_cast<char*>(target), static_cast<std::streamsize>(count));
    // A short read sets the stream's fail state, which would block later reads. Once cleared, they
    // simply deliver zeros, so an empty file yields version 0 and is refused by open.
    in.clear();
}

std::uint32_t readWord(std::istream& in) {
    unsigned char bytes[4];
    readZeroFilled(in, bytes, 4);
    std::uint32_t value = 0;
    // The bytes are taken in the host's byte order.
    std::memcpy(&value, bytes, 4);
    return value;
}

}  // namespace

CalibratorOvuReader::CalibratorOvuReader()
    : organizer_(std::make_unique<ovu_reader::CDataFileCalibrationOrganizer>()) {}

CalibratorOvuReader::~CalibratorOvuReader() = default;

bool CalibratorOvuReader::open(const boost::filesystem::path& path) {
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader");
    // Resetting before any check means a failed open does not leave the previous file's
    // calibrations in use.
    organizer_->Reset();
    boost::system::error_code ec;
    const auto status = boost::filesystem::status(path, ec);
    if (ec || !boost::filesystem::exists(status)) {
        VEXO_LOG_INFO(log) << "Specified OVU file '" << path.string() << "' doesn't exist.";
        return false;
    }
    if (!boost::filesystem::is_regular_file(status)) {
        VEXO_LOG_INFO(log) << "'" << path.string() << "' is not a regular file (expecting name of Calibrator.ovu).";
        return false;
    }
    std::ifstream file;
    if (!vexo::sys::openRegularFile(file, path.string())) {
        VEXO_LOG_INFO(log) << "'" << path.string() << "' couldn't be opened.";
        return false;
    }
    const std::uint32_t fileVersion = readWord(file);
    // The read must stay, as it moves the position on to the length word.
    readWord(file);  // second header word, not used
    VEXO_LOG_DEBUG(log) << "OVU file version = " << fileVersion;
    // Version 1 throws while other versions besides 2 return false, so callers must expect both
    // outcomes.
    if (fileVersion == 1) ovu_reader::throwUntestedCodePath();
    if (fileVersion != 2) return false;

    const std::uint32_t length = readWord(file);
    // Checked before the buffer is allocated, because the length comes straight from the file.
    // Exactly 256 MiB is still accepted.
    if (length > ovu_reader::MaxObjectStreamSize) {
        VEXO_THROW(std::runtime_error("Calibrator.ovu declares an object stream of " + std::to_string(length) +
                                      " bytes, more than the " + std::to_string(ovu_reader::MaxObjectStreamSize) +
                                      " bytes that are loaded."));
    }
    std::vector<unsigned char> stream(length);
    if (length > 0) readZeroFilled(file, stream.data(), length);
    file.close();

    // The reader is given a pointer into the local buffer, so that buffer has to outlive the
    // extraction.
    binaryio::IHeapBinary in(stream.data(), stream.size());
    organizer_->ExtractFromBlob(in);
    return true;
}

bool CalibratorOvuReader::getCalibrator(std::uint64_t spectrum, EPolarity polarity,
                                        vexo::calibration::ICalibrationTransformatorPtr& calibrator) const {
    if (!organizer_->isOpened()) VEXO_THROW(std::runtime_error("No Calibrator.ovu opened."));
    return organizer_->GetCalibrator(static_cast<std::uint32_t>(spectrum), polarity, 0, calibrator);
}

}  // namespace vexo::io
