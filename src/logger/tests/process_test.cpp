// Runs the logging probe program in fresh folders with different configuration
// sources and checks what reaches standard output and standard error.

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// Holds the outcome of one probe run. The status is what std::system returns, so 0 means success
// but other values are not plain exit codes.
struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened gives an empty string, so a missing output file looks like empty
// output.
std::string readFile(const fs::path& p) {
    std::ifstream in(p.string(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces earlier content and closes the file on return, so the probe started next reads the
// whole text.
void writeFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p.string(), std::ios::binary);
    out << text;
}

// Makes one shell word of any text: the configurations passed in the environment contain quotes,
// blanks and angle brackets. A single quote closes the word, adds an escaped quote and reopens it,
// so it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines and an empty text none, which
// the tests that count lines rely on.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) result.push_back(l);
    return result;
}

// Gives each test its own folder with a copy of the probe, because configuration files beside the
// program are among the sources tried. A test writes such files into dir and then calls run(),
// which can be repeated since the output files are overwritten.
class LoggingProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // Beside the built probe rather than in /tmp, which may not allow running programs.
        dir = fs::path(LOGGING_PROBE_PATH).parent_path() / fs::unique_path("logging-probe-%%%%-%%%%");
        fs::create_directories(dir);
        // The name matters: the file "logging_probe-vexo-logconf.xml" is looked up by it.
        exe = dir / "logging_probe";
        fs::copy_file(LOGGING_PROBE_PATH, exe);
        fs::permissions(exe, fs::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the probe with the given environment assignments and arguments.
    ProbeRun run(const std::vector<std::string>& env, const std::vector<std::string>& args) {
        // Variables inherited from the caller could change the lookup, so they are removed before
        // a test's own assignments are added. The working directory is the test folder, which is
        // where out.txt and err.txt land.
        std::string cmd = "cd " + quote(dir.string()) +
                          " && env -u VEXO_LOGGING_LOGCONF_PATH -u PROBE_LOGCONF_TEXT -u PROBE_LOGCONF_PATH"
                          " -u PROBE_HOOK_THROWS -u PROBE_LOG_AT_EXIT";
        // Name and value are quoted together as one word, since env expects the whole assignment
        // as a single argument.
        for (const auto& e : env) cmd += " " + quote(e);
        cmd += " " + quote(exe.string());
        for (const auto& a : args) cmd += " " + quote(a);
        // Both streams go to files, so the probe sees no terminal here.
        cmd += " > out.txt 2> err.txt";
        ProbeRun r;
        r.status = std::system(cmd.c_str());
        r.out = readFile(dir / "out.txt");
        r.err = readFile(dir / "err.txt");
        return r;
    }

    // Logs one record at each level on one logger.
    ProbeRun runAllLevels(const std::vector<std::string>& env, const std::string& logger = "vexo.test.Probe") {
        // Six levels with three arguments each, so the probe gets 18 arguments and logs from TRACE
        // up to FATAL. Which levels come out, and on which stream, then shows the configuration in
        // force.
        std::vector<std::string> args;
        for (const char* level : {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"}) {
            args.insert(args.end(), {logger, level, std::string("message at ") + level});
        }
        return run(env, args);
    }

    fs::path dir;
    fs::path exe;
};

// Group 1 is the level with its padding, group 2 the logger name up to the first colon, group 3
// the message.
const std::regex recordLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[tid=0x[0-9a-f]+\] \[(TRACE|DEBUG|INFO |WARN |ERROR|FATAL)\] ([^:]+): (.*))");

// The levels of the record lines of a text, e.g. "INFO,WARN".
std::string levelsOf(const std::string& text) {
    std::string result;
    for (const auto& l : lines(text)) {
        std::smatch m;
        // Lines that are not records, such as diagnostics on standard error, are passed over, so
        // mixed output can be checked as well.
        if (!std::regex_match(l, m, recordLine)) continue;
        std::string level = m[1].str();
        // Cuts the padding: in "WARN " the last non-blank is at index 3, so erasing starts at 4.
        level.erase(level.find_last_not_of(' ') + 1);
        if (!result.empty()) result += ',';
        result += level;
    }
    return result;
}

const char* const fallbackText =
    "XML analysis error: The resulting configuration is unusable - Falling back to default configuration";

TEST_F(LoggingProcess, WithoutConfigurationInfoGoesToStdoutAndWarningsToStderr) {
    const ProbeRun r = runAllLevels({});
    EXPECT_EQ(r.status, 0);
    const auto out = lines(r.out);
    // Stops the test here if the count is wrong, because the lines are indexed below. One line
    // here and three on standard error leave TRACE and DEBUG on neither stream.
    ASSERT_EQ(out.size(), 1u) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out[0], m, recordLine)) << out[0];
    EXPECT_EQ(m[1].str(), "INFO ");
    EXPECT_EQ(m[2].str(), "vexo.test.Probe");
    EXPECT_EQ(m[3].str(), "message at INFO");
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 3u) << r.err;
    for (const auto& l : err) EXPECT_TRUE(std::regex_match(l, recordLine)) << l;
    EXPECT_EQ(levelsOf(r.err), "WARN,ERROR,FATAL");
    EXPECT_NE(err[0].find("[WARN ] vexo.test.Probe: message at WARN"), std::string::npos);
    EXPECT_NE(err[2].find("[FATAL] vexo.test.Probe: message at FATAL"), std::string::npos);
}

TEST_F(LoggingProcess, EnvironmentVariableNamingAMissingFileFallsBackToTheFilesBesideTheProgram) {
    // A FIFO or a directory is not read (a FIFO would block the program's first log record).
    ASSERT_EQ(::mkfifo((dir / "fifo.xml").c_str(), 0644), 0);
    fs::create_directory(dir / "directory.xml");
    for (const std::string& path :
         {std::string("/no/such/dir/conf.xml"), (dir / "fifo.xml").string(), (dir / "directory.xml").string()}) {
        SCOPED_TRACE(path);
        const ProbeRun r = runAllLevels({"VEXO_LOGGING_LOGCONF_PATH=" + path});
        // The searched text ends before the source line number, so the check survives edits to
        // that source file.
        EXPECT_NE(r.err.find(">>>>>>>>|- ERROR in [vexo-logconf:logger_settings.cpp:"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("] - Environment variable VEXO_LOGGING_LOGCONF_PATH returned a file path that cannot be "
                             "opened: " +
                             path + "\n"),
                  std::string::npos)
            << r.err;
        // No file lies beside the program yet, so the default configuration applies, with INFO on
        // standard output.
        EXPECT_EQ(levelsOf(r.out), "INFO");
    }

    // The file beside the program is the next source tried.
    writeFile(dir / "vexo-logconf.xml",
              "<vexo-logconf><sink name=\"e\" class=\"vexo.logging.StdErrSink\"/>"
              "<root level=\"DEBUG\"><sink ref=\"e\"/></root></vexo-logconf>");
    const ProbeRun r = runAllLevels({"VEXO_LOGGING_LOGCONF_PATH=/no/such/dir/conf.xml"});
    EXPECT_EQ(levelsOf(r.out), "");
    // The file beside the program asks for DEBUG and sends everything to standard error, so both
    // lists differ from those of the default configuration.
    EXPECT_EQ(levelsOf(r.err), "DEBUG,INFO,WARN,ERROR,FATAL");
}

// Each step adds a source that outranks the earlier ones, which stay in place. As each source sets
// its own root level, the levels printed tell which one was used. From weakest to strongest: the
// shared file, the file named after the program, the environment variable, the path hook, the text
// hook.
TEST_F(LoggingProcess, LookupOrderOfTheConfigurationSources) {
    const auto config = [](const char* cls, const char* level) {
        return std::string("<vexo-logconf><sink name=\"s\" class=\"") + cls + "\"/><root level=\"" + level +
               "\"><sink ref=\"s\"/></root></vexo-logconf>";
    };
    writeFile(dir / "vexo-logconf.xml", config("vexo.logging.StdOutSink", "ERROR"));
    EXPECT_EQ(levelsOf(runAllLevels({}).out), "ERROR,FATAL");

    writeFile(dir / "logging_probe-vexo-logconf.xml", config("vexo.logging.StdOutSink", "WARN"));
    EXPECT_EQ(levelsOf(runAllLevels({}).out), "WARN,ERROR,FATAL");

    writeFile(dir / "env.xml", config("vexo.logging.StdOutSink", "DEBUG"));
    EXPECT_EQ(levelsOf(runAllLevels({"VEXO_LOGGING_LOGCONF_PATH=" + (dir / "env.xml").string()}).out),
              "DEBUG,INFO,WARN,ERROR,FATAL");

    writeFile(dir / "hook.xml", config("vexo.logging.StdOutSink", "TRACE"));
    EXPECT_EQ(levelsOf(runAllLevels({"VEXO_LOGGING_LOGCONF_PATH=" + (dir / "env.xml").string(),
                                     "PROBE_LOGCONF_PATH=" + (dir / "hook.xml").string()})
                           .out),
              "TRACE,DEBUG,INFO,WARN,ERROR,FATAL");

    EXPECT_EQ(levelsOf(runAllLevels({"PROBE_LOGCONF_PATH=" + (dir / "hook.xml").string(),
                                     "PROBE_LOGCONF_TEXT=" + config("vexo.logging.StdOutSink", "FATAL")})
                           .out),
              "FATAL");

    // A failing hook is reported and the lookup goes on.
    const ProbeRun r = runAllLevels({"PROBE_HOOK_THROWS=1"});
    // The text hook throws and no path is given by hook or environment, so the file named after
    // the program decides, with WARN. The files env.xml and hook.xml still exist but nothing names
    // them.
    EXPECT_NE(r.err.find("vexo_logging_get_logconf failure:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("hook failed on purpose"), std::string::npos) << r.err;
    EXPECT_EQ(levelsOf(r.out), "WARN,ERROR,FATAL");
}

TEST_F(LoggingProcess, MalformedFileIsSkippedWithADiagnosticsLine) {
    // The text breaks off inside a tag, so it is not XML at all. Unlike a semantic error, this
    // lets the lookup go on to the next file, whose level is ERROR.
    writeFile(dir / "logging_probe-vexo-logconf.xml", "<vexo-logconf><sink name=");
    writeFile(dir / "vexo-logconf.xml",
              "<vexo-logconf><sink name=\"s\" class=\"vexo.logging.StdOutSink\"/>"
              "<root level=\"ERROR\"><sink ref=\"s\"/></root></vexo-logconf>");
    const ProbeRun r = runAllLevels({});
    EXPECT_NE(r.err.find("vexo-logconf configuration could not be parsed:\n"), std::string::npos) << r.err;
    EXPECT_EQ(levelsOf(r.out), "ERROR,FATAL");
}

TEST_F(LoggingProcess, SemanticErrorsFallBackToTheDefaultConfiguration) {
    struct Case {
        const char* name;
        std::string xml;
        std::string message;
    };
    // The shared sink writes to standard error and the root lets TRACE through. Had such a
    // configuration taken effect, TRACE would show on standard error and INFO would be missing
    // from standard output, so the level checks in the loop tell it from the default.
    const std::string sink = "<sink name=\"s\" class=\"vexo.logging.StdErrSink\"/>";
    const std::string root = "<root level=\"TRACE\"><sink ref=\"s\"/></root>";
    const std::vector<Case> cases = {
        {"root before sinks", "<vexo-logconf>" + sink + root + sink + "</vexo-logconf>",
         "<root> element before <sink> element"},
        {"unknown class",
         "<vexo-logconf><sink name=\"s\" class=\"vexo.logging.FancySink\"/>" + root + "</vexo-logconf>",
         "<sink> element with unknown class attribute 'vexo.logging.FancySink'"},
        {"bad level name", "<vexo-logconf>" + sink + "<root level=\"info\"><sink ref=\"s\"/></root></vexo-logconf>",
         "conversion of data to type \"vexo::logging::Level::type\" failed"},
        {"duplicate sink", "<vexo-logconf>" + sink + sink + root + "</vexo-logconf>",
         "<sink> element with duplicate name 's' found"},
        {"duplicate logger", "<vexo-logconf>" + sink + root + "<logger name=\"a\"/><logger name=\"a\"/></vexo-logconf>",
         "<logger> element with duplicate name 'a' found"},
        {"asynchronous cycle",
         "<vexo-logconf><sink name=\"a\" class=\"vexo.logging.AsyncSink\"><sink ref=\"b\"/></sink>"
         "<sink name=\"b\" class=\"vexo.logging.AsyncSink\"><sink ref=\"a\"/></sink>"
         "<root level=\"TRACE\"><sink ref=\"a\"/></root></vexo-logconf>",
         "Cyclic <sink> reference to sink 'a'"},
        {"asynchronous self-reference",
         "<vexo-logconf><sink name=\"a\" class=\"vexo.logging.AsyncSink\"><sink ref=\"a\"/></sink>"
         "<root level=\"TRACE\"><sink ref=\"a\"/></root></vexo-logconf>",
         "Invalid self-reference within <sink> reference of sink 'a'"},
    };
    // A valid file beside the program must not be consulted after a semantic error.
    writeFile(dir / "vexo-logconf.xml",
              "<vexo-logconf>" + sink + "<root level=\"TRACE\"><sink ref=\"s\"/></root></vexo-logconf>");
    // Well-formed XML with a wrong meaning ends the lookup: the probe reports the message, logs
    // with the default configuration and still exits with 0.
    for (const auto& c : cases) {
        writeFile(dir / "conf.xml", c.xml);
        const ProbeRun r = runAllLevels({"VEXO_LOGGING_LOGCONF_PATH=" + (dir / "conf.xml").string()});
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_NE(r.err.find(std::string(">>>>>>>>|- ERROR in [vexo-logconf:logger_settings.cpp:")), std::string::npos)
            << c.name;
        EXPECT_NE(r.err.find(fallbackText), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(levelsOf(r.out), "INFO") << c.name;
        EXPECT_EQ(levelsOf(r.err), "WARN,ERROR,FATAL") << c.name;
    }
}

TEST_F(LoggingProcess, AsynchronousSinkIsDrainedAtExit) {
    writeFile(dir / "vexo-logconf.xml",
              "<vexo-logconf><sink name=\"async\" class=\"vexo.logging.AsyncSink\"><sink ref=\"out\"/></sink>"
              "<sink name=\"out\" class=\"vexo.logging.StdOutSink\"/>"
              "<root level=\"INFO\"><sink ref=\"async\"/></root></vexo-logconf>");
    std::vector<std::string> args;
    // The probe returns from main right after the last of the 200 records, so records still queued
    // at that moment appear only if the sink empties its queue during exit. Its target "out" is
    // declared after it, so a forward reference has to work too.
    for (int i = 0; i < 200; ++i) args.insert(args.end(), {"vexo.test.Async", "INFO", "record " + std::to_string(i)});
    const ProbeRun r = run({}, args);
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 200u) << r.err;
    // Record i must stand on line i, so the order is checked along with completeness.
    for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(out[i].ends_with("vexo.test.Async: record " + std::to_string(i))) << out[i];
    }
    // No diagnostics either, neither from loading nor from shutting down.
    EXPECT_EQ(r.err, "");
}

TEST_F(LoggingProcess, ColourLayoutLeavesRedirectedOutputPlain) {
    writeFile(dir / "vexo-logconf.xml",
              "<vexo-logconf><sink name=\"c\" class=\"vexo.logging.ConsoleSink\">"
              "<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\" bg-color=\"blue\"/></layout>"
              "</sink><root level=\"TRACE\"><sink ref=\"c\"/></root></vexo-logconf>");
    const ProbeRun r = runAllLevels({});
    EXPECT_EQ(levelsOf(r.out), "TRACE,DEBUG,INFO");
    EXPECT_EQ(levelsOf(r.err), "WARN,ERROR,FATAL");
    // The rule is accepted and the records arrive, but no escape byte may appear, as neither
    // stream is a terminal.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
}

TEST_F(LoggingProcess, ColourLayoutOnATerminal) {
    if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "no 'script' to provide a terminal";
    writeFile(dir / "vexo-logconf.xml",
              "<vexo-logconf><sink name=\"c\" class=\"vexo.logging.ConsoleSink\">"
              "<layout class=\"vexo.logging.MultiColorLayout\"><rule level=\"INFO\" bg-color=\"blue\"/></layout>"
              "</sink><root level=\"TRACE\"><sink ref=\"c\"/></root></vexo-logconf>");
    // The script command runs the probe on a pseudo-terminal and passes on what it prints. Option
    // -e hands back the probe's exit status, which the assertion below relies on, and /dev/null
    // takes the typescript. INFO and FATAL go to different streams, but both are that terminal, so
    // one file holds both.
    const std::string cmd = "cd " + quote(dir.string()) + " && env -u VEXO_LOGGING_LOGCONF_PATH script -qec " +
                            quote("./logging_probe a INFO hi a FATAL bye") + " /dev/null > tty.txt 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string text = readFile(dir / "tty.txt");
    // Cyan on blue for INFO, bright red for FATAL, each reset before its line feed.
    EXPECT_EQ(text.rfind("\x1b[36;44m", 0), 0u) << text;
    // The reset stands directly after the message, so the background colour does not run on into
    // the next line.
    EXPECT_NE(text.find("[INFO ] a: hi\x1b[0m"), std::string::npos) << text;
    EXPECT_NE(text.find("\x1b[91m"), std::string::npos) << text;
    EXPECT_NE(text.find("[FATAL] a: bye\x1b[0m"), std::string::npos) << text;
}

TEST_F(LoggingProcess, NoLoggersAfterTheRegistryIsGone) {
    // The ordinary record makes the registry exist during main. Without it, the request made at
    // exit would be the first one and would not meet a destroyed registry.
    const ProbeRun r = run({"PROBE_LOG_AT_EXIT=1"}, {"vexo.test.Probe", "INFO", "x"});
    // The refusal arrives as an exception which the probe catches, so the exit status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("late logger refused: "), std::string::npos) << r.err;
}

TEST_F(LoggingProcess, InvalidLoggerNameIsAnError) {
    // The name begins with a digit, so getLogger() throws before the probe looks at the level; the
    // message reaches standard error through its handler in main.
    const ProbeRun r = run({}, {"1abc", "INFO", "x"});
    EXPECT_NE(r.err.find("probe failed: Invalid logger name: \"1abc\""), std::string::npos) << r.err;
}

}  // namespace
