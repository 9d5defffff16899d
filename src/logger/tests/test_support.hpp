#pragma once
// Helpers shared by the logging library's in-process tests.

#include "vexo/sys/system.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <mutex>
#include <sstream>
#include <string>

namespace logging_test {

inline boost::property_tree::ptree parseXml(const std::string& text) {
    std::istringstream in(text);
    boost::property_tree::ptree doc;
    boost::property_tree::read_xml(in, doc);
    return doc;
}

/// Collects what the logging library writes to the debugger output (its
/// diagnostics lines and debugger-output sinks) while it is alive.
class CapturedDiagnostics {
public:
    CapturedDiagnostics() {
        vexo::sys::setDebugOutputHandler([this](const char* text) {
            std::lock_guard lock(mutex_);
            text_ += text;
        });
    }
    ~CapturedDiagnostics() { vexo::sys::setDebugOutputHandler({}); }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace logging_test
