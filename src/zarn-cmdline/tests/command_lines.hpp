#pragma once
// Command lines for the program's tests: the required options (kOtherRequired, from the example
// options) and the argument vector that the parser and the program's body take.

#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace vexo::zarn::testing {

/// `tokens`, then each option-and-value pair of `required` whose option `more` does not give
/// itself (so that it is given once), then `more`.
inline std::vector<std::string> withRequired(std::vector<std::string> tokens, const std::vector<std::string>& required,
                                             const std::vector<std::string>& more) {
    for (std::size_t k = 0; k + 1 < required.size(); k += 2) {
        if (std::find(more.begin(), more.end(), required[k]) != more.end()) continue;
        tokens.insert(tokens.end(), {required[k], required[k + 1]});
    }
    tokens.insert(tokens.end(), more.begin(), more.end());
    return tokens;
}

/// The tokens as an argument vector; valid while `tokens` lives unchanged.
inline std::vector<const char*> argvOf(const std::vector<std::string>& tokens) {
    std::vector<const char*> argv;
    argv.reserve(tokens.size());
    for (const auto& token : tokens) argv.push_back(token.c_str());
    return argv;
}

/// The error text of parsing "--ff <ff>", the required options and `more` (which replaces a
/// required option that it gives itself); "" when it parses. Standard output is swallowed.
inline std::string parseError(const std::vector<std::string>& more, ZarnCmdLine* into = nullptr,
                              const std::string& ff = "4d") {
    ZarnCmdLine local;
    ZarnCmdLine& cmdLine = into != nullptr ? *into : local;
    cmdLine.setup();
    const auto tokens = withRequired({"zarn", "--ff", ff}, withRequired({"-i", "x"}, kOtherRequired, {}), more);
    auto argv = argvOf(tokens);
    ::testing::internal::CaptureStdout();
    std::string error;
    try {
        cmdLine.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::testing::internal::GetCapturedStdout();
    return error;
}

}  // namespace vexo::zarn::testing
