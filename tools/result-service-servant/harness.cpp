// Processes of the result service test harness.

#include "vexo/testing/result_service_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vexo::testing {
namespace {

// Starts and ends what a result service test needs around it: a naming service, a servant that is
// pointed to it, a listener that never answers, and a client ORB. ChildProcess owns the forked
// process and the pipe to its output, and the naming service and servant classes build on it. The
// naming service comes first, since servant and client are given its address, and it must outlive
// the servant, whose record file lies in its directory. All sockets stay on loopback, and a
// process that does not become ready makes its constructor throw.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// caller owns the returned descriptor; the port is in host byte order.
int boundSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    auto address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("bind: " + std::string(std::strerror(error)));
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The kernel completes a connection for a listening socket before the program accepts it, so true
// means listening, not yet serving.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto address = loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Whether process `pid` itself holds a socket listening on loopback `port`. A connection that is
// accepted does not tell: a naming service of another test process may have taken the port
// between our probe and our own service's bind, and ours is then about to end.
bool listensOn(int pid, int port) {
    char portText[8];
    // The kernel's table shows ports as four upper-case hex digits: 2809 becomes :0AF9.
    std::snprintf(portText, sizeof portText, ":%04X", static_cast<unsigned>(port));
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth column; the queue and timer columns each hold two values joined
        // by a colon and read as one word.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is a listening socket. Only the port part of the local address is compared.
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, portText) == 0) {
            // This is the text that the links in a process's fd directory have for a socket.
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    if (inodes.empty()) return false;
    std::error_code error;
    // With the error code, a process that is already gone gives an empty range and so false, not
    // an exception.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = std::filesystem::read_symlink(fd.path(), error);
        if (!error && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
    }
    return false;
}

std::filesystem::path makeTemporaryDirectory(const char* prefix) {
    // mkdtemp replaces the six X characters in place, so the string must be writable and
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    return pattern;
}

}  // namespace

// The probe socket is closed before the port is returned, so another process can take the port in
// between. Callers must cope with a failed bind.
int freeLoopbackPort() {
    for (;;) {
        int port = 0;
        ::close(boundSocket(port));
        // 2809 is the default port of corbaloc addresses, where a client that lost its configured
        // port would still find the service.
        if (port != 2809) return port;
    }
}

// The first argument must be a path, as execv does not search PATH. A failed exec is not reported
// here: the child exits with 127 and looks like a process that ended early.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool captureOutput, const std::string& outputFile) {
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of other children, which could otherwise hold the write end
    // open and hide the end of output. The copy made by dup2 does survive exec.
    if (captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<char*> args;
    // These pointers refer to the caller's strings, and the array is built before the fork so that
    // the child need not allocate.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Never outlive the test process, even when it crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // id reveals that case.
        if (::getppid() != parent) ::_exit(127);
        const int out = captureOutput ? pipeFds[1]
                                      : ::open(outputFile.empty() ? "/dev/null" : outputFile.c_str(),
                                               O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        // A naming service's chatter goes to its file; the servant's diagnostics stay visible.
        if (!captureOutput && out >= 0) ::dup2(out, STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // While the parent held the write end too, read would never report the end of the output.
    if (captureOutput) {
        ::close(pipeFds[1]);
        outputFd_ = pipeFds[0];
    }
}

ChildProcess::~ChildProcess() { stop(); }

// Can be called repeatedly. The child is killed without a chance to clean up, then reaped, and the
// cleared pid keeps a later call from signalling an unrelated process.
void ChildProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (outputFd_ >= 0) {
        ::close(outputFd_);
        outputFd_ = -1;
    }
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG the result is 0 while the child runs. Its own pid means that it has ended and
    // is now reaped, so the pid must be forgotten.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

// Needs a process created with captureOutput. Lines before the wanted one are discarded, and text
// after it stays in buffered_ for the next call.
void ChildProcess::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Only complete lines are compared: REA stays buffered until DY and a newline arrive.
        for (auto end = buffered_.find('\n'); end != std::string::npos; end = buffered_.find('\n')) {
            const std::string got = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            if (got == line) return;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("timed out waiting for \"" + line + "\"");
        pollfd p{outputFd_, POLLIN, 0};
        // A timeout or an interrupting signal goes round again, and the deadline check above
        // decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const auto n = ::read(outputFd_, chunk, sizeof chunk);
        if (n <= 0) throw std::runtime_error("process ended before printing \"" + line + "\"");
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

NamingServiceProcess::NamingServiceProcess() : directory_(makeTemporaryDirectory("omninames-")) {
    // A port taken between our probe and omniNames' bind makes it fail: try a few ports.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        port_ = freeLoopbackPort();
        const std::string port = std::to_string(port_);
        const std::vector<std::string> argv{OMNINAMES_EXECUTABLE,
                                            "-start",
                                            port,
                                            "-datadir",
                                            directory_.string(),
                                            "-ORBendPoint",
                                            "giop:tcp:127.0.0.1:" + port,
                                            "-errlog",
                                            (directory_ / "omniNames.log").string()};
        auto process = std::make_unique<ChildProcess>(argv, false, (directory_ / "omniNames.out").string());
        // A hang guard: omniNames that cannot bind ends at once, one that starts is soon ready.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Ends when the service has exited, is ready, or the time is up; the check after the loop
        // tells these apart.
        while (process->running() && !(listensOn(process->pid(), port_) && accepts(port_)) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Ours only if it holds the listening socket itself: one that ended, or is about to end
        // because its port was taken, is not ours, even if something else listens there.
        if (process->running() && listensOn(process->pid(), port_) && accepts(port_)) {
            process_ = std::move(process);
        } else {
            // The process must be gone before its directory is emptied. The next attempt again
            // uses -start, which expects no log from an earlier run.
            process.reset();
            std::filesystem::remove_all(directory_);
            std::filesystem::create_directories(directory_);
        }
    }
    if (!process_) {
        // The destructor does not run when the constructor throws, so the directory is removed
        // here.
        std::filesystem::remove_all(directory_);
        throw std::runtime_error("omniNames did not start");
    }
}

NamingServiceProcess::~NamingServiceProcess() {
    process_.reset();  // before its data directory goes
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string NamingServiceProcess::corbaloc() const {
    return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/NameService";
}

ServantProcess::ServantProcess(const NamingServiceProcess& naming, int hangSeconds, bool record)
    : recordFile_(naming.directory() / "servant-calls.txt") {
    std::vector<std::string> args{RESULT_SERVICE_SERVANT};
    if (record) {
        args.insert(args.end(), {"--record", recordFile_.string()});
    } else {
        args.push_back("--discard");
    }
    // The end point names no port, so the ORB picks a free one and servants can run side by side.
    args.insert(args.end(), {"--hang-seconds", std::to_string(hangSeconds), "-ORBendPoint",
                             "giop:tcp:127.0.0.1:", "-ORBInitRef", "NameService=" + naming.corbaloc()});
    process_ = std::make_unique<ChildProcess>(args, true);
    // Once the constructor returns, the servant has announced itself. If it ends early, this
    // throws and process_ cleans up.
    process_->waitForLine("READY", std::chrono::seconds(60));  // a hang guard
}

ServantProcess::~ServantProcess() = default;

// Reads the whole file anew on each call; a missing file gives an empty list.
std::vector<std::string> ServantProcess::records() const {
    std::vector<std::string> lines;
    std::ifstream in(recordFile_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void ServantProcess::clearRecords() const { std::ofstream(recordFile_, std::ios::trunc); }

// The kernel completes connections into the backlog but nothing accepts them, so a client connects
// and then waits in vain for a reply.
SilentListener::SilentListener() {
    fd_ = boundSocket(port_);
    if (::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("listen failed");
    }
}

SilentListener::~SilentListener() { ::close(fd_); }

CORBA::ORB_ptr initClientOrb(const std::string& corbaloc) {
    // A call made again after a timeout (OnlyThisCallTimesOut) gets the whole timeout anew.
    std::vector<std::string> args{"test", "-ORBInitRef", "NameService=" + corbaloc, "-ORBresetTimeOutOnRetries", "1"};
    // ORB_init removes the options it recognises from argc and argv, so it gets a writable array;
    // the strings stay owned by args.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    return CORBA::ORB_init(argc, argv.data());
}

namespace {

// Returning false lets the TIMEOUT exception reach the caller.
CORBA::Boolean neverRetry(void*, CORBA::ULong, const CORBA::TIMEOUT&, CORBA::Object_ptr, const char*) { return false; }

}  // namespace

// The retry limit is the generous time divided by the call timeout: 10 s over 200 ms gives 50. The
// lower bound of 1 avoids division by zero.
OnlyThisCallTimesOut::OnlyThisCallTimesOut(std::string operation, std::chrono::milliseconds callTimeout,
                                           std::chrono::seconds generous)
    : operation_(std::move(operation)),
      maxRetries_(static_cast<CORBA::ULong>(std::chrono::duration_cast<std::chrono::milliseconds>(generous).count() /
                                            std::max<std::chrono::milliseconds::rep>(callTimeout.count(), 1))) {
    // The handler applies to the whole process and keeps this pointer, so use one instance at a
    // time.
    omniORB::installTimeoutExceptionHandlerExt(this, &OnlyThisCallTimesOut::retry);
}

OnlyThisCallTimesOut::~OnlyThisCallTimesOut() { omniORB::installTimeoutExceptionHandlerExt(nullptr, &neverRetry); }

// True repeats the call. The named operation gives up at its first timeout, others once the retry
// limit is reached.
CORBA::Boolean OnlyThisCallTimesOut::retry(void* cookie, CORBA::ULong retries, const CORBA::TIMEOUT&, CORBA::Object_ptr,
                                           const char* operation) {
    const auto* self = static_cast<const OnlyThisCallTimesOut*>(cookie);
    // Without an operation it is the ORB's check that the object exists (before the first call
    // on a reference), which the servant answers without running any operation.
    return (operation == nullptr || self->operation_ != operation) && retries < self->maxRetries_;
}

}  // namespace vexo::testing
