#pragma once
// Places and facts of the machine the program runs on: the running executable,
// the user's folders, the system-data folder, environment variables, process and
// thread ids, a quiet existence test and case-insensitive comparison of UTF-16 text.
//
// Folder functions throw boost::system::system_error (errno values in the system
// category) carrying the throwing function, file and line.

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vexo::sys {

/// Full path of the running executable.
boost::filesystem::path executablePath();

/// The user's profile folder ($HOME, else the password database).
boost::filesystem::path userHome();

/// The user's roaming application-data folder ($XDG_CONFIG_HOME, else ~/.config).
boost::filesystem::path userDataHome();

/// Known-folder numbers understood by knownFolderPath.
struct KnownFolder {
    enum type { AppData = 26, LocalAppData = 28, CommonAppData = 35, Profile = 40 };
};

/// The folder of a known-folder number, or an empty path with the error in `ec`.
boost::filesystem::path knownFolderPath(int csidl, boost::system::error_code& ec);

/// The system-data folder: the configured value, else (when `useDefault`) the
/// built-in default. With `ec` given, errors are stored there and the result is
/// empty; without it they are thrown.
boost::filesystem::path systemDataHome(bool useDefault = true, boost::system::error_code* ec = nullptr);

/// The built-in default system-data folder.
const boost::filesystem::path& defaultSystemDataHome();

/// A user as texts about files name one: "nobody (user id 65534)", or "an unknown user
/// (user id 1001)" where the password database has no entry for the id.
std::string userText(unsigned int uid);

/// Whether the password and group databases make the user `uid` a member of the group `gid`, by
/// his primary group or a supplementary one; false for a user the password database does not know.
/// Thread-safe.
bool isGroupMember(unsigned int uid, unsigned int gid);

/// Ids of the calling process and thread, as the operating system numbers them.
std::uint32_t currentProcessId();
std::uint32_t currentThreadId();

/// Whether the path names an existing file or directory. A missing entry gives
/// false with a cleared `ec`; other errors stay in `ec` and give false.
bool pathExists(const boost::filesystem::path& path, boost::system::error_code& ec);

/// Case-insensitive comparison of NUL-terminated UTF-16 texts (one code unit per
/// element), upper-casing each code unit on its own.
bool equalsIgnoreCase(const wchar_t* a, const wchar_t* b);
int compareIgnoreCase(const wchar_t* a, const wchar_t* b);

/// Whether the standard output / standard error stream is a terminal.
bool standardOutputIsTerminal();
bool standardErrorIsTerminal();

/// The address of a function that the running program exports under this
/// (undecorated) name, or nullptr when it exports none.
void* findExportedFunction(const char* name);

/// Debugger output. Does nothing unless a handler is installed (tests do).
void debugOutput(const char* text);
/// Installs a handler for debugOutput; an empty function restores the default.
void setDebugOutputHandler(std::function<void(const char*)> handler);

namespace utf8 {
/// The UTF-8 value of an environment variable, or nothing when it is not set.
/// Reads are serialised process-wide. A name that is not valid UTF-8 throws
/// std::runtime_error; a value that is not valid UTF-8 throws
/// boost::locale::conv::conversion_error.
boost::optional<std::string> getenvvar(const std::string& name);
}  // namespace utf8

namespace winapi {

/// Value types of the settings store.
struct RegistryType {
    enum type : std::uint32_t { None = 0, String = 1, ExpandString = 2, Binary = 3, DWord = 4 };
};

/// One raw value of the settings store: its type and its UTF-16 code units as
/// stored (possibly with embedded or trailing NULs). `byteSize` is the stored size.
struct RegistryValue {
    std::uint32_t type = RegistryType::String;
    std::wstring units;
    std::size_t byteSize = 0;
};

/// The machine-wide settings store that records the system-data folder.
/// read() returns 0 with the value filled, ENOENT when the key or value is
/// missing, or another errno value on failure.
class IRegistryStore {
public:
    virtual ~IRegistryStore() = default;
    virtual int read(const std::wstring& subKey, const std::wstring& valueName, RegistryValue& out) const = 0;
};

/// The store in use: by default the environment variable VEXO_SYSTEM_DATA_HOME
/// stands for the system-data value; everything else is absent.
std::shared_ptr<const IRegistryStore> registryStore();
/// Replaces the store (tests); nullptr restores the default.
void setRegistryStore(std::shared_ptr<const IRegistryStore> store);

/// Name of the environment variable that the default store reads.
extern const char* const systemDataEnvironmentVariable;

/// Key and value under which the system-data folder is recorded.
const std::wstring& systemDataKey();
const std::wstring& systemDataValueName();

namespace registry_access {
/// A string value of the store: missing key or value gives nothing with `ec`
/// cleared; a wrong type, an oversized value or a failed read is an error
/// (stored in `ec` when given, else thrown as boost::system::system_error).
boost::optional<std::wstring> do_get_wstring_value(const IRegistryStore& store, const wchar_t* subKey,
                                                   const wchar_t* valueName, boost::system::error_code* ec);
boost::optional<std::wstring> get_wstring_value(const std::wstring& subKey, const std::wstring& valueName,
                                                boost::system::error_code* ec);
}  // namespace registry_access

}  // namespace winapi
}  // namespace vexo::sys
