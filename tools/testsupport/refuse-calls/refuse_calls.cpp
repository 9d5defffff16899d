// Loaded with LD_PRELOAD into a program under test: makes chosen system calls fail as on a file
// system that does not support them (an exFAT volume through FUSE refuses hard links and
// exclusive renames, some network file systems refuse flock).
//
//   ZARN_TEST_REFUSE="link,renameat2,flock" LD_PRELOAD=<path of testsupport-refuse-calls> program …
//
// Each name of the comma-separated list fails every call with its usual errno of such a file
// system (link EPERM, renameat2 EINVAL, flock ENOLCK), or with the one a name gives after "=":
// "flock=EINVAL". Names and errnos outside the table below are ignored. Only calls that go
// through the C library's functions are refused (not those made with syscall()). Under
// AddressSanitizer the program needs ASAN_OPTIONS=verify_asan_link_order=0.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

struct ErrnoName {
    const char* name;
    int value;
};

constexpr ErrnoName kErrnos[] = {{"EPERM", EPERM},   {"EINVAL", EINVAL},         {"ENOLCK", ENOLCK},
                                 {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EXDEV", EXDEV},
                                 {"EACCES", EACCES}, {"EROFS", EROFS},           {"EMLINK", EMLINK}};

/// The errno with which `call` is refused, 0 when it is not. The list is read at every call, so
/// that a program that changes its environment sees the change.
int refusal(const char* call, int usual) {
    const char* list = getenv("ZARN_TEST_REFUSE");
    if (list == nullptr) return 0;
    const size_t length = strlen(call);
    for (const char* p = list; *p != '\0';) {
        const char* end = strchr(p, ',');
        if (end == nullptr) end = p + strlen(p);
        if (static_cast<size_t>(end - p) >= length && strncmp(p, call, length) == 0) {
            const char* rest = p + length;
            if (rest == end) return usual;
            if (*rest == '=') {
                for (const ErrnoName& e : kErrnos) {
                    const size_t n = strlen(e.name);
                    if (static_cast<size_t>(end - rest - 1) == n && strncmp(rest + 1, e.name, n) == 0) return e.value;
                }
            }
        }
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int link(const char* from, const char* to) {
    if (const int e = refusal("link", EPERM)) {
        errno = e;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (const int e = refusal("renameat2", EINVAL)) {
        errno = e;
        return -1;
    }
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(fromDir, from, toDir, to, flags);
}

int flock(int fd, int operation) {
    if (const int e = refusal("flock", ENOLCK)) {
        errno = e;
        return -1;
    }
    static const auto real = next<int (*)(int, int)>("flock");
    return real(fd, operation);
}

}  // extern "C"
