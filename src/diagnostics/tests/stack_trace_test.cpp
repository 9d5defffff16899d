/*
 * Checks that a stack trace names the right functions, files and lines, whether it is captured
 * directly or attached to an exception by VEXO_THROW. Small functions that are kept out of line
 * record the line on which they throw or capture, and the tests look for that line and the
 * function's name in the frames' text. The expected lines are kept in variables at namespace
 * scope, so a test reads them only after the function has run. Where debug information is missing,
 * the checks of files and lines are skipped and those of the function names remain.
 */
#include "vexo/diag/stack_trace.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>

namespace {

// Atomic because two threads run throwingFunction at the same time in one of the tests.
std::atomic<int> throwLine{0};

// Must not be inlined, as the tests search the frames for its name. The throw has to stay on the
// line right after the assignment, because __LINE__ + 1 is what the tests expect.
[[gnu::noinline]] void throwingFunction() {
    throwLine = __LINE__ + 1;
    VEXO_THROW(std::runtime_error("boom"));
}

// The exception is caught as the standard type, and the cast then reaches the boost::exception
// part that carries the function, file, line and trace. Pointers are checked with ASSERT because
// the next lines dereference them.
TEST(StackTrace, ThrownExceptionCarriesFunctionFileLineAndFrames) {
    try {
        throwingFunction();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
        const auto* be = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(be, nullptr);
        const auto* fn = boost::get_error_info<boost::throw_function>(*be);
        ASSERT_NE(fn, nullptr);
        EXPECT_NE(std::string(*fn).find("throwingFunction"), std::string::npos);
        const auto* file = boost::get_error_info<boost::throw_file>(*be);
        ASSERT_NE(file, nullptr);
        EXPECT_NE(std::string(*file).find("stack_trace_test.cpp"), std::string::npos);
        const auto* line = boost::get_error_info<boost::throw_line>(*be);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(*line, throwLine.load());

        const auto* trace = vexo::diag::getStackTrace(*be);
        ASSERT_NE(trace, nullptr);
        ASSERT_GE(trace->frames.size(), 2u);
        const std::regex lineFormat(R"(^[0-9A-F]{16}: .* at line (\d+|\?\?\?) in .+ in .+$)");
        bool sawThrower = false;
        for (const auto& l : trace->frames) {
            EXPECT_TRUE(std::regex_match(l, lineFormat)) << l;
            sawThrower = sawThrower || l.find("throwingFunction") != std::string::npos;
        }
        EXPECT_TRUE(sawThrower);
        const std::string text = vexo::diag::to_string(*trace);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(trace->frames.size()));
        // The trace is attached as Boost error information, so its tag also shows up in Boost's
        // own diagnostic text.
        EXPECT_NE(boost::diagnostic_information(e).find("StackTraceTag"), std::string::npos);
    }
}

TEST(StackTrace, EmptyTraceHasEmptyText) {
    EXPECT_EQ(vexo::diag::to_string(vexo::diag::StackTrace(std::vector<std::string>{})), "");
}

// The reference comes from a thread that runs alone, not from the main thread, whose outer frames
// would differ from those of a started thread.
TEST(StackTrace, TwoThreadsThrowingAtOnceBothGetCompleteTraces) {
    // The frames below the thread's entry, without their addresses, so that the
    // traces of different threads compare equal when both are complete.
    std::vector<std::string> traces[3];
    // Each thread writes only to its own element of traces, so no lock is needed.
    auto run = [&](int i) {
        try {
            throwingFunction();
        } catch (const boost::exception& e) {
            const auto* t = vexo::diag::getStackTrace(e);
            if (t != nullptr) {
                for (const auto& l : t->frames) traces[i].push_back(l.substr(l.find(':')));
            }
        }
    };
    std::thread alone(run, 2);
    alone.join();
    const auto& reference = traces[2];
    // Without this lower bound and the search for the thrower, three traces that are equally empty
    // or cut short would compare equal and pass.
    ASSERT_GE(reference.size(), 3u);
    bool sawThrower = false;
    for (const auto& l : reference) sawThrower = sawThrower || l.find("throwingFunction") != std::string::npos;
    EXPECT_TRUE(sawThrower);

    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(traces[0], reference);
    EXPECT_EQ(traces[1], reference);
}

}  // namespace

namespace {

// The default constructor captures the stack, so the constructor is frame 0 and this function
// frame 1.
[[gnu::noinline]] vexo::diag::StackTrace captureHere() {
    vexo::diag::StackTrace t;
    asm volatile("" ::: "memory");  // keep this frame distinct
    return t;
}

TEST(StackTrace, InnermostFramesAreTheConstructorThenTheCaller) {
    const auto t = captureHere();
    ASSERT_GE(t.frames.size(), 3u);
    EXPECT_NE(t.frames[0].find("vexo::diag::StackTrace::StackTrace()"), std::string::npos) << t.frames[0];
    EXPECT_NE(t.frames[1].find("captureHere"), std::string::npos) << t.frames[1];
    // Source files and lines come from debug information; a build without it shows "???".
    if (t.frames[1].find(" at line ??? in ??? in ") == std::string::npos) {
        EXPECT_NE(t.frames[0].find("stack_trace.cpp"), std::string::npos) << t.frames[0];
        EXPECT_NE(t.frames[1].find("stack_trace_test.cpp in "), std::string::npos) << t.frames[1];
    }
    // No frame may stand for a null address.
    for (const auto& l : t.frames) EXPECT_EQ(l.find("0000000000000000:"), std::string::npos);
}

}  // namespace

namespace {

// The message reads errno in the same expression that captures the trace, so a capture that
// changed errno could put the wrong reason into the message.
[[gnu::noinline]] void failWithErrno(int code) {
    errno = code;
    VEXO_THROW(std::runtime_error(std::string("Cannot create a file: ") + std::strerror(errno)));
}

TEST(StackTrace, CaptureAndPrintingLeaveErrnoAlone) {
    // Whatever order the throw evaluates its arguments in, the message names the
    // caller's reason; reading the trace afterwards leaves errno alone as well.
    for (const int code : {EACCES, ENOTDIR, ENOSPC, EROFS}) {
        try {
            failWithErrno(code);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Cannot create a file: ") + std::strerror(code));
            const auto* trace = vexo::diag::getStackTrace(dynamic_cast<const boost::exception&>(e));
            ASSERT_NE(trace, nullptr);
            // Set again because the calls since the throw may have changed errno; only the
            // printing is to be tested here.
            errno = code;
            EXPECT_FALSE(vexo::diag::to_string(*trace).empty());
            EXPECT_EQ(errno, code);
        }
    }
}

// A return address points behind the call and may already belong to the next source line, so the
// frame must be looked up from inside the call to show the line of the throw.
TEST(StackTrace, FrameOfTheThrowerNamesTheThrowingLine) {
    try {
        throwingFunction();
        FAIL() << "no exception";
    } catch (const boost::exception& e) {
        const auto* trace = vexo::diag::getStackTrace(e);
        ASSERT_NE(trace, nullptr);
        EXPECT_EQ(trace->frames.size(), trace->frames.addresses().size());
        const auto thrower = std::find_if(trace->frames.begin(), trace->frames.end(), [](const std::string& l) {
            return l.find("throwingFunction") != std::string::npos;
        });
        // Stops the test before the iterator is dereferenced when no frame names the function.
        ASSERT_NE(thrower, trace->frames.end());
        if (thrower->find(" at line ??? in ??? in ") == std::string::npos) {
            EXPECT_NE(thrower->find(" at line " + std::to_string(throwLine.load()) + " in "), std::string::npos)
                << *thrower;
            EXPECT_NE(thrower->find("stack_trace_test.cpp in "), std::string::npos) << *thrower;
        }
    }
}

// Defined in the shared module. It stores the line of its own call through `line` and then runs
// `call`, so its frame lies between the callback and the test.
extern "C" void callWithoutAddressRanges(void (*call)(int*), int* line);

// Optional because a default-constructed StackTrace would already capture a stack when the program
// starts.
std::optional<vexo::diag::StackTrace> captured;
int captureLine = 0;

// Runs as the module's callback, whose signature asks for the unused pointer. The trace is copied
// out so that the test can read it after this frame is gone.
[[gnu::noinline]] void captureThroughTheModule(int*) {
    captureLine = __LINE__ + 1;
    const vexo::diag::StackTrace trace;
    captured = trace;
}

TEST(StackTrace, FramesInUnitsFarApartAndInAModuleWithoutAddressRanges) {
    // The constructor's unit is among the last of the program's line table, the test's among the
    // first; the shared module has no address ranges, so its whole line table is run.
    int moduleLine = 0;
    callWithoutAddressRanges(captureThroughTheModule, &moduleLine);
    ASSERT_TRUE(captured.has_value());
    const auto& frames = captured->frames;
    // Finds the innermost frame whose text contains the name.
    const auto frameOf = [&](const char* function) {
        return std::find_if(frames.begin(), frames.end(),
                            [&](const std::string& l) { return l.find(function) != std::string::npos; });
    };
    const auto module = frameOf("callWithoutAddressRanges");
    ASSERT_NE(module, frames.end());
    ASSERT_NE(frames.front().find("vexo::diag::StackTrace::StackTrace()"), std::string::npos) << frames.front();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_NE(module->find("no-aranges"), std::string::npos) << *module;
    // Source lines come from debug information; a build without it shows "???" everywhere.
    if (frames[1].find(" at line ??? in ??? in ") == std::string::npos) {
        EXPECT_NE(frames[0].find("stack_trace.cpp in "), std::string::npos) << frames[0];
        EXPECT_NE(frames[1].find(" at line " + std::to_string(captureLine) + " in "), std::string::npos) << frames[1];
        EXPECT_NE(frames[1].find("stack_trace_test.cpp in "), std::string::npos) << frames[1];
        EXPECT_NE(module->find(" at line " + std::to_string(moduleLine) + " in "), std::string::npos) << *module;
        EXPECT_NE(module->find("no_address_ranges_module.cpp in "), std::string::npos) << *module;
    }
}

// Comparing the addresses shows that a copy refers to the same lines as the original, not to equal
// ones of its own.
TEST(StackTrace, CopiesShareTheLinesOfOneCapture) {
    const vexo::diag::StackTrace original = captureHere();
    const vexo::diag::StackTrace copy = original;
    EXPECT_EQ(copy.frames.lines(), original.frames.lines());
    EXPECT_EQ(&copy.frames.lines(), &original.frames.lines());
}

}  // namespace
