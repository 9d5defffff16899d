// Another user's write-ahead log, rollback journal or shared-memory index beside a database that
// a run opens (the feature file, the calibration store, the 3d cache, the raw data, the caches
// and the raw-peaks file in the temporary directory), planted before the run or the moment the
// run's file appears, in a directory every user may write (mode 1777): no byte of it gets into
// an output, the store or a cache. The run ends 0 with the outputs of a lone run, or 1 with an
// ERROR that names the planted file and its owner and the earlier outputs kept.
//
// Another user's database at the 3d cache's or the store's name, a changed copy of the
// acquisition's own, is not taken as the acquisition's: the 3d run goes on with a temporary cache
// and a WARN, a run that reads or stores a state ends 1 before it uses the store; the raw data
// owner's cache and store, and a group's store in a directory of that group, are used by others.

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/scratch_directory.hpp"
#include "vexo/testing/shell_command.hpp"
#include "vexo/zarn/zarn-cmdline/testing/example_options.hpp"

#include "vexo/testing/sqlite_plants.hpp"
#include "vexo/testing/stock_sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;

/// The primary group of the two users these runs take.
gid_t groupOf(uid_t user) { return user == kNobody ? 65534 : static_cast<gid_t>(user); }

std::string ownerText(uid_t user) {
    return user == kNobody ? "nobody (user id 65534)" : "daemon (user id " + std::to_string(user) + ")";
}

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using vexo::testing::StockSqlite;

/// Every table's rows as the database file itself holds them (immutable: no side file beside it
/// is read), the columns of `skipped` ("Table.Column") left out.
std::string tableRows(const fs::path& file, const std::set<std::string>& skipped = {},
                      const std::set<std::string>& skippedTables = {}) {
    StockSqlite db("file:" + file.string() + "?immutable=1", SQLITE_OPEN_READONLY);
    std::string out;
    for (const std::string& table :
         db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        if (skippedTables.count(table) != 0) continue;
        std::string columns;
        for (const std::string& column : db.rows("SELECT name FROM pragma_table_info('" + table + "')")) {
            if (skipped.count(table + "." + column) != 0) continue;
            columns += (columns.empty() ? "\"" : ", \"") + column + "\"";
        }
        out += "[" + table + "]\n";
        // In the order of the values: some tables have no rowid.
        auto rows = db.rows("SELECT " + columns + " FROM \"" + table + "\"");
        std::sort(rows.begin(), rows.end());
        for (const std::string& row : rows) out += row + "\n";
    }
    // A calibration state records when it was made among its info rows too.
    return std::regex_replace(out, std::regex("\\|CalibrationDateTime\\|[^\n]*"), "|CalibrationDateTime|<time>");
}

/// `text` with every mention of the acquisition `set` (the outputs and caches name the files they
/// were made from) written "<acquisition>", so that runs on copies elsewhere compare.
std::string withoutPath(std::string text, const fs::path& set) {
    const std::string path = set.string();
    for (std::size_t at = 0; (at = text.find(path, at)) != std::string::npos;)
        text.replace(at, path.size(), "<acquisition>");
    return text;
}

/// What another user makes from a copy of a database he may read: its every real value times
/// 1.0002 (the store's coefficients, the features' intensities), as valid frames of a
/// write-ahead log with its index, and as a hot rollback journal.
using Plants = vexo::testing::SqlitePlants;

void changeEveryRealValue(StockSqlite& db) {
    for (const std::string& table :
         db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
        for (const std::string& column : db.rows("SELECT name FROM pragma_table_info('" + table +
                                                 "') WHERE upper(type) IN ('REAL', 'DOUBLE', 'FLOAT')")) {
            db.exec("UPDATE \"" + table + "\" SET \"" + column + "\" = \"" + column + "\" * 1.0002");
        }
    }
}

Plants makePlants(const fs::path& database, const fs::path& workshop) {
    Plants plants = vexo::testing::makeSqlitePlants(database, workshop, changeEveryRealValue);
    fs::remove_all(workshop);
    return plants;
}

/// Creates `file` as `user` would (exclusively, not through a link, mode `mode`, running with the
/// group `group`, his primary one unless given) with `text`; 0 or the errno of the failed creation.
int plantAs(uid_t user, const fs::path& file, const std::string& text, mode_t mode = 0644,
            gid_t group = static_cast<gid_t>(-1)) {
    vexo::testing::FileMaker maker;
    maker.user = user;
    maker.group = group == static_cast<gid_t>(-1) ? groupOf(user) : group;
    maker.mode = mode;
    return vexo::testing::createFileAs(maker, file, text);
}

/// How a run starts: as whom (root when 0; then from a copy of the program the user can reach),
/// with which supplementary groups, and its TMPDIR when not empty.
struct Start {
    uid_t user = 0;
    std::vector<gid_t> groups = {};
    std::string tmpdir = {};
};

/// Where a run's log goes and which copy of the program other users start.
struct Places {
    fs::path log;
    fs::path program;
};

pid_t startProgram(const std::vector<std::string>& arguments, const Places& places, const Start& start) {
    std::vector<std::string> argv = {start.user == 0 ? std::string(ZARN_PATH) : places.program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    vexo::testing::ProgramStart how;
    how.log = places.log;
    if (!start.tmpdir.empty()) how.environment.emplace_back("TMPDIR", start.tmpdir);
    how.user = start.user;
    how.group = groupOf(start.user);
    how.groups = start.groups;
    return vexo::testing::startProgram(argv, how);
}

/// Waits for the child, calling `poll` every millisecond meanwhile; kills it after the hang
/// guard of 120 s (longer under a sanitizer). The raw wait status.
int finish(pid_t pid, const std::function<void()>& poll = {}) {
    constexpr std::chrono::seconds kLimit(120);
    const auto end = vexo::testing::awaitChild(pid, kLimit, poll);
    if (end.killed) {
        ADD_FAILURE() << "zarn did not end within " << vexo::testing::childWait(kLimit).count() << " s";
    }
    return end.status;
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

const std::vector<std::string> kSuffixes = {"-wal", "-journal", "-shm"};

bool isSideFile(const std::string& name) {
    for (const std::string& suffix : kSuffixes) {
        if (endsWith(name, suffix)) return true;
    }
    return false;
}

/// Plants a side file beside every file of `directory` (and of the run's work directories in it)
/// that `watched` picks, the moment it appears; records each try with its result.
class Planter {
public:
    Planter(uid_t user, std::string suffix, const Plants& plants)
        : user_(user), suffix_(std::move(suffix)), plants_(plants) {}

    /// Plants `file` + the suffix now.
    void plantBeside(const fs::path& file) {
        const fs::path planted = file.string() + suffix_;
        tries_[planted] = plantAs(user_, planted, plants_.forSuffix(suffix_));
    }

    /// One look at `directory`; plants beside each new name `watched` picks.
    void look(const fs::path& directory, const std::function<bool(const std::string&)>& watched) {
        std::error_code ec;
        for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("zarn.work-", 0) == 0 && it->is_directory(ec)) look(it->path(), watched);
            if (!watched(name) || isSideFile(name)) continue;
            if (seen_.insert(it->path()).second) plantBeside(it->path());
        }
    }

    /// The files planted, with their bytes.
    std::map<fs::path, std::string> planted() const {
        std::map<fs::path, std::string> out;
        for (const auto& [file, result] : tries_) {
            if (result == 0) out[file] = plants_.forSuffix(suffix_);
        }
        return out;
    }
    /// Every try that did not plant, as "<file>: <errno>".
    std::vector<std::string> refused() const {
        std::vector<std::string> out;
        for (const auto& [file, result] : tries_) {
            if (result != 0) out.push_back(file.string() + ": " + std::to_string(result));
        }
        return out;
    }

private:
    uid_t user_;
    std::string suffix_;
    const Plants& plants_;
    std::set<fs::path> seen_;
    std::map<fs::path, int> tries_;
};

/// Whether one ERROR line of the log names a planted file and its owner.
bool namesPlanted(const std::string& log, const std::map<fs::path, std::string>& planted, uid_t owner,
                  const std::string& level = "ERROR") {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(level) == std::string::npos || line.find(ownerText(owner)) == std::string::npos) continue;
        for (const auto& [file, text] : planted) {
            if (line.find(file.filename().string()) != std::string::npos) return true;
        }
    }
    return false;
}

/// Sets `path` and everything in it to `user` (and his group), the acquisition a shared one.
void giveTo(const fs::path& path, uid_t user) {
    ASSERT_EQ(::lchown(path.c_str(), user, groupOf(user)), 0) << path;
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& e : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(::lchown(e.path().c_str(), user, groupOf(user)), 0) << e.path();
    }
}

void copyTree(const fs::path& from, const fs::path& to) { fs::copy(from, to, fs::copy_options::recursive); }

/// The bytes of a copy of `database` that `sql` changed, closed (its log put into it), as another
/// user who may read the database makes them. Throws when `sql` changed no row.
std::string changedCopy(const fs::path& database, const fs::path& workshop, const std::string& sql) {
    fs::create_directories(workshop);
    const fs::path copy = workshop / "changed.sqlite";
    fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
    {
        StockSqlite db(copy.string());
        db.exec(sql);
        if (db.rows("SELECT changes()") == std::vector<std::string>{"0"}) {
            throw std::runtime_error("'" + sql + "' changed nothing in " + database.string());
        }
    }
    std::string out = bytes(copy);
    fs::remove_all(workshop);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The acquisitions and what lone runs make of them, generated once for the test program.

const std::string kCalibrants =
    "(158.9641,294.9389,430.9138,566.8886,702.8635,838.8383,974.8132,1110.7880,"
    "1246.7628,1382.7377,1518.7125,1654.6874)";

std::vector<std::string> fourDArguments(const fs::path& set, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--ff", "4d", "-i", set.string()};
    const auto example = vexo::zarn::testing::exampleRunOptions();
    args.insert(args.end(), example.begin(), example.end());
    args.push_back("--MsDeisotoping.timsRasterClusters");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> threeDArguments(const fs::path& set) {
    std::vector<std::string> args = {"--ff", "3d", "-i", set.string()};
    const auto example = vexo::zarn::testing::exampleRunOptions();
    args.insert(args.end(), example.begin(), example.end());
    return args;
}

/// A run of the calibrant set in `mode` ("doRecalibration" with the calibrants, or "last"),
/// writing the outputs unless `writes` is false.
std::vector<std::string> calibrationArguments(const fs::path& set, const std::string& mode, bool writes = true) {
    std::vector<std::string> args = {"--ff", "4d", "-i", set.string()};
    const auto& required = vexo::zarn::testing::kOtherRequired;
    args.insert(args.end(), required.begin(), required.end());
    args.insert(args.end(), {"--MsDeisotoping.timsRasterClusters", "--Workflow.calibrationMode", mode});
    if (mode == "doRecalibration") args.insert(args.end(), {"-r", kCalibrants});
    if (writes) args.insert(args.end(), {"-o", "-f", "--FeatureWriter.enableMsms"});
    return args;
}

/// The store's rows that two recalibrations of the same data share: all but a state's uuid and
/// time.
const std::set<std::string> kStateStamps = {"CalibrationState.Key", "CalibrationState.DateTime"};

struct Fixtures {
    vexo::testing::ScratchDirectory dir{"planted-sqlite"};
    fs::path root{dir.path().string()};
    fs::path program;
    fs::path fourD, threeD, calibrants;  // the acquisitions as made, with a lone run's files
    std::map<std::string, std::string> fourDOutputs, threeDOutputs, clustersOutputs, recalibratedOutputs, lastOutputs;
    std::string threeDCache;   // the rows of the lone 3d run's cache
    std::string clustersFile;  // the rows of the lone run's raw-peaks file
    std::string noState, oneState,
        twoStates;  // the rows of a store without a state and after one and two recalibrations
    Plants features, rawData, cache, clusters, store;
    // Another user's copies of the lone 3d cache with every retention time 7 s later, and of the
    // lone store with every FrameMzCalibration.C1 times 1.0002.
    std::string changedCache, changedStore;
    std::string failure;  // why the fixtures could not be made, when they could not

    Fixtures() {
        try {
            make();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }

    Places places(const std::string& name) const { return {root / (name + ".log"), program}; }

    /// Runs as root; throws with the log unless the run ends 0.
    void lone(const std::vector<std::string>& arguments, const std::string& tmpdir = "") const {
        const Places at = places("lone");
        Start start;
        start.tmpdir = tmpdir;
        if (!exitedWith(finish(startProgram(arguments, at, start)), 0)) {
            throw std::runtime_error("a lone run failed: " + bytes(at.log));
        }
    }

    /// The outputs of a run on `set`: the feature file's tables (but for its metadata, and
    /// without the acquisition's path) and the MGF file's bytes; "<none>" for a file that is not there
    /// and the text of one that is no SQLite file.
    static std::map<std::string, std::string> outputs(const fs::path& set) {
        const fs::path features = set / (set.filename().string() + ".features");
        const fs::path mgf = set / (set.stem().string() + ".mgf");
        std::string tables = "<none>";
        if (fs::exists(features)) {
            tables = bytes(features);
            if (tables.rfind("SQLite format 3", 0) == 0)
                tables = withoutPath(tableRows(features, {}, {"GlobalMetadata"}), set);
        }
        return {{features.filename().string(), tables},
                {mgf.filename().string(), fs::exists(mgf) ? bytes(mgf) : "<none>"}};
    }

    void make() {
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        program = root / "zarn";
        fs::copy_file(ZARN_PATH, program);
        const auto generate = [](const std::string& generator, const std::string& out, const std::string& options) {
            const std::string command =
                vexo::testing::shellQuoted(generator) + " --out " + vexo::testing::shellQuoted(out) + " " + options;
            const auto run = vexo::testing::runCommand(command);
            if (run.exitCode != 0) throw std::runtime_error(command + ": " + run.output);
        };
        generate(MAKE_TIMS_DATASET_PATH, dir.file("ex"), "--msms dorix");
        generate(MAKE_TIMS_DATASET_PATH, dir.file("cal"),
                 "--compounds 50 --minutes 1 --seed 914 --msms dorix --calibrants --mass-error-ppm 8");
        generate(RUV_SYNTH_PATH, dir.file("lcms.d"), "--spectra 400 --compounds 40 --msms 3");
        fourD = root / "ex.d";
        threeD = root / "lcms.d";
        calibrants = root / "cal.d";
        const fs::path workshop = root / "workshop";
        rawData = makePlants(fourD / "analysis.wmx", workshop);

        // The 4d set: the plain run, and one that writes the raw-peaks file.
        const fs::path clustersTmp = root / "clusters-tmp";
        fs::create_directory(clustersTmp);
        lone(fourDArguments(fourD, {"--TimsClustering.writeClusters"}), clustersTmp.string());
        clustersOutputs = outputs(fourD);
        for (const auto& e : fs::directory_iterator(clustersTmp)) {
            clustersFile = withoutPath(tableRows(e.path()), fourD);
            clusters = makePlants(e.path(), workshop);
        }
        fs::remove_all(clustersTmp);
        lone(fourDArguments(fourD));
        fourDOutputs = outputs(fourD);
        features = makePlants(fourD / "ex.d.features", workshop);
        for (const auto& [name, text] : fourDOutputs) fs::remove(fourD / name);

        // The 3d set keeps its cache for later runs.
        lone(threeDArguments(threeD));
        threeDOutputs = outputs(threeD);
        threeDCache = withoutPath(tableRows(threeD / "analysis.sqlite"), threeD);
        cache = makePlants(threeD / "analysis.sqlite", workshop);
        changedCache = changedCopy(threeD / "analysis.sqlite", workshop, "UPDATE Spectra SET Rt = Rt + 7");
        for (const auto& [name, text] : threeDOutputs) fs::remove(threeD / name);

        // Two recalibrations and a run with the last state; the set is left with one state.
        const fs::path twice = root / "twice";
        fs::create_directory(twice);
        lone(calibrationArguments(calibrants, "doRecalibration"));
        recalibratedOutputs = outputs(calibrants);
        oneState = tableRows(calibrants / "calibration.sqlite", kStateStamps);
        {
            const fs::path empty = workshop / "empty.sqlite";
            fs::create_directories(workshop);
            fs::copy_file(calibrants / "calibration.sqlite", empty);
            StockSqlite db(empty.string());
            for (const std::string& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                                    "name NOT LIKE 'sqlite_%' AND name <> 'GlobalMetadata'")) {
                db.exec("DELETE FROM \"" + table + "\"");
            }
        }
        noState = tableRows(workshop / "empty.sqlite", kStateStamps);
        fs::remove_all(workshop);
        store = makePlants(calibrants / "calibration.sqlite", workshop);
        changedStore =
            changedCopy(calibrants / "calibration.sqlite", workshop, "UPDATE FrameMzCalibration SET C1 = C1 * 1.0002");
        for (const auto& [name, text] : recalibratedOutputs) fs::remove(calibrants / name);
        copyTree(calibrants, twice / "cal.d");
        lone(calibrationArguments(twice / "cal.d", "doRecalibration"));
        twoStates = tableRows(twice / "cal.d" / "calibration.sqlite", kStateStamps);
        lone(calibrationArguments(twice / "cal.d", "last"));
        lastOutputs = outputs(twice / "cal.d");
        fs::remove_all(twice);
        if (clustersFile.empty()) throw std::runtime_error("the lone run wrote no raw-peaks file");
    }
};

const Fixtures& fixtures() {
    static const Fixtures made;
    return made;
}

// ---------------------------------------------------------------------------------------------
// The table.

/// Whom a row runs as and who plants: root's run and nobody's plants, or nobody's run and the
/// plants of a third user (daemon).
struct Users {
    const char* name;
    uid_t runs;
    uid_t plants;
};
void PrintTo(const Users& users, std::ostream* out) { *out << users.name << " runs"; }

const Users kRootRuns{"root", 0, kNobody};
const Users kNobodyRuns{"nobody", kNobody, kDaemon};

/// One row of the table, in a fresh shared directory (mode 1777) of its own.
class PlantedRow {
public:
    PlantedRow(const Users& users, const std::string& suffix, const Plants& plants, const std::string& name)
        : users_(users), planter_(users.plants, suffix, plants), places_(fixtures().places("row")) {
        shared_ = fixtures().root / ("shared-" + name + "-" + users.name + suffix);
        fs::create_directory(shared_);
        fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    }
    ~PlantedRow() {
        std::error_code ec;
        fs::remove_all(shared_, ec);
    }

    /// A copy of the acquisition `from` in the shared directory, the runner's, itself shared
    /// (mode 1777), with earlier outputs that no run makes.
    fs::path acquisition(const fs::path& from) {
        const fs::path set = shared_ / from.filename();
        copyTree(from, set);
        const std::string stem = set.stem().string();
        earlier_ = {{set.filename().string() + ".features", "earlier features"}, {stem + ".mgf", "earlier mgf"}};
        for (const auto& [name, text] : earlier_) std::ofstream(set / name, std::ios::binary) << text;
        giveTo(set, users_.runs);
        fs::permissions(set, fs::perms::all | fs::perms::sticky_bit);
        return set;
    }

    /// The run's own TMPDIR, shared (mode 1777).
    std::string tmpdir() {
        const fs::path tmp = shared_ / "tmp";
        fs::create_directory(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
        return tmp.string();
    }

    Planter& planter() { return planter_; }
    std::string log() const { return bytes(places_.log); }

    /// Runs, planting meanwhile as `watch` does; checks what a run may end with: 0 and the
    /// `expected` outputs, or 1, an ERROR naming a planted file and its owner, and the earlier
    /// outputs. Whether it ended 0.
    bool run(const std::vector<std::string>& arguments, const fs::path& set,
             const std::map<std::string, std::string>& expected, const std::function<void()>& watch = {},
             const std::string& tmpdir = "") {
        Start start;
        start.user = users_.runs;
        start.tmpdir = tmpdir;
        const int status = finish(startProgram(arguments, places_, start), watch);
        const std::string log = bytes(places_.log);
        const auto planted = planter_.planted();
        const auto now = Fixtures::outputs(set);
        bool ok = false;
        if (exitedWith(status, 0)) {
            EXPECT_EQ(now, expected) << "the outputs are not a lone run's\n" << log;
            ok = true;
        } else {
            EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << log;
            EXPECT_TRUE(namesPlanted(log, planted, users_.plants)) << "no ERROR names a planted file\n" << log;
            // Where the run ends with the reason it was aborted for, that reason is the planted file.
            if (const std::size_t aborted = log.rfind("Run was aborted by a processing event");
                aborted != std::string::npos) {
                EXPECT_TRUE(namesPlanted(log.substr(log.rfind('\n', aborted) + 1), planted, users_.plants))
                    << "the run's last reason is not the planted file\n"
                    << log;
            }
            EXPECT_EQ(now, earlier_) << "the earlier outputs are not kept";
        }
        // The run never removes or changes another user's file, and leaves no work of its own.
        for (const auto& [file, text] : planted) EXPECT_EQ(bytes(file), text) << file;
        for (const auto& e : fs::directory_iterator(set)) {
            EXPECT_NE(e.path().filename().string().rfind("zarn.work-", 0), 0u) << e.path() << "\n" << log;
        }
        if (ok) earlier_ = expected;
        return ok;
    }

    /// Every try to plant a file in the run's work directory failed (no other user may create
    /// anything there); the tries elsewhere all planted.
    void expectWorkDirectoryRefused() {
        for (const std::string& refused : planter_.refused()) {
            // Elsewhere a plant fails only where the run's own file came first (a lost race).
            if (refused.find("/zarn.work-") == std::string::npos) {
                EXPECT_TRUE(endsWith(refused, ": " + std::to_string(EEXIST))) << refused;
                continue;
            }
            // Refused, or the run's own side file was there first, or its file already gone.
            EXPECT_TRUE(endsWith(refused, ": " + std::to_string(EACCES)) ||
                        endsWith(refused, ": " + std::to_string(EEXIST)) ||
                        endsWith(refused, ": " + std::to_string(ENOENT)))
                << refused;
        }
    }

private:
    Users users_;
    Planter planter_;
    Places places_;
    fs::path shared_;
    std::map<std::string, std::string> earlier_;
};

class PlantedSqlite : public ::testing::TestWithParam<Users> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another user's files and runs need root";
        ASSERT_EQ(fixtures().failure, "");
    }
};

bool isFeatureTemporary(const std::string& name) { return name.find(".features.new-") != std::string::npos; }

TEST_P(PlantedSqlite, BesideTheFeatureFileBeforeTheRunAndBesideItsTemporaryAsItAppears) {
    const Fixtures& f = fixtures();
    for (const std::string& suffix : kSuffixes) {
        SCOPED_TRACE(suffix);
        {
            SCOPED_TRACE("beside the final name before the run");
            PlantedRow row(GetParam(), suffix, f.features, "features-before");
            const fs::path set = row.acquisition(f.fourD);
            row.planter().plantBeside(set / "ex.d.features");
            ASSERT_EQ(row.planter().planted().size(), 1u) << testing::PrintToString(row.planter().refused());
            row.run(fourDArguments(set), set, f.fourDOutputs);
        }
        {
            SCOPED_TRACE("beside the temporaries as they appear");
            PlantedRow row(GetParam(), suffix, f.features, "features-after");
            const fs::path set = row.acquisition(f.fourD);
            const auto watch = [&] { row.planter().look(set, isFeatureTemporary); };
            row.run(fourDArguments(set), set, f.fourDOutputs, watch);
            row.expectWorkDirectoryRefused();
        }
    }
}

TEST_P(PlantedSqlite, BesideTheRawData) {
    const Fixtures& f = fixtures();
    for (const std::string& suffix : kSuffixes) {
        SCOPED_TRACE(suffix);
        PlantedRow row(GetParam(), suffix, f.rawData, "raw");
        const fs::path set = row.acquisition(f.fourD);
        row.planter().plantBeside(set / "analysis.wmx");
        ASSERT_EQ(row.planter().planted().size(), 1u) << testing::PrintToString(row.planter().refused());
        row.run(fourDArguments(set), set, f.fourDOutputs);
    }
}

TEST_P(PlantedSqlite, BesideTheCalibrationStoreOfARecalibrationAndOfALastRun) {
    // Before a recalibration into the store of an earlier one, and as a recalibration's new store
    // appears; then a run with the last state beside the same plant.
    const Fixtures& f = fixtures();
    for (const std::string& suffix : kSuffixes) {
        for (const bool before : {true, false}) {
            SCOPED_TRACE(suffix + (before ? " before the run" : " as the store appears"));
            PlantedRow row(GetParam(), suffix, f.store, before ? "store-before" : "store-after");
            const fs::path set = row.acquisition(f.calibrants);
            const fs::path store = set / "calibration.sqlite";
            std::function<void()> watch;
            if (before) {
                row.planter().plantBeside(store);
            } else {
                fs::remove(store);
                watch = [&] {
                    row.planter().look(set, [](const std::string& n) { return n.rfind("calibration.sqlite", 0) == 0; });
                };
            }
            row.run(calibrationArguments(set, "doRecalibration"), set, f.recalibratedOutputs, watch);
            row.expectWorkDirectoryRefused();
            if (row.planter().planted().empty()) {
                // The run's files came first everywhere: this row planted nothing to judge.
                std::cout << "nothing was planted: " << testing::PrintToString(row.planter().refused()) << "\n";
                continue;
            }
            // Whether or not the run could store its state, the store holds no planted value.
            const auto expectLoneStore = [&] {
                ASSERT_TRUE(fs::exists(store));
                const std::string rows = tableRows(store, kStateStamps);
                const std::set<std::string> lone = before ? std::set<std::string>{f.oneState, f.twoStates}
                                                          : std::set<std::string>{f.oneState, f.noState};
                EXPECT_EQ(lone.count(rows), 1u) << rows;
            };
            expectLoneStore();
            if (tableRows(store, kStateStamps) == f.noState) continue;
            row.run(calibrationArguments(set, "last"), set, f.lastOutputs);
            expectLoneStore();
        }
    }
}

TEST_P(PlantedSqlite, BesideThe3dCacheKeptAndAsItAppears) {
    const Fixtures& f = fixtures();
    for (const std::string& suffix : kSuffixes) {
        for (const bool before : {true, false}) {
            SCOPED_TRACE(suffix + (before ? " beside the kept cache" : " as the cache and its partial appear"));
            PlantedRow row(GetParam(), suffix, f.cache, before ? "cache-before" : "cache-after");
            const fs::path set = row.acquisition(f.threeD);
            const fs::path cache = set / "analysis.sqlite";
            std::function<void()> watch;
            if (before) {
                row.planter().plantBeside(cache);
            } else {
                fs::remove(cache);
                watch = [&] {
                    row.planter().look(set, [](const std::string& n) { return n.rfind("analysis.sqlite", 0) == 0; });
                };
            }
            const bool ended0 = row.run(threeDArguments(set), set, f.threeDOutputs, watch);
            // A kept cache that is not used for a plant beside it is named with the plant.
            if (before && ended0 && row.log().find("using a temporary cache instead") != std::string::npos) {
                EXPECT_TRUE(namesPlanted(row.log(), row.planter().planted(), GetParam().plants, "WARN")) << row.log();
            }
            if (fs::exists(cache)) {
                EXPECT_EQ(withoutPath(tableRows(cache), set), f.threeDCache);
            }
            row.expectWorkDirectoryRefused();
        }
    }
}

TEST_P(PlantedSqlite, BesideTheTemporaryDirectorysCachesAndRawPeaksFileAsTheyAppear) {
    // The 3d cache goes to TMPDIR when the acquisition cannot hold it (a directory at its name),
    // the raw-peaks file always; both names are random, so the plants follow their appearance.
    const Fixtures& f = fixtures();
    for (const std::string& suffix : kSuffixes) {
        {
            SCOPED_TRACE(suffix + " beside the caches in TMPDIR");
            PlantedRow row(GetParam(), suffix, f.cache, "tmp-cache");
            const fs::path set = row.acquisition(f.threeD);
            fs::remove(set / "analysis.sqlite");
            fs::create_directory(set / "analysis.sqlite");
            const std::string tmp = row.tmpdir();
            const auto watch = [&] {
                row.planter().look(tmp, [](const std::string& n) { return endsWith(n, "-ruv.sqlite"); });
            };
            row.run(threeDArguments(set), set, f.threeDOutputs, watch, tmp);
            if (row.planter().planted().empty()) {
                std::cout << "nothing was planted: " << testing::PrintToString(row.planter().refused()) << "\n";
            }
        }
        {
            SCOPED_TRACE(suffix + " beside the raw-peaks file");
            PlantedRow row(GetParam(), suffix, f.clusters, "clusters");
            const fs::path set = row.acquisition(f.fourD);
            const std::string tmp = row.tmpdir();
            const auto watch = [&] {
                row.planter().look(tmp, [](const std::string& n) { return endsWith(n, "-clusters.sqlite"); });
            };
            const bool ended0 =
                row.run(fourDArguments(set, {"--TimsClustering.writeClusters"}), set, f.clustersOutputs, watch, tmp);
            if (row.planter().planted().empty()) {
                std::cout << "nothing was planted: " << testing::PrintToString(row.planter().refused()) << "\n";
            }
            int files = 0;
            for (const auto& e : fs::directory_iterator(tmp)) {
                if (!endsWith(e.path().filename().string(), "-clusters.sqlite")) continue;
                ++files;
                if (ended0) {
                    EXPECT_EQ(withoutPath(tableRows(e.path()), set), f.clustersFile);
                }
            }
            if (ended0) {
                EXPECT_EQ(files, 1);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Users, PlantedSqlite, ::testing::Values(kRootRuns, kNobodyRuns),
                         [](const ::testing::TestParamInfo<Users>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Another user's database at the 3d cache's or the store's name, put there before the run in an
// acquisition directory every user may write (mode 1777) that has neither yet.

/// Who runs on his own acquisition and who put a database of his at its name, with which group
/// and mode.
struct ForeignDatabase {
    const char* name;
    uid_t runs;
    std::vector<gid_t> runsWith;  // the run's supplementary groups
    uid_t plants;
    gid_t plantGroup;
    mode_t plantMode;
};
void PrintTo(const ForeignDatabase& row, std::ostream* out) { *out << row.name; }

const ForeignDatabase kForeignDatabases[] = {
    {"root_runs_nobody_planted", 0, {}, kNobody, 65534, 0644},
    {"nobody_runs_daemon_planted", kNobody, {}, kDaemon, 1, 0644},
    // The run's user shares the planter's group, whose members may write the plant.
    {"nobody_runs_in_daemons_group_daemon_planted_group_writable", kNobody, {1}, kDaemon, 1, 0664},
};

/// The first line of `log` that holds `text`; empty when none does.
std::string lineWith(const std::string& log, const std::string& text) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) return line;
    }
    return {};
}

class ForeignDatabaseRow {
public:
    ForeignDatabaseRow(const ForeignDatabase& row, const std::string& name)
        : row_(row), places_(fixtures().places("foreign")) {
        shared_ = fixtures().root / ("foreign-" + name + "-" + row.name);
        fs::create_directory(shared_);
        fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
        tmpdir_ = shared_ / "tmp";
        fs::create_directory(tmpdir_);
        fs::permissions(tmpdir_, fs::perms::all | fs::perms::sticky_bit);
    }
    ~ForeignDatabaseRow() {
        std::error_code ec;
        fs::remove_all(shared_, ec);
    }

    /// A copy of `from` without the database `database`, the runner's, mode 1777, with earlier
    /// outputs that no run makes.
    fs::path acquisition(const fs::path& from, const std::string& database) {
        const fs::path set = shared_ / from.filename();
        copyTree(from, set);
        fs::remove(set / database);
        earlier_ = {{set.filename().string() + ".features", "earlier features"},
                    {set.stem().string() + ".mgf", "earlier mgf"}};
        for (const auto& [file, text] : earlier_) std::ofstream(set / file, std::ios::binary) << text;
        giveTo(set, row_.runs);
        fs::permissions(set, fs::perms::all | fs::perms::sticky_bit);
        return set;
    }

    /// Puts `text` at `file` as the planter, or, with `through`, his file there and his link to
    /// it at `file`.
    void plant(const fs::path& file, const std::string& text, const fs::path& through = {}) {
        ASSERT_EQ(plantAs(row_.plants, through.empty() ? file : through, text, row_.plantMode, row_.plantGroup), 0);
        if (!through.empty()) {
            fs::create_symlink(through, file);
            ASSERT_EQ(::lchown(file.c_str(), row_.plants, row_.plantGroup), 0);
        }
    }

    /// Runs to its end; its wait status.
    int run(const std::vector<std::string>& arguments) {
        Start start;
        start.user = row_.runs;
        start.groups = row_.runsWith;
        start.tmpdir = tmpdir_.string();
        return finish(startProgram(arguments, places_, start));
    }

    std::string log() const { return bytes(places_.log); }
    const std::map<std::string, std::string>& earlier() const { return earlier_; }
    std::string owner() const { return ownerText(row_.plants); }
    const fs::path& tmpdir() const { return tmpdir_; }

    /// The run left no work directory and no temporary cache.
    void expectNothingOfTheRunLeft(const fs::path& set) const {
        for (const auto& e : fs::directory_iterator(set)) {
            EXPECT_NE(e.path().filename().string().rfind("zarn.work-", 0), 0u) << e.path() << "\n" << log();
        }
        EXPECT_TRUE(fs::is_empty(tmpdir_)) << "the temporary directory keeps files\n" << log();
    }

private:
    ForeignDatabase row_;
    Places places_;
    fs::path shared_, tmpdir_;
    std::map<std::string, std::string> earlier_;
};

class AnotherUsersDatabase : public ::testing::TestWithParam<ForeignDatabase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another user's files and runs need root";
        ASSERT_EQ(fixtures().failure, "");
    }
};

TEST_P(AnotherUsersDatabase, AtTheCachesNameIsNotUsedAndTheRunGoesOnWithATemporaryCache) {
    const Fixtures& f = fixtures();
    for (const bool throughLink : {false, true}) {
        SCOPED_TRACE(throughLink ? "his link to his cache" : "his cache");
        ForeignDatabaseRow row(GetParam(), throughLink ? "cache-link" : "cache");
        const fs::path set = row.acquisition(f.threeD, "analysis.sqlite");
        const fs::path cache = set / "analysis.sqlite";
        const fs::path his = throughLink ? set.parent_path() / "his.sqlite" : fs::path();
        row.plant(cache, f.changedCache, his);
        const int status = row.run(threeDArguments(set));
        const std::string log = row.log();
        ASSERT_TRUE(exitedWith(status, 0)) << status << "\n" << log;
        const std::string text = "Not using the SQLite cache \"" + cache.string() + "\": it belongs to another user, " +
                                 row.owner() + ", who may not change the acquisition's data; using a temporary cache " +
                                 "instead. He, the directory's owner or root may move it aside; the next run then " +
                                 "keeps a cache of its own.";
        EXPECT_NE(lineWith(log, text).find("WARN"), std::string::npos) << log;
        EXPECT_NE(log.find("Generating new SQLite cache in tmpdir: " + row.tmpdir().string()), std::string::npos)
            << log;
        EXPECT_EQ(Fixtures::outputs(set), f.threeDOutputs) << log;
        EXPECT_EQ(bytes(throughLink ? his : cache), f.changedCache) << "his file was changed";
        if (throughLink) {
            EXPECT_TRUE(fs::is_symlink(cache));
        }
        for (const std::string& suffix : kSuffixes) EXPECT_FALSE(fs::exists(cache.string() + suffix)) << suffix;
        row.expectNothingOfTheRunLeft(set);
    }
}

TEST_P(AnotherUsersDatabase, AtTheStoresNameEndsARunThatReadsOrWritesAStateBeforeItUsesIt) {
    const Fixtures& f = fixtures();
    for (const std::string mode : {"last", "doRecalibration", "3d last"}) {
        SCOPED_TRACE(mode);
        const bool threeD = mode == "3d last";
        ForeignDatabaseRow row(GetParam(), "store-" + mode.substr(mode.rfind(' ') + 1) + (threeD ? "-3d" : ""));
        const fs::path set = row.acquisition(threeD ? f.threeD : f.calibrants, "calibration.sqlite");
        const fs::path store = set / "calibration.sqlite";
        // The 3d run makes no cache either.
        if (threeD) fs::remove(set / "analysis.sqlite");
        row.plant(store, f.changedStore);
        std::vector<std::string> arguments = calibrationArguments(set, mode);
        if (threeD) {
            arguments = threeDArguments(set);
            arguments.insert(arguments.end(), {"--Workflow.calibrationMode", "last"});
        }
        const int status = row.run(arguments);
        const std::string log = row.log();
        EXPECT_TRUE(exitedWith(status, 1)) << status << "\n" << log;
        const std::string text = "Cannot use the calibration store '" + store.string() +
                                 "': it belongs to another user, " + row.owner() +
                                 ", who may not change the acquisition's data; this run changed nothing; he, the "
                                 "directory's owner or root may move it aside, and a run with "
                                 "--Workflow.calibrationMode off uses no store";
        EXPECT_NE(log.find(text), std::string::npos) << log;
        EXPECT_EQ(Fixtures::outputs(set), row.earlier()) << "the earlier outputs are not kept\n" << log;
        EXPECT_EQ(bytes(store), f.changedStore) << "his store was changed";
        for (const std::string& suffix : kSuffixes) EXPECT_FALSE(fs::exists(store.string() + suffix)) << suffix;
        if (threeD) {
            EXPECT_FALSE(fs::exists(set / "analysis.sqlite")) << log;
        }
        row.expectNothingOfTheRunLeft(set);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AnotherUsersDatabase, ::testing::ValuesIn(kForeignDatabases),
                         [](const ::testing::TestParamInfo<ForeignDatabase>& info) { return info.param.name; });

TEST(RawDataOwnersDatabase, AtTheCachesAndTheStoresNameIsUsedByAnotherUsersRun) {
    // Root's directory every user may write (mode 1777) holds nobody's acquisition: his cache and
    // his store there are the acquisition's, also for daemon's runs.
    if (::geteuid() != 0) GTEST_SKIP() << "another user's files and runs need root";
    const Fixtures& f = fixtures();
    ASSERT_EQ(f.failure, "");
    const fs::path shared = f.root / "raw-data-owner";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    Start start;
    start.user = kDaemon;
    const auto acquisition = [&](const fs::path& from) {
        const fs::path set = shared / from.filename();
        copyTree(from, set);
        giveTo(set, kNobody);
        EXPECT_EQ(::chown(set.c_str(), 0, 0), 0);
        fs::permissions(set, fs::perms::all | fs::perms::sticky_bit);
        return set;
    };
    {
        SCOPED_TRACE("the 3d cache");
        const fs::path set = acquisition(f.threeD);
        const Places at = f.places("raw-owner-cache");
        ASSERT_TRUE(exitedWith(finish(startProgram(threeDArguments(set), at, start)), 0)) << bytes(at.log);
        EXPECT_EQ(bytes(at.log).find("Generating new SQLite cache"), std::string::npos) << bytes(at.log);
        EXPECT_EQ(Fixtures::outputs(set), f.threeDOutputs);
    }
    {
        SCOPED_TRACE("the calibration store, read and written into");
        const fs::path set = acquisition(f.calibrants);
        const fs::path store = set / "calibration.sqlite";
        fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
        const Places at = f.places("raw-owner-store");
        ASSERT_TRUE(exitedWith(finish(startProgram(calibrationArguments(set, "last"), at, start)), 0)) << bytes(at.log);
        EXPECT_EQ(Fixtures::outputs(set), f.lastOutputs);
        ASSERT_TRUE(exitedWith(finish(startProgram(calibrationArguments(set, "doRecalibration"), at, start)), 0))
            << bytes(at.log);
        EXPECT_EQ(Fixtures::outputs(set), f.recalibratedOutputs);
        EXPECT_EQ(tableRows(store, kStateStamps), f.twoStates);
    }
    fs::remove_all(shared);
}

/// The `-wal`, `-shm` and `-journal` beside `store`, each with its owner.
std::map<std::string, uid_t> companionsOf(const fs::path& store) {
    std::map<std::string, uid_t> out;
    for (const std::string& suffix : kSuffixes) {
        struct stat st {};
        if (::lstat((store.string() + suffix).c_str(), &st) == 0) out[suffix] = st.st_uid;
    }
    return out;
}

TEST(SharedCalibrationStore, TwoUsersOfItsGroupRecalibrateIntoItAtOnce) {
    // The group's acquisition directory (root's, mode 3775: its members may make files there and
    // remove only their own, others may not write it) holds root's raw data and a store of one
    // member that its group may write: the store is the acquisition's for both members, and each
    // one's log and index beside it are used, not refused.
    if (::geteuid() != 0) GTEST_SKIP() << "runs as two other users need root";
    const Fixtures& f = fixtures();
    ASSERT_EQ(f.failure, "");
    const fs::path shared = f.root / "shared-group";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path set = shared / "cal.d";
    copyTree(f.calibrants, set);
    giveTo(set, 0);
    // nobody and sync (uid 4) are both members of nogroup in the password database, which is what
    // tells a group's members; sync runs with group 4 and nogroup as a supplementary group, so
    // that the files each one makes beside the store get their group from the store, not from
    // the process. Where fs.protected_regular is on (Debian's default), each one's "-shm" in the
    // sticky directory is also a file that the kernel lets the other open only without O_CREAT.
    constexpr gid_t kUsers = 65534;
    constexpr uid_t kSync = 4;
    ASSERT_EQ(::chown(set.c_str(), 0, kUsers), 0);
    ASSERT_EQ(::chmod(set.c_str(), 03775), 0);
    const fs::path store = set / "calibration.sqlite";
    ASSERT_EQ(::chown(store.c_str(), kNobody, kUsers), 0);
    ASSERT_EQ(::chmod(store.c_str(), 0664), 0);
    std::vector<pid_t> runs;
    std::vector<Places> places;
    const auto startAs = [&](uid_t user, const std::string& mode) {
        places.push_back(f.places("group-" + std::to_string(user) + "-" + std::to_string(places.size())));
        Start start;
        start.user = user;
        start.groups = {kUsers};
        return startProgram(calibrationArguments(set, mode, false), places.back(), start);
    };
    for (const uid_t user : {kNobody, kSync}) runs.push_back(startAs(user, "doRecalibration"));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(exitedWith(finish(runs[i]), 0)) << bytes(places[i].log);
    }
    // Every state is in the store file itself.
    StockSqlite db("file:" + store.string() + "?immutable=1", SQLITE_OPEN_READONLY);
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.rows("SELECT COUNT(*) FROM CalibrationState"), std::vector<std::string>{"3"});
    // In a directory with the sticky bit only their maker (or the directory's owner, or root) may
    // remove the log and its index: where the other member's run closed the store last, both stay.
    // Where the runs left none, a connection of one member that ends without closing the store
    // leaves them so. Another member's run uses them, and the next run of their maker to close the
    // store last removes them.
    auto left = companionsOf(store);
    std::cout << "left beside the store by the runs (suffix, owner): " << testing::PrintToString(left) << "\n";
    if (left.empty()) {
        const pid_t killed = ::fork();
        if (killed == 0) {
            if (::setgroups(1, &kUsers) != 0 || ::setgid(kUsers) != 0 || ::setuid(kSync) != 0) ::_exit(126);
            StockSqlite held(store.string());
            held.rows("SELECT COUNT(*) FROM CalibrationState");
            ::_exit(0);  // as a killed run: the connection is never closed
        }
        int status = 0;
        ASSERT_EQ(::waitpid(killed, &status, 0), killed);
        ASSERT_TRUE(exitedWith(status, 0)) << status;
        left = companionsOf(store);
    }
    ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
    ASSERT_EQ(left.count("-wal") + left.count("-shm"), 2u) << testing::PrintToString(left);
    const uid_t maker = left.at("-wal");
    EXPECT_EQ(left.at("-shm"), maker);
    ASSERT_TRUE(maker == kNobody || maker == kSync) << maker;
    const pid_t other = startAs(maker == kNobody ? kSync : kNobody, "last");
    EXPECT_TRUE(exitedWith(finish(other), 0)) << bytes(places.back().log);
    EXPECT_EQ(companionsOf(store), left) << bytes(places.back().log);
    const pid_t next = startAs(maker, "last");
    EXPECT_TRUE(exitedWith(finish(next), 0)) << bytes(places.back().log);
    EXPECT_EQ(companionsOf(store), (std::map<std::string, uid_t>{})) << bytes(places.back().log);
    fs::remove_all(shared);
}

/// Whether the kernel lets only those who may write a file make a hard link to it.
bool linksAreProtected() {
    std::ifstream setting("/proc/sys/fs/protected_hardlinks");
    std::string value;
    return setting >> value && value == "1";
}

TEST(HardLinkSnapshot, TheUsersRunsReadTheStoreAndTheCacheThroughBothNamesAndWriteNeither) {
    // `cp -al` of acquisitions holding a store and a 3d cache: with the kernel's link protections on,
    // only a user who may write a file can link it, so the runs that read them use them through
    // either name; a recalibration writes through neither and says how to give a name its own file.
    const Fixtures& f = fixtures();
    ASSERT_EQ(f.failure, "");
    const bool protectedLinks = linksAreProtected();
    const fs::path home = f.root / "snapshots";
    fs::create_directory(home);
    const auto snapshotOf = [&](const fs::path& from) {
        const fs::path set = home / from.filename();
        copyTree(from, set);
        // Under the same name elsewhere, so that the outputs name their acquisition alike.
        const fs::path snapshot = home / "snapshot" / from.filename();
        fs::create_directories(snapshot.parent_path());
        EXPECT_EQ(std::system(("cp -al '" + set.string() + "' '" + snapshot.string() + "'").c_str()), 0);
        return std::vector<fs::path>{set, snapshot};
    };
    const Start asRoot;
    const std::string usedState = "usedExistingCalibrationState: yes";
    const auto stores = snapshotOf(f.calibrants);
    const std::string storeBytes = bytes(stores[0] / "calibration.sqlite");
    for (const fs::path& set : stores) {
        SCOPED_TRACE(set.string());
        const fs::path store = set / "calibration.sqlite";
        const Places at = f.places("snapshot-store");
        const int last = finish(startProgram(calibrationArguments(set, "last", false), at, asRoot));
        if (protectedLinks) {
            EXPECT_TRUE(exitedWith(last, 0)) << bytes(at.log);
            EXPECT_NE(bytes(at.log).find(usedState), std::string::npos) << bytes(at.log);
        } else {
            EXPECT_TRUE(exitedWith(last, 1)) << bytes(at.log);
        }
        const int recalibration = finish(startProgram(calibrationArguments(set, "doRecalibration"), at, asRoot));
        EXPECT_TRUE(exitedWith(recalibration, 1)) << bytes(at.log);
        EXPECT_NE(bytes(at.log).find("Cannot use the calibration store '" + store.string() +
                                     "': it has 2 links; this run changed nothing; in '" + set.string() +
                                     "', cp calibration.sqlite x && mv x calibration.sqlite gives this name a file "
                                     "of its own"),
                  std::string::npos)
            << bytes(at.log);
        EXPECT_EQ(companionsOf(store), (std::map<std::string, uid_t>{}));
    }
    for (const fs::path& set : stores) EXPECT_TRUE(bytes(set / "calibration.sqlite") == storeBytes) << set;
    const auto caches = snapshotOf(f.threeD);
    const std::string cacheBytes = bytes(caches[0] / "analysis.sqlite");
    for (const fs::path& set : caches) {
        SCOPED_TRACE(set.string());
        const Places at = f.places("snapshot-cache");
        ASSERT_TRUE(exitedWith(finish(startProgram(threeDArguments(set), at, asRoot)), 0)) << bytes(at.log);
        EXPECT_EQ(bytes(at.log).find("Generating new SQLite cache") == std::string::npos, protectedLinks)
            << bytes(at.log);
        EXPECT_TRUE(Fixtures::outputs(set) == f.threeDOutputs) << "the outputs are not a lone run's";
        EXPECT_TRUE(bytes(set / "analysis.sqlite") == cacheBytes) << "the cache was changed";
    }
    fs::remove_all(home);
}

TEST(StoreReader, AUserWhoMayNotWriteTheStoreLeavesNothingBesideItAndItsOwnersRunsGoOn) {
    // A group's directory (root's, mode 3775, group nogroup) holds daemon's acquisition and store
    // (0644, as made under umask 022); nobody, a member of the group, may read the store but not
    // write it. His run with the last state reads it and leaves no file beside it, so that daemon's
    // later runs, which a file of nobody's beside the store would end, read and recalibrate into it.
    if (::geteuid() != 0) GTEST_SKIP() << "runs as two other users need root";
    const Fixtures& f = fixtures();
    ASSERT_EQ(f.failure, "");
    constexpr gid_t kUsers = 65534;
    const fs::path shared = f.root / "store-reader";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    const fs::path set = shared / "cal.d";
    copyTree(f.calibrants, set);
    giveTo(set, kDaemon);
    ASSERT_EQ(::chown(set.c_str(), 0, kUsers), 0);
    ASSERT_EQ(::chmod(set.c_str(), 03775), 0);
    const fs::path store = set / "calibration.sqlite";
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    const std::string before = bytes(store);
    const auto run = [&](uid_t user, const std::string& mode, bool writes, const std::string& name) {
        const Places at = f.places("store-reader-" + name);
        Start start;
        start.user = user;
        start.groups = {kUsers};
        const int status = finish(startProgram(calibrationArguments(set, mode, writes), at, start));
        EXPECT_TRUE(exitedWith(status, 0)) << name << "\n" << bytes(at.log);
        return bytes(at.log);
    };
    const std::string readerLog = run(kNobody, "last", true, "reader");
    EXPECT_NE(readerLog.find("usedExistingCalibrationState: yes"), std::string::npos) << readerLog;
    EXPECT_EQ(companionsOf(store), (std::map<std::string, uid_t>{})) << readerLog;
    EXPECT_TRUE(bytes(store) == before) << "the store was changed";
    EXPECT_TRUE(Fixtures::outputs(set) == f.lastOutputs) << "the outputs are not a lone run's";
    run(kDaemon, "last", false, "owner-last");
    run(kDaemon, "doRecalibration", false, "owner-recalibration");
    EXPECT_EQ(tableRows(store, kStateStamps), f.twoStates);
    EXPECT_EQ(companionsOf(store), (std::map<std::string, uid_t>{}));
    fs::remove_all(shared);
}

}  // namespace
