/*
 * Appends log records to one file and moves that file to numbered backups once it has grown past a
 * limit. The constructor reads the path and limits from a property tree, expands placeholders,
 * creates the folder and opens the stream; an unusable path throws, while bad limits fall back to
 * defaults. Each write takes the lock, compares the size on disk with the limit, runs one of two
 * roll-overs if needed and then appends. The roll-overs take no lock themselves and rely on the
 * one held by write.
 */
#include "vexo/logging/impl/rolling_file_sink.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/internal.hpp"
#include "vexo/sys/system.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <utf8.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <vector>

namespace vexo::logging::impl {
namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using boost::system::error_code;

// Bounds the expansion of placeholders whose replacements contain placeholders again.
constexpr int kMaxReplacements = 256;

// The values are functions, so a replacement is computed when a path names it, not when the table
// is built. Keys hold the whole token with its braces.
const std::map<std::string, std::function<std::string()>>& placeholderTable() {
    static const std::map<std::string, std::function<std::string()>> table{
        {"${exe.home}", [] { return sys::executablePath().parent_path().string(); }},
        {"${user.home}", [] { return sys::userHome().string(); }},
        {"${user.data.home}", [] { return sys::userDataHome().string(); }},
        {"${halvik.sys.data.home}", [] { return sys::systemDataHome(true, nullptr).string(); }},
        {"${pid}", [] { return asString(sys::currentProcessId()); }},
        {"${xpid}", [] { return asHexString(sys::currentProcessId()); }},
    };
    return table;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Moves a file, replacing the target; copies when the two are on different volumes.
void moveFile(const fs::path& from, const fs::path& to, error_code& ec) {
    fs::rename(from, to, ec);
    // A rename cannot cross volumes. The source is removed after the copy has succeeded, so a
    // failed copy leaves the records where they were and its error in ec.
    if (ec == boost::system::errc::cross_device_link) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (!ec) fs::remove(from, ec);
    }
}

std::string millisecondsNow() {
    using namespace std::chrono;
    return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void report(int severity, const std::string& message) { VEXO_LOGGING_REPORT(severity, message.c_str()); }

// Deletes a backup; when that fails, moves it aside under its name plus the time.
// Returns the outcome of the last operation.
error_code removeBackup(const fs::path& backup) {
    error_code ec;
    fs::remove(backup, ec);
    if (!ec) return ec;
    report(InternalError, "Error when trying to delete old log file: " + backup.string() + "\n");
    const fs::path fallback(backup.string() + millisecondsNow());
    // Overwrites the error of the failed deletion: if the move works, success is returned, because
    // the backup's name is free again and that is what the roll-over needs.
    moveFile(backup, fallback, ec);
    if (ec) {
        report(InternalError, "And we also cannot rename it!\n");
    } else {
        report(InternalWarn, "So we rename it to filename: " + fallback.string() + "\n");
    }
    return ec;
}

/// The environment variables that a configured path names, in order.
std::vector<std::string> environmentNames(const std::string& configured) {
    std::vector<std::string> names;
    std::size_t position = 0;
    while ((position = configured.find("${env:", position)) != std::string::npos) {
        const std::size_t close = configured.find('}', position);
        if (close == std::string::npos) break;
        // Skips the six characters of "${env:". In "${env:A}/x" the brace is at 7, so one
        // character from 6 is taken. An empty name is left out, as expandPlaceholders does not
        // replace "${env:}" either.
        if (close > position + 6) names.push_back(configured.substr(position + 6, close - position - 6));
        position = close + 1;
    }
    return names;
}

/// 'Log file path has no folder part: "${env:ZARN_LOG}" expanded to "" (ZARN_LOG is not set); set
/// ZARN_LOG to a path with a folder part, such as logs/run.log'. A variable that is set is shown
/// with its value ('ZARN_LOG is "run.log"') or as empty.
std::string noFolderPartText(const std::string& configured, const std::string& expanded) {
    std::string text = "Log file path has no folder part: \"" + configured + "\"";
    if (configured != expanded) text += " expanded to \"" + expanded + "\"";
    const auto names = environmentNames(configured);
    if (names.empty()) return text + "; give a path with a folder part, such as logs/run.log";
    std::string notes;
    for (const auto& name : names) {
        const auto value = sys::utf8::getenvvar(name);
        if (!notes.empty()) notes += "; ";
        notes += name + (!value ? " is not set" : value->empty() ? " is empty" : " is \"" + *value + "\"");
    }
    return text + " (" + notes + "); set " + names.front() + " to a path with a folder part, such as logs/run.log";
}

}  // namespace

std::string asString(std::uint64_t value) { return std::to_string(value); }

std::string asHexString(std::uint64_t value) {
    char buffer[20];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    (void)ec;
    return std::string(buffer, end);
}

// Reads a sign, digits and an optional unit. Units are powers of two with or without the "i": "10
// MB" and "10MiB" both give 10 << 20 = 10485760. Missing digits, a negative size, an unknown unit,
// trailing text or a result past the signed 64-bit range give an empty optional, while "-0" counts
// as zero.
std::optional<std::uint64_t> parseFileSize(const std::string& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && isSpace(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digitsStart = i;
    unsigned __int128 value = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
        // Checked after each digit, so value is at most 2^63 - 1 before the next multiplication by
        // ten and cannot overflow 128 bits.
        if (value > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        ++i;
    }
    if (i == digitsStart) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    while (i < n && isSpace(text[i])) ++i;
    if (i < n) {
        int shift = -1;
        switch (text[i]) {
            case 'B': shift = 0; break;
            case 'K':
            case 'k': shift = 10; break;
            case 'M': shift = 20; break;
            case 'G': shift = 30; break;
            case 'T': shift = 40; break;
            case 'E': shift = 60; break;
            case 'Z': shift = 70; break;
            case 'Y': shift = 80; break;
            default: return std::nullopt;
        }
        ++i;
        if (i < n && text[i] == 'i') ++i;
        if (i < n) {
            if (text[i] != ' ' && text[i] != '\t' && text[i] != 'B') return std::nullopt;
            ++i;
            while (i < n && isSpace(text[i])) ++i;
            if (i < n) return std::nullopt;
        }
        // A byte count beyond the signed 64-bit range is not a size (never wrapped).
        if (value != 0) {
            if (shift >= 63) return std::nullopt;
            // Compares before shifting, so no high bits are lost: for "E" the bound is (2^63 - 1)
            // >> 60 = 7, which lets "7E" through and refuses "8E".
            if (value > (static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) >> shift)) {
                return std::nullopt;
            }
        }
        value = shift >= 64 ? 0 : value << shift;
    }
    return static_cast<std::uint64_t>(value);
}

std::uint64_t fileSizeSetting(const std::string& text) {
    const auto size = parseFileSize(text);
    if (!size) return RollingFileSink::defaultMaxFileSize;
    // Zero has to leave before the minimum is applied, because write takes it to mean no limit.
    if (*size == 0) return 0;
    return *size < RollingFileSink::minimumMaxFileSize ? RollingFileSink::minimumMaxFileSize : *size;
}

// Accepts a whole decimal number from 1 to 4294967295 and gives the default for anything else,
// such as "5 ", where from_chars stops before the end. The lower bound matters to the roll-overs:
// one takes a remainder by the count, the other subtracts one from it.
std::uint32_t backupCountSetting(const std::string& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;  // from_chars takes a '-' but not a '+'
    long long value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last || first == last) {
        return RollingFileSink::defaultMaxBackups;
    }
    if (value < 1 || value > std::numeric_limits<std::uint32_t>::max()) return RollingFileSink::defaultMaxBackups;
    return static_cast<std::uint32_t>(value);
}

// Replaces placeholders in place and starts again from the left after each one, since the new text
// may hold more. A "$" without "{" after it, or a missing closing brace, ends the scan.
void expandPlaceholders(std::string& path) {
    std::size_t position = 0;
    int replacements = 0;
    for (;;) {
        const std::size_t dollar = path.find('$', position);
        if (dollar == std::string::npos || dollar + 1 >= path.size() || path[dollar + 1] != '{') return;
        const std::size_t close = path.find('}', dollar);
        if (close == std::string::npos) return;
        const std::string token = path.substr(dollar, close - dollar + 1);
        std::optional<std::string> replacement;
        const auto& table = placeholderTable();
        if (auto it = table.find(token); it != table.end()) {
            replacement = it->second();
        } else if (token.size() >= 8 && token.compare(0, 6, "${env:") == 0) {
            replacement = sys::utf8::getenvvar(token.substr(6, token.size() - 7)).value_or(std::string());
        }
        if (!replacement) {
            // An unknown token stays, and the search resumes just behind its "$" rather than its
            // brace, so a token nested inside is still found: with process id 42, "${foo${pid}}"
            // becomes "${foo42}".
            position = dollar + 1;
            continue;
        }
        // Without this, a variable that holds its own placeholder would loop forever. The path
        // keeps the result of the first 256 replacements.
        if (++replacements > kMaxReplacements) {
            VEXO_LOGGING_REPORT(InternalWarn,
                                ("Placeholder expansion stopped after too many replacements: " + path + "\n").c_str());
            return;
        }
        path.replace(dollar, token.size(), *replacement);
        position = 0;
    }
}

RollingFileSink::RollingFileSink(const ptree& element) {
    std::string path = element.get_child("file-path").data();
    if (const auto invalid = ::utf8::find_invalid(path.begin(), path.end()); invalid != path.end()) {
        VEXO_THROW(::utf8::invalid_utf8(static_cast<std::uint8_t>(*invalid)));
    }
    const std::string configured = path;
    expandPlaceholders(path);
    filePath_ = fs::path(path);
    if (!filePath_.has_parent_path()) {
        VEXO_THROW(fs::filesystem_error(noFolderPartText(configured, path), filePath_,
                                        error_code(EINVAL, boost::system::system_category())));
    }
    fs::create_directories(filePath_.parent_path());
    open();
    if (!stream_.is_open()) {
        VEXO_THROW(fs::filesystem_error("Failed to open file for writing", filePath_,
                                        error_code(EIO, boost::system::system_category())));
    }
    if (auto size = element.get_child_optional("max-file-size")) maxFileSize_ = fileSizeSetting(size->data());
    if (auto count = element.get_child_optional("max-backups")) maxBackups_ = backupCountSetting(count->data());
    if (auto type = element.get_child_optional("rolling-type")) {
        const std::string& text = type->data();
        if (text == "steady-rotate") {
            rollingType_ = RollingType::SteadyRotate;
        } else if (text != "reset-oldest") {
            // Not fatal: rollingType_ keeps its initial value, just as it does for "reset-oldest".
            report(InternalWarn, "Invalid rolling-type provided: " + text + "\n");
        }
    }
}

RollingFileSink::~RollingFileSink() = default;

void RollingFileSink::open() {
    stream_.clear();
    // Records are written byte for byte: "\n" stays a single line feed.
    stream_.open(filePath_.string(), std::ios::out | std::ios::app | std::ios::binary);
}

// Puts the number in front of the last extension: with n = 2, logs/run.log gives
// logs/run.bak_2.log and logs/run gives logs/run.bak_2.
fs::path RollingFileSink::backupFileName(std::uint32_t n) const {
    const fs::path name = filePath_.filename();
    const std::string file = name.string();
    const std::size_t dot = file.rfind('.');
    const bool hasExtension = dot != std::string::npos && file != "." && file != "..";
    const std::string stem = hasExtension ? file.substr(0, dot) : file;
    const std::string extension = hasExtension ? file.substr(dot) : std::string();
    return filePath_.parent_path() / (stem + ".bak_" + asString(n) + extension);
}

void RollingFileSink::write(const LogEvent& event) {
    std::lock_guard lock(writeLock_);
    if (maxFileSize_ != 0) {
        error_code ec;
        // Asking the disk also counts records from before this run. As the check precedes the
        // write, the file can pass the limit by its last record. When the size cannot be read,
        // there is no roll-over.
        const auto size = fs::file_size(filePath_, ec);
        if (!ec && size > maxFileSize_) {
            if (rollingType_ == RollingType::ResetOldest) {
                doRollOverResetOldest();
            } else {
                doRollOverSteadyRotate();
            }
        }
    }
    if (stream_.is_open()) {
        stream_.write(event.text.data(), static_cast<std::streamsize>(event.text.size()));
        // Flushed per record, so the size read by the next call includes it.
        stream_.flush();
    } else {
        write_internal(InternalError, event.text.c_str());
    }
}

// Uses the backup names in turn: with maxBackups_ at 3 the index goes 0, 1, 2, 0. Other backups
// are not renamed, so a lower number does not mean a newer file.
void RollingFileSink::doRollOverResetOldest() {
    const fs::path backup = backupFileName(nextBackupIndex_);
    error_code ec;
    if (sys::pathExists(backup, ec)) removeBackup(backup);
    // Closed before the move, because Windows normally refuses to rename a file that is open.
    stream_.close();
    moveFile(filePath_, backup, ec);
    if (ec) report(InternalError, "Error when trying to rename log file to backup one.\n");
    open();
    if (!stream_.is_open()) {
        report(InternalError, "Failed to open file for writing: " + filePath_.string() +
                                  "\nFalling back to output into error channel instead\n");
    }
    nextBackupIndex_ = (nextBackupIndex_ + 1) % maxBackups_;
}

// Keeps backups ordered by age, number 0 being the newest. With maxBackups_ at 3 it removes bak_2,
// moves bak_1 to bak_2 and bak_0 to bak_1, then the log to bak_0. The first failure is held in
// current and stops the chain.
void RollingFileSink::doRollOverSteadyRotate() {
    fs::path target = backupFileName(maxBackups_ - 1);
    error_code current;
    if (sys::pathExists(target, current)) {
        current = removeBackup(target);
    }
    // Runs from high to low so that a target is vacated before something moves into it. For
    // maxBackups_ 3 the body sees n = 1, then 0; for 1 it does not run. A missing number is passed
    // over, as target still steps down.
    for (std::uint32_t n = maxBackups_ - 1; n-- > 0 && !current;) {
        const fs::path source = backupFileName(n);
        if (sys::pathExists(source, current)) {
            moveFile(source, target, current);
            if (current) {
                report(InternalError,
                       "Error when trying to rename log file: " + source.string() + " to " + target.string() + "\n");
            }
        }
        target = source;
    }
    // Returns before the stream is closed, so records continue in the oversized file and the next
    // write tries the roll-over again.
    if (current) {
        report(InternalError, "Failed to rotate: " + filePath_.string() +
                                  "\nThe original file will still be used regardless of file size excess.\n");
        return;
    }
    stream_.close();
    const fs::path first = backupFileName(0);
    error_code ec;
    moveFile(filePath_, first, ec);
    if (ec) {
        report(InternalError,
               "Error when trying to rename log file: " + filePath_.string() + " to " + first.string() + "\n");
    }
    open();
    if (!stream_.is_open()) {
        report(InternalError, "Failed to open file for writing: " + filePath_.string() +
                                  "\nFalling back to output into error channel instead\n");
    }
}

}  // namespace vexo::logging::impl
