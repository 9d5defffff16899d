#pragma once
// The parsed logging configuration: which sinks exist, the root level and root
// sinks, and per-logger levels and sinks.

#include "vexo/logging/sink.hpp"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vexo::logging::impl {

/// The built-in configuration: one console sink, root level INFO.
extern const char* const defaultConfigurationText;

/// "TRACE".."FATAL" to their levels (exact, case-sensitive); nothing otherwise.
bool levelFromName(const std::string& name, Level::type& level);
/// "TRACE".."FATAL".
const char* levelName(Level::type level);

/// Reads an attribute holding a level name. A missing attribute gives `fallback`
/// when one is given, else the property tree's missing-node error; a text that is
/// not a level name throws the property tree's data-conversion error.
Level::type readLevelAttribute(const boost::property_tree::ptree& element, const char* attribute,
                               const Level::type* fallback);

class LoggerSettings {
public:
    struct LoggerEntry {
        Level::type level = Level::INFO;
        std::vector<SinkInfo> sinks;
        bool nullReference = false;
    };

    /// Finds, reads and parses the configuration (falling back to the built-in default).
    explicit LoggerSettings(std::mutex* consoleLock);
    /// Parses the given document (falling back to the built-in default).
    LoggerSettings(std::mutex* consoleLock, const boost::property_tree::ptree& document);

    /// The level and sinks a new logger of this name gets: the exact entry, else
    /// the nearest configured dotted ancestor, else the root.
    std::pair<Level::type, std::vector<SinkInfo>> get_logger_settings(const std::string& name) const;

    std::mutex* consoleLock;
    std::unordered_map<std::string, LoggerEntry> loggers;
    Level::type rootLevel = Level::INFO;
    std::vector<SinkInfo> rootSinks;

    struct Impl {
        /// The configuration document by the fixed lookup order.
        static boost::property_tree::ptree find_configuration();
        /// Parses; on any error reports it and parses the built-in default instead.
        static void try_parse_configuration(LoggerSettings& settings, const boost::property_tree::ptree& document);
        /// Fills the settings from the document or throws.
        static void parse_configuration(LoggerSettings& settings, const boost::property_tree::ptree& document);
    };
};

}  // namespace vexo::logging::impl
