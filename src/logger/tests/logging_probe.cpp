// A small program that logs what its command line says, for the tests that
// check the logging configuration lookup and the console output of whole runs.
//
//   logging_probe <logger> <LEVEL> <message> [<logger> <LEVEL> <message> ...]
//
// It exports the two configuration hooks; they supply text only when the
// environment variables PROBE_LOGCONF_TEXT / PROBE_LOGCONF_PATH are set.

#include "vexo/logging/logger.hpp"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

extern "C" {
__attribute__((visibility("default"))) void vexo_logging_get_logconf(std::string& text) {
    if (const char* t = std::getenv("PROBE_LOGCONF_TEXT")) text = t;
    if (std::getenv("PROBE_HOOK_THROWS") != nullptr) throw std::runtime_error("hook failed on purpose");
}
__attribute__((visibility("default"))) void vexo_logging_get_logconf_path(std::string& path) {
    if (const char* p = std::getenv("PROBE_LOGCONF_PATH")) path = p;
}
}

namespace {
// Constructed before the logger registry, so destroyed after it: with
// PROBE_LOG_AT_EXIT set it asks for a logger once the registry is gone.
struct AskAtExit {
    ~AskAtExit() {
        if (std::getenv("PROBE_LOG_AT_EXIT") == nullptr) return;
        try {
            vexo::logging::Logger::getLogger("vexo.late");
            std::cerr << "late logger obtained\n";
        } catch (const std::exception& e) {
            std::cerr << "late logger refused: " << e.what() << "\n";
        }
    }
} askAtExit;
}  // namespace

int main(int argc, char** argv) {
    using vexo::logging::Level;
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    try {
        for (int i = 1; i + 2 < argc; i += 3) {
            const auto logger = vexo::logging::Logger::getLogger(argv[i]);
            int level = -1;
            for (int l = 0; l < 6; ++l) {
                if (std::strcmp(argv[i + 1], names[l]) == 0) level = l;
            }
            if (level < 0) {
                std::cerr << "unknown level " << argv[i + 1] << "\n";
                return 2;
            }
            vexo::logging::LogStream(logger, static_cast<Level::type>(level)) << argv[i + 2];
        }
    } catch (const std::exception& e) {
        std::cerr << "probe failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
