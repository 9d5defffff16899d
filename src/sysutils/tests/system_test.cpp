/*
 * Tests the system layer: folders, environment variables, ids, path checks, comparison without
 * regard to case, and debug output. Much of this depends on process-wide state, so a test that
 * changes the environment, the registry store or the debug handler puts it back for the tests
 * after it. The system data folder is mostly tested through a fake store, which the fixture
 * installs before each test and which the test then fills or makes fail; systemDataHome reads it
 * on the next call. A separate test without the fake goes by the environment variable.
 */
#include "vexo/sys/system.hpp"

#include <boost/filesystem/operations.hpp>
#include <boost/locale/encoding_errors.hpp>
#include <boost/optional/optional_io.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

namespace {

using namespace vexo::sys;

// Sets (or unsets) an environment variable for one test and restores it after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because changing the variable may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) old_ = std::string(old);
        // Null removes the variable, while "" sets it to an empty text; the tests below tell the
        // two apart.
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    // Empty when the variable was not set before, so that the destructor removes it rather than
    // leaving an empty one.
    boost::optional<std::string> old_;
};

TEST(SystemFolders, ExecutablePathNamesThisTestProgram) {
    const auto p = executablePath();
    EXPECT_TRUE(p.is_absolute());
    // Tied to the name of the test executable: renaming that breaks this line.
    EXPECT_EQ(p.filename().string(), "sysutils_tests");
    EXPECT_TRUE(boost::filesystem::exists(p));
}

TEST(SystemFolders, UserFoldersFollowTheEnvironmentWithFallBacks) {
    {
        ScopedEnv home("HOME", "/home/someone");
        // Unset explicitly, since a value from the caller's environment would take the place of
        // the fallback under HOME.
        ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(userHome().string(), "/home/someone");
        EXPECT_EQ(userDataHome().string(), "/home/someone/.config");
    }
    {
        ScopedEnv home("HOME", "/home/someone");
        ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(userDataHome().string(), "/cfg");
    }
    {
        // Without HOME the password database answers.
        ScopedEnv home("HOME", nullptr);
        // The folder depends on the account running the test, so only its presence can be checked.
        EXPECT_FALSE(userHome().empty());
    }
}

TEST(Environment, SetEmptyUnsetAndInvalidTexts) {
    ScopedEnv a("VEXO_TEST_SET", "w\xC3\xA4rme");
    ScopedEnv b("VEXO_TEST_EMPTY", "");
    ScopedEnv c("VEXO_TEST_UNSET", nullptr);
    // The bytes FF and FE occur nowhere in valid UTF-8, so reading this value must throw rather
    // than return damaged text.
    ScopedEnv d("VEXO_TEST_BAD_VALUE", "\xFF\xFE");
    EXPECT_EQ(utf8::getenvvar("VEXO_TEST_SET"), boost::optional<std::string>("w\xC3\xA4rme"));
    const auto empty = utf8::getenvvar("VEXO_TEST_EMPTY");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "");
    EXPECT_FALSE(utf8::getenvvar("VEXO_TEST_UNSET").has_value());
    EXPECT_THROW(utf8::getenvvar("VEXO_TEST_BAD_VALUE"), boost::locale::conv::conversion_error);
    try {
        // The name ends in a lead byte without its continuation. The name is refused too, and the
        // message repeats its bytes unchanged.
        utf8::getenvvar("BAD\xC3");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Reading the environment variable \"BAD\xC3\" failed");
    }
}

TEST(Ids, ProcessAndThreadIds) {
    EXPECT_EQ(currentProcessId(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(currentThreadId(), currentProcessId());  // the main thread's id is the process id
    std::uint32_t other = 0;
    // The join comes before other is read, so a plain integer is enough.
    std::thread([&] { other = currentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, currentThreadId());
}

TEST(PathExists, MissingExistingAndClearedErrorCode) {
    // Starts out as an error, so the checks below show that the call clears it. A missing path is
    // an answer, not an error.
    boost::system::error_code ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    EXPECT_FALSE(pathExists("/definitely/not/here/x", ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(pathExists(boost::filesystem::temp_directory_path(), ec));
    EXPECT_FALSE(ec);
}

TEST(CaseInsensitive, ComparisonTable) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int sign;
    };
    const Case cases[] = {
        {L"Log", L"LOG", 0}, {L"abc", L"ABCD", -1}, {L"ABCD", L"abc", 1}, {L"", L"", 0},
        {L"a", L"", 1},      {L"abd", L"ABC", 1},   {L"x_1", L"X_1", 0},
    };
    for (const auto& c : cases) {
        // Only the sign of the result is promised, so it is reduced to -1, 0 or 1: for r = -32, 0
        // - 1 gives -1.
        const int r = compareIgnoreCase(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << static_cast<const void*>(c.a);
        EXPECT_EQ(equalsIgnoreCase(c.a, c.b), c.sign == 0);
    }
}

// A settings store holding whatever a test puts in it.
class FakeStore : public winapi::IRegistryStore {
public:
    // ENOENT stands for nothing recorded and is the state of a fresh store; setValue changes it to
    // 0.
    int rc = ENOENT;
    winapi::RegistryValue value;
    int read(const std::wstring&, const std::wstring&, winapi::RegistryValue& out) const override {
        // The output is left alone on failure, so a reader has only the code to go by.
        if (rc == 0) out = value;
        return rc;
    }
};

class SystemDataHome : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<FakeStore>();
        // The fixture keeps its own pointer to the same object, so a test can change the store
        // after it is installed.
        winapi::setRegistryStore(store);
    }
    void TearDown() override { winapi::setRegistryStore(nullptr); }
    void setValue(std::uint32_t type, const std::wstring& units) {
        store->rc = 0;
        store->value.type = type;
        store->value.units = units;
        // Sizes count two bytes per unit, whatever the size of wchar_t here: 13 units make 26
        // bytes.
        store->value.byteSize = units.size() * 2;
    }
    std::shared_ptr<FakeStore> store;
};

TEST_F(SystemDataHome, DefaultWhenNothingIsRecorded) {
    EXPECT_EQ(systemDataHome(true, nullptr), defaultSystemDataHome());
    // With false, a missing value gives an empty path instead of the default.
    EXPECT_TRUE(systemDataHome(false, nullptr).empty());
    boost::system::error_code ec;
    EXPECT_EQ(systemDataHome(true, &ec), defaultSystemDataHome());
    EXPECT_FALSE(ec);
}

TEST_F(SystemDataHome, ValuesAreCutAtTheFirstNulAndNotExpanded) {
    // The length is given because the constructor would otherwise stop at the first NUL: 7
    // characters, 2 NULs and 4 of junk make 13.
    setValue(winapi::RegistryType::String, std::wstring(L"/data/x\0\0junk", 13));
    EXPECT_EQ(systemDataHome().string(), "/data/x");
    setValue(winapi::RegistryType::ExpandString, L"%ProgramData%/X");
    EXPECT_EQ(systemDataHome().string(), "%ProgramData%/X");
}

TEST_F(SystemDataHome, WrongTypeAndOversizedValuesAreErrors) {
    setValue(winapi::RegistryType::DWord, L"x");
    try {
        systemDataHome(true, nullptr);
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected registry type '4', expected REG_SZ or REG_EXPAND_SZ"),
                  std::string::npos);
    }
    boost::system::error_code ec;
    // A value of the wrong type does not fall back to the default, even with true: the path is
    // empty and the code is set.
    EXPECT_TRUE(systemDataHome(true, &ec).empty());
    EXPECT_TRUE(ec);

    // The limit counts characters, not bytes, and is inclusive: 65536 pass, 65537 do not.
    setValue(winapi::RegistryType::String, std::wstring(65536, L'a'));
    EXPECT_EQ(systemDataHome().string().size(), 65536u);
    setValue(winapi::RegistryType::String, std::wstring(65537, L'a'));
    try {
        systemDataHome();
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("Registry character length (65537) exceeds security threshold of 64kB"),
                  std::string::npos);
    }
    // Unlike ENOENT, any other failure tested here is reported, with the store's own code kept in
    // the exception.
    store->rc = EACCES;
    try {
        systemDataHome();
        FAIL();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), EACCES);
        EXPECT_NE(std::string(e.what()).find("Registry access error"), std::string::npos);
    }
}

TEST(SystemDataHomeDefaultStore, EnvironmentVariableOverridesTheDefault) {
    {
        ScopedEnv v(winapi::systemDataEnvironmentVariable, "/srv/vexo");
        EXPECT_EQ(systemDataHome().string(), "/srv/vexo");
    }
    // Unset explicitly, so that a value from outside can't displace the default.
    ScopedEnv v(winapi::systemDataEnvironmentVariable, nullptr);
    EXPECT_EQ(systemDataHome(), defaultSystemDataHome());
}

TEST(DebugOutput, SilentByDefaultAndReplaceable) {
    debugOutput("nobody listens\n");
    std::string seen;
    setDebugOutputHandler([&](const char* t) { seen += t; });
    debugOutput("hello\n");
    // An empty handler brings back the silence. It also drops the lambda, which refers to the
    // local variable seen.
    setDebugOutputHandler({});
    debugOutput("gone\n");
    EXPECT_EQ(seen, "hello\n");
}

}  // namespace
