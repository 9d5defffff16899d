/*
 * Checks the callback and event vocabulary of algorithms. The first test compares what cancelled
 * returns for a null pointer and for two callbacks with fixed answers. The second throws through
 * raiseFromCaller, catches the event, and compares its text fields and the location and stack
 * trace attached through boost::exception. The helper and the test share callerLine, which is
 * written just before each throw and read in the handler.
 */
#include "vexo/nupf/vocabulary/algorithm_callback.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <string>

namespace {

using vexo::nupf::IAlgorithmCallback;
using vexo::nupf::ProcessingEvent;

// The answer is set at construction and the reports do nothing, so a result can depend only on
// isCancelled.
class FixedCallback final : public IAlgorithmCallback {
public:
    explicit FixedCallback(bool cancel) : cancel_(cancel) {}
    bool isCancelled() const override { return cancel_; }
    void reportProgress(double) const override {}
    void reportEvent(const ProcessingEvent&) const override {}

private:
    bool cancel_;
};

// The null case matters because it lets an algorithm run without a callback: it counts as not
// cancelled.
TEST(AlgorithmCallback, CancelledAsksTheCallbackAndIsFalseWithoutOne) {
    const FixedCallback running(false);
    const FixedCallback stopped(true);
    EXPECT_FALSE(vexo::nupf::cancelled(nullptr));
    EXPECT_FALSE(vexo::nupf::cancelled(&running));
    EXPECT_TRUE(vexo::nupf::cancelled(&stopped));
}

int callerLine = 0;

// Kept out of line so that the throwing call stays in a function of its own, whose name the test
// looks for.
[[gnu::noinline]] void raiseFromCaller(const std::string& name, const std::string& detail) {
    // The throwing call must stay on the very next line, since + 1 is what makes the recorded
    // number match it.
    callerLine = __LINE__ + 1;
    vexo::nupf::throwProcessingEvent(name, detail);
}

// The event keeps its name, detail and text, and names the caller (not the helper) as
// function, file and line, with a stack trace attached.
TEST(ProcessingEvent, ThrownWithNameDetailAndTheCallersPlace) {
    struct Case {
        std::string name, detail, what;
    };
    const Case cases[] = {
        {"outOfMemory", "", "A NuPF-compatible algorithm produced an unhandled event 'outOfMemory'."},
        {"gapInInputData", "line 3",
         "A NuPF-compatible algorithm produced an unhandled event 'gapInInputData'(line 3)."},
    };
    for (const Case& c : cases) {
        try {
            raiseFromCaller(c.name, c.detail);
            // Reached only if nothing was thrown. An exception of another type passes the handler
            // below and fails the test in GoogleTest.
            FAIL() << "no exception for " << c.name;
        } catch (const ProcessingEvent& e) {
            EXPECT_EQ(e.name, c.name);
            EXPECT_EQ(e.detail, c.detail);
            EXPECT_EQ(std::string(e.what()), c.what);
            // The pointer form of the cast gives null when the event carries no boost::exception
            // part, and the ASSERT then leaves the test before the pointer is used.
            const auto* be = dynamic_cast<const boost::exception*>(&e);
            ASSERT_NE(be, nullptr);
            const auto* fn = boost::get_error_info<boost::throw_function>(*be);
            ASSERT_NE(fn, nullptr);
            // A substring is enough, as the recorded function may be a full signature and the file
            // may carry directories.
            EXPECT_NE(std::string(*fn).find("raiseFromCaller"), std::string::npos) << *fn;
            const auto* file = boost::get_error_info<boost::throw_file>(*be);
            ASSERT_NE(file, nullptr);
            EXPECT_NE(std::string(*file).find("vocabulary_test.cpp"), std::string::npos) << *file;
            const auto* line = boost::get_error_info<boost::throw_line>(*be);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(*line, callerLine);
            const auto* trace = vexo::diag::getStackTrace(*be);
            ASSERT_NE(trace, nullptr);
            EXPECT_FALSE(trace->frames.empty());
        }
    }
}

}  // namespace
