/* An audit module of the dynamic linker (rtld-audit(7)) that a thread build loads into the test
 * cases it judges: a program that loads it ends at its first call into oneTBB (libtbb) or the
 * OpenMP runtime (libgomp) that could run the program's code on a thread of theirs, or order the
 * program's threads by synchronisation of theirs, naming the function.
 *
 *   GLIBC_TUNABLES=glibc.rtld.optional_static_tls=0x200000 ZARN_TEST_AUDITED_TREE=<build directory> \
 *       LD_AUDIT=<path of testsupport-runtime-audit> program …
 *
 * Debian builds those runtimes without ThreadSanitizer, which then sees neither how they hand
 * work to their threads nor how their waits order threads: a case that uses them so cannot be
 * judged, and gets the label thread-unjudged instead (zarn_thread_unjudged_cases,
 * cmake/ZarnModule.cmake). This module keeps that labelling true: a judged case that comes to use
 * them so fails at once, with status 97 and a message on standard error, instead of passing
 * unjudged, and so does a program of the project it starts, which inherits the environment.
 *
 * It judges the project's programs only: those whose executable lies in the directory that
 * ZARN_TEST_AUDITED_TREE names (the build directory), every program where that is unset. Another
 * program that a case starts (the shell of std::system, cmake, OpenMS's FileConverter) runs as if
 * the module were not there: its la_version declines, and the dynamic linker unloads it.
 *
 * The message goes to standard error as the process has it when it ends (a program's log) and
 * also to standard error as the process had it when it started, where that is another file: a
 * case that captures its standard error (gtest's CaptureStderr puts a file at descriptor 2) would
 * otherwise end with a bare status 97, its reason lost in the capture.
 *
 * Refused are the entry points that give the runtime's threads work (oneTBB's spawn, submit,
 * enqueue, parallel_pipeline, the coroutines' suspend and resume; every GOMP_… function, which
 * the compiler calls to run parallel regions, tasks and their barriers) and those by which
 * threads wait for and wake each other inside the runtime (oneTBB's queuing mutexes, waits by
 * address and bounded-queue monitors; OpenMP's locks), and any entry point not listed below. The
 * others are let through: allocation, queries and settings, the set-up of task group contexts and
 * arenas (a top-level workflow's graph, made but never run), and the functions that run a task
 * or functor where the caller waits (execute, execute_and_wait, isolate_within_arena, wait):
 * while the program has handed the runtime's threads nothing, none of them joins its arenas, and
 * these run on the calling thread (unless more threads enter one arena at once than it has
 * slots: its concurrency, by default the machine's cores).
 *
 * The calls are seen where the dynamic linker binds a function of those libraries to the program,
 * which its lazy binding does at the first call. Only the program's own calls count: the project's
 * libraries are linked into it statically, and a system library that calls those runtimes itself
 * (OpenCV hands its own loops to oneTBB, and binds it at load) runs none of the program's code on
 * their threads. The module is loaded into a namespace of its own with its own C library, before
 * ThreadSanitizer's runtime, so it is built without sanitizers. With it loaded, the dynamic linker
 * takes the thread-local block of that runtime (about 0.75 MB) from the optional static TLS
 * reserve, whose default is far smaller: hence the tunable. */
#define _GNU_SOURCE
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kStatus = 97 };

/* Standard error as the process had it at its start: a descriptor of its own, high enough to stay
 * out of the way of the descriptors a program counts on, closed on exec (a program started then
 * loads the module anew and keeps its own); -1 where there was none. */
enum { kLowestSavedDescriptor = 900 };
static int startingStandardError = -1;

static void writeAll(int fd, const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t written = write(fd, text, left);
        if (written <= 0) return;
        text += written;
        left -= (size_t)written;
    }
}

/* Whether the two descriptors are open on the same file. */
static int sameFile(int a, int b) {
    struct stat first, second;
    if (fstat(a, &first) != 0 || fstat(b, &second) != 0) return 0;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

static void say(const char* text) {
    writeAll(STDERR_FILENO, text);
    if (startingStandardError >= 0 && !sameFile(startingStandardError, STDERR_FILENO)) {
        writeAll(startingStandardError, text);
    }
}

static void sayProgram(void) {
    char program[512] = "";
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    if (length > 0) program[length] = '\0';
    say(program);
}

static int isWatched(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* name = slash != NULL ? slash + 1 : path;
    return strncmp(name, "libtbb.so", strlen("libtbb.so")) == 0 ||
           strncmp(name, "libgomp.so", strlen("libgomp.so")) == 0;
}

/* The entry points of oneTBB (tbb::detail::r1) let through. */
static const char kTbbOnTheCallingThread[] =
    /* allocation */
    "allocate deallocate allocate_memory deallocate_memory cache_aligned_allocate cache_aligned_deallocate "
    "cache_line_size is_tbbmalloc_used allocate_bounded_queue_rep deallocate_bounded_queue_rep "
    /* set-up of task group contexts, arenas, observers, global controls and mutexes; cancellation */
    "initialize destroy reset attach terminate create get observe construct capture_fp_settings "
    "cancel_group_execution is_group_execution_cancelled "
    /* queries */
    "current_context max_concurrency execution_slot global_control_active_value numa_node_count "
    "fill_numa_indices numa_default_concurrency core_type_count fill_core_type_indices "
    "constraints_default_concurrency constraints_threads_per_core "
    /* a task or functor run where the caller waits */
    "execute execute_and_wait isolate_within_arena wait notify_waiters "
    /* errors and the profiling hooks, which do nothing without a profiler */
    "throw_exception assertion_failure call_itt_notify create_itt_sync itt_make_task_group itt_metadata_ptr_add "
    "itt_metadata_str_add itt_region_begin itt_region_end itt_relation_add itt_set_sync_name itt_task_begin "
    "itt_task_end";

static int isTbbOnTheCallingThread(const char* symbol) {
    static const char kPrefix[] = "_ZN3tbb6detail2r1";
    if (strncmp(symbol, kPrefix, strlen(kPrefix)) != 0) return 0;
    const char* name = symbol + strlen(kPrefix);
    size_t length = 0;
    while (*name >= '0' && *name <= '9') length = length * 10 + (size_t)(*name++ - '0');
    for (const char* known = kTbbOnTheCallingThread; *known != '\0';) {
        const size_t n = strcspn(known, " ");
        if (n == length && strncmp(known, name, n) == 0) return 1;
        known += n;
        known += strspn(known, " ");
    }
    return 0;
}

/* OpenMP's queries and settings (omp_get_max_threads, omp_set_num_threads, omp_in_parallel), but
 * not its locks. */
static int isOmpOnTheCallingThread(const char* symbol) {
    const int query = strncmp(symbol, "omp_get_", strlen("omp_get_")) == 0 ||
                      strncmp(symbol, "omp_set_", strlen("omp_set_")) == 0 ||
                      strncmp(symbol, "omp_in_", strlen("omp_in_")) == 0;
    return query && strstr(symbol, "lock") == NULL;
}

/* Whether the object binds its functions at load rather than at their first call. */
static int bindsAtLoad(const struct link_map* map) {
    const char* bindNow = getenv("LD_BIND_NOW");
    if (bindNow != NULL && bindNow[0] != '\0') return 1;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_BIND_NOW) return 1;
        if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_BIND_NOW) != 0) return 1;
        if (entry->d_tag == DT_FLAGS_1 && (entry->d_un.d_val & DF_1_NOW) != 0) return 1;
    }
    return 0;
}

/* Whether the executable of this process lies in the directory that ZARN_TEST_AUDITED_TREE names
 * (any executable where that is unset). The name is compared as it is given, so it is given with
 * its links resolved, as /proc/self/exe gives the executable's. */
static int isJudgedProgram(void) {
    const char* tree = getenv("ZARN_TEST_AUDITED_TREE");
    if (tree == NULL) return 1;
    size_t length = strlen(tree);
    while (length > 0 && tree[length - 1] == '/') --length;
    char program[4096];
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    if (n <= 0) return 1;
    program[n] = '\0';
    return strncmp(program, tree, length) == 0 && program[length] == '/';
}

unsigned int la_version(unsigned int version) {
    if (version == 0 || !isJudgedProgram()) return 0;
    startingStandardError = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, kLowestSavedDescriptor);
    return LAV_CURRENT;
}

/* The dynamic linker reports a binding when either end asks for it, so the cookies tell the ends
 * apart: a watched library's is its link map, the program's (the object without a name in the
 * first namespace) kProgram or kProgramBoundAtLoad, any other object's 0. */
enum { kProgram = 1, kProgramBoundAtLoad = 2 };

unsigned int la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
    *cookie = 0;
    if (isWatched(map->l_name)) {
        *cookie = (uintptr_t)map;
        return LA_FLG_BINDTO;
    }
    if (lmid != LM_ID_BASE || map->l_name[0] != '\0') return 0;
    *cookie = bindsAtLoad(map) ? kProgramBoundAtLoad : kProgram;
    return LA_FLG_BINDFROM;
}

uintptr_t la_symbind64(Elf64_Sym* symbol, unsigned int index, uintptr_t* from, uintptr_t* to, unsigned int* flags,
                       const char* name) {
    (void)index;
    (void)flags;
    if ((*from != kProgram && *from != kProgramBoundAtLoad) || *to == 0) return symbol->st_value;
    if (*from == kProgram && (isTbbOnTheCallingThread(name) || isOmpOnTheCallingThread(name))) return symbol->st_value;
    /* The first thread to get here says why and ends the process; another one waits for that. */
    static int ending = 0;
    if (__atomic_exchange_n(&ending, 1, __ATOMIC_SEQ_CST) != 0) {
        for (;;) pause();
    }
    sayProgram();
    if (*from == kProgramBoundAtLoad) {
        say(": binds its functions at load (linked with -z now or run with LD_BIND_NOW), so its calls into "
            "oneTBB and libgomp cannot be seen\n");
    } else {
        say(": calls ");
        say(name);
        say(" of ");
        say(((const struct link_map*)*to)->l_name);
        say(", which hands work to the runtime's threads or waits on another thread where ThreadSanitizer cannot "
            "see it: a thread build cannot judge this test; name it in zarn_thread_unjudged_cases (its "
            "CMakeLists.txt), which labels it thread-unjudged\n");
    }
    _exit(kStatus);
}
