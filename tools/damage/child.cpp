/*
 * Runs a read in a child process, so that a crash, a hang or exhausted memory there becomes a
 * Verdict instead of ending the caller. In the child, readInChild reduces the outcome to an exit
 * code and a text; in the parent, classify turns these and the wait status into the Verdict. The
 * exit codes are the contract between the two, so a new one needs a case in both.
 */
#include "damage.hpp"

#include "vexo/io/ruv2sql/error_context.hpp"
#include "vexo/testing/child_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <new>
#include <stdexcept>

namespace vexo::damage {

namespace {

// Child exit codes.
constexpr int kPlausible = 0;
constexpr int kReaderError = 10;
constexpr int kImplausible = 11;
constexpr int kAllocation = 12;
constexpr int kUnknownThrow = 13;

// An empty string from read means plausible output; otherwise the string says what is implausible.
int readInChild(const std::function<std::string()>& read, std::string& text) {
    int code = kPlausible;
    try {
        text = read();
        code = text.empty() ? kPlausible : kImplausible;
    } catch (const std::bad_alloc& e) {
        // This handler and the next must precede the std::exception one, which would otherwise
        // catch both types and report a reader error.
        code = kAllocation;
        text = std::string("allocation failure: ") + e.what();
    } catch (const std::length_error& e) {
        code = kAllocation;
        text = std::string("allocation failure: ") + e.what();
    } catch (const std::exception& e) {
        code = kReaderError;
        // An older-format error names the damaged file and spectrum when the read attached them.
        text = vexo::io::describeDataSetError(e, "");
    } catch (...) {
        code = kUnknownThrow;
        text = "an exception that is no std::exception";
    }
    text.resize(std::min<std::size_t>(text.size(), 2000));
    return code;
}

// A timeout is tested first, so status is decoded only for a child that finished.
Verdict classify(int status, bool finished, const std::string& text, double wallSeconds) {
    if (!finished) return {Outcome::Failure, "timeout after " + std::to_string(int(wallSeconds)) + " s"};
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return {Outcome::Failure, std::string("signal ") + ::strsignal(sig) + (sig == SIGXCPU ? " (CPU limit)" : "")};
    }
    // A status that is neither a signal nor an exit becomes -1 and, like kUnknownThrow, reaches
    // the default case.
    switch (WIFEXITED(status) ? WEXITSTATUS(status) : -1) {
        case kPlausible: return {Outcome::Plausible, ""};
        case kReaderError: return {Outcome::CleanError, text};
        case kImplausible: return {Outcome::Failure, "implausible output: " + text};
        case kAllocation: return {Outcome::Failure, text};
        default: return {Outcome::Failure, "abnormal exit " + std::to_string(WEXITSTATUS(status)) + ": " + text};
    }
}

}  // namespace

Verdict runChild(const std::function<std::string()>& read, const Limits& limits) {
    testing::ChildLimits childLimits;
    childLimits.wallSeconds = limits.wallSeconds;
    childLimits.cpuSeconds = limits.cpuSeconds;
    childLimits.addressSpace = limits.addressSpace;
    childLimits.maxText = 4000;
    const auto child = testing::runInChild([&read](std::string& text) { return readInChild(read, text); }, childLimits);
    return classify(child.status, child.finished, child.text, limits.wallSeconds);
}

}  // namespace vexo::damage
