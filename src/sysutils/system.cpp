/*
 * Tells the program about its surroundings: its own path, the user's and the system's data
 * folders, users and groups, the terminal and the environment. User folders come from environment
 * variables first and from the password database after that. The system data folder is read
 * through a replaceable settings store, whose result is checked for type and size before it is
 * converted to UTF-8. Failures are reported through an error_code or thrown with a stack trace.
 * The environment reads, the debug handler and the store slot each have a mutex of their own.
 */
#include "vexo/sys/system.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/locale/encoding_errors.hpp>
#include <boost/system/system_error.hpp>
#include <utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vexo::sys {
namespace {

using boost::system::error_code;
using boost::system::system_category;

[[noreturn]] void throwSystemError(int code, const char* text, const char* function, const char* file, int line) {
    diag::throwWithStackTrace(boost::system::system_error(error_code(code, system_category()), text), function, file,
                              line, diag::StackTrace());
}
// A macro, so that the function, file and line recorded are those of the failing place and not of
// the helper.
#define VEXO_THROW_SYSTEM(code, text) throwSystemError((code), (text), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

// A function-local static is built on first use, so code running during static initialisation can
// already lock it.
std::mutex& environmentMutex() {
    static std::mutex m;
    return m;
}

// A non-empty HOME wins over the password entry of the real user id. An empty path comes back only
// with ec set, which callers rely on to tell why.
boost::filesystem::path homeFolder(error_code& ec) {
    if (auto home = utf8::getenvvar("HOME"); home && !home->empty()) {
        ec.clear();
        return boost::filesystem::path(*home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 where the system names no limit, so a fixed first size stands in; the loop
    // below enlarges it when needed.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pwd{};
    passwd* result = nullptr;
    int rc;
    // The strings in pwd point into buffer, so buffer must stay alive and unchanged until pw_dir
    // has been copied into the path.
    while ((rc = getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &result)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || result == nullptr || pwd.pw_dir == nullptr || pwd.pw_dir[0] == '\0') {
        // getpwuid_r returns 0 with a null result for a user without an entry; ENOENT keeps ec
        // from reading as success beside an empty path.
        ec = error_code(rc != 0 ? rc : ENOENT, system_category());
        return {};
    }
    ec.clear();
    return boost::filesystem::path(pwd.pw_dir);
}

// An unset and an empty variable count the same. With HOME=/home/u and XDG_CONFIG_HOME unset, the
// fallback ".config" gives /home/u/.config. On that route homeFolder sets or clears ec.
boost::filesystem::path xdgFolder(const char* variable, const char* fallback, error_code& ec) {
    if (auto value = utf8::getenvvar(variable); value && !value->empty()) {
        ec.clear();
        return boost::filesystem::path(*value);
    }
    auto home = homeFolder(ec);
    if (home.empty()) return {};
    return home / fallback;
}

std::mutex& debugOutputMutex() {
    static std::mutex m;
    return m;
}
std::function<void(const char*)>& debugOutputHandler() {
    static std::function<void(const char*)> handler;
    return handler;
}

// Stands for the machine-wide settings store: the system-data value comes from
// an environment variable; nothing else is recorded.
class EnvironmentRegistryStore final : public winapi::IRegistryStore {
public:
    // Answers with an errno value, 0 for success. ENOENT covers both a foreign key and an unset
    // variable, and do_get_wstring_value takes it as "no value" rather than as a failure.
    int read(const std::wstring& subKey, const std::wstring& valueName, winapi::RegistryValue& out) const override {
        if (subKey != winapi::systemDataKey() || valueName != winapi::systemDataValueName()) return ENOENT;
        boost::optional<std::string> value;
        try {
            value = utf8::getenvvar(winapi::systemDataEnvironmentVariable);
        } catch (...) {
            // Callers of a store expect a code, so what getenvvar throws, for instance on a value
            // that is not UTF-8, is turned into one here.
            return EILSEQ;
        }
        if (!value) return ENOENT;
        out.type = winapi::RegistryType::String;
        out.units.clear();
        try {
            ::utf8::utf8to16(value->begin(), value->end(), std::back_inserter(out.units));
        } catch (const ::utf8::exception&) {
            return EILSEQ;
        }
        out.units.push_back(L'\0');
        // Each wchar_t holds one UTF-16 unit, but the size counts two bytes a unit, terminator
        // included: "/srv" has 5 units and a byteSize of 10.
        out.byteSize = out.units.size() * 2;
        return 0;
    }
};

std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const winapi::IRegistryStore>& storeSlot() {
    static std::shared_ptr<const winapi::IRegistryStore> store;
    return store;
}

wchar_t upperUnit(wchar_t c) {
    // Simple per-unit mapping in the C locale; surrogate halves map to themselves.
    const wint_t u = std::towupper(static_cast<wint_t>(c));
    return static_cast<wchar_t>(u);
}

}  // namespace

boost::filesystem::path executablePath() {
    std::vector<char> buffer(260);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n <= 0) {
            // readlink sets errno only when it returns -1, so an empty result needs a code of its
            // own.
            const int code = n < 0 ? errno : ENOENT;
            VEXO_THROW_SYSTEM(code, "Executable path could not be determined");
        }
        // readlink cuts a long name silently and adds no terminator. A result that fills the
        // buffer may be cut, so 260 bytes in a buffer of 260 are read again with 520.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return boost::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
        }
        buffer.resize(buffer.size() * 2);  // the name was cut: try again with twice the room
    }
}

boost::filesystem::path knownFolderPath(int csidl, error_code& ec) {
    switch (csidl) {
        case KnownFolder::Profile: return homeFolder(ec);
        case KnownFolder::AppData: return xdgFolder("XDG_CONFIG_HOME", ".config", ec);
        case KnownFolder::LocalAppData: return xdgFolder("XDG_DATA_HOME", ".local/share", ec);
        case KnownFolder::CommonAppData: ec.clear(); return boost::filesystem::path("/var/lib");
        default: ec = error_code(EINVAL, system_category()); return {};
    }
}

boost::filesystem::path userHome() {
    error_code ec;
    auto p = knownFolderPath(KnownFolder::Profile, ec);
    if (p.empty()) VEXO_THROW_SYSTEM(ec.value(), "User home directory could not be determined");
    return p;
}

boost::filesystem::path userDataHome() {
    error_code ec;
    auto p = knownFolderPath(KnownFolder::AppData, ec);
    if (p.empty()) VEXO_THROW_SYSTEM(ec.value(), "User data home directory could not be determined");
    return p;
}

const boost::filesystem::path& defaultSystemDataHome() {
    static const boost::filesystem::path folder("/var/tmp/VexoSystemData");
    return folder;
}

// A stored value wins, even over useDefault. Without one, the result is the default folder or, if
// useDefault is false, an empty path with ec cleared. Failures throw when ec is null.
boost::filesystem::path systemDataHome(bool useDefault, error_code* ec) {
    auto value = winapi::registry_access::get_wstring_value(winapi::systemDataKey(), winapi::systemDataValueName(), ec);
    if (value) {
        // Returned unchanged: no expansion of variable references.
        std::string native;
        try {
            ::utf8::utf16to8(value->begin(), value->end(), std::back_inserter(native));
        } catch (const ::utf8::exception&) {
            if (ec != nullptr) {
                *ec = error_code(EILSEQ, system_category());
                return {};
            }
            VEXO_THROW_SYSTEM(EILSEQ, "Registry query error");
        }
        return boost::filesystem::path(native);
    }
    // A failed query must not pass for a missing value, so the default is withheld while ec holds
    // an error.
    if (!useDefault || (ec != nullptr && *ec)) return {};
    return defaultSystemDataHome();
}

std::string userText(unsigned int uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc == 0 && found != nullptr) return std::string(found->pw_name) + " (user id " + std::to_string(uid) + ")";
    return "an unknown user (user id " + std::to_string(uid) + ")";
}

// Checks the primary group first, which spares the group list lookup. A user that is unknown or
// cannot be looked up counts as no member.
bool isGroupMember(unsigned int uid, unsigned int gid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) return false;
    if (found->pw_gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            // The unused slots are zero; left in place, they would make every user seem a member
            // of group 0.
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        // `count` is the number needed now; a group added meanwhile makes it grow again.
        groups.resize(std::max(groups.size() * 2, static_cast<std::size_t>(count)));
    }
    return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t currentThreadId() { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

bool pathExists(const boost::filesystem::path& path, error_code& ec) {
    const auto st = boost::filesystem::status(path, ec);
    // A missing file is an answer, not an error. Other failures, such as refused access, stay in
    // ec beside the result false. Links are followed, so a dangling one counts as missing.
    if (ec == boost::system::errc::no_such_file_or_directory) ec.clear();
    return st.type() != boost::filesystem::status_error && st.type() != boost::filesystem::file_not_found;
}

bool equalsIgnoreCase(const wchar_t* a, const wchar_t* b) { return compareIgnoreCase(a, b) == 0; }

// Compares 16-bit units and folds case only where they differ: "abc" against "ABD" passes two
// pairs and ends with 67 - 68 = -1.
int compareIgnoreCase(const wchar_t* a, const wchar_t* b) {
    for (;; ++a, ++b) {
        const int ca = static_cast<int>(static_cast<std::uint16_t>(*a));
        const int cb = static_cast<int>(static_cast<std::uint16_t>(*b));
        if (ca == cb) {
            if (ca == 0) return 0;
            continue;
        }
        // The end of a string is judged before folding, so a prefix sorts first: "ab" against
        // "abc" gives 0 - 99 = -99.
        if (ca == 0 || cb == 0) return ca - cb;
        const int ua = static_cast<std::uint16_t>(upperUnit(*a));
        const int ub = static_cast<std::uint16_t>(upperUnit(*b));
        if (ua != ub) return ua - ub;
    }
}

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void* findExportedFunction(const char* name) {
    if (name == nullptr) return nullptr;
    return ::dlsym(RTLD_DEFAULT, name);
}

// The handler runs under the mutex, so calls do not overlap and a replacement waits for a running
// one. It must call neither this function nor setDebugOutputHandler, since the mutex is not
// recursive.
void debugOutput(const char* text) {
    std::lock_guard lock(debugOutputMutex());
    auto& handler = debugOutputHandler();
    if (handler) handler(text);
}

void setDebugOutputHandler(std::function<void(const char*)> handler) {
    std::lock_guard lock(debugOutputMutex());
    debugOutputHandler() = std::move(handler);
}

namespace utf8 {
// Tells an unset variable (none) from an empty one (empty string). A name with a NUL is refused
// because getenv would look up only the part before it.
boost::optional<std::string> getenvvar(const std::string& name) {
    std::lock_guard lock(environmentMutex());
    if (!::utf8::is_valid(name.begin(), name.end()) || name.find('\0') != std::string::npos) {
        VEXO_THROW(std::runtime_error("Reading the environment variable \"" + name + "\" failed"));
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return boost::none;
    // Copied under the lock, because getenv's pointer may go stale once the environment changes.
    std::string text(value);
    if (!::utf8::is_valid(text.begin(), text.end())) {
        VEXO_THROW(boost::locale::conv::conversion_error());
    }
    return text;
}
}  // namespace utf8

namespace winapi {

const char* const systemDataEnvironmentVariable = "VEXO_SYSTEM_DATA_HOME";

const std::wstring& systemDataKey() {
    static const std::wstring key = std::wstring(L"SOFTWARE\\Halvik Sorvane") + L"\\Olvane";
    return key;
}
const std::wstring& systemDataValueName() {
    static const std::wstring name = L"LogFiles";
    return name;
}

// Builds the default store on first need. The caller shares ownership, so a store replaced during
// a read lives until that read ends.
std::shared_ptr<const IRegistryStore> registryStore() {
    std::lock_guard lock(storeMutex());
    auto& slot = storeSlot();
    if (!slot) slot = std::make_shared<EnvironmentRegistryStore>();
    return slot;
}

// A null store empties the slot, and the next registryStore() call then builds the default again.
void setRegistryStore(std::shared_ptr<const IRegistryStore> store) {
    std::lock_guard lock(storeMutex());
    storeSlot() = std::move(store);
}

namespace registry_access {
namespace {
// Gives the registry functions both error styles: with ec it stores the code and returns none,
// without it this call throws.
boost::optional<std::wstring> fail(error_code* ec, int code, const std::string& text, const char* function,
                                   const char* file, int line) {
    if (ec != nullptr) {
        *ec = error_code(code, system_category());
        return boost::none;
    }
    throwSystemError(code, text.c_str(), function, file, line);
}
#define VEXO_REGISTRY_FAIL(code, text) return fail(ec, (code), (text), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)
}  // namespace

boost::optional<std::wstring> do_get_wstring_value(const IRegistryStore& store, const wchar_t* subKey,
                                                   const wchar_t* valueName, error_code* ec) {
    RegistryValue value;
    const int rc = store.read(subKey, valueName, value);
    if (rc == ENOENT) {
        if (ec != nullptr) ec->clear();
        return boost::none;
    }
    if (rc != 0) VEXO_REGISTRY_FAIL(rc, "Registry access error");
    if (value.type != RegistryType::String && value.type != RegistryType::ExpandString) {
        VEXO_REGISTRY_FAIL(
            EINVAL, "Unexpected registry type '" + std::to_string(value.type) + "', expected REG_SZ or REG_EXPAND_SZ");
    }
    // The limit counts the terminator: 65535 characters plus NUL make 0x20000 bytes and pass,
    // 65536 plus NUL make 0x20002 and fail.
    if (value.byteSize >= 0x20002) {
        VEXO_REGISTRY_FAIL(EINVAL, "Registry character length (" + std::to_string(value.byteSize / 2) +
                                       ") exceeds security threshold of 64kB");
    }
    std::wstring text = value.units.substr(0, value.byteSize / 2);
    // Drops the terminator and whatever follows it; a value stored without one is kept whole.
    if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    if (ec != nullptr) ec->clear();
    return text;
}

boost::optional<std::wstring> get_wstring_value(const std::wstring& subKey, const std::wstring& valueName,
                                                error_code* ec) {
    const auto store = registryStore();
    return do_get_wstring_value(*store, subKey.c_str(), valueName.c_str(), ec);
}
}  // namespace registry_access
}  // namespace winapi
}  // namespace vexo::sys
