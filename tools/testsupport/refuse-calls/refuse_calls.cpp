// A preloaded library that makes file-system calls fail as on file systems that lack them
// (network and FUSE mounts, exFAT): ZARN_TEST_REFUSE lists the calls, comma-separated, of
//   flock      ENOLCK   (no locks)
//   link       EPERM    (no hard links)
//   renameat2  EINVAL   (no exclusive rename)
// Used with LD_PRELOAD by the tests of the commit, the calibration store and the cache; under the
// address sanitizer the child also needs ASAN_OPTIONS=verify_asan_link_order=0.

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool refused(const char* call) {
    const char* list = std::getenv("ZARN_TEST_REFUSE");
    if (list == nullptr) return false;
    const std::size_t n = std::strlen(call);
    for (const char* p = list; (p = std::strstr(p, call)) != nullptr; p += n) {
        const bool starts = p == list || p[-1] == ',';
        const bool ends = p[n] == '\0' || p[n] == ',';
        if (starts && ends) return true;
    }
    return false;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int flock(int fd, int operation) {
    if (refused("flock")) {
        errno = ENOLCK;
        return -1;
    }
    static const auto real = next<int (*)(int, int)>("flock");
    return real(fd, operation);
}

int link(const char* from, const char* to) {
    if (refused("link")) {
        errno = EPERM;
        return -1;
    }
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return real(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (refused("renameat2")) {
        errno = EINVAL;
        return -1;
    }
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real(fromDir, from, toDir, to, flags);
}

}  // extern "C"
