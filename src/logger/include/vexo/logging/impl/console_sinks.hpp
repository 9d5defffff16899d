#pragma once
// Sinks that write to the console streams or the debugger output, with an
// optional per-level colour layout.

#include "vexo/logging/sink.hpp"

#include <boost/property_tree/ptree_fwd.hpp>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vexo::logging::impl {

/// Per level (TRACE..FATAL): console attribute bits to set and the mask of the
/// current attributes to keep. Foreground colour bits 0-3 (blue 1, green 2,
/// red 4, bright 8), background the same shifted by 4, underline 0x8000.
/// A mask of 0xFFFF leaves the console alone for that level.
struct LevelOpcodes {
    std::array<std::uint16_t, 6> attributes{};
    std::array<std::uint16_t, 6> masks{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
};

/// Reads the optional "layout" child of a sink element.
void read_formatter(const boost::property_tree::ptree& sinkElement, std::optional<LevelOpcodes>& opcodes);
/// Builds the opcodes of a "vexo.logging.MultiColorLayout" element.
LevelOpcodes create_level_opcodes(const boost::property_tree::ptree& layoutElement);
/// The terminal escape sequence that shows an attribute pair ("" when the mask
/// leaves everything alone).
std::string escapeSequence(std::uint16_t attributes, std::uint16_t mask);

/// TRACE, DEBUG and INFO to standard output, WARN and above to standard error
/// (through std::cout and std::cerr).
class ConsoleSink final : public ISink {
public:
    ConsoleSink(std::mutex* consoleLock, const boost::property_tree::ptree& element);
    void write(const LogEvent& event) override;

private:
    std::mutex* consoleLock_;
    std::optional<LevelOpcodes> opcodes_;
};

/// Every record to the C stream stdout.
class StdOutSink final : public ISink {
public:
    StdOutSink(std::mutex* consoleLock, const boost::property_tree::ptree& element);
    void write(const LogEvent& event) override;

private:
    std::mutex* consoleLock_;
    std::optional<LevelOpcodes> opcodes_;
};

/// Every record to the C stream stderr.
class StdErrSink final : public ISink {
public:
    StdErrSink(std::mutex* consoleLock, const boost::property_tree::ptree& element);
    void write(const LogEvent& event) override;

private:
    std::mutex* consoleLock_;
    std::optional<LevelOpcodes> opcodes_;
};

/// Every record to the debugger output.
class DebugOutputSink final : public ISink {
public:
    explicit DebugOutputSink(std::mutex* consoleLock);
    void write(const LogEvent& event) override;

private:
    std::mutex* consoleLock_;
};

}  // namespace vexo::logging::impl
