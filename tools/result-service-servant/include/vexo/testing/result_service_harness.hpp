#pragma once
// Test harness for the host suite's result service: a real omniNames on a free loopback port
// in a temporary directory, the test servant registered with it, and the test process's ORB
// pointed at that naming service. Every process it starts is killed (by pid) when its owner
// goes, and also when the test process dies first.

#include <omniORB4/CORBA.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexo::testing {

/// A loopback port that was free a moment ago (never 2809, the system naming service's port).
int freeLoopbackPort();

/// A started child process, killed and reaped on destruction. Not copyable.
class ChildProcess {
public:
    /// Starts argv[0] with the arguments; standard output goes to a pipe when `captureOutput`,
    /// else to `outputFile` (or /dev/null when empty). Throws std::runtime_error on failure.
    ChildProcess(const std::vector<std::string>& argv, bool captureOutput, const std::string& outputFile = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Waits for a line of standard output equal to `line`; throws std::runtime_error on
    /// timeout or when the process ends first.
    void waitForLine(const std::string& line, std::chrono::milliseconds timeout);
    /// SIGKILL and reap; idempotent.
    void stop();
    /// Whether the process still runs; one that ended is reaped here and its pid forgotten, so
    /// that stop() never signals a pid the system may have given to another process.
    bool running();
    /// -1 once the process was stopped or found ended.
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int outputFd_ = -1;
    std::string buffered_;
};

/// omniNames in its own temporary data directory on a free loopback port.
class NamingServiceProcess {
public:
    /// Starts it and waits until its port accepts connections. Throws std::runtime_error.
    NamingServiceProcess();
    ~NamingServiceProcess();

    int port() const { return port_; }
    /// "corbaloc::127.0.0.1:<port>/NameService".
    std::string corbaloc() const;
    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

/// The test servant registered with a naming service.
class ServantProcess {
public:
    /// Starts it and waits for its ready line; without `record` it keeps no record of the calls
    /// (for measurements). Throws std::runtime_error.
    explicit ServantProcess(const NamingServiceProcess& naming, int hangSeconds = 30, bool record = true);
    ~ServantProcess();

    /// The canonical text lines of the calls received so far.
    std::vector<std::string> records() const;
    /// Forgets the calls received so far.
    void clearRecords() const;

private:
    std::filesystem::path recordFile_;
    std::unique_ptr<ChildProcess> process_;
};

/// A socket that listens on a free loopback port and never answers.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// An ORB whose "NameService" is `corbaloc` (client only: no endpoint of its own), which gives a
/// call made again after a timeout the whole timeout anew.
CORBA::ORB_ptr initClientOrb(const std::string& corbaloc);

/// While it lives, a remote call of this process that times out is made again, for up to
/// `generous` in all, unless it is `operation`: in a test of a call that must time out under a
/// short call timeout, the calls that must succeed (the naming-service lookup, the calls before
/// the hanging one) get as long as a loaded machine needs, and only `operation` keeps the short
/// timeout. `callTimeout` is the short timeout in force; each attempt gets it anew (with an ORB
/// from initClientOrb). A call made
/// again may reach the servant twice. One guard at a time per process (it replaces the ORB's
/// handler of timeouts and restores one that never retries).
class OnlyThisCallTimesOut {
public:
    OnlyThisCallTimesOut(std::string operation, std::chrono::milliseconds callTimeout,
                         std::chrono::seconds generous = std::chrono::seconds(60));
    ~OnlyThisCallTimesOut();
    OnlyThisCallTimesOut(const OnlyThisCallTimesOut&) = delete;
    OnlyThisCallTimesOut& operator=(const OnlyThisCallTimesOut&) = delete;

private:
    static CORBA::Boolean retry(void* cookie, CORBA::ULong retries, const CORBA::TIMEOUT& ex, CORBA::Object_ptr object,
                                const char* operation);
    std::string operation_;
    CORBA::ULong maxRetries_;
};

}  // namespace vexo::testing
