#pragma once
// Where in an older-format data set an error was found: the file and the spectrum are
// attached to an error as it leaves the read of that file or spectrum, and the reading
// nodes name both to the user together with what was wrong.
//
//   catch (const Ruv2SqlFileFormatError& e) {
//       // "x.d/analysis.ruv_idx: RUV: resource of type 0x30 at offset 1708 has size …"
//       throw ProcessingEvent("DataCorrupt", describeDataSetError(e, fileName));
//   }

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>
#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace vexo::io {

struct DamagedFileTag {};
/// The path of the data set's file in which an error was found.
using DamagedFileInfo = boost::error_info<DamagedFileTag, std::string>;

struct DamagedSpectrumTag {};
/// The number of the spectrum that was being read when an error was found.
using DamagedSpectrumInfo = boost::error_info<DamagedSpectrumTag, std::int64_t>;

/// "<file>: spectrum <n>: <what()>": the file attached to the error, else `fileName`, unless
/// the text names it already; the spectrum when one is attached and the text does not name it.
std::string describeDataSetError(const std::exception& error, const std::string& fileName);

/// The detail of a missing or unopenable file: `fileName`, unless the error is about another
/// file of the data set (attached to it, or named in its text as the index and extra files
/// are: "x.d/analysis.ruv_idx" beside "x.d/analysis.ruv"); then the error described as
/// describeDataSetError does, naming that file and what is wrong with it.
std::string describeFileError(const std::exception& error, const std::string& fileName);

/// The detail of a cache that could not be written or read back: `fileName`, then ": " and why
/// (the error described as describeDataSetError does), so that the file name stays first.
std::string describeCacheError(const std::exception& error, const std::string& fileName);

/// Runs `read`; an error with Boost error information (every error thrown with VEXO_THROW)
/// that leaves it names `file`, unless it names a file already.
template <class F>
decltype(auto) whileReadingFile(const boost::filesystem::path& file, F&& read) {
    try {
        return std::forward<F>(read)();
    } catch (boost::exception& e) {
        if (boost::get_error_info<DamagedFileInfo>(e) == nullptr) e << DamagedFileInfo(file.string());
        throw;
    }
}

/// Runs `read`; an error with Boost error information that leaves it names the spectrum,
/// unless it names one already.
template <class F>
decltype(auto) whileReadingSpectrum(std::int64_t spectrum, F&& read) {
    try {
        return std::forward<F>(read)();
    } catch (boost::exception& e) {
        if (boost::get_error_info<DamagedSpectrumInfo>(e) == nullptr) e << DamagedSpectrumInfo(spectrum);
        throw;
    }
}

}  // namespace vexo::io
