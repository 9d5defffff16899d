// The program zarn end to end on generated acquisitions: the console output, the feature
// file, the MGF file, the score against the generators' truth, and failing runs.

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/child_process.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/hang_guard.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Result = vexo::testing::CommandResult;
using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

/// The options of every run, as shell words after a blank each.
const std::string kOptions = vexo::zarn::testing::asShellWords(vexo::zarn::testing::exampleRunOptions());

// GoogleTest builds a new fixture object for each test, so each test starts with its own scratch
// directory. Tests can therefore reuse names such as "ex.d" without seeing each other's
// acquisitions or outputs, and no test may rely on what another one has generated.
class ZarnEndToEnd : public ::testing::Test {
protected:
    // The arguments are pasted into the shell line as they stand. That lets a caller pass several
    // options in one string, but it also means that the caller must quote each path itself with
    // shellQuoted.
    Result zarn(const std::string& arguments) { return runCommand(shellQuoted(ZARN_PATH) + " " + arguments); }
    std::string path(const std::string& name) const { return dir_.file(name); }
    /// The two acquisitions of scripts/run-example: "ex.d" (4d) and "ex3.d" (3d).
    void makeExampleSets() {
        // The two generators treat --out differently: this one takes the name without its
        // extension and makes "ex.d" with "ex.truth.tsv" next to it, while the 3d generator below
        // is given the full directory name "ex3.d".
        const Result made4 =
            runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("ex")) + " --msms dorix");
        // A fatal assertion returns only from this helper, not from the test that called it.
        // Callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well when an acquisition
        // could not be made.
        ASSERT_EQ(made4.exitCode, 0) << made4.output;
        const Result made3 = runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(path("ex3.d")) +
                                        " --compounds 200 --spectra 120 --msms 3");
        ASSERT_EQ(made3.exitCode, 0) << made3.output;
    }

    vexo::testing::ScratchDirectory dir_{"zarn-e2e"};
};

/// The single value of an SQL query on the file, read from outside with the sqlite3 shell.
long long queryCount(const std::string& file, const std::string& sql) {
    // The query has to give exactly one integer. std::stoll stops at the newline that the shell
    // prints after it, but it throws on empty output, which is what a NULL result prints as. A
    // failed query gives -1, which meets neither a "greater than 0" nor an "equal to 0" check of
    // the callers.
    const Result r = runCommand("sqlite3 " + shellQuoted(file) + " " + shellQuoted(sql));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.exitCode == 0 ? std::stoll(r.output) : -1;
}

/// The console output without the log records, which the nodes write to the same console while
/// the stage lines are printed (a record may follow "Running workflow..." on its line; a record of
/// several lines continues with tab-indented lines and its own line end).
std::string withoutLogRecords(const std::string& output) {
    // A record runs from its timestamp to the end of its line, wherever on the line it starts, so
    // "Running workflow...<record>\n  Done.\n" becomes "Running workflow...  Done.\n". The level
    // allows blanks because short ones are padded, as in "[WARN ]". The extra newline is taken
    // only after tab-indented lines. Taken after a one-line record too, it would swallow the empty
    // line before the time statistics, which expectStages needs.
    static const std::regex record(
        "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d+ \\[tid=[^\\]\\n]*\\] \\[[A-Z ]+\\] [^\\n]*\\n"
        "(?:(?:\\t[^\\n]*\\n)+\\n?)?");
    return std::regex_replace(output, record, "");
}

/// The console output of a complete run: the stage lines, the events, an empty line and the
/// time statistics.
void expectStages(const std::string& consoleOutput) {
    const std::string output = withoutLogRecords(consoleOutput);
    // "Running workflow..." and "  Done." match as one line only because the log records were
    // removed first. Event lines may occur any number of times, so an event alone does not fail
    // this check; the exit code is checked by the callers.
    static const std::regex stages(
        "(^|\\n)Setting parameters\\.\\.\\.\\nRunning workflow\\.\\.\\.  Done\\.\\n"
        "(   Event during processing: \\[@[^\\n]*\\] [^\\n]*\\n)*"
        "\\nTime statistics \\(only listing nodes that collect such statistics\\):\\n");
    EXPECT_TRUE(std::regex_search(output, stages)) << output;
}

/// Every MGF block is closed, names its precursor and holds numeric peak lines.
void expectMgfParses(const std::string& path) {
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    // open is 1 between BEGIN IONS and END IONS and 0 elsewhere. A BEGIN inside a block or an END
    // outside one is reported at once, and a file that stops within a block is caught by the check
    // of open after the loop.
    int open = 0, blocks = 0, pepmass = 0;
    for (std::string line; std::getline(in, line);) {
        if (line == "BEGIN IONS") {
            EXPECT_EQ(open, 0) << path;
            open = 1;
        } else if (line == "END IONS") {
            EXPECT_EQ(open, 1) << path;
            open = 0;
            ++blocks;
        } else if (open == 1 && line.rfind("PEPMASS=", 0) == 0) {
            // Counted only inside a block, so a PEPMASS line between blocks does not help to meet
            // the total that is compared with the number of blocks at the end.
            ++pepmass;
        } else if (open == 1 && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            // Only lines that start with a digit are taken for peaks; header lines start with a
            // key and fall through. The first two fields must read as numbers, and whatever
            // follows them on the line is not looked at. The cast in the condition is needed
            // because std::isdigit is undefined for negative char values.
            std::istringstream peak(line);
            double mz = 0, intensity = 0;
            EXPECT_TRUE(static_cast<bool>(peak >> mz >> intensity)) << line;
        }
    }
    EXPECT_EQ(open, 0) << path;
    // Without this, an empty file would pass, since it leaves open at 0 and both counters equal.
    EXPECT_GT(blocks, 0) << path;
    EXPECT_GE(pepmass, blocks) << path;
}

/// Recall and mass errors on the compounds a feature finder can be expected to find.
void expectScore(const std::string& mode, const std::string& features, const std::string& truth) {
    using namespace vexo::scoring;
    // The truth file lists what the generator put in, and the second set of limits narrows it to
    // the compounds that count towards recall. Changing either argument changes what the
    // thresholds below mean.
    const Scores s =
        scoreFiles(features, truth, Tolerances{.ppm = 5}, Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
    // Precision and the 95th percentile of the error are only printed, for reading in the test
    // log. The test is decided by the recall and the median error alone.
    std::cout << mode << ": E " << s.evaluable << ", recall " << s.recall << ", precision " << s.precision
              << ", median |error| " << s.medianAbsPpm << " ppm, p95 |error| " << s.p95AbsPpm << " ppm" << std::endl;
    EXPECT_GE(s.recall, 0.90) << mode;
    EXPECT_LE(s.medianAbsPpm, 3.0) << mode;
}

/// Features, and MS/MS peak lists linked to their precursors.
void expectFeatureFile(const std::string& features) {
    // The sqlite3 shell treats a path that does not exist as a new, empty database. Without this
    // check a missing feature file would show up as a missing table in the first query.
    ASSERT_TRUE(fs::exists(features)) << features;
    EXPECT_GT(queryCount(features, "SELECT COUNT(*) FROM LcTimsMsFeature"), 0);
    // Inner joins drop a peak list that has no link row or whose link leads to no precursor, so a
    // count above 0 proves that the whole chain from peak list to precursor is there for at least
    // one of them.
    EXPECT_GT(queryCount(features,
                         "SELECT COUNT(*) FROM MsmsPeaklist m JOIN MsmsPeaklistToPrecursor l"
                         " ON l.MsmsPeaklistId = m.Id JOIN Precursor p ON p.Id = l.PrecursorId"),
              0);
    EXPECT_GT(queryCount(features, "SELECT COUNT(*) FROM MsmsPeak"), 0);
}

// The full path through a 4d run: generate, run, then check the console, the feature file, the MGF
// file and the score, in that order. The exit codes are fatal assertions because the later steps
// read files that only a finished run leaves behind.
TEST_F(ZarnEndToEnd, IonMobilityAcquisition) {
    const Result made = runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("ex")) +
                                   " --no-noise --msms dorix");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // Given relative to the working directory, as a user types it: the outputs still go inside
    // the acquisition.
    const Result run = runCommand("cd " + shellQuoted(dir_.path().string()) + " && " + shellQuoted(ZARN_PATH) +
                                  " --ff 4d -i ex.d" + kOptions + " --MsDeisotoping.timsRasterClusters");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    expectStages(run.output);
    // The two outputs are named differently: the feature file appends ".features" to the whole
    // directory name, giving "ex.d.features", while the MGF file replaces the extension, giving
    // "ex.mgf".
    expectFeatureFile(path("ex.d/ex.d.features"));
    expectMgfParses(path("ex.d/ex.mgf"));
    expectScore("4d", path("ex.d/ex.d.features"), path("ex.truth.tsv"));
}

// The 3d counterpart of the test above, with the same checks. It leaves out
// --MsDeisotoping.timsRasterClusters, which the tests here give to 4d runs only.
TEST_F(ZarnEndToEnd, LcmsAcquisition) {
    const Result made = runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(path("ex3.d")) +
                                   " --no-noise --compounds 200 --spectra 120 --msms 3");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Result run = zarn("--ff 3d -i " + shellQuoted(path("ex3.d")) + kOptions);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    expectStages(run.output);
    expectFeatureFile(path("ex3.d/ex3.d.features"));
    expectMgfParses(path("ex3.d/ex3.mgf"));
    expectScore("3d", path("ex3.d/ex3.d.features"), path("ex3.truth.tsv"));
}

TEST_F(ZarnEndToEnd, CommandLineWithoutARun) {
    const Result help = zarn("--help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    EXPECT_NE(help.output.find("   -h,  --help\n     Displays usage information and exits.\n"), std::string::npos);
    const Result unknown = zarn("--ff 4d --bogus");
    EXPECT_EQ(unknown.exitCode, 1) << unknown.output;
    EXPECT_NE(unknown.output.find("what() = --bogus -- Couldn't find match for argument"), std::string::npos)
        << unknown.output;
    // The mode is matched with its case, so "3D" is refused. The missing "Setting parameters..."
    // shows that this happens while the command line is read, before the acquisition "x", which is
    // not there, could matter.
    const Result capital = zarn("--ff 3D -i x" + kOptions);
    EXPECT_EQ(capital.exitCode, 1) << capital.output;
    EXPECT_EQ(capital.output.find("Setting parameters..."), std::string::npos) << capital.output;

    const Result version = zarn("--version");
    EXPECT_EQ(version.exitCode, 0) << version.output;
    EXPECT_NE(version.output.find("  version: none\n"), std::string::npos) << version.output;

    // The configuration file goes to the working directory.
    const std::string inDirectory = "cd " + shellQuoted(dir_.path().string()) + " && " + shellQuoted(ZARN_PATH);
    // --write needs no -i, because no acquisition is processed. The cd matters: the file lands in
    // the working directory, so without it the test would write into the directory that it was
    // started from.
    const Result written = runCommand(inDirectory + " --write --ff 3d -l 1221.990637");
    EXPECT_EQ(written.exitCode, 0) << written.output;
    const std::string config = vexo::testing::readFile(path("zarn.config"));
    // The newlines on both sides make this a match of the whole line: the value given with -l must
    // come out under its long name with all six decimals and nothing after them.
    EXPECT_NE(config.find("\nWorkflow.lockMass=1221.990637\n"), std::string::npos) << config;
    // The file written by the first call is still there. The second call must refuse to replace
    // it, which makes the order of the two calls part of the test.
    const Result again = runCommand(inDirectory + " --write");
    EXPECT_EQ(again.exitCode, 1) << again.output;
    EXPECT_NE(again.output.find("Config file 'zarn.config' exists already. Exiting without write."), std::string::npos);
}

TEST_F(ZarnEndToEnd, AcquisitionOfTheOtherMode) {
    const Result made =
        runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("ex")) + " --compounds 20");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // An ion mobility acquisition is opened as 3d. The error must come from opening it, so the run
    // ends with the format error and never reaches the line that announces the workflow.
    const Result run = zarn("--ff 3d -i " + shellQuoted(path("ex.d")) + kOptions);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_NE(run.output.find("FileFormatNotSupported"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("Running workflow..."), std::string::npos) << run.output;
}

TEST_F(ZarnEndToEnd, CorruptAcquisitionAborts) {
    const Result made = runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("bad")) +
                                   " --compounds 20 --corrupt corrupt-zstd");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const Result run =
        zarn("--ff 4d -i " + shellQuoted(path("bad.d")) + kOptions + " --MsDeisotoping.timsRasterClusters");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The damage lies in the compressed frame data and is met only while frames are processed. It
    // therefore surfaces as an event line, and unlike in expectStages the run must also end with
    // 1.
    EXPECT_NE(run.output.find("   Event during processing: [@"), std::string::npos) << run.output;
}

TEST_F(ZarnEndToEnd, WideMassTolerancesKeepEveryClusterOnceInAFeature) {
    const Result made4 = runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("wide")) +
                                    " --compounds 20 --msms dorix");
    ASSERT_EQ(made4.exitCode, 0) << made4.output;
    const Result made3 = runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(path("wide3.d")) +
                                    " --compounds 20 --spectra 60 --msms 3");
    ASSERT_EQ(made3.exitCode, 0) << made3.output;
    struct Set {
        std::string name, arguments, features;
    };
    // Both 4d entries read the same acquisition and write the same feature file. The queries on an
    // entry must therefore follow its run directly, before the next run replaces the file.
    const std::vector<Set> sets = {
        {"4d raster", "--ff 4d -i " + shellQuoted(path("wide.d")) + " --MsDeisotoping.timsRasterClusters",
         path("wide.d/wide.d.features")},
        {"4d string", "--ff 4d -i " + shellQuoted(path("wide.d")) + " --MsDeisotoping.mobilityTolerance_ 0.02",
         path("wide.d/wide.d.features")},
        {"3d", "--ff 3d -i " + shellQuoted(path("wide3.d")), path("wide3.d/wide3.d.features")},
    };
    // Five tolerances over three entries give fifteen runs. The values go from about the default
    // up to ten times as wide and more, where more signals fall within reach of each other and a
    // cluster could be taken up twice.
    for (const char* tolerance : {"0.007", "0.02", "0.05", "0.07", "0.1"}) {
        for (const auto& set : sets) {
            SCOPED_TRACE(set.name + " -d " + tolerance);
            const Result run = zarn(set.arguments + kOptions + " -d " + tolerance);
            ASSERT_EQ(run.exitCode, 0) << run.output;
            EXPECT_GT(queryCount(set.features, "SELECT COUNT(*) FROM LcTimsMsFeature"), 0);
            // Rows are grouped by feature and cluster, so a pair listed twice forms one group of
            // size 2. The rows (1,5), (1,5), (1,6) would give the count 1; a file in which each
            // pair occurs once gives 0.
            EXPECT_EQ(queryCount(set.features,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM FeatureClusterMapping"
                                 " GROUP BY FeatureId, ClusterId HAVING COUNT(*) > 1)"),
                      0);
            // Each feature lists as many clusters as it counts.
            EXPECT_EQ(queryCount(set.features,
                                 "SELECT COUNT(*) FROM LcTimsMsFeature f WHERE f.ClusterCount <>"
                                 " (SELECT COUNT(*) FROM FeatureClusterMapping m WHERE m.FeatureId = f.Id)"),
                      0);
        }
    }
}

TEST_F(ZarnEndToEnd, OutputThatCannotBeCreatedNamesTheSystemsReason) {
    // An acquisition name of 252 characters leaves no room for the feature file's name (261
    // characters): creating it fails with ENAMETOOLONG, for root as for anyone else. The message
    // gives that reason.
    const Result made =
        runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("ex")) + " --compounds 20");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // 250 letters and ".d" make 252 characters, which still fits the 255 that Linux file systems
    // commonly allow for one name, so the rename succeeds. With ".features" appended it is 261, so
    // only the creation of the output fails.
    const std::string name = std::string(250, 'n') + ".d";
    fs::rename(path("ex.d"), path(name));
    const Result run = zarn("--ff 4d -i " + shellQuoted(path(name)) + kOptions + " --MsDeisotoping.timsRasterClusters");
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The message names the final feature file, although the file that could not be created lies
    // next to it. The reason is compared with the text that strerror gives in this process, not
    // with a fixed wording.
    const std::string target = path(name) + "/" + name + ".features";
    EXPECT_NE(run.output.find("what() = Cannot create a file next to " + target + ": " + std::strerror(ENAMETOOLONG)),
              std::string::npos)
        << run.output;
}

TEST_F(ZarnEndToEnd, ExamplesRunInOneGigabyteOfAddressSpace) {
    // Batch schedulers limit the address space. Pinned to sixteen cores, as many threads as
    // such a machine starts, the examples of scripts/run-example run in 1 GB.
    if (vexo::testing::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space";
    if (vexo::testing::kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer's runtime needs the address space";
    ASSERT_NO_FATAL_FAILURE(makeExampleSets());
    // taskset and prlimit each set their limit and then replace themselves with the next command,
    // so the program inherits both. The kernel drops cores of the mask that the machine does not
    // have, so the test also runs on smaller machines, with fewer threads. The limit is in bytes.
    const std::string limited = "taskset -c 0-15 prlimit --as=1000000000 " + shellQuoted(ZARN_PATH);
    struct Run {
        std::string arguments, features;
    };
    for (const Run& r : {Run{"--ff 4d -i " + shellQuoted(path("ex.d")) + " --MsDeisotoping.timsRasterClusters",
                             path("ex.d/ex.d.features")},
                         Run{"--ff 3d -i " + shellQuoted(path("ex3.d")), path("ex3.d/ex3.d.features")}}) {
        SCOPED_TRACE(r.arguments);
        const Result run = runCommand(limited + " " + r.arguments + kOptions);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // A caught allocation failure could be logged while the run still ends with 0, so the
        // output is searched as well as the exit code.
        EXPECT_EQ(run.output.find("bad_alloc"), std::string::npos) << run.output;
        EXPECT_GT(queryCount(r.features, "SELECT COUNT(*) FROM LcTimsMsFeature"), 0);
    }
}

TEST_F(ZarnEndToEnd, ExamplesUnderTightAddressLimitsEndWithZeroOrOneNamingWhatFailed) {
    // Under such limits allocations and thread creations fail anywhere: in node bodies, in TBB's
    // workers, in the readers' opening (FileCannotOpen) and inside the flow graph's joins. Each run
    // ends with 0, or with 1 and, after whatever the failing step said, the record that names the
    // limit ("Out of memory: ..." or "Out of threads: ...", with the limit in MiB); never by a
    // signal or by spinning (the hang guard and the CPU limit).
    if (vexo::testing::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space";
    if (vexo::testing::kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer's runtime needs the address space";
    ASSERT_NO_FATAL_FAILURE(makeExampleSets());
    // Started after the acquisitions are made, so its 240 seconds cover just the six runs, three
    // limits in two modes. It catches a run that waits without using the processor, which the CPU
    // limit of each run would not end.
    vexo::testing::HangGuard guard("the example runs under address-space limits", std::chrono::seconds(240));
    for (const char* limit : {"150000000", "200000000", "250000000"}) {
        for (const std::string mode : {"4d", "3d"}) {
            SCOPED_TRACE(mode + " under " + limit + " bytes");
            // The 3d run writes its cache into the set: a fresh copy for every run.
            const std::string set = mode == "4d" ? "ex.d" : "ex3.d";
            // The old copy has to go first: cp -r into an existing directory would put the set
            // inside it, as run.d/ex.d, and the program would then read the files of the previous
            // run.
            ASSERT_EQ(runCommand("rm -rf " + shellQuoted(path("run.d")) + " && cp -r " + shellQuoted(path(set)) + " " +
                                 shellQuoted(path("run.d")))
                          .exitCode,
                      0);
            // --cpu=120 limits the processor time of one run in seconds. A run that spins is ended
            // by a signal, which gives an exit code other than 0 or 1 and so fails the next check.
            const Result run =
                runCommand("prlimit --as=" + std::string(limit) + " --cpu=120 " + shellQuoted(ZARN_PATH) + " --ff " +
                           mode + " -i " + shellQuoted(path("run.d")) + kOptions +
                           (mode == "4d" ? " --MsDeisotoping.timsRasterClusters" : ""));
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n" << run.output;
            // This is the text that the C++ runtime prints when an exception escapes and
            // std::terminate is called. It must not appear whatever the exit code is.
            EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
            if (run.exitCode == 1) {
                const bool named = run.output.find("Out of memory: ") != std::string::npos ||
                                   run.output.find("Out of threads: ") != std::string::npos;
                EXPECT_TRUE(named) << run.output;
                // The shift divides by 1048576 and rounds down, as the message does: 150000000
                // bytes are named as 143 MiB, 200000000 as 190 MiB and 250000000 as 238 MiB.
                const std::string mib = std::to_string(std::stoull(limit) >> 20) + " MiB (RLIMIT_AS, ulimit -v)";
                EXPECT_NE(run.output.find(mib), std::string::npos) << run.output;
            }
        }
    }
}

TEST_F(ZarnEndToEnd, AcquisitionWhoseNameIsNotUtf8IsReadAsItsBytes) {
    // A directory name in Latin-1 ("caf\xe9.d"): both modes open exactly that directory and write
    // their outputs into it.
    ASSERT_NO_FATAL_FAILURE(makeExampleSets());
    struct Run {
        std::string mode, set, extra;
    };
    for (const Run& r : {Run{"4d", "ex.d", " --MsDeisotoping.timsRasterClusters"}, Run{"3d", "ex3.d", ""}}) {
        SCOPED_TRACE(r.mode);
        // The byte 0xE9 followed by "-" is not a valid UTF-8 sequence. The "-" also ends the
        // escape in the source: a hex digit in its place, such as "d", would be read as part of
        // the escape.
        const std::string name = path("caf\xe9-" + r.mode + ".d");
        fs::rename(path(r.set), name);
        const Result run = zarn("--ff " + r.mode + " -i " + shellQuoted(name) + kOptions + r.extra);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.output.find("Invalid UTF-8"), std::string::npos) << run.output;
        // The output's name must carry the same raw byte as the directory's, so the path is built
        // from the bytes and never passes through a conversion. The query has to come before the
        // directory gets its old name back.
        const std::string features = name + "/caf\xe9-" + r.mode + ".d.features";
        EXPECT_GT(queryCount(features, "SELECT COUNT(*) FROM LcTimsMsFeature"), 0);
        fs::rename(name, path(r.set));
    }
}

TEST_F(ZarnEndToEnd, RunWithoutClustersNamesTheOptionsThatShapeThem) {
    // After the de-isotoping's WARN of an empty cluster list: which options, with which values,
    // left no cluster; those given first with their defaults.
    ASSERT_NO_FATAL_FAILURE(makeExampleSets());
    // The example options with one value changed, or one option added.
    const auto withValue = [](const std::string& name, const std::string& value) {
        // The options are a flat list in which each name is followed by its value. A name that is
        // present has the element after it replaced; one that is absent is appended with its
        // value. Either way the option occurs once on the command line.
        auto options = vexo::zarn::testing::exampleRunOptions();
        const auto at = std::find(options.begin(), options.end(), name);
        if (at == options.end()) {
            options.insert(options.end(), {name, value});
        } else {
            *(at + 1) = value;
        }
        return vexo::zarn::testing::asShellWords(options);
    };
    struct Run {
        std::string arguments, given;
    };
    // The expected texts hold only the part of the advice that a row is about, so they may begin
    // and end within a sentence. The number in the last row is 0.009 ppm of m/z 1999: 1999 * 0.009
    // / 1000000 = 1.8e-05 Da, far below the 0.009 Da that the same figure means without -u ppm.
    const Run runs[] = {
        {"--ff 4d -i " + shellQuoted(path("ex.d")) + withValue("--TimsClustering.minClusterSize", "1000000"),
         "The options that shape the clusters, as given: --TimsClustering.minClusterSize 1000000 (default 50); at "
         "their defaults: --Clustering.minClusterLength 2, --TimsClustering.rtDistanceInFrames 5"},
        {"--ff 4d -i " + shellQuoted(path("ex.d")) + withValue("--TimsClustering.rtDistanceInFrames", "0"),
         "as given: --TimsClustering.rtDistanceInFrames 0 (default 5); at their defaults: "
         "--TimsClustering.minClusterSize 50"},
        {"--ff 3d -i " + shellQuoted(path("ex3.d")) + withValue("--Clustering.minClusterLength", "1000000"),
         "as given: --Clustering.minClusterLength 1000000 (default 2); at their defaults: "
         "--LcmsClustering.massTolerance 0.009 Da"},
        // After -u ppm, -m is 0.009 ppm, which is not its default of 0.009 Da, and far narrower.
        {"--ff 3d -i " + shellQuoted(path("ex3.d")) + withValue("--Clustering.minClusterLength", "1000000") +
             " -u ppm -d 10",
         "as given: --Clustering.minClusterLength 1000000 (default 2), --LcmsClustering.massTolerance 0.009 ppm "
         "(default 0.009 Da); at their defaults: --Clustering.splitFactor 1.3. A larger minimum size or length, a "
         "smaller RT distance or tolerance, or a narrower area forms fewer clusters; --LcmsClustering.massTolerance "
         "0.009 ppm is 1.8e-05 Da at m/z 1999, far below the default 0.009 Da: the likely cause."},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.arguments);
        const Result run = zarn(r.arguments);
        // Finding nothing is a valid result, not a failure: the run ends with 0, and the advice in
        // the output is what tells the user why.
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const auto warn = run.output.find("Input cluster list for lcms cluster deisotoping is empty.");
        const auto advice = run.output.find("No cluster was formed, so no feature can be found. ");
        ASSERT_NE(warn, std::string::npos) << run.output;
        ASSERT_NE(advice, std::string::npos) << run.output;
        EXPECT_LT(warn, advice);
        // The search starts at the advice, so the same words in an earlier part of the output
        // cannot satisfy it.
        EXPECT_NE(run.output.find(r.given, advice), std::string::npos) << run.output;
    }
}

/// The rows of the feature table, as a text to compare runs by.
std::string featureRows(const std::string& file) {
    // The fixed order makes the texts of two runs comparable line by line. The statement is put
    // between single quotes by hand, so it must not contain one itself. A failed query is reported
    // and usually leaves an empty text, which is why the caller checks its reference for being
    // non-empty.
    const Result r = runCommand("sqlite3 " + shellQuoted(file) +
                                " 'SELECT FeatureId, MZ, RT, Intensity, Charge, ClusterCount FROM LcTimsMsFeature "
                                "ORDER BY FeatureId'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.output;
}

TEST_F(ZarnEndToEnd, ImpossibleValuesEndTheRunNamingFileIdAndValue) {
    const std::string wmx = path("tims.d/analysis.wmx");
    const std::string cache = path("ruv.d/analysis.sqlite");
    ASSERT_EQ(runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("tims")) +
                         " --no-noise --compounds 20 --msms dorix")
                  .exitCode,
              0);
    ASSERT_EQ(runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(path("ruv.d")) + " --no-noise --msms 3")
                  .exitCode,
              0);
    // '-1e999' is beyond the range of a double and reads as -inf. Setting frame 7 to 1000 makes
    // frame 8 the one reported, since it is the first that goes back in time. The transformator
    // statement keeps bytes 1 to 12, puts eight zero bytes in place of 13 to 20 and appends the
    // rest, so the blob keeps its length and only its content is wrong.
    struct Case {
        const char* name;
        std::string mode;
        std::string file;  // damaged with the statement
        std::string damage;
        std::vector<std::string> named;  // file, id and value, as the message names them
    } cases[] = {
        // Frame 8 is an MS/MS frame of the first precursor.
        {"frame time",
         "4d",
         wmx,
         "UPDATE Frames SET Time = '-1e999' WHERE Id = 8",
         {path("tims.d"), ": CorruptFrameDataError for FrameId=8: Frame time -inf is not a finite number."}},
        {"negative frame time",
         "4d",
         wmx,
         "UPDATE Frames SET Time = -1 WHERE Id = 2",
         {path("tims.d"), ": CorruptFrameDataError for FrameId=2: Frame time -1 is negative."}},
        {"frame time lower than the one before",
         "4d",
         wmx,
         "UPDATE Frames SET Time = 1000 WHERE Id = 7",
         {path("tims.d"), ": CorruptFrameDataError for FrameId=8: Frame time ",
          " is lower than the time 1000 of frame 7."}},
        {"negative spectrum time",
         "3d",
         cache,
         "UPDATE Spectra SET Rt = -1 WHERE Id = 1",
         {"Spectrum #1: retention time -1 in '" + cache + "' is negative."}},
        {"per-spectrum variables",
         "3d",
         cache,
         "UPDATE PerSpectrumVariables SET Value = 'x'",
         {"Spectrum #", ": isolation m/z 'x' in '" + cache + "' is not a finite number."}},
        {"transformator without time base",
         "3d",
         cache,
         "UPDATE Transformators SET Blob = CAST(substr(Blob, 1, 12) || zeroblob(8) || substr(Blob, 21) AS BLOB)",
         {"Spectrum #", ": isolation m/z ", " in '" + cache + "' has the index inf under the spectrum's stored "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = c.mode == "4d" ? path("tims.d") : path("ruv.d");
        const std::string run = "--ff " + c.mode + " -i " + shellQuoted(input) + kOptions;
        // A first run makes the outputs that the failed run must leave as they are (and the
        // older format's cache, as a user's earlier run made it).
        if (c.mode == "3d") fs::remove(cache);
        // In 3d mode this run also writes the analysis.sqlite that the case damages afterwards, so
        // it must come before the copy and the damage.
        const Result first = zarn(run);
        ASSERT_EQ(first.exitCode, 0) << first.output;
        const std::string features = input + "/" + fs::path(input).filename().string() + ".features";
        const std::string mgf = input + "/" + fs::path(input).stem().string() + ".mgf";
        // Kept as full contents, not as times or sizes, so that the comparison after the failed
        // run also notices a file rewritten with the same length.
        const std::string earlierFeatures = vexo::testing::readFile(features),
                          earlierMgf = vexo::testing::readFile(mgf);
        // The copy is taken after the first run and before the damage, and is put back at the end
        // of the case. Several cases share one file, so copying has to overwrite the copy left by
        // the case before.
        const fs::path saved = c.file + ".saved";
        fs::copy_file(c.file, saved, fs::copy_options::overwrite_existing);
        const Result damaged = runCommand("sqlite3 " + shellQuoted(c.file) + " " + shellQuoted(c.damage));
        ASSERT_EQ(damaged.exitCode, 0) << damaged.output;
        const Result r = zarn(run);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        // Each part is searched from where the previous one was found, so the parts must appear in
        // this order: first the file, then the id and the value. This allows for numbers between
        // them that the test cannot know, such as the time of frame 8.
        std::size_t at = 0;
        for (const auto& part : c.named) {
            at = r.output.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << "\n" << r.output;
        }
        EXPECT_EQ(vexo::testing::readFile(features), earlierFeatures);
        EXPECT_EQ(vexo::testing::readFile(mgf), earlierMgf);
        // Names with these pieces are the program's working files and the new or set-aside
        // outputs. A failed run must take them all away, besides leaving the earlier outputs
        // untouched.
        for (const auto& e : fs::directory_iterator(input)) {
            for (const char* left : {"zarn.work-", ".new-", ".kept-"}) {
                EXPECT_EQ(e.path().filename().string().find(left), std::string::npos) << e.path();
            }
        }
        fs::copy_file(saved, c.file, fs::copy_options::overwrite_existing);
    }
}

TEST_F(ZarnEndToEnd, PrecursorWithoutIsolationMzIsNamedAndLeftOutOfEveryOutput) {
    const std::string set = path("r.d");
    const std::string cache = set + "/analysis.sqlite", features = set + "/r.d.features", mgf = set + "/r.mgf";
    ASSERT_EQ(runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(set) +
                         " --seed 913571 --compounds 20 --spectra 15 --msms 3 --line-kind 3 --wrap --codec zlib")
                  .exitCode,
              0);
    const std::string run = "--ff 3d -i " + shellQuoted(set) + kOptions;
    const Result first = zarn(run);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    const long long precursors = queryCount(features, "SELECT COUNT(*) FROM Precursor");
    // More than two are needed so that the cases that lose one precursor still leave some, and
    // their outputs can be told from those of the case that loses all.
    ASSERT_GT(precursors, 2);
    // The smallest id in the undamaged result. The same number selects the spectrum in the cache
    // and appears as SCANS in the MGF file, so it serves to damage one precursor and then to look
    // for it in every output.
    const long long lost = queryCount(features, "SELECT MIN(PrecursorId) FROM Precursor");
    // Copied after the first run, since that run creates the cache. Each case starts from this
    // copy, so the damage of one case does not carry over into the next.
    fs::copy_file(cache, path("pristine.sqlite"));
    struct Case {
        const char* name;
        std::string damage;  // on the cache: isolation m/z (variable 7) NULL or missing
        long long left;      // precursors in the outputs
    } cases[] = {
        {"one NULL",
         "UPDATE PerSpectrumVariables SET Value = NULL WHERE Variable = 7 AND Spectrum = " + std::to_string(lost),
         precursors - 1},
        {"one missing", "DELETE FROM PerSpectrumVariables WHERE Variable = 7 AND Spectrum = " + std::to_string(lost),
         precursors - 1},
        {"every value NULL", "UPDATE PerSpectrumVariables SET Value = NULL", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::copy_file(path("pristine.sqlite"), cache, fs::copy_options::overwrite_existing);
        // A run whose spectra give no block writes no MGF: the first run's is taken away.
        fs::remove(mgf);
        ASSERT_EQ(runCommand("sqlite3 " + shellQuoted(cache) + " " + shellQuoted(c.damage)).exitCode, 0);
        const Result r = zarn(run);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        // Named by both readers of the precursors, and by nothing else at ERROR.
        std::size_t records = 0, errors = 0;
        // Counts the occurrences by searching again from one character past each match. The inner
        // parentheses make the assignment happen before the comparison with npos. The loop below
        // does the same for all records at ERROR level.
        for (std::size_t at = 0; (at = r.output.find(": isolation m/z is NULL.", at)) != std::string::npos; ++at)
            ++records;
        for (std::size_t at = 0; (at = r.output.find("] [ERROR] ", at)) != std::string::npos; ++at) ++errors;
        // Each lost precursor is named twice, once by each reader. Losing one gives 2 records;
        // losing all gives twice the first run's count. The next check requires the ERROR records
        // to be just these.
        EXPECT_EQ(records, 2 * static_cast<std::size_t>(precursors - c.left)) << r.output;
        EXPECT_EQ(errors, records) << r.output;
        EXPECT_NE(r.output.find("Precursor #" + std::to_string(lost) + ": isolation m/z is NULL."), std::string::npos);
        EXPECT_EQ(queryCount(features, "SELECT COUNT(*) FROM Precursor"), c.left);
        // Looks for the lost precursor itself and also for any row with a zero or negative
        // position, which would mean that a missing value had been stored as 0 instead of being
        // left out.
        EXPECT_EQ(queryCount(features, "SELECT COUNT(*) FROM Precursor WHERE PrecursorId = " + std::to_string(lost) +
                                           " OR IsolationMZ <= 0 OR MonoisotopicMz <= 0 OR IsolationIndex <= 0"),
                  0);
        // Counts rows that refer to a precursor that is not in the table, in both tables that link
        // to it. Leaving a precursor out must also leave out what hangs on it.
        EXPECT_EQ(queryCount(features,
                             "SELECT COUNT(*) FROM MsmsFrame WHERE PrecursorId NOT IN (SELECT Id FROM "
                             "Precursor)") +
                      queryCount(features,
                                 "SELECT COUNT(*) FROM FeaturePrecursorMapping WHERE PrecursorId NOT IN "
                                 "(SELECT Id FROM Precursor)"),
                  0);
        EXPECT_EQ(fs::exists(mgf), c.left != 0);
        if (c.left == 0) continue;
        const std::string blocks = vexo::testing::readFile(mgf);
        // The newline after the number keeps a lost id of 1 from matching SCANS=12.
        EXPECT_EQ(blocks.find("SCANS=" + std::to_string(lost) + "\n"), std::string::npos);
        EXPECT_EQ(blocks.find("PEPMASS=0.000000"), std::string::npos);
        EXPECT_NE(blocks.find("BEGIN IONS"), std::string::npos);
    }
}

TEST_F(ZarnEndToEnd, FtmsSetThroughTemporaryCachesRunsAsWithItsOwnCache) {
    const std::string set = path("ftms.d");
    const std::string cache = set + "/analysis.sqlite";
    const std::string tmp = path("tmp");
    fs::create_directory(tmp);
    ASSERT_EQ(runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(set) +
                         " --no-noise --family 512 --line-kind 2 --msms 3")
                  .exitCode,
              0);
    // Temporary caches go to TMPDIR, which is checked to be empty after each run.
    const std::string run =
        "TMPDIR=" + shellQuoted(tmp) + " " + shellQuoted(ZARN_PATH) + " --ff 3d -i " + shellQuoted(set) + kOptions;
    // This run has a usable cache of its own. It provides the reference rows and also leaves
    // behind the good cache from which the truncated one is cut.
    const Result normal = runCommand(run);
    ASSERT_EQ(normal.exitCode, 0) << normal.output;
    EXPECT_EQ(normal.output.find("[ERROR]"), std::string::npos) << normal.output;
    const std::string features = featureRows(set + "/ftms.d.features");
    ASSERT_NE(features, "");
    fs::copy_file(cache, path("good.sqlite"));
    struct Case {
        const char* name;
        std::string make;  // shell commands that put the unusable cache in place
    } cases[] = {
        {"a directory", "mkdir " + shellQuoted(cache)},
        {"a truncated cache", "head -c 20000 " + shellQuoted(path("good.sqlite")) + " > " + shellQuoted(cache)},
        {"a foreign database",
         "sqlite3 " + shellQuoted(cache) + " 'CREATE TABLE Other (a); INSERT INTO Other VALUES (1)'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all and not remove, because the case before may have left a directory in this
        // place. The commands below need the name to be free: mkdir fails on an existing path, and
        // sqlite3 would add its table to an existing database.
        fs::remove_all(cache);
        ASSERT_EQ(runCommand(c.make).exitCode, 0);
        const Result r = runCommand(run);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.output.find("[ERROR]"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("using a temporary cache instead."), std::string::npos) << r.output;
        // The unusable cache may change what is logged but not the result, so all rows must equal
        // those of the normal run. The temporary cache must also be gone from TMPDIR once the run
        // has ended.
        EXPECT_EQ(featureRows(set + "/ftms.d.features"), features);
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

TEST_F(ZarnEndToEnd, DamagedLcmsAcquisitionNamesTheFileAndTheFault) {
    const Result made = runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(path("d.d")) +
                                   " --compounds 20 --spectra 30 --msms 1");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string set = path("d.d");
    const std::string cache = set + "/analysis.sqlite";
    const Result first = zarn("--ff 3d -i " + shellQuoted(set) + kOptions);
    ASSERT_EQ(first.exitCode, 0) << first.output;
    ASSERT_TRUE(fs::exists(cache));
    fs::copy_file(cache, path("pristine.sqlite"));
    // Taken from the intact index; the first case cuts the file to half of this size.
    const auto indexBytes = fs::file_size(set + "/analysis.ruv_idx");

    struct Case {
        std::string damage;   // a shell command run in the set's directory
        std::string message;  // what the output names
    };
    const std::vector<Case> cases = {
        {"truncate -s " + std::to_string(indexBytes / 2) + " analysis.ruv_idx",
         "DataCorrupt'(" + set + "/analysis.ruv_idx: RUV: "},
        {"sqlite3 analysis.sqlite \"UPDATE Info SET Compressor='xyz'\"",
         "DataCorrupt'(" + cache + ": The compressor id 'xyz' in table Info is no UUID.)"},
        {"sqlite3 analysis.sqlite \"UPDATE Spectra SET LineIntensityId='abc' WHERE Id=1\"",
         "DataCorrupt (" + cache + ": spectrum 1: Spectra.LineIntensityId 'abc' is no id.)"},
        {"sqlite3 analysis.sqlite \"UPDATE Transformators SET Blob=substr(Blob,1,10)\"",
         ": its calibration blob of 10 bytes is cut short.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        // The whole directory is made anew for each case, since the damage may lie in the index as
        // well as in the cache, and earlier outputs would remain. The pristine cache is then put
        // back, so the program finds the set as after an earlier run and reads the cache that the
        // case has altered.
        fs::remove_all(set);
        ASSERT_EQ(runCommand(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(set) +
                             " --compounds 20 --spectra 30 --msms 1")
                      .exitCode,
                  0);
        fs::copy_file(path("pristine.sqlite"), cache);
        ASSERT_EQ(runCommand("cd " + shellQuoted(set) + " && " + c.damage).exitCode, 0);
        const Result run = zarn("--ff 3d -i " + shellQuoted(set) + kOptions);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // Phrases that describe the program's inner workings. The user must get the file and the
        // fault instead, so none of them may appear, even next to the right message.
        for (const char* internal : {"Shouldn't happen", "READ_NUMBER_OF_BYTES", "TableC move from vectors",
                                     "invalid uuid string", "bad lexical cast"})
            EXPECT_EQ(run.output.find(internal), std::string::npos) << run.output;
    }
}

std::string readFileBytes(const std::string& file) {
    // Binary mode keeps each byte as it is. A file that cannot be opened gives an empty string,
    // without any error.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The names in the directory that belong to an SQLite database's journal: "-wal", "-shm" and
/// "-journal" files.
std::vector<std::string> journalFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const std::string s(suffix);
            // The size check comes first because the subtraction is unsigned and would wrap for a
            // shorter name. For "calibration.sqlite-wal", 22 characters, the last 4 are compared
            // from position 18 on.
            if (n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) names.push_back(n);
        }
    }
    return names;
}

TEST_F(ZarnEndToEnd, CalibrationStoreLeavesNoJournalAndIsNeverALink) {
    const Result made = runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("cal")) +
                                   " --compounds 30 --minutes 0.5 --calibrants --mass-error-ppm 8");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string set = path("cal.d");
    std::string options = " --ff 4d -i " + shellQuoted(set) + " -f --MsDeisotoping.timsRasterClusters";
    options += vexo::zarn::testing::asShellWords(vexo::zarn::testing::kOtherRequired);
    // The list after -r gives the reference masses. Its parentheses mean something to the shell,
    // hence the single quotes around it.
    const std::string recalibrate =
        options +
        " --Workflow.calibrationMode doRecalibration -r "
        "'(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,1246.7628,"
        "1382.7377,1518.7125,1654.6874)'";
    // A recalibration makes the store and adds a state; a run with the last state reads it.
    for (const std::string& run : {recalibrate, options + " --Workflow.calibrationMode last"}) {
        SCOPED_TRACE(run);
        const Result r = zarn(run);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // The first run creates the store and the second needs it, so the loop's order matters.
        // After both, no journal file may be left in the acquisition, which shows that the
        // database was closed properly.
        EXPECT_TRUE(fs::is_regular_file(set + "/calibration.sqlite"));
        EXPECT_EQ(journalFiles(set), std::vector<std::string>{});
    }
    // A link at the store's name is refused, whether it leads to nothing or to a store.
    const std::string store = set + "/calibration.sqlite";
    // Moving the store out of the acquisition frees its name for a link and gives the second case
    // a real store to point to.
    fs::rename(store, path("store.sqlite"));
    fs::create_directory(path("elsewhere"));
    const std::string before = readFileBytes(path("store.sqlite"));
    struct Case {
        const char* name;
        std::string target;
    };
    for (const Case& c :
         {Case{"dangling", path("elsewhere/calibration.sqlite")}, Case{"to a store", path("store.sqlite")}}) {
        SCOPED_TRACE(std::string("a link ") + c.name);
        // Removes the link itself and not its target, so the real store survives from case to
        // case. In the first round nothing is there, which remove accepts.
        fs::remove(store);
        fs::create_symlink(c.target, store);
        const Result r = zarn(recalibrate);
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("Calibration store " + store + " is a symbolic link; a store must be a regular file"),
                  std::string::npos)
            << r.output;
        // The refusal must leave the link as it was: neither replaced by a new store nor followed.
        EXPECT_TRUE(fs::is_symlink(store));
        EXPECT_EQ(journalFiles(set), std::vector<std::string>{});
    }
    // The dangling link points into this directory, so a program that had created a store through
    // the link would have left a file here. The checks below do the same for the link to a real
    // store: its bytes are unchanged, and no journal lies next to it.
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
    EXPECT_EQ(readFileBytes(path("store.sqlite")), before);
    EXPECT_EQ(journalFiles(dir_.path().string()), std::vector<std::string>{});
}

TEST_F(ZarnEndToEnd, TheLastStateOfAStoreThatCannotBeUsedFallsBackToTheInstrumentCalibrationAndSaysSo) {
    makeExampleSets();
    const Result made = runCommand(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(path("cal")) +
                                   " --compounds 30 --minutes 0.5 --calibrants --mass-error-ppm 8");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // Ends with the name of the calibration option and a blank, so each run must append the mode:
    // first "doRecalibration", later "last".
    std::string options = vexo::zarn::testing::asShellWords(vexo::zarn::testing::kOtherRequired) +
                          " -f --MsDeisotoping.timsRasterClusters --Workflow.calibrationMode ";
    const std::string cal = path("cal.d");
    const Result recalibrated =
        zarn("--ff 4d -i " + shellQuoted(cal) + options +
             "doRecalibration -r '(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,"
             "1246.7628,1382.7377,1518.7125,1654.6874)'");
    ASSERT_EQ(recalibrated.exitCode, 0) << recalibrated.output;
    const std::string good = readFileBytes(cal + "/calibration.sqlite");
    const std::string flags = "CalibrationResult {usedInstrumentCalibration: ";
    // A good store: its last state is read, and named by its uuid.
    Result uuid =
        runCommand("sqlite3 " + shellQuoted(cal + "/calibration.sqlite") + " 'SELECT Key FROM CalibrationState'");
    ASSERT_EQ(uuid.exitCode, 0) << uuid.output;
    // The shell ends its output with a newline, which would break the comparison with the uuid
    // between braces below. A single recalibration was done, so the query gives one row.
    uuid.output.erase(uuid.output.find_last_not_of('\n') + 1);
    const Result last = zarn("--ff 4d -i " + shellQuoted(cal) + options + "last");
    ASSERT_EQ(last.exitCode, 0) << last.output;
    EXPECT_NE(last.output.find(flags +
                               "no, recalibrationRequested: no, usedExistingCalibrationState: yes, "
                               "calibration state UUID = {" +
                               uuid.output + "}"),
              std::string::npos)
        << last.output;

    // Also creates the database when the file does not exist yet, which the cases without usable
    // tables rely on.
    const auto sqlite = [](const std::string& file, const std::string& sql) {
        ASSERT_EQ(runCommand("sqlite3 " + shellQuoted(file) + " " + shellQuoted(sql)).exitCode, 0);
    };
    struct Store {
        const char* name;
        std::function<void(const std::string& store)> make;
    };
    // Each maker is called with a path where nothing exists. The FIFO has no writer, so an
    // ordinary open for reading would wait forever. The 100 bytes are the length of the header of
    // an SQLite file, so that case has a valid start and no content. The last case deletes the
    // states with foreign keys off, so rows that refer to them cannot prevent it.
    const std::vector<Store> stores = {
        {"absent", [](const std::string&) {}},
        {"empty", [](const std::string& s) { std::ofstream(s).close(); }},
        {"a directory", [](const std::string& s) { fs::create_directory(s); }},
        {"a FIFO", [](const std::string& s) { ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0); }},
        {"garbage", [](const std::string& s) { std::ofstream(s) << std::string(5000, '\x5a'); }},
        {"cut in half",
         [&](const std::string& s) { std::ofstream(s, std::ios::binary) << good.substr(0, good.size() / 2); }},
        {"its header only", [&](const std::string& s) { std::ofstream(s, std::ios::binary) << good.substr(0, 100); }},
        {"a dangling link", [&](const std::string& s) { fs::create_symlink(path("nowhere.sqlite"), s); }},
        {"a database without its tables", [&](const std::string& s) { sqlite(s, "CREATE TABLE T (A)"); }},
        {"another schema type",
         [&](const std::string& s) {
             sqlite(s,
                    "CREATE TABLE GlobalMetadata (Key TEXT, Value TEXT); "
                    "INSERT INTO GlobalMetadata VALUES ('SchemaType', 'OTHER')");
         }},
        {"without states",
         [&](const std::string& s) {
             // The temporary stream is closed at the end of this statement, so the copy is
             // complete on disk before sqlite3 opens it.
             std::ofstream(s, std::ios::binary) << good;
             sqlite(s, "PRAGMA foreign_keys=OFF; DELETE FROM CalibrationState");
         }},
    };
    for (const char* set : {"ex.d", "ex3.d"}) {
        const std::string acquisition = path(set);
        const std::string mode = std::string(set) == "ex.d" ? "4d" : "3d";
        for (const Store& s : stores) {
            SCOPED_TRACE(mode + ", a store that is " + s.name);
            const std::string store = acquisition + "/calibration.sqlite";
            // Clears whatever is at the name, a directory included; a link is removed without
            // touching its target.
            fs::remove_all(store);
            s.make(store);
            // Taken after the store was made, so that a journal left by the preparation is not
            // blamed on the run. The run must neither add one nor remove one.
            const auto journals = journalFiles(acquisition);
            const Result r = zarn("--ff " + mode + " -i " + shellQuoted(acquisition) + options + "last");
            EXPECT_EQ(r.exitCode, 0) << r.output;
            // The fallback must be stated in the result: the instrument's calibration was used and
            // no existing state was. Together with the exit code 0 this holds for each kind of
            // store in both modes.
            EXPECT_NE(r.output.find(flags + "yes, recalibrationRequested: no, usedExistingCalibrationState: no"),
                      std::string::npos)
                << r.output;
            EXPECT_EQ(journalFiles(acquisition), journals);
            fs::remove_all(store);
        }
    }
}

}  // namespace
