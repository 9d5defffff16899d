// The configuration file of the registry: one option per line, "name=value" or a bare
// switch name, written from and read into the registered options.

#include "vexo/zarn/tclaps/cmd_line.hpp"

#include "vexo/logging/logger.hpp"

#include <utf8.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace TCLAPS {
namespace {

namespace fs = std::filesystem;

// A file that is not a configuration file (a binary, a log) would fill the console with one
// warning per line: the first few are shown, then one record counts the rest.
constexpr std::size_t kMaxEchoedEntries = 5;

/// A line of the file as a log record can show it: control bytes (a terminal would act on them)
/// and bytes that are no UTF-8 as "\xNN"; printable ASCII and valid UTF-8 stay as they are.
std::string printable(const std::string& text) {
    static const char* const kDigits = "0123456789abcdef";
    std::string shown;
    const auto escape = [&](unsigned char c) {
        shown += "\\x";
        shown += kDigits[c >> 4];
        shown += kDigits[c & 0xF];
    };
    auto at = text.begin();
    while (at != text.end()) {
        const auto invalid = utf8::find_invalid(at, text.end());
        for (; at != invalid; ++at) {
            const auto c = static_cast<unsigned char>(*at);
            if (c < 0x20 || c == 0x7F) {
                escape(c);
            } else {
                shown += *at;
            }
        }
        if (at != text.end()) escape(static_cast<unsigned char>(*at++));
    }
    return shown;
}

/// The status of whatever is at the path (a symbolic link counts as itself), not found
/// included; other failures of the query throw fs::filesystem_error.
fs::file_status statusOf(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("cannot query", path, ec);
    return status;
}

/// Closes a descriptor when it goes.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

/// Reads a configuration file whole into `text`; returns why it cannot ("" when it could).
/// Only a regular file (a symbolic link followed) of at most kMaxConfigFileBytes is read: a
/// FIFO would block the open and the read, a device such as /dev/zero never ends. The open
/// does not wait for a FIFO's writer; the type is checked on the opened file itself.
std::string readSmallRegularFile(const std::string& path, std::string& text) {
    const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) return std::string("cannot be queried: ") + std::strerror(errno);
    if (!S_ISREG(info.st_mode)) return "is not a regular file";
    if (info.st_size > static_cast<off_t>(kMaxConfigFileBytes)) {
        return "is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
    }
    text.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n == 0) return "";
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string("cannot be read: ") + std::strerror(errno);
        }
        // The file may have grown since it was measured.
        if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
            return "is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> readEntries(std::istream& in) {
    std::vector<std::string> entries;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // An empty line would read as "--", the ignore-rest switch: it means nothing here.
        if (line.empty()) continue;
        entries.push_back("--" + line);
    }
    return entries;
}

}  // namespace

bool CmdLine::writeConfigFile(const std::string& path) {
    if (statusOf(path).type() != fs::file_type::not_found) {
        std::cout << "Config file '" << path << "' exists already. Exiting without write." << std::endl;
        return false;
    }
    auto out = std::make_shared<std::ofstream>(path);
    if (!out->good()) {
        std::cout << "Could not open output stream for config file '" << path << "'." << std::endl;
        return false;
    }
    const bool written = writeConfigStream(out);
    out->close();
    if (written && !out->good()) {
        std::cout << "Could not write config file '" << path << "'." << std::endl;
        return false;
    }
    return written;
}

bool CmdLine::writeConfigStream(const std::shared_ptr<std::ostream>& out) {
    if (!out || !out->good()) {
        std::cout << "Could not open output stream for config file." << std::endl;
        return false;
    }
    auto printer = std::make_shared<ConfigOstreamArgPrinter>(out);
    const std::list<std::shared_ptr<Arg>> args = argList_;
    for (const auto& arg : args) {
        arg->setPrinter(printer);
        arg->print();
    }
    out->flush();
    return true;
}

bool CmdLine::readConfigFile(const std::string& path, bool overwrite, char delimiter) {
    const fs::file_status status = statusOf(path);
    if (status.type() == fs::file_type::not_found) {
        std::cout << "Config file '" << path << "' does not exist." << std::endl;
        return false;
    }
    std::string text;
    if (const std::string reason = readSmallRegularFile(path, text); !reason.empty()) {
        VEXO_LOG_WARN(vexo::logging::Logger::getLogger("vexo.cmdline.readconfig"))
            << "Config file '" << path << "' " << reason << ".";
        std::cout << "Could not read file '" << path << "' (but it does exist)." << std::endl;
        return false;
    }
    std::istringstream in(text);
    return readConfigStream(in, overwrite, delimiter);
}

bool CmdLine::readConfigStream(std::istream& in, bool overwrite, char delimiter) {
    std::vector<std::string> entries = readEntries(in);
    std::vector<bool> matched(entries.size(), false);
    // A "--" on the command line ends the command line, not the file.
    const bool ignoring = Arg::ignoreRest();
    Arg::setIgnoreRest(false);
    struct RestoreIgnoreRest {
        bool value;
        ~RestoreIgnoreRest() { Arg::setIgnoreRest(value); }
    } restore{ignoring};
    const auto log = vexo::logging::Logger::getLogger("vexo.cmdline.readconfig");
    const std::list<std::shared_ptr<Arg>> args = argList_;
    for (const auto& arg : args) {
        for (std::size_t e = 0; e < entries.size(); ++e) {
            const char previous = arg->getDelimiter();
            arg->setDelimiter(delimiter);
            std::string name = entries[e];
            std::string value;
            arg->trimFlag(name, value);
            if (arg->argMatches(name)) {
                matched[e] = true;
                if (!arg->isSet() || overwrite) {
                    arg->reset();
                    int position = static_cast<int>(e);
                    bool taken = false;
                    try {
                        taken = arg->processArg(&position, entries);
                    } catch (...) {
                        arg->setDelimiter(previous);
                        throw;
                    }
                    // A switch given a value ("noFeatureFinding=1") stays off: say so.
                    if (!taken) {
                        VEXO_LOG_WARN(log) << "'" << printable(entries[e])
                                           << "' in config file: a switch takes no value; the line is ignored.";
                    }
                }
            }
            arg->setDelimiter(previous);
        }
    }
    std::size_t unmatched = 0;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (matched[e] || entries[e].rfind("--#", 0) == 0) continue;
        if (++unmatched > kMaxEchoedEntries) continue;
        VEXO_LOG_WARN(log) << "'" << printable(entries[e])
                           << "' in config file does not match any command line parameter key and is ignored.";
    }
    if (unmatched > kMaxEchoedEntries) {
        VEXO_LOG_WARN(log) << unmatched - kMaxEchoedEntries << " more lines of the config file match no command line "
                           << "parameter key and are ignored (is it a configuration file written by --write?).";
    }
    return true;
}

}  // namespace TCLAPS
