// The configuration file of the registry: one option per line, "name=value" or a bare
// switch name, written from and read into the registered options.

#include "vexo/zarn/tclaps/cmd_line.hpp"

#include "vexo/logging/logger.hpp"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace TCLAPS {
namespace {

namespace fs = std::filesystem;

/// The status of whatever is at the path (a symbolic link counts as itself), not found
/// included; other failures of the query throw fs::filesystem_error.
fs::file_status statusOf(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec && status.type() != fs::file_type::not_found) throw fs::filesystem_error("cannot query", path, ec);
    return status;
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
    std::ifstream in;
    if (!fs::is_directory(fs::status(path))) in.open(path);
    if (!in.good() || !in.is_open()) {
        std::cout << "Could not read file '" << path << "' (but it does exist)." << std::endl;
        return false;
    }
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
                        VEXO_LOG_WARN(log)
                            << "'" << entries[e] << "' in config file: a switch takes no value; the line is ignored.";
                    }
                }
            }
            arg->setDelimiter(previous);
        }
    }
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (matched[e] || entries[e].rfind("--#", 0) == 0) continue;
        VEXO_LOG_WARN(log) << "'" << entries[e]
                           << "' in config file does not match any command line parameter key and is ignored.";
    }
    return true;
}

}  // namespace TCLAPS
