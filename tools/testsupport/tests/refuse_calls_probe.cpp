// Prints the errno of link, renameat2 (RENAME_NOREPLACE) and flock on fresh files of the
// directory it is given ("link 0 renameat2 22 flock 0"), for the test of the interposer.

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    const std::string a = dir + "/a", b = dir + "/b", c = dir + "/c";
    const int fd = ::open(a.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    const int linkError = ::link(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    const int renameError = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    const int flockError = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    std::printf("link %d renameat2 %d flock %d\n", linkError, renameError, flockError);
    return 0;
}
