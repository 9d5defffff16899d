#pragma once
// A sink that appends records to one file and rolls it into numbered backups
// once it has grown past a configured size.

#include "vexo/logging/sink.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace vexo::logging::impl {

enum class RollingType { ResetOldest = 0, SteadyRotate = 1 };

class RollingFileSink final : public ISink {
public:
    static constexpr std::uint64_t defaultMaxFileSize = 1024000;
    static constexpr std::uint64_t minimumMaxFileSize = 10240;
    static constexpr std::uint32_t defaultMaxBackups = 10;

    /// Reads "file-path", "max-file-size", "max-backups" and "rolling-type" from
    /// the sink element, creates the folder and opens the file; throws on failure.
    explicit RollingFileSink(const boost::property_tree::ptree& element);
    ~RollingFileSink() override;

    void write(const LogEvent& event) override;

    const boost::filesystem::path& filePath() const { return filePath_; }
    std::uint64_t maxFileSize() const { return maxFileSize_; }
    std::uint32_t maxBackups() const { return maxBackups_; }
    RollingType rollingType() const { return rollingType_; }

    /// Backup n: the file path with ".bak_<n>" put before its extension.
    boost::filesystem::path backupFileName(std::uint32_t n) const;

private:
    void open();
    void doRollOverResetOldest();
    void doRollOverSteadyRotate();

    boost::filesystem::path filePath_;
    std::ofstream stream_;
    std::uint64_t maxFileSize_ = defaultMaxFileSize;
    std::uint32_t maxBackups_ = defaultMaxBackups;
    std::uint32_t nextBackupIndex_ = 0;
    RollingType rollingType_ = RollingType::ResetOldest;
    std::mutex writeLock_;
};

/// Size text ("500K", "2 MiB", "1024000") to bytes; nothing when the text does
/// not parse or the byte count does not fit 64 bits. A "-" sign is accepted only
/// for zero.
std::optional<std::uint64_t> parseFileSize(const std::string& text);
/// The effective size setting: default for unparsable text, 0 stays 0, values
/// below the minimum are raised to it.
std::uint64_t fileSizeSetting(const std::string& text);
/// The effective backup count: a decimal integer with optional sign, nothing
/// else; values below 1 and other texts give the default.
std::uint32_t backupCountSetting(const std::string& text);

/// Expands ${exe.home}, ${user.home}, ${user.data.home}, ${halvik.sys.data.home},
/// ${pid}, ${xpid} and ${env:NAME} in place. The number of replacements is
/// bounded, so self-referencing values cannot expand for ever.
void expandPlaceholders(std::string& path);

std::string asString(std::uint64_t value);
std::string asHexString(std::uint64_t value);

}  // namespace vexo::logging::impl
