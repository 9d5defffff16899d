/*
 * Checks that throwLogic and throwRuntime report the place they are called from. Two small callers
 * record the line of their call, and a shared template catches the error and compares its type,
 * message, function, file and line. It also requires a stack trace that is not empty.
 */
#include "vexo/diag/throw.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// Set by the callers just before they throw, so it is valid only once the call has run.
int callerLine = 0;

// The helper call must stay on the line right after the assignment, or the recorded line is wrong.
[[gnu::noinline]] void logicFromCaller() {
    callerLine = __LINE__ + 1;
    vexo::diag::throwLogic("logic went wrong");
}

[[gnu::noinline]] void runtimeFromCaller() {
    callerLine = __LINE__ + 1;
    vexo::diag::throwRuntime("runtime went wrong");
}

/// The thrown error is of exactly the standard type, keeps the message and names the
/// caller (not the helper) as function, file and line, with a stack trace attached.
template <class Expected>
void expectThrownFromCaller(const std::function<void()>& call, const std::string& message, const char* function) {
    try {
        call();
        FAIL() << "no exception";
    } catch (const Expected& e) {
        // Only the logic error can be tested this way, since a runtime_error would always pass the
        // cast.
        if constexpr (std::is_same_v<Expected, std::logic_error>) {
            EXPECT_EQ(dynamic_cast<const std::runtime_error*>(static_cast<const std::exception*>(&e)), nullptr);
        }
        EXPECT_EQ(std::string(e.what()), message);
        const auto* be = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(be, nullptr);
        const auto* fn = boost::get_error_info<boost::throw_function>(*be);
        ASSERT_NE(fn, nullptr);
        EXPECT_NE(std::string(*fn).find(function), std::string::npos) << *fn;
        const auto* file = boost::get_error_info<boost::throw_file>(*be);
        ASSERT_NE(file, nullptr);
        EXPECT_NE(std::string(*file).find("throw_test.cpp"), std::string::npos) << *file;
        const auto* line = boost::get_error_info<boost::throw_line>(*be);
        ASSERT_NE(line, nullptr);
        // Compared here and not passed in as an argument, which would hold the value from before
        // the call.
        EXPECT_EQ(*line, callerLine);
        const auto* trace = vexo::diag::getStackTrace(*be);
        ASSERT_NE(trace, nullptr);
        EXPECT_FALSE(trace->frames.empty());
    }
}

TEST(ThrowHelpers, ThrowTheStandardErrorWithTheCallersPlaceAndATrace) {
    expectThrownFromCaller<std::logic_error>(logicFromCaller, "logic went wrong", "logicFromCaller");
    expectThrownFromCaller<std::runtime_error>(runtimeFromCaller, "runtime went wrong", "runtimeFromCaller");
}

}  // namespace
