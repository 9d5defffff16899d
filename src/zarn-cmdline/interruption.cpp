// The signal thread of the program and the end by the received signal.

#include "vexo/zarn/zarn-cmdline/interruption.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vexo::zarn::interruption {

namespace {

std::atomic<int> received{0};
std::mutex actionMutex;
std::function<void()> cancelAction;
std::once_flag installed;

sigset_t interruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void dieBy(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached
}

void waitForSignals() {
    const sigset_t set = interruptSignals();
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        int expected = 0;
        if (!received.compare_exchange_strong(expected, signal)) dieBy(signal);  // the second one
        std::lock_guard<std::mutex> lock(actionMutex);
        if (cancelAction) cancelAction();
    }
}

}  // namespace

void install() {
    std::call_once(installed, [] {
        const sigset_t set = interruptSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(waitForSignals).detach();
    });
}

void setCancelAction(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(actionMutex);
    cancelAction = std::move(action);
    if (cancelAction && received.load() != 0) cancelAction();
}

int receivedSignal() { return received.load(); }

void endLikeTheSignal() {
    const int signal = received.load();
    if (signal != 0) dieBy(signal);
}

}  // namespace vexo::zarn::interruption
