// No silent loss and no impossible values: files cut at a resource boundary, or whose
// spectrum counts disagree, fail the cache with both counts named and leave no cache;
// line values and quick information that no spectrum can hold fail naming the spectrum.

#include "ruv_test_support.hpp"

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv2sql.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>
#include <vexo/io/ruv2sql/ruvlib/spectrum_blocks.hpp>
#include <vexo/testing/hang_guard.hpp>

#include <boost/filesystem.hpp>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vexo::io;
using namespace ruvtest;
namespace fs = boost::filesystem;

namespace {

/// Start positions of the resources of a file, in walk order, and the file size.
std::vector<std::uint64_t> resourceStarts(const fs::path& file) {
    RUVBlockedReader r(file);
    std::vector<std::uint64_t> starts;
    // nextResource returns 0 once the walk is over, which ends the loop. The position is taken
    // before advance moves on, so starts[i] is the offset of resource i.
    for (; r.nextResource() != 0; r.advance()) starts.push_back(r.currentResourcePosition());
    return starts;
}

void cutAt(const fs::path& file, std::uint64_t size) { fs::resize_file(file, size); }

template <class T>
void overwrite(const fs::path& file, std::uint64_t at, T value) {
    // Opening for both reading and writing keeps the existing bytes; an output-only stream would
    // empty the file first.
    std::fstream f(file.string(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    // The size of T decides how many bytes change, so callers must pass a value of the stored
    // type: a float patches 4 bytes.
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// Returns the message of a format error, or "opened" if there was none, so a caller's text search
// also fails when the damage goes unnoticed. An exception of another type passes through and fails
// the test.
std::string openError(const GeneratedSet& set) {
    try {
        Ruv2Sql r(set.dir, {}, {});
    } catch (const Ruv2SqlFileFormatError& e) {
        return e.what();
    }
    return "opened";
}

/// Nothing of a cache is left beside the data: no cache file, no partial file.
bool noCacheLeft(const GeneratedSet& set) {
    for (const auto& e : fs::directory_iterator(set.dir)) {
        // rfind with start 0 works as a starts-with test, so the cache itself, its ".partial-…"
        // files and their journals are caught by one prefix.
        if (e.path().filename().string().rfind("analysis.sqlite", 0) == 0) return false;
    }
    return true;
}

}  // namespace

TEST(CompleteFiles, CutOrEmptiedIndexAndExtraFilesNameBothCounts) {
    const auto scenario = smallScenario();
    // This set exists just long enough to count its spectra. The test relies on the same scenario
    // giving the same number each time it is generated.
    const std::size_t spectra = GeneratedSet(scenario).manifest.spectra.size();
    const std::string all = std::to_string(spectra);
    struct Cut {
        const char* file;
        const char* what;
        std::size_t keepResources;  ///< resources kept from the start; SIZE_MAX: all but the end resource
    };
    // Each row pairs a file with the words the error uses for what is counted in it.
    const Cut cuts[] = {
        {"analysis.ruv_idx", "indexed spectrum conditions", 0},
        {"analysis.ruv_idx", "indexed spectrum conditions", 12},
        {"analysis.ruv_idx", "indexed spectrum conditions", std::numeric_limits<std::size_t>::max()},
        {"analysis.ruv_xtr", "quick-information records", 0},
        {"analysis.ruv_xtr", "quick-information records", 20},
        {"analysis.ruv_xtr", "quick-information records", std::numeric_limits<std::size_t>::max()},
        {"analysis.ruv", "spectrum conditions", std::numeric_limits<std::size_t>::max()},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.keepResources));
        // The cut is made in place, so each case needs its own freshly generated set.
        GeneratedSet set(scenario);
        const fs::path file = set.dir / c.file;
        const auto starts = resourceStarts(file);
        // The number of resources kept is also the index of the first one dropped: starts[12] is
        // where the thirteenth begins, so cutting there keeps twelve whole. The maximum value lies
        // past the list, so that row removes the last 8 bytes instead, the length of a resource
        // header without a body.
        const std::uint64_t size = c.keepResources < starts.size() ? starts[c.keepResources] : fs::file_size(file) - 8;
        cutAt(file, size);
        const std::string text = openError(set);
        EXPECT_NE(text.find("disagree on the spectra"), std::string::npos) << text;
        // The trailing space keeps "analysis.ruv" from matching inside "analysis.ruv_idx" or
        // "analysis.ruv_xtr".
        EXPECT_NE(text.find(std::string(c.file) + " "), std::string::npos) << text;
        EXPECT_NE(text.find(c.what + std::string(" (it ends at offset ") + std::to_string(size) +
                            " without its end resource)"),
                  std::string::npos)
            << text;
        // The other files' counts are named too.
        for (const char* other : {"analysis.ruv ", "analysis.ruv_idx ", "analysis.ruv_xtr "}) {
            // The cut file was checked above; the two intact ones must still report the full
            // count.
            if (std::string(other) == std::string(c.file) + " ") continue;
            EXPECT_NE(text.find(std::string(other) + all + " "), std::string::npos) << other << ": " << text;
        }
        EXPECT_TRUE(noCacheLeft(set));
    }
    // Emptied: 0 of all.
    GeneratedSet set(scenario);
    cutAt(set.dir / "analysis.ruv_idx", 0);
    const std::string text = openError(set);
    EXPECT_NE(
        text.find("analysis.ruv_idx 0 indexed spectrum conditions (it ends at offset 0 without its end resource)"),
        std::string::npos)
        << text;
    EXPECT_TRUE(noCacheLeft(set));
}

TEST(CompleteFiles, AQuickInformationRecordMissingIsNoLongerPassedOver) {
    auto scenario = smallScenario();
    // The generator leaves out the record of spectrum 3, while the index still lists that
    // spectrum.
    scenario.spectrumWithoutQuickInfo = 3;
    GeneratedSet set(scenario);
    const std::string all = std::to_string(set.manifest.spectra.size());
    const std::string text = openError(set);
    // The full stop straight after "records" matters: the extra file is whole and merely one
    // record short, so no remark about a missing end resource may follow.
    EXPECT_NE(text.find("analysis.ruv_idx " + all + " indexed spectrum conditions, analysis.ruv_xtr " +
                        std::to_string(set.manifest.spectra.size() - 1) + " quick-information records."),
              std::string::npos)
        << text;
}

TEST(CompleteFiles, ImpossibleLineValuesNameTheSpectrum) {
    using VEXO::io::RUV::LineSpectrumBlock;
    struct Case {
        // The field number selects the stored values to damage, while arrayType selects the array
        // that is then requested. They are separate because one stored field can serve several
        // arrays: field 16 is damaged for both 0x10 and 0x16.
        int field;
        float value;
        int arrayType;
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The last row stores a finite number, which is refused as an m/z. Its expected text stops
    // before the value, since that depends on the calibration.
    const Case cases[] = {
        {17, -2.0f, 0x11, "corrupt intensity -2 at position 0"},
        {17, nan, 0x11, "corrupt intensity nan at position 0"},
        {16, nan, 0x10, "corrupt line position nan at position 0"},
        {16, nan, 0x16, "corrupt line position nan at position 0"},
        {16, 1.0e12f, 0x16, "corrupt m/z "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        GeneratedSet set(smallScenario());
        const auto& spectrum = set.manifest.spectra.front();
        {
            RUVBlockedReader reader(set.dir / "analysis.ruv");
            reader.seek(spectrum.lineBlockOffset);
            LineSpectrumBlock line;
            // On success the reader stands at the first value of the field, so tell() below gives
            // the file offset of position 0, the position named in the messages.
            ASSERT_TRUE(line.ReadHeaderAndSeekToFieldData(reader, c.field));
            const std::uint64_t at = reader.tell();
            // One value is replaced and nothing else, so the block's header and counts stay valid
            // and the error has to come from the value itself.
            overwrite(set.dir / "analysis.ruv", at, c.value);
        }
        // Opening stands outside the try block: this damage must not stop the file from opening,
        // it must show when the array is read.
        Ruv2Sql r(set.dir, {}, {});
        std::vector<double> values;
        // The array type fills the top byte and the block offset the rest: type 0x11 at offset
        // 0x200 gives 0x1100000000000200. The offset must therefore stay below 2^56.
        const std::uint64_t id = (std::uint64_t(c.arrayType) << 56) | spectrum.lineBlockOffset;
        std::string text;
        try {
            r.readArrayData(id, values);
            text = "read";
        } catch (const Ruv2SqlFileFormatError& e) {
            text = e.what();
        }
        const std::string want = "Spectrum #" + std::to_string(spectrum.id) + ": " + c.message;
        // Comparing the beginning alone lets the message carry further detail. If nothing was
        // thrown the text is "read", which cannot match.
        EXPECT_EQ(text.substr(0, want.size()), want)
            << text << (values.empty() ? 0.0 : values.back()) << " " << fs::exists(set.dir / "analysis.sqlite");
    }
}

TEST(CompleteFiles, ACalibrationThatMapsTheLinesBelowAnyIonNamesTheSpectrum) {
    // Every stored calibration's coefficient k scaled as a damaged blob might hold it: the line
    // m/z come out a millionth of the true ones, all positive and increasing, all below m/z 1.
    GeneratedSet set(smallScenario());
    { Ruv2Sql made(set.dir, {}, {}); }
    // The coefficient is found by its exact bytes, so this must be the very double the generator
    // stores; a recomputed, slightly different value would not be found.
    const double stored = ruvsynth::Calibration{}.storedC1;
    const double damaged = stored * 1e-6;
    const std::string from(reinterpret_cast<const char*>(&stored), sizeof stored);
    const std::string to(reinterpret_cast<const char*>(&damaged), sizeof damaged);
    {
        CppSQLite3DB db;
        db.open(set.cache().string());
        // All rows are copied out first, so that the updates do not change the table under a
        // running query.
        std::vector<std::pair<std::int64_t, std::string>> blobs;
        for (auto q = db.execQuery("SELECT Id, Blob FROM Transformators"); !q.eof(); q.nextRow()) {
            int length = 0;
            const unsigned char* p = q.getBlobField(1, length);
            // The blob is copied with its explicit length because it may contain zero bytes, and
            // because SQLite's pointer does not outlive the step to the next row.
            blobs.emplace_back(q.getInt64Field(0), std::string(reinterpret_cast<const char*>(p), length));
        }
        int replaced = 0;
        for (auto& [id, blob] : blobs) {
            const auto at = blob.find(from);
            if (at == std::string::npos) continue;
            // Both patterns are 8 bytes long, so the blob keeps its length and the fields around
            // the coefficient stay where they were.
            blob.replace(at, to.size(), to);
            auto st = db.compileStatement("UPDATE Transformators SET Blob = ? WHERE Id = ?");
            st.bindBlob(1, reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
            st.bindInt64(2, id);
            st.execDML();
            ++replaced;
        }
        // Without a replacement the read below would use an intact calibration and the test would
        // prove nothing about a damaged one.
        ASSERT_GT(replaced, 0);
    }

    const auto& spectrum = set.manifest.spectra.front();
    // The spectrum files are unchanged; the damage reaches this reader through the cache edited
    // above.
    Ruv2Sql r(set.dir, {}, {});
    std::vector<double> values;
    std::string text = "read";
    try {
        r.readArrayData((std::uint64_t(0x16) << 56) | spectrum.lineBlockOffset, values);
    } catch (const Ruv2SqlFileFormatError& e) {
        text = e.what();
    }
    const std::string want =
        "Spectrum #" + std::to_string(spectrum.id) + ": corrupt m/z calibration: the m/z of array ";
    EXPECT_EQ(text.substr(0, want.size()), want) << text;
    // Scaled by a millionth, a true m/z of 1200 comes out as 0.0012, hence the leading "0.00"
    // expected of the highest value.
    EXPECT_NE(text.find(" stay below m/z 1 (highest 0.00"), std::string::npos) << text;
}

TEST(CompleteFiles, ImpossibleQuickInformationNamesTheSpectrum) {
    for (const float value : {-5.0f, std::numeric_limits<float>::infinity()}) {
        GeneratedSet set(smallScenario());
        const fs::path xtr = set.dir / "analysis.ruv_xtr";
        const auto starts = resourceStarts(xtr);
        // starts[2] is used next, so a shorter list has to end the test here. The patched float
        // lies 68 bytes after that start.
        ASSERT_GE(starts.size(), 3u);
        // The first record after the two markers: body at +24, summed intensity at body +44.
        overwrite(xtr, starts[2] + 24 + 44, value);
        const std::string text = openError(set);
        const std::string want = "Spectrum #1: corrupt quick information: summed intensity ";
        EXPECT_EQ(text.substr(0, want.size()), want) << text;
        EXPECT_TRUE(noCacheLeft(set));
    }
}

TEST(CompleteFiles, StalePartialFilesGoLockedOnesStay) {
    GeneratedSet set(smallScenario());
    const fs::path stale = set.dir / "analysis.sqlite.partial-0a1b2c";
    const fs::path live = set.dir / "analysis.sqlite.partial-3d4e5f";
    // Five files are planted: a stale pair, a live pair, and a journal whose partial file does not
    // exist.
    for (const fs::path& p : {stale, fs::path(stale.string() + "-journal"), live, fs::path(live.string() + "-journal"),
                              fs::path((set.dir / "analysis.sqlite.partial-999999").string() + "-journal")})
        std::ofstream(p.string()) << "x";
    // Another process's generation in progress holds the lock of its partial file.
    const int fd = ::open(live.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // An flock lock belongs to the open file description, not to the process, so this descriptor
    // can play the part of another process.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    { Ruv2Sql r(set.dir, {}, {}); }
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale.string() + "-journal"));
    EXPECT_FALSE(fs::exists((set.dir / "analysis.sqlite.partial-999999").string() + "-journal"));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(live.string() + "-journal"));
    // The foreign generation in progress must not stop this one from completing its own cache.
    EXPECT_TRUE(fs::exists(set.cache()));
    // Once its creator is gone, the next run removes it.
    ::close(fd);
    { Ruv2Sql r(set.dir, {}, {}); }
    // Closing the descriptor released the lock. The cache already existed on this second run, so
    // leftovers are removed even when there is nothing to generate.
    EXPECT_FALSE(fs::exists(live));
    EXPECT_FALSE(fs::exists(live.string() + "-journal"));
    EXPECT_TRUE(fs::exists(set.cache()));
}

TEST(CompleteFiles, AGenerationKilledBySignalLeavesNothingForEver) {
    // A child generates the cache and is killed while it holds its partial file.
    GeneratedSet set(smallScenario());
    // The pipe tells the parent when the child has both files in place and holds the lock; without
    // it the parent could look too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not fall out of this branch: returning would run the destructor of its copy
    // of the set and carry on with the tests in a second process.
    if (pid == 0) {
        ::close(ready[0]);
        const int fd = ::open((set.dir / "analysis.sqlite.partial-c0ffee").c_str(), O_CREAT | O_RDWR, 0666);
        ::flock(fd, LOCK_EX);
        std::ofstream((set.dir / "analysis.sqlite.partial-c0ffee-journal").string()) << "x";
        ::write(ready[1], "r", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // This blocks until the child writes its byte. If the child dies first, read returns 0,
    // because the parent has closed its own writing end, and the assertion fails.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    { Ruv2Sql r(set.dir, {}, {}); }
    // The child is still alive and holds the lock, so its partial file must survive this run.
    EXPECT_TRUE(fs::exists(set.dir / "analysis.sqlite.partial-c0ffee"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    { Ruv2Sql r(set.dir, {}, {}); }
    // waitpid returns after the child has ended and its descriptors are closed, so the lock is
    // gone and both files count as stale.
    EXPECT_FALSE(fs::exists(set.dir / "analysis.sqlite.partial-c0ffee"));
    EXPECT_FALSE(fs::exists(set.dir / "analysis.sqlite.partial-c0ffee-journal"));
}

TEST(CompleteFiles, AFifoInPlaceOfAFileIsACleanErrorWithoutBlocking) {
    // The main file keeps its text; the index and extra files name themselves and what is there.
    struct Case {
        const char* name;
        const char* reason;
    };
    for (const auto& c : {Case{"analysis.ruv", "is not a regular file (expecting name of analysis.ruv)."},
                          Case{"analysis.ruv_idx", "is not a regular file but a FIFO."},
                          Case{"analysis.ruv_xtr", "is not a regular file but a FIFO."}}) {
        SCOPED_TRACE(c.name);
        GeneratedSet set(smallScenario());
        // mkfifo fails on an existing name, so the generated file has to go first.
        fs::remove(set.dir / c.name);
        ASSERT_EQ(::mkfifo((set.dir / c.name).c_str(), 0644), 0);
        // No writer ever opens the FIFO: an open that blocked would never return.
        const vexo::testing::HangGuard guard(std::string("opening a FIFO as ") + c.name);
        try {
            Ruv2Sql r(set.dir, {}, {});
            // Reaching this line means that the open succeeded, which is a failure here too.
            ADD_FAILURE() << "opened";
        } catch (const Ruv2SqlFileNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + (set.dir / c.name).string() + "' " + c.reason);
        }
    }
    // A directory, or a link to a device, in place of the index or extra file.
    for (const char* name : {"analysis.ruv_idx", "analysis.ruv_xtr"}) {
        SCOPED_TRACE(name);
        GeneratedSet set(smallScenario());
        fs::remove(set.dir / name);
        fs::create_directory(set.dir / name);
        EXPECT_EQ(messageOf<Ruv2SqlFileNotFoundError>([&] { Ruv2Sql r(set.dir, {}, {}); }),
                  "'" + (set.dir / name).string() + "' is not a regular file but a directory.");
        fs::remove(set.dir / name);
        fs::create_symlink("/dev/zero", set.dir / name);
        // The link is followed before the type is judged: the message names the device behind it,
        // not a symbolic link.
        EXPECT_EQ(messageOf<Ruv2SqlFileNotFoundError>([&] { Ruv2Sql r(set.dir, {}, {}); }),
                  "'" + (set.dir / name).string() + "' is not a regular file but a character device.");
    }
    // A cache path that leads to a FIFO is not opened: a temporary cache serves.
    GeneratedSet set(smallScenario());
    const fs::path fifo = set.tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink(fifo, set.cache());
    {
        const vexo::testing::HangGuard guard("a cache path that leads to a FIFO");
        EXPECT_NO_THROW({ Ruv2Sql r(set.dir, {}, {}); });
    }
    // The link must still be there: the cache path may not be replaced by a newly generated file.
    EXPECT_TRUE(fs::is_symlink(set.cache()));
}
