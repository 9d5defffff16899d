/*
 * Checks format detection, the raw data listing and the text conversions against real directories.
 * The fixture builds each acquisition under a scratch directory from a list of names, and the
 * tests compare the detected format, the paths or the exact error text. The text conversion tests
 * need no files and run without the fixture.
 */
#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/data_format_detection.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using vexo::io::acquisitionRawData;
using vexo::io::DataFormat;
using vexo::io::detectDataFormat;

namespace {

class DataFormatDetection : public ::testing::Test {
protected:
    /// A directory `name` holding the given files (names ending in "/" become directories).
    fs::path acquisition(const std::string& name, const std::vector<std::string>& entries) {
        const fs::path dir = root / name;
        // Created even when `entries` is empty, which is how the tests get an empty acquisition.
        // Entries are made in order, so a sub-directory must be listed before a file inside it:
        // "inner/" and then "inner/analysis.ruv".
        fs::create_directories(dir);
        for (const auto& entry : entries) {
            if (!entry.empty() && entry.back() == '/') {
                fs::create_directories(dir / entry.substr(0, entry.size() - 1));
            } else {
                // The temporary stream closes at the end of the statement, so the file is complete
                // before detection looks. The content is arbitrary because detection goes by name
                // and file type alone.
                std::ofstream(dir / entry) << "x";
            }
        }
        return dir;
    }

    // Returns the message of the std::runtime_error that `f` throws and also checks that a stack
    // trace is attached. Other exception types pass through, and a call that throws nothing is
    // recorded as a failure.
    static std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            // std::runtime_error and boost::exception are unrelated bases of the thrown object, so
            // only a dynamic cast gets from one to the other.
            const auto* info = dynamic_cast<const boost::exception*>(&e);
            EXPECT_TRUE(info != nullptr && vexo::diag::getStackTrace(*info) != nullptr) << "no stack trace attached";
            return e.what();
        }
        ADD_FAILURE() << "no exception";
        return {};
    }

    // Must stay above `root`: members are initialised in declaration order, and `root` asks this
    // object for its path.
    const vexo::testing::ScratchDirectory scratch{"format-detection"};
    const fs::path root = scratch.path();
};

// Companion and unrelated files must not disturb the result. In the last case a directory named
// "analysis.wmx" stands beside "analysis.pmw" and must not count as a second format.
TEST_F(DataFormatDetection, OneMainFileNamesTheFormat) {
    const struct {
        std::vector<std::string> files;
        DataFormat::type format;
        const char* mainFile;
    } cases[] = {
        {{"analysis.wmx", "analysis.wmx_bin", "notes.txt"}, DataFormat::wmx, "analysis.wmx"},
        {{"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"}, DataFormat::ruv, "analysis.ruv"},
        {{"analysis.jex"}, DataFormat::jex, "analysis.jex"},
        {{"analysis.olk"}, DataFormat::olk, "analysis.olk"},
        {{"peaks.sqlite"}, DataFormat::imaging, "peaks.sqlite"},
        {{"storage.dvn"}, DataFormat::dvn, "storage.dvn"},
        {{"analysis.pmw", "analysis.wmx/"}, DataFormat::pmw, "analysis.pmw"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own directory, so main files of earlier cases cannot
        // turn up as a second format.
        const fs::path dir = acquisition("case" + std::to_string(i++) + ".d", c.files);
        const auto found = detectDataFormat(dir);
        ASSERT_TRUE(found) << c.mainFile;
        EXPECT_EQ(found->format, c.format);
        EXPECT_EQ(found->path, dir / c.mainFile);
        EXPECT_STREQ(DataFormat::mainFileName(c.format), c.mainFile);
    }
}

TEST_F(DataFormatDetection, NoMainFileGivesNothing) {
    EXPECT_FALSE(detectDataFormat(acquisition("empty.d", {})));
    // A companion file alone, a name in other letter case and a bare matching extension are all
    // refused. The upper-case name relies on a file system that distinguishes case.
    EXPECT_FALSE(detectDataFormat(acquisition("unrelated.d", {"analysis.wmx_bin", "ANALYSIS.WMX", "x.ruv"})));
    // A sub-directory named like a main file does not count, nor does a file one level down.
    EXPECT_FALSE(detectDataFormat(acquisition("subdir.d", {"analysis.wmx/", "inner/", "inner/analysis.ruv"})));
}

TEST_F(DataFormatDetection, Failures) {
    const fs::path both = acquisition("both.d", {"analysis.ruv", "analysis.wmx"});
    // The fixed text first, then which main files were found.
    EXPECT_EQ(errorOf([&] { detectDataFormat(both); }),
              "Detected multiple analysis formats in " + both.string() +
                  " (analysis.ruv, analysis.wmx): an acquisition directory holds one of them");

    // Passes the main file itself where its directory is expected.
    const fs::path file = acquisition("file.d", {"analysis.wmx"}) / "analysis.wmx";
    EXPECT_EQ(errorOf([&] { detectDataFormat(file); }), "The supplied path " + file.string() + " is not a directory!");

    const fs::path missing = root / "missing.d";
    EXPECT_EQ(errorOf([&] { detectDataFormat(missing); }),
              "The supplied path " + missing.string() + " does not exist!");
    EXPECT_EQ(errorOf([&] { detectDataFormat(missing.string()); }),
              "The supplied path " + missing.string() + " does not exist!");
}

// The comparison includes order: main file first, then the companions in the order the code adds
// them. Other files, such as "calibration.sqlite", are left out.
TEST_F(DataFormatDetection, TheRawDataIsTheMainFileAndTheFilesItsReaderReadsBesideIt) {
    const struct {
        std::vector<std::string> files;
        std::vector<std::string> rawData;
    } cases[] = {
        {{"analysis.wmx", "analysis.wmx_bin", "calibration.sqlite"}, {"analysis.wmx", "analysis.wmx_bin"}},
        {{"analysis.ruv", "analysis.ruv_xtr", "analysis.ruv_idx", "analysis.sqlite"},
         {"analysis.ruv", "analysis.ruv_xtr", "analysis.ruv_idx"}},
        {{"analysis.jex"}, {"analysis.jex"}},
        // Where no one format is held, none.
        {{"analysis.wmx", "analysis.ruv"}, {}},
        {{"analysis.wmx_bin"}, {}},
    };
    int i = 0;
    for (const auto& c : cases) {
        const fs::path dir = acquisition("raw" + std::to_string(i++) + ".d", c.files);
        std::vector<std::string> expected;
        for (const std::string& name : c.rawData) expected.push_back((dir / name).string());
        EXPECT_EQ(acquisitionRawData(dir), expected) << dir;
    }
    // A missing directory, for which detection throws, gives an empty list here.
    EXPECT_EQ(acquisitionRawData(root / "missing.d"), std::vector<std::string>{});
}

// The quotes and the ampersand in the directory name check that narrow text is taken literally as
// a path.
TEST_F(DataFormatDetection, NarrowTextOverload) {
    const fs::path dir = acquisition("text \"&\" name.d", {"analysis.wmx"});
    const auto found = detectDataFormat(dir.string());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->format, DataFormat::wmx);
    EXPECT_EQ(found->path, dir / "analysis.wmx");
    // Selects the overload for a plain character pointer.
    EXPECT_TRUE(detectDataFormat(dir.string().c_str()));
}

// The position in `texts` is the expected enumerator value, so the test pins the numbers as well
// as the names: "imaging" at position 4 must be value 4.
TEST(DataFormat, TextForms) {
    const char* texts[] = {"ruv", "wmx", "jex", "olk", "imaging", "dvn", "pmw"};
    for (int value = 0; value < 7; ++value) {
        EXPECT_EQ(DataFormat::fromString(texts[value]), value);
        EXPECT_STREQ(DataFormat::toString(static_cast<DataFormat::type>(value)), texts[value]);
    }
    // Near misses: other letter case, a space before or after, the empty text and a fragment.
    // Matching takes the whole text exactly as given, and the message repeats it unchanged.
    for (const char* bad : {"Imaging", " wmx", "wmx ", "", "WMX", "d"}) {
        try {
            DataFormat::fromString(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unsupported data format string: ") + bad);
        }
    }
}

}  // namespace
