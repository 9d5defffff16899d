// What the program tells a user whose run fails: for damaged acquisitions and for the likely
// mistakes on the command line, one table of cases, each run as a user would run it. Every case
// ends with exit status 1 and a message that names the place (the file, and the frame, spectrum,
// key or option) and says what was found or what to do instead.

#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vexo::testing::runCommand;
using vexo::testing::shellQuoted;

// The command builders append this straight after the quoted acquisition path, so the separating
// space has to come from the front of what asShellWords returns. It also fixes the calibration
// mode to off, so a case that needs another mode cannot use it and has to spell out its own
// required options.
const std::string kRequired =
    vexo::zarn::testing::asShellWords(vexo::zarn::testing::kOtherRequired) + " --Workflow.calibrationMode off -f";

// For commands that must succeed. A gtest ASSERT needs a function returning void and leaves only
// this function: after a failed command the failure is recorded, but the caller carries on with
// its next statement.
void run(const std::string& command) {
    const auto r = runCommand(command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

// The quoting carries the statement through the shell as one word, so SQL quotes as in
// Key='InstrumentRevision' or x'' reach sqlite3 unchanged. An UPDATE or DELETE that matches no row
// still exits with 0, so a statement that misses its target shows up only later, when the case's
// expected text is not found.
void sql(const std::string& file, const std::string& statement) {
    run("sqlite3 " + shellQuoted(file) + " " + shellQuoted(statement));
}

/// Sets the little-endian 32-bit word at `offset` of the file.
void patchWord(const std::string& file, std::streamoff offset, std::uint32_t value) {
    // Opening for both reading and writing keeps the existing content and does not create a
    // missing file. With std::ios::out alone the file would be truncated and everything but the
    // patched word lost.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good()) << file;
    // Shifting gives the little-endian order whatever the byte order of the host: the value 6
    // becomes the bytes 6, 0, 0, 0.
    const unsigned char bytes[] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                   static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
    ASSERT_TRUE(f.good()) << file;
}

/// The generated acquisitions the cases start from, made once for the whole table.
class Messages : public ::testing::Test {
protected:
    // The order matters: the program can only leave its cache beside the LC-MS data once that data
    // has been generated, and the cases that edit analysis.sqlite rely on every copy bringing this
    // cache along. The originals are never modified afterwards; each damaging step works on a
    // copy.
    static void SetUpTestSuite() {
        dir_ = new vexo::testing::ScratchDirectory("zarn-messages");
        // An LC-MS set with MS/MS and compressed profiles, whose index entry at byte 720 is a
        // spectrum number.
        run(shellQuoted(RUV_SYNTH_PATH) + " --out " + shellQuoted(dir_->file("lcms.d")) +
            " --seed 920241 --compounds 20 --spectra 20 --msms 5 --codec vli2 --profiles");
        // Its SQLite cache, as a first run leaves it beside the data.
        run(shellQuoted(ZARN_PATH) + " --ff 3d -i " + shellQuoted(dir_->file("lcms.d")) + kRequired);
        // The name is given without an extension, while the cases copy "tims.d": the generator
        // adds the ".d" itself.
        run(shellQuoted(MAKE_TIMS_DATASET_PATH) + " --out " + shellQuoted(dir_->file("tims")) +
            " --compounds 20 --minutes 0.5");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    /// A copy of a generated acquisition under a name of its own.
    static std::string copyOf(const std::string& name, const std::string& copy) {
        // Without an overwrite option fs::copy throws when a target file already exists, so each
        // case needs a copy name that no other case uses.
        fs::copy(dir_->file(name), dir_->file(copy), fs::copy_options::recursive);
        return dir_->file(copy);
    }

    // Static because gtest makes a new fixture object for each test, while the generated
    // acquisitions have to outlive them all. It is set only between SetUpTestSuite and
    // TearDownTestSuite.
    static vexo::testing::ScratchDirectory* dir_;
};

vexo::testing::ScratchDirectory* Messages::dir_ = nullptr;

// One row of the table. `prepare` is a function so that an acquisition is copied and damaged only
// when its case is about to run. `required` is false where the appended options would defeat the
// case: when their absence is what is tested, or when the case sets --Workflow.calibrationMode
// itself.
struct Case {
    const char* name;
    /// Makes the acquisition of the case and returns its directory.
    std::function<std::string()> prepare;
    /// The mode and any further options, before the required ones.
    std::string options;
    /// Texts the output holds, in this order; "@" stands for the acquisition's directory.
    std::vector<std::string> expected;
    /// Whether the required options follow.
    bool required = true;
    /// What the output's last line holds ("@" as above); empty: not checked.
    std::string last{};
};

// The search resumes behind the inserted directory, so an "@" within the path itself is not
// replaced again. With the directory "/t/x", the text "@/a in @" becomes "/t/x/a in /t/x".
std::string replaced(std::string text, const std::string& directory) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + directory.size())) {
        text.replace(at, 1, directory);
    }
    return text;
}

// The checks in the loop are EXPECTs, so one wrong message does not keep the remaining cases from
// running.
TEST_F(Messages, EveryFailureNamesThePlaceAndWhatToDo) {
    // These helpers return closures and copy nothing themselves. The inner lambda captures the
    // name by value because it is called after the helper has returned; the pointer stays valid
    // since the names are string literals.
    const auto lcms = [](const char* copy) { return [copy] { return copyOf("lcms.d", copy); }; };
    const auto tims = [](const char* copy) { return [copy] { return copyOf("tims.d", copy); }; };
    // Damages the cache, not the acquisition's own files. This works because the copied directory
    // already holds the analysis.sqlite written during the suite's setup.
    const auto lcmsWith = [](const char* copy, std::string statement) {
        return [copy, statement] {
            const auto d = copyOf("lcms.d", copy);
            sql(d + "/analysis.sqlite", statement);
            return d;
        };
    };
    // Here the statement changes analysis.wmx, the acquisition's main file, which is itself an
    // SQLite database.
    const auto timsWith = [](const char* copy, std::string statement) {
        return [copy, statement] {
            const auto d = copyOf("tims.d", copy);
            sql(d + "/analysis.wmx", statement);
            return d;
        };
    };
    const std::vector<Case> cases = {
        // Damaged acquisitions.
        {"index lists a spectrum twice",
         [] {
             // The copied cache has to go: the expected error arises while a new cache is filled
             // from the index, where the repeated number violates the uniqueness of Spectra.Id.
             // The offset 720 fits the data set generated with the setup's arguments, so changing
             // those may move the entry.
             const auto d = copyOf("lcms.d", "dup-index.d");
             fs::remove(d + "/analysis.sqlite");
             patchWord(d + "/analysis.ruv_idx", 720, 6);
             return d;
         },
         "--ff 3d",
         {"what() = A NuPF-compatible algorithm produced an unhandled event 'FileCannotWriteCache'(@/analysis.ruv: "
          "Caught unexpected CppSQLite3Exception: SQLITE_CONSTRAINT[19]: UNIQUE constraint failed: Spectra.Id "
          "(@/analysis.ruv_idx: the index lists spectrum condition #"}},
        {"cache without compressor",
         lcmsWith("no-compressor.d", "UPDATE Info SET Compressor = NULL"),
         "--ff 3d",
         {"'FileCannotWriteCache'(@/analysis.ruv: @/analysis.sqlite: Compressor ID not in SQLite cache. (the cache is "
          "damaged: remove it"}},
        {"empty transformator",
         lcmsWith("empty-trafo.d", "UPDATE Transformators SET Blob = x'' WHERE Id = 29"),
         "--ff 3d",
         {"what() = @/analysis.sqlite: spectrum 29: no usable transformator: its stored calibration"}},
        {"cache table dropped",
         lcmsWith("no-properties.d", "DROP TABLE Properties"),
         "--ff 3d",
         {"'DataCorrupt'(@/analysis.ruv: SQLite cache: SQLITE_ERROR[1]: no such table: Properties (the cache is "
          "damaged: remove it"}},
        {"metadata key missing",
         timsWith("no-revision.d", "DELETE FROM GlobalMetadata WHERE Key='InstrumentRevision'"),
         "--ff 4d",
         {"'DataCorrupt'(@/analysis.wmx: GlobalMetadata holds no value for the key 'InstrumentRevision' "
          "(CPPSQLITE_ERROR[1000]: Invalid scalar query))"}},
        // A damaged calibration: the run's last record names the event that cancelled it and the
        // ERROR record that says why.
        {"m/z model without its coefficients",
         timsWith("model-2.d", "UPDATE MzCalibration SET ModelType = 2"),
         "--ff 4d",
         {"ReadTimsData.DataCorrupt (@/analysis.wmx: MzCalibration row 1: model type 2 (TOF with HPC polynomial) "
          "needs more coefficients"},
         true,
         "[ERROR] vexo.zarn.cmdline: Run was aborted by a processing event. First cancelling event: "
         "MerleWorkflow.Ms.ReadTimsData.DataCorrupt (@/analysis.wmx: MzCalibration row 1: model type 2 (TOF with HPC "
         "polynomial) needs more coefficients than the row's 13 columns (CPPSQLITE_ERROR[1000]: Invalid field index "
         "requested)); its ERROR record: CorruptDataError in vexo::io::nupf::ReadTimsData for @/analysis.wmx: "
         "MzCalibration row 1: model type 2 (TOF with HPC polynomial) needs more coefficients than the row's 13 "
         "columns (CPPSQLITE_ERROR[1000]: Invalid field index requested)"},
        // The event names only the file; the reason is in its ERROR record.
        {"calibration store that is no database, asked for a state",
         [] {
             const auto d = copyOf("tims.d", "no-store.d");
             // The temporary stream truncates or creates the file and closes it at the end of this
             // statement, so the text is on disk before the program starts.
             std::ofstream(d + "/calibration.sqlite") << "not a database\n";
             return d;
         },
         "--ff 4d --Workflow.calibrationMode uuid --Workflow.calibrationModeParameter 0b7 " +
             vexo::zarn::testing::asShellWords(vexo::zarn::testing::kOtherRequired) + " -f",
         {"Event during processing: ", "InputInfoSource.FileCannotOpen (@/analysis.wmx)\n"},
         false,
         "[ERROR] vexo.zarn.cmdline: Run was aborted by a processing event. First cancelling event: "
         "InputInfoSource.FileCannotOpen (@/analysis.wmx); its ERROR record: Could not open analysis '@' in "
         "WmxReader: Requested uuid 0b7 not found in calibration.sqlite"},
        {"mobility calibration that joins the scans",
         timsWith("c7.d", "UPDATE TimsCalibration SET C7 = 2147483647"),
         "--ff 4d",
         {"ClusterDeisotoping.smallMobilityDelta (retention time ",
          "lie less than 1e-05 apart; the acquisition's "
          "mobility calibration (TimsCalibration)"}},
        {"both formats in one directory",
         [] {
             const auto d = copyOf("tims.d", "both.d");
             // Only the data files are added, not the cache analysis.sqlite. The message is
             // expected to list the two main files, analysis.ruv and analysis.wmx.
             for (const char* f : {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"})
                 fs::copy_file(dir_->file("lcms.d") + "/" + f, d + "/" + f);
             return d;
         },
         "--ff 4d",
         {"Reason: Detected multiple analysis formats in @ (analysis.ruv, analysis.wmx): an acquisition directory "
          "holds one of them"}},
        {"main file a FIFO",
         [] {
             const auto d = copyOf("tims.d", "fifo.d");
             // mkfifo fails if the name is taken, so the regular file has to be removed first.
             fs::remove(d + "/analysis.wmx");
             // Opening a FIFO for reading normally blocks until a writer appears, and none ever
             // does here. A program that opened the file before looking at its type would hang
             // instead of printing the message. Mode 0600 gives the owner access, so permissions
             // are not the reason for the refusal.
             mkfifo((d + "/analysis.wmx").c_str(), 0600);
             return d;
         },
         "--ff 4d",
         {"not found in: @ (@/analysis.wmx is a FIFO, not a regular file"}},
        {"lower element count without upper one",
         tims("elements.d"),
         "--ff 4d --MsDeisotoping.elementsLower Cl2Br1",
         {"ClusterDeisotoping.missingElement (--MsDeisotoping.elementsLower 'Cl2Br1': ",
          " has no upper count: give it "
          "in "
          "--MsDeisotoping.elementsUpper"}},
        // A new user's mistakes on the command line.
        {"LC-MS acquisition in 4d",
         lcms("lcms-in-4d.d"),
         "--ff 4d",
         {"(Using '@') The directory holds an LC-MS acquisition (analysis.ruv): use --ff 3d for an LC-MS "
          "acquisition."}},
        {"ion-mobility acquisition in 3d",
         tims("tims-in-3d.d"),
         "--ff 3d",
         {"(Using '@') The directory holds an ion-mobility acquisition (analysis.wmx): use --ff 4d for an "
          "ion-mobility acquisition."}},
        {"long option with one dash",
         tims("one-dash.d"),
         "-ff 4d",
         {"what() = -f (--FeatureWriter.enable) -- Argument already set! (-ff: long options take two dashes: --ff)"}},
        {"decimal comma",
         tims("comma.d"),
         "--ff 4d -d 0,02",
         {"More than one valid value parsed from string '0,02': use a decimal point ('0.02')"}},
        {"misspelt option",
         tims("misspelt.d"),
         "--ff 4d --MsDeisotoping.massTolerence 0.02",
         {"what() = --MsDeisotoping.massTolerence -- Couldn't find match for argument (did you mean "
          "--MsDeisotoping.massTolerance?)"}},
        {"forgotten required options",
         tims("no-required.d"),
         "--ff 4d -f",
         {"what() = undefined -- Required arguments missing: ", " (give each as --<name> <value>)"},
         false},
        {"wrong path",
         [] { return dir_->file("no-such.d"); },
         "--ff 4d",
         {"Reason: The supplied path @ does not exist! Check the path given with -i (--input)."}},
        {"directory without acquisition",
         [] {
             // The directory has to exist and be empty; otherwise the run would end with the
             // message of the wrong-path case above.
             fs::create_directory(dir_->file("empty.d"));
             return dir_->file("empty.d");
         },
         "--ff 3d",
         {"not found in: @: pass with -i (--input) an acquisition directory holding analysis.wmx (--ff 4d) or "
          "analysis.ruv (--ff 3d)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept for the whole iteration, because the same path goes into the command and replaces
        // each "@" in the expected texts.
        const std::string directory = c.prepare();
        const auto r = runCommand(shellQuoted(ZARN_PATH) + " " + c.options + " -i " + shellQuoted(directory) +
                                  (c.required ? kRequired : ""));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        // Start of the search for the next text, which is how the order of the expected texts is
        // enforced.
        std::size_t from = 0;
        for (const auto& text : c.expected) {
            const auto at = r.output.find(replaced(text, directory), from);
            EXPECT_NE(at, std::string::npos) << replaced(text, directory) << "\n" << r.output;
            // Moves to the start of the match, not its end, so the next text may overlap this one
            // but not begin before it. After a miss the position stays, and the remaining texts
            // are still checked.
            if (at != std::string::npos) from = at;
        }
        if (c.last.empty()) continue;
        // Starting at size - 2 skips the newline that ends the output. For "a\nb\n", of size 4,
        // the search starts at index 2 and finds the newline at 1, so the last line starts at 2.
        // With a single line rfind returns npos, and adding 1 wraps to 0, which takes the whole
        // output.
        const auto lastLine = r.output.rfind('\n', r.output.size() - 2);
        // A substring is enough, so anything the logger puts before the level does not matter.
        EXPECT_NE(r.output.substr(lastLine + 1).find(replaced(c.last, directory)), std::string::npos)
            << replaced(c.last, directory) << "\n"
            << r.output;
    }
}

}  // namespace
