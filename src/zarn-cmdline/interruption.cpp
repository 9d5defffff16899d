// The signal thread of the program and the end by the received signal.

#include "vexo/zarn/zarn-cmdline/interruption.hpp"

#include "vexo/diag/once.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace vexo::zarn::interruption {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

std::atomic<int> received{0};
std::mutex actionMutex;
std::function<void()> cancelAction;
bool committing = false;  // under actionMutex
vexo::diag::Once installed;

/// The interrupt signals that this process takes; one ignored at start (nohup) stays ignored.
sigset_t takenSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kInterruptSignals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
    }
    return set;
}

[[noreturn]] void dieBy(int signal) {
    // The core dump of SIGQUIT would only hold a process that was asked to end.
    if (signal == SIGQUIT) {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached
}

/// Runs on the signal thread. `brokenPipe`: the reader of standard output or error went away,
/// so every later write there fails with EPIPE; it ends the run as SIGPIPE would.
void onSignal(int signal, bool brokenPipe) {
    std::lock_guard<std::mutex> lock(actionMutex);
    // The outputs are being put in place: the run ends as the commit does.
    if (committing) return;
    int expected = 0;
    if (!received.compare_exchange_strong(expected, signal)) {
        // A pipe that breaks because the pipeline was interrupted is no second request.
        if (!brokenPipe) dieBy(signal);
        return;
    }
    if (cancelAction) cancelAction();
}

bool isPipeOrSocket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void waitForSignals(sigset_t set) {
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
    // Standard output and error are watched only where a reader can go away.
    pollfd fds[3] = {{signals, POLLIN, 0},
                     {isPipeOrSocket(STDOUT_FILENO) ? STDOUT_FILENO : -1, 0, 0},
                     {isPipeOrSocket(STDERR_FILENO) ? STDERR_FILENO : -1, 0, 0}};
    for (;;) {
        if (signals < 0) {
            int signal = 0;
            if (::sigwait(&set, &signal) == 0) onSignal(signal, false);
            continue;
        }
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                onSignal(static_cast<int>(info.ssi_signo), false);
            }
        }
        for (int i = 1; i < 3; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLERR | POLLHUP)) == 0) continue;
            fds[i].fd = -1;  // reported once
            onSignal(SIGPIPE, true);
        }
    }
}

}  // namespace

void install() {
    // A thread that cannot be started (a shortage) leaves the next call to try again.
    installed.call([] {
        // A failed write to a closed pipe returns EPIPE; the signal thread sees the pipe close.
        ::signal(SIGPIPE, SIG_IGN);
        const sigset_t set = takenSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(waitForSignals, set).detach();
    });
}

void setCancelAction(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(actionMutex);
    cancelAction = std::move(action);
    if (cancelAction && received.load() != 0) cancelAction();
}

int receivedSignal() { return received.load(); }

bool beginCommit() {
    std::lock_guard<std::mutex> lock(actionMutex);
    if (received.load() != 0) return false;
    committing = true;
    return true;
}

void endLikeTheSignal() {
    const int signal = received.load();
    if (signal != 0) dieBy(signal);
}

}  // namespace vexo::zarn::interruption
