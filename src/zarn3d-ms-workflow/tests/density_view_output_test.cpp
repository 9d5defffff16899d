// The density-view file: its bytes, its place beside the input, and what an old file
// experiences when writing is off or fails.
#include "vexo/zarn/zarn3d-ms-workflow/density_view_output.hpp"

#include "vexo/testing/child_process.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <sys/wait.h>

namespace vexo::zarn {
namespace {

namespace tags = algorithm::tags;
using algorithm::LCMSMap;
using algorithm::PeakList;
using vexo::testing::readFile;

// The m/z values are out of order and the greatest intensity, 20, occurs twice. The first m/z has
// more digits than a float can hold, and the second row has no peaks.
LCMSMap rowsOfThreeAndZero() {
    LCMSMap map;
    PeakList peaks;
    peaks.push_back(400.123456789, 1.0, 20.0f);
    peaks.push_back(300.5, 2.0, 5.0f);
    peaks.push_back(500.25, 3.0, 20.0f);
    map.push_back(12.5f, 0, 1, std::move(peaks), algorithm::TrafoPtr());
    map.push_back(13.5f, 1, 2, PeakList(), algorithm::TrafoPtr());
    return map;
}

// Cursor over the encoded bytes: each get copies one value in host byte order and moves on by its
// size. The copy is needed because fields are not aligned: after the three 16-bit values the next
// 32-bit integer starts at offset 66.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}
    template <class T>
    T get() {
        T value{};
        // Checked before the copy, so a file that is too short fails the test instead of being
        // read past its end.
        if (pos_ + sizeof(T) > bytes_.size()) throw std::out_of_range("read past the end");
        std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    std::size_t position() const { return pos_; }

private:
    // Only a reference, so the string must outlive the reader.
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

TEST(DensityViewOutput, TwoRowsOfThreeAndZeroPeaksDecoded) {
    const std::string bytes = DensityViewOutput::encode(rowsOfThreeAndZero());
    // 8 bytes of header, 16 for two retention times, 58 for the row with three peaks, 28 for the
    // empty row, 16 for four integers, 32 for the extremes and 1 at the end make 159.
    ASSERT_EQ(bytes.size(), 159u);
    Reader r(bytes);
    EXPECT_EQ(r.get<std::int32_t>(), 3);
    EXPECT_EQ(r.get<std::int32_t>(), 2);
    EXPECT_EQ(r.get<double>(), 12.5);
    EXPECT_EQ(r.get<double>(), 13.5);
    EXPECT_EQ(r.get<std::int32_t>(), 3);
    // The m/z is narrowed to float, so the expected value is narrowed in the same way. Peaks keep
    // their input order and are not sorted by m/z.
    EXPECT_EQ(r.get<float>(), static_cast<float>(400.123456789));
    EXPECT_EQ(r.get<float>(), 300.5f);
    EXPECT_EQ(r.get<float>(), 500.25f);
    EXPECT_EQ(r.get<std::int32_t>(), 3);
    EXPECT_EQ(r.get<float>(), 20.0f);
    EXPECT_EQ(r.get<float>(), 5.0f);
    EXPECT_EQ(r.get<float>(), 20.0f);
    EXPECT_EQ(r.get<std::int32_t>(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.get<std::uint16_t>(), 0);
    EXPECT_EQ(r.get<std::int32_t>(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.get<float>(), 1.0f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.get<std::int32_t>(), 0);  // the empty row's counts
    EXPECT_EQ(r.get<std::int32_t>(), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.get<float>(), 1.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.get<std::int32_t>(), 1);
    // From here on come the extremes over the whole map: intensity 5 and 20, then m/z 300.5 and
    // 500.25, which are stored as doubles here and not as floats.
    EXPECT_EQ(r.get<float>(), 5.0f);
    EXPECT_EQ(r.get<std::uint32_t>(), 0u);
    EXPECT_EQ(r.get<float>(), 20.0f);
    EXPECT_EQ(r.get<std::uint32_t>(), 0u);
    EXPECT_EQ(r.get<double>(), 300.5);
    EXPECT_EQ(r.get<double>(), 500.25);
    EXPECT_EQ(r.get<std::uint8_t>(), 0);
    // Nothing may follow the last field.
    EXPECT_EQ(r.position(), bytes.size());
}

TEST(DensityViewOutput, MapWithoutPeaksHasZeroExtremes) {
    LCMSMap map;
    map.push_back(1.0f, 0, 1, PeakList(), algorithm::TrafoPtr());
    const std::string bytes = DensityViewOutput::encode(map);
    ASSERT_EQ(bytes.size(), 8u + 8u + 28u + 16u + 32u + 1u);
    // The 32 bytes of extremes and the last byte are zero, so no starting value of a minimum or
    // maximum search reaches the file.
    EXPECT_EQ(bytes.substr(bytes.size() - 33), std::string(33, '\0'));
}

// The last path element is replaced by the file name. After a trailing slash that element is
// empty, so the file lands inside the directory.
TEST(DensityViewOutput, FileBesideTheLastPathElement) {
    EXPECT_EQ(DensityViewOutput::outputPath("data/run1.d/"), "data/run1.d/DensViewDenoised.ovu");
    EXPECT_EQ(DensityViewOutput::outputPath("data/run1.d"), "data/DensViewDenoised.ovu");
    EXPECT_EQ(DensityViewOutput::outputPath("run1.d"), "DensViewDenoised.ovu");
}

// Each test starts with an old file in place. The input run1.d is only a name and is never
// created; dir must be declared before target, whose initializer uses it.
struct DensityViewFile : ::testing::Test {
    testing::ScratchDirectory dir{"density-view"};
    std::string target = dir.file("DensViewDenoised.ovu");
    io::MsInputInfo info;
    DensityViewFile() {
        info.fileName = dir.file("run1.d");
        dir.write("DensViewDenoised.ovu", "old file");
    }
};

// Writing is off by default, so the first call leaves the old file alone.
TEST_F(DensityViewFile, EnabledReplacesDisabledLeavesTheOldFile) {
    DensityViewOutput body;
    body.consume(info, rowsOfThreeAndZero(), nupf::DummyMetaData());
    EXPECT_EQ(readFile(target), "old file");
    body.enable = true;
    body.consume(info, rowsOfThreeAndZero(), nupf::DummyMetaData());
    EXPECT_EQ(readFile(target), DensityViewOutput::encode(rowsOfThreeAndZero()));
    // One entry means that no temporary file is left beside the target.
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(DensityViewFile, FailedWriteKeepsTheOldFile) {
    LCMSMap map = rowsOfThreeAndZero();
    testing::ChildLimits limits;
    // Below the 159 bytes of the encoded map, so opening works but writing fails. The limit holds
    // for a whole process, hence the child.
    limits.fileSize = 100;
    const auto child = testing::runInChild(
        [&](std::string& message) {
            DensityViewOutput body;
            body.enable = true;
            message = testing::messageOf<std::runtime_error>([&] { body.consume(info, map, nupf::DummyMetaData()); });
            return 0;
        },
        limits);
    ASSERT_TRUE(child.finished);
    // On POSIX, exceeding the file size limit raises a signal that kills the process by default. A
    // normal exit shows that the failure arrived as an exception instead.
    ASSERT_TRUE(WIFEXITED(child.status)) << child.text;
    // Searching backwards from position 0 tests for a prefix; the text after the colon is not
    // compared.
    EXPECT_EQ(child.text.rfind("Couldn't write output file " + target + ": ", 0), 0u) << child.text;
    EXPECT_EQ(readFile(target), "old file");
    EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The directory is not created on demand, and the message names the final target.
TEST_F(DensityViewFile, MissingDirectoryCannotBeOpened) {
    info.fileName = dir.file("missing/run1.d");
    DensityViewOutput body;
    body.enable = true;
    EXPECT_EQ(testing::messageOf<std::runtime_error>(
                  [&] { body.consume(info, rowsOfThreeAndZero(), nupf::DummyMetaData()); }),
              "Couldn't open output file " + dir.file("missing/DensViewDenoised.ovu"));
}

}  // namespace
}  // namespace vexo::zarn
