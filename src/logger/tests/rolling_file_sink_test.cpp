/*
 * Checks how the rolling file sink reads its settings, expands placeholders in its path and turns
 * full log files into numbered backups. The settings functions are driven directly from tables of
 * input text and expected value. The fixture tests build a sink from XML inside a folder of their
 * own, write records of known size and read the files back while the sink is still open, so a
 * record has to be in the file by the time write returns. Some tests set environment variables,
 * which belong to the whole process, so the order of setting and expanding matters.
 */
#include "test_support.hpp"
#include "vexo/logging/impl/rolling_file_sink.hpp"
#include "vexo/sys/system.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <utf8.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using namespace vexo::logging;
using namespace vexo::logging::impl;
using logging_test::parseXml;

// A size may carry a plus sign, blanks around it and a unit counted in powers of 1024: 12k is 12 *
// 1024 = 12288. Text that does not parse, or is negative, gives the default of 1024000. A positive
// size below 10240 is raised to that, so 5000 becomes 10240, but zero stays zero because it
// switches rolling off.
TEST(RollingFileSettings, SizeGrammar) {
    struct Case {
        const char* text;
        std::uint64_t size;
    };
    // The largest accepted size is 2^63 - 1, so 7E passes and 8E, which is 2^63, falls back to the
    // default. 17179869184G is 2^34 * 2^30 = 2^64, which would wrap to 0 and turn rolling off if
    // the product went unchecked.
    const Case cases[] = {
        {"0", 0},
        {"5000", 10240},
        {"abc", 1024000},
        {"2 MiB", 2097152},
        {"-0", 0},
        {"1024000", 1024000},
        {"500K", 512000},
        {"500k", 512000},
        {"500 KiB", 512000},
        {"2MB", 2097152},
        {"2 M", 2097152},
        {"1GiB", 1073741824},
        {" +3T ", 3ull << 40},
        {"7E", 7ull << 60},
        {"12\tk\t", 12288},
        {"0Z", 0},
        {"2 M B", 1024000},
        {"2MiBB", 1024000},
        {"2P", 1024000},
        {"two", 1024000},
        {"-5", 1024000},
        {"", 1024000},
        {"1Z", 1024000},  // beyond 64 bits: never wrapped
        {"1Y", 1024000},
        {"8E", 1024000},
        {"16E", 1024000},
        {"9223372036854775807", 9223372036854775807ull},
        {"9223372036854775808", 1024000},
        {"99999999999999999999999", 1024000},
        {"17179869184G", 1024000},
    };
    for (const auto& c : cases) EXPECT_EQ(fileSizeSetting(c.text), c.size) << '"' << c.text << '"';
}

// Stricter than the size grammar: the blank in " 5" is enough to get the default of 10. Zero gives
// 10 as well, so it does not switch backups off the way a zero size switches off rolling.
// 99999999999 does not fit into 32 bits and gets 10 rather than a truncated number.
TEST(RollingFileSettings, BackupCounts) {
    struct Case {
        const char* text;
        std::uint32_t count;
    };
    const Case cases[] = {{"0", 10}, {"-3", 10}, {" 5", 10},  {"5x", 10},         {"+5", 5},
                          {"3", 3},  {"", 10},   {"+-5", 10}, {"99999999999", 10}};
    for (const auto& c : cases) EXPECT_EQ(backupCountSetting(c.text), c.count) << '"' << c.text << '"';
}

TEST(RollingFileSettings, Placeholders) {
    const std::string pid = std::to_string(::getpid());
    char xpid[16];
    std::snprintf(xpid, sizeof xpid, "%x", static_cast<unsigned>(::getpid()));
    ::setenv("ROLLING_TEST_DIR", "/var/log/x", 1);
    ::unsetenv("ROLLING_TEST_UNSET");
    ::setenv("ROLLING_TEST_NESTED", "${pid}", 1);
    ::setenv("ROLLING_TEST_SELF", "a${env:ROLLING_TEST_SELF}", 1);
    struct Case {
        std::string in;
        std::string out;
    };
    // Unknown names and an empty env name stay as written and the scan goes on, so
    // ${foo}/${pid}.log still gets its pid. A $ without a brace ends the scan, which leaves the
    // ${pid} after $HOME alone. A replaced value is scanned again: ROLLING_TEST_NESTED holds
    // ${pid} and comes out as the number.
    const Case cases[] = {
        {"/logs/${pid}.log", "/logs/" + pid + ".log"},
        {"/logs/${xpid}.log", "/logs/" + std::string(xpid) + ".log"},
        {"${env:ROLLING_TEST_UNSET}/x.log", "/x.log"},
        {"${env:ROLLING_TEST_DIR}/x.log", "/var/log/x/x.log"},
        {"/a/${env:}/x.log", "/a/${env:}/x.log"},
        {"${foo}/${pid}.log", "${foo}/" + pid + ".log"},
        {"$HOME/${pid}.log", "$HOME/${pid}.log"},
        {"/a/${pid", "/a/${pid"},
        {"/a/${env:ROLLING_TEST_NESTED}.log", "/a/" + pid + ".log"},
        {"/a$", "/a$"},
    };
    for (const auto& c : cases) {
        std::string path = c.in;
        expandPlaceholders(path);
        EXPECT_EQ(path, c.out) << c.in;
    }
    // A value that names itself ends after a bounded number of replacements.
    logging_test::CapturedDiagnostics captured;
    // Each replacement puts one more "a" in front of the same placeholder, so the text would grow
    // without end. Asking for four of them shows repeated expansion without tying the test to the
    // exact bound.
    std::string path = "/x/${env:ROLLING_TEST_SELF}";
    expandPlaceholders(path);
    EXPECT_EQ(path.rfind("/x/aaaa", 0), 0u);
    EXPECT_NE(captured.text().find("Placeholder expansion stopped"), std::string::npos);

    // The folder placeholders come from the system folders.
    const Case folders[] = {
        {"${exe.home}/l.log", (vexo::sys::executablePath().parent_path() / "l.log").string()},
        {"${user.home}/l.log", vexo::sys::userHome().string() + "/l.log"},
        {"${user.data.home}/l.log", vexo::sys::userDataHome().string() + "/l.log"},
        {"${halvik.sys.data.home}/l.log", vexo::sys::systemDataHome(true, nullptr).string() + "/l.log"},
    };
    for (const auto& c : folders) {
        path = c.in;
        expandPlaceholders(path);
        EXPECT_EQ(path, c.out) << c.in;
        EXPECT_EQ(path.find("${"), std::string::npos) << c.in;
    }

    ::setenv("HOME", "/home/tester", 1);
    // HOME has changed since ${user.home} was expanded above, so this fails if the earlier answer
    // is kept and reused.
    path = "${user.home}/l.log";
    expandPlaceholders(path);
    EXPECT_EQ(path, "/home/tester/l.log");
}

class RollingFileSinkTest : public ::testing::Test {
protected:
    // Only a name is made here. Tests that call make without preparing anything therefore also
    // cover the creation of the missing folders by the sink.
    void SetUp() override { dir = fs::temp_directory_path() / fs::unique_path("rolling-%%%%-%%%%"); }
    // The test body has returned by now and its local sinks are gone, so none is still writing
    // when the folder is removed.
    void TearDown() override { fs::remove_all(dir); }

    // The settings are pasted into the XML as they are, so they must be well-formed elements. The
    // parsed tree dies when this returns; the sink has to take what it needs from it in its
    // constructor.
    std::unique_ptr<RollingFileSink> make(const std::string& settings) {
        const auto doc =
            parseXml("<sink><file-path>" + (dir / "sub" / "app.log").string() + "</file-path>" + settings + "</sink>");
        return std::make_unique<RollingFileSink>(doc.get_child("sink"));
    }

    // Writes records of exactly 1000 bytes whose text starts with "#<n>;".
    static void writeRecords(RollingFileSink& sink, int first, int last) {
        // The end is excluded, so 0 and 30 write records 0 to 29. Cutting the text to 999
        // characters leaves one byte for the newline, which makes a file's size its record count
        // times 1000.
        for (int i = first; i < last; ++i) {
            std::string text = "#" + std::to_string(i) + ";";
            text.resize(999, 'x');
            text += '\n';
            sink.write({text, Level::INFO});
        }
    }

    // The record numbers in a file, e.g. "12-22".
    static std::string recordsIn(const fs::path& p) {
        // The two words let a failed comparison tell an absent file from an empty one.
        if (!fs::exists(p)) return "missing";
        std::ifstream in(p.string());
        std::vector<int> numbers;
        // The substr drops the "#" and stoi stops at the semicolon, so "#12;xxx" gives 12.
        for (std::string line; std::getline(in, line);) numbers.push_back(std::stoi(line.substr(1)));
        if (numbers.empty()) return "empty";
        return std::to_string(numbers.front()) + "-" + std::to_string(numbers.back());
    }

    fs::path file(const std::string& name) const { return dir / "sub" / name; }

    fs::path dir;
};

// Backups go to slots 0, 1, 2 and then 0 again without being shifted, so a slot number says
// nothing about age. With 50 records the rolls come before records 11, 22, 33 and 44; the fourth
// finds the three slots taken and replaces 0-10 in slot 0 by 33-43.
TEST_F(RollingFileSinkTest, ResetOldestRing) {
    auto sink = make("<max-file-size>10240</max-file-size><max-backups>3</max-backups>");
    EXPECT_EQ(sink->rollingType(), RollingType::ResetOldest);
    // 11 records (11000 bytes) exceed the limit, so the 12th starts a new file.
    writeRecords(*sink, 0, 30);  // about 30 KB
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "0-10");
    EXPECT_EQ(recordsIn(file("app.bak_1.log")), "11-21");
    EXPECT_EQ(recordsIn(file("app.bak_2.log")), "missing");
    EXPECT_EQ(recordsIn(file("app.log")), "22-29");
    writeRecords(*sink, 30, 50);
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "33-43");  // the ring came back to slot 0
    EXPECT_EQ(recordsIn(file("app.bak_1.log")), "11-21");
    EXPECT_EQ(recordsIn(file("app.bak_2.log")), "22-32");
    EXPECT_EQ(recordsIn(file("app.log")), "44-49");
    EXPECT_FALSE(fs::exists(file("app.bak_3.log")));

    // A new sink (a new process) starts the ring at slot 0 again.
    sink = make("<max-file-size>10240</max-file-size><max-backups>3</max-backups>");
    // app.log still holds 44-49, and those 6000 bytes count towards the limit of the new sink:
    // five more records make 11000, so record 55 rolls.
    writeRecords(*sink, 50, 56);
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "44-54");
    EXPECT_EQ(recordsIn(file("app.log")), "55-55");
}

// Each roll shifts the backups up by one slot before the current file takes slot 0, so a higher
// number means an older file. At the fourth roll 0-10 would need slot 3, which three backups do
// not allow, so it is dropped.
TEST_F(RollingFileSinkTest, SteadyRotateKeepsTheNewestFirst) {
    auto sink = make(
        "<max-file-size>10240</max-file-size><max-backups>3</max-backups>"
        "<rolling-type>steady-rotate</rolling-type>");
    writeRecords(*sink, 0, 30);  // about 30 KB
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "11-21");
    EXPECT_EQ(recordsIn(file("app.bak_1.log")), "0-10");
    EXPECT_EQ(recordsIn(file("app.log")), "22-29");
    writeRecords(*sink, 30, 50);
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "33-43");
    EXPECT_EQ(recordsIn(file("app.bak_1.log")), "22-32");
    EXPECT_EQ(recordsIn(file("app.bak_2.log")), "11-21");
    EXPECT_EQ(recordsIn(file("app.log")), "44-49");
}

// Slot 2 is empty before the only roll. Files move up by number, whether or not the next slot is
// taken, so the gap travels from 2 to 3. The old file in slot 4, the last of five, gives way to
// the one from slot 3.
TEST_F(RollingFileSinkTest, SteadyRotateFillsAGap) {
    fs::create_directories(dir / "sub");
    for (int n : {0, 1, 3, 4})
        std::ofstream(file("app.bak_" + std::to_string(n) + ".log").string()) << "#" << n << ";\n";
    auto sink = make(
        "<max-file-size>10240</max-file-size><max-backups>5</max-backups>"
        "<rolling-type>steady-rotate</rolling-type>");
    writeRecords(*sink, 100, 112);
    EXPECT_EQ(recordsIn(file("app.bak_4.log")), "3-3");
    EXPECT_EQ(recordsIn(file("app.bak_3.log")), "missing");
    EXPECT_EQ(recordsIn(file("app.bak_2.log")), "1-1");
    EXPECT_EQ(recordsIn(file("app.bak_1.log")), "0-0");
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "100-110");
    EXPECT_EQ(recordsIn(file("app.log")), "111-111");
}

// The size is compared before a write, and only a size above the limit rolls, so a file can end up
// over the limit by its last record.
TEST_F(RollingFileSinkTest, ExactlyTheLimitDoesNotRollAndZeroNeverRolls) {
    auto sink = make("<max-file-size>10240</max-file-size>");
    std::string text(10240, 'a');
    text.back() = '\n';
    sink->write({text, Level::INFO});
    sink->write({"b\n", Level::INFO});  // size was exactly the limit: no roll
    EXPECT_FALSE(fs::exists(file("app.bak_0.log")));
    sink->write({"c\n", Level::INFO});  // now one record over: roll first
    EXPECT_TRUE(fs::exists(file("app.bak_0.log")));
    EXPECT_EQ(fs::file_size(file("app.log")), 2u);

    fs::remove_all(dir);
    sink = make("<max-file-size>0</max-file-size>");
    // 40000 bytes lie well above the smallest positive limit of 10240, so this fails if a zero is
    // raised to that minimum the way 5000 is.
    writeRecords(*sink, 0, 40);
    EXPECT_FALSE(fs::exists(file("app.bak_0.log")));
    EXPECT_EQ(fs::file_size(file("app.log")), 40000u);
}

TEST_F(RollingFileSinkTest, SettingsAndWrongRollingType) {
    // Must exist before the sink is made, because the warning is written during construction.
    logging_test::CapturedDiagnostics captured;
    auto sink = make(
        "<max-file-size>2 MiB</max-file-size><max-backups>+5</max-backups>"
        "<rolling-type>Steady-Rotate</rolling-type>");
    EXPECT_EQ(sink->maxFileSize(), 2097152u);
    EXPECT_EQ(sink->maxBackups(), 5u);
    // The type is matched with its case, so "Steady-Rotate" is not "steady-rotate". The sink is
    // still built, with the default type and a warning.
    EXPECT_EQ(sink->rollingType(), RollingType::ResetOldest);
    EXPECT_NE(captured.text().find(">>>>>>>>|- WARN in [vexo-logconf:rolling_file_sink.cpp:"), std::string::npos);
    EXPECT_NE(captured.text().find("Invalid rolling-type provided: Steady-Rotate\n"), std::string::npos);
    // Only a name is formed: 7 lies beyond the five configured backups and no such file has to
    // exist.
    EXPECT_EQ(sink->backupFileName(7), file("app.bak_7.log"));
}

// The backup part goes before the last extension, so a.b.c becomes a.b.bak_0.c, and at the end of
// a name that has none.
TEST_F(RollingFileSinkTest, BackupNames) {
    struct Case {
        const char* path;
        const char* backup;
    };
    const Case cases[] = {
        {"/l/app.log", "/l/app.bak_0.log"}, {"/l/app", "/l/app.bak_0"}, {"/l/a.b.c", "/l/a.b.bak_0.c"}};
    for (const auto& c : cases) {
        const auto doc = parseXml(std::string("<sink><file-path>") + (dir.string() + c.path) + "</file-path></sink>");
        RollingFileSink sink(doc.get_child("sink"));
        EXPECT_EQ(sink.backupFileName(0).string(), dir.string() + c.backup);
    }
}

TEST_F(RollingFileSinkTest, ConstructionFailures) {
    EXPECT_THROW(RollingFileSink(parseXml("<sink/>").get_child("sink")), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(RollingFileSink(parseXml("<sink><file-path>app.log</file-path></sink>").get_child("sink")),
                 fs::filesystem_error);
    // The byte C3 opens a two-byte UTF-8 sequence, but the parenthesis after it is no continuation
    // byte, so the path is not valid UTF-8.
    EXPECT_THROW(RollingFileSink(parseXml("<sink><file-path>/tmp/\xC3(.log</file-path></sink>").get_child("sink")),
                 utf8::exception);
    // A folder in the way of the file.
    fs::create_directories(dir / "sub" / "app.log");
    // Caught by hand instead of with EXPECT_THROW because the message and the error code are
    // checked too.
    try {
        make("");
        ADD_FAILURE();
    } catch (const fs::filesystem_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open file for writing"), std::string::npos);
        EXPECT_EQ(e.code().value(), EIO);
    }
}

// A path without a folder part names the path as configured, what it expanded to and the value
// of each environment variable in it, and says what to set.
TEST_F(RollingFileSinkTest, PathWithoutFolderNamesTheVariable) {
    ::unsetenv("ROLLING_TEST_LOG");
    const std::string hint = "; set ROLLING_TEST_LOG to a path with a folder part, such as logs/run.log";
    struct Case {
        const char* value;  // nullptr: unset
        std::string path;
        std::string expected;
    };
    // Unset and empty variables both expand to nothing, and only the words in parentheses tell
    // them apart. The last path contains no variable, so its advice is about the path itself.
    const Case cases[] = {
        {nullptr, "${env:ROLLING_TEST_LOG}",
         "Log file path has no folder part: \"${env:ROLLING_TEST_LOG}\" expanded to \"\" (ROLLING_TEST_LOG is not "
         "set)" +
             hint},
        {"", "${env:ROLLING_TEST_LOG}",
         "Log file path has no folder part: \"${env:ROLLING_TEST_LOG}\" expanded to \"\" (ROLLING_TEST_LOG is "
         "empty)" +
             hint},
        {"run.log", "${env:ROLLING_TEST_LOG}",
         "Log file path has no folder part: \"${env:ROLLING_TEST_LOG}\" expanded to \"run.log\" (ROLLING_TEST_LOG "
         "is \"run.log\")" +
             hint},
        {"run", "${env:ROLLING_TEST_LOG}.log",
         "Log file path has no folder part: \"${env:ROLLING_TEST_LOG}.log\" expanded to \"run.log\" "
         "(ROLLING_TEST_LOG is \"run\")" +
             hint},
        {nullptr, "app.log",
         "Log file path has no folder part: \"app.log\"; give a path with a folder part, such as logs/run.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.value != nullptr) {
            ::setenv("ROLLING_TEST_LOG", c.value, 1);
        } else {
            ::unsetenv("ROLLING_TEST_LOG");
        }
        try {
            RollingFileSink(parseXml("<sink><file-path>" + c.path + "</file-path></sink>").get_child("sink"));
            ADD_FAILURE();
        } catch (const fs::filesystem_error& e) {
            // The what() text of Boost's filesystem_error continues with the description of the
            // error code, so only its beginning is compared.
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
            EXPECT_EQ(e.code().value(), EINVAL);
        }
    }
    ::unsetenv("ROLLING_TEST_LOG");
}

TEST_F(RollingFileSinkTest, UndeletableBackupIsMovedAside) {
    // A non-empty folder cannot be deleted like a file, whoever runs the test.
    fs::create_directories(file("app.bak_0.log") / "inner");
    logging_test::CapturedDiagnostics captured;
    auto sink = make("<max-file-size>10240</max-file-size><max-backups>2</max-backups>");
    // Twelve records cause exactly one roll, and that roll needs slot 0, where the folder is.
    writeRecords(*sink, 0, 12);
    EXPECT_NE(captured.text().find("Error when trying to delete old log file: " + file("app.bak_0.log").string()),
              std::string::npos)
        << captured.text();
    EXPECT_NE(captured.text().find("So we rename it to filename: " + file("app.bak_0.log").string()),
              std::string::npos);
    EXPECT_EQ(recordsIn(file("app.bak_0.log")), "0-10");
    int movedAside = 0;
    for (const auto& e : fs::directory_iterator(dir / "sub")) {
        const auto name = e.path().filename().string();
        // "app.bak_0.log" has 13 characters, so the length test leaves out the new backup and
        // counts only names with something added.
        if (name.rfind("app.bak_0.log", 0) == 0 && name.size() > 13) ++movedAside;
    }
    EXPECT_EQ(movedAside, 1);
}

}  // namespace
