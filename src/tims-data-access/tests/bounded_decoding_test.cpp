// Counts and sizes taken from a damaged acquisition are checked before they size
// anything: each case fails with a CorruptDataError naming the frame and the value,
// within a second and without a large allocation.
#include "vexo/io/tims/frame_data.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include "bounded_run.hpp"
#include "timsgen/generator.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

using namespace vexo::io::tims;
namespace fs = boost::filesystem;
using Frame = vexo::algorithm::DataFrame<int, int>;

// 100 MiB (104,857,600 bytes) on top of what the test process already maps. The 800,000,000 bytes
// declared in one test could not be allocated within it, so a reader that trusted that size would
// end as "allocation failure" instead of the expected message.
constexpr std::uint64_t kMemory = 100ull << 20;

// The static local is created on the first call and shared by the tests of this process, so
// datasets are kept apart by the names passed to generate.
fs::path tempRoot() {
    static const vexo::testing::ScratchDirectory root("tims-bounded");
    return root.path();
}

// Builds a small acquisition. The 40 scans set here reappear as literals in the expected messages
// and size formulas below, so changing the number means changing those too.
timsgen::Dataset generate(const std::string& name, int compression) {
    timsgen::Options o;
    o.outBase = (tempRoot() / name).string();
    o.compounds = 10;
    o.minutes = 0.2;
    o.numScans = 40;
    o.compression = compression;
    return timsgen::generate(o);
}

// Appends the value low byte first: 0x01020304 becomes 04 03 02 01.
void putU32(std::vector<unsigned char>& b, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

/// Appends a type 2 block of `numScans` scans holding `zstdFrame` to the frame file and
/// points the frame at it.
void appendBlock(const timsgen::Dataset& ds, std::int64_t frameId, std::uint32_t numScans,
                 const std::vector<unsigned char>& zstdFrame) {
    const fs::path bin = fs::path(ds.directory) / "analysis.wmx_bin";
    // The size before the append is the offset at which the new block will start, so it has to be
    // taken before the write below.
    const auto at = fs::file_size(bin);
    std::vector<unsigned char> block;
    // The stored length counts the 8 header bytes (length and scan count) as well as the payload.
    putU32(block, static_cast<std::uint32_t>(8 + zstdFrame.size()));
    putU32(block, numScans);
    block.insert(block.end(), zstdFrame.begin(), zstdFrame.end());
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before the table points at them and before a child process opens it.
    std::ofstream(bin.string(), std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    // The old block stays in the file; the frame merely stops referring to it. NumScans and
    // NumPeaks keep their values, and a test that needs others must update them itself.
    timsgen::execSql(ds.directory,
                     "UPDATE Frames SET TimsId = " + std::to_string(at) + " WHERE Id = " + std::to_string(frameId));
}

/// A Zstandard frame that declares `size` bytes of zeros, made of run-length blocks:
/// a few kilobytes on disk.
std::vector<unsigned char> zeroRunFrame(std::uint64_t size) {
    // Zstandard magic number, then a frame descriptor that announces an 8-byte content size and no
    // window byte. The loop below appends that size low byte first, and it is the number the
    // reader must refuse.
    std::vector<unsigned char> z = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
    for (int k = 0; k < 8; ++k) z.push_back(static_cast<unsigned char>(size >> (8 * k)));
    // 128 KiB is the largest block Zstandard allows, which keeps the number of blocks small:
    // 800,000,000 bytes take 6,104 blocks of 4 bytes each, 24,429 bytes with the 13-byte frame
    // header.
    constexpr std::uint64_t kBlock = 1 << 17;
    for (std::uint64_t left = size; left > 0;) {
        const std::uint64_t n = std::min(left, kBlock);
        // Reduced before the header is built, because the last-block bit below is taken from what
        // remains afterwards.
        left -= n;
        // Block header: bit 0 marks the last block, bits 1 and 2 hold the type (1 is run-length)
        // and the size starts at bit 3. A full block that is not the last gives 131072 * 8 + 2 =
        // 0x100002, stored as 02 00 10.
        const auto header = static_cast<std::uint32_t>((n << 3) | (1u << 1) | (left == 0 ? 1u : 0u));
        z.push_back(static_cast<unsigned char>(header));
        z.push_back(static_cast<unsigned char>(header >> 8));
        z.push_back(static_cast<unsigned char>(header >> 16));
        // A run-length block carries a single byte, repeated n times on decoding; here it is zero.
        z.push_back(0);
    }
    return z;
}

/// The planes of `words`, compressed.
std::vector<unsigned char> planeFrame(const std::vector<std::uint32_t>& words) {
    const std::size_t w = words.size();
    // Plane k holds byte k of each word, lowest first. The words 0x0102 and 0x0304 become 02 04,
    // 01 03, 00 00, 00 00.
    std::vector<unsigned char> planes(4 * w);
    for (std::size_t j = 0; j < w; ++j)
        for (int k = 0; k < 4; ++k) planes[k * w + j] = static_cast<unsigned char>(words[j] >> (8 * k));
    // ZSTD_compressBound gives the worst-case size, so the output has room even for words that do
    // not compress; the vector is then cut to the size returned.
    std::vector<unsigned char> z(ZSTD_compressBound(planes.size()));
    z.resize(ZSTD_compress(z.data(), z.size(), planes.data(), planes.size(), 1));
    return z;
}

/// Opens the set and decodes scans [0, scanEnd) of the frame in a bounded child; the
/// error text it ends with.
std::string decodeBounded(const timsgen::Dataset& ds, std::int64_t frameId, unsigned scanEnd) {
    const auto outcome = vexo::testing::runBounded(
        [&] {
            // The reader is constructed inside the child, so opening the files counts against the
            // memory and time limits just as decoding does.
            WmxReader r(ds.directory, boost::none);
            Frame f;
            ScanSink sink;
            r.decodeScanRange(frameId, 0, scanEnd, sink, f, NormalizationType::Raw);
            // A successful decode also returns text, so callers tell success from failure by the
            // string alone.
            return std::string("decoded ") + std::to_string(f.numEntries()) + " peaks";
        },
        kMemory);
    // Fails for a child that hung or ended abnormally. An exception thrown by the reader still
    // counts as finished and arrives as text beginning with "error: ".
    EXPECT_TRUE(outcome.finished) << outcome.text;
    EXPECT_LT(outcome.cpuSeconds, 1.0);
    return outcome.text;
}

// Three places can claim too many scans: the caller's range, the NumScans column and the header of
// the block. In each case the reader must refuse before it sizes anything by the claim.
TEST(BoundedDecoding, ScanCountsBeyondTheFrame) {
    for (int compression : {1, 2}) {
        SCOPED_TRACE(compression);
        const auto ds = generate("scans" + std::to_string(compression), compression);
        // The range end is exclusive, so 41 is the first value out of range for 40 scans, and 40,
        // tried next, must still decode.
        EXPECT_EQ(decodeBounded(ds, 5, 41),
                  "error: CorruptFrameDataError for FrameId=5: Scan range end 41 beyond the frame's 40 scans.");
        EXPECT_EQ(decodeBounded(ds, 5, 40).substr(0, 8), "decoded ");
    }
    // A frame-compressed frame without block whose NumScans is -1, read as unsigned.
    const auto ds = generate("noblock", 2);
    // With TimsId NULL there is no block to contradict the table, so NumScans is the sole source
    // of the count.
    timsgen::execSql(ds.directory, "UPDATE Frames SET TimsId = NULL, NumScans = -1 WHERE Id = 5");
    // The requested end equals -1 read as unsigned, so a comparison with the raw column value
    // would let it through. The message shows the count limited to 131072 instead.
    EXPECT_EQ(decodeBounded(ds, 5, 0xFFFFFFFFu),
              "error: CorruptFrameDataError for FrameId=5: Scan range end 4294967295 beyond the frame's 131072 scans.");
    // Its empty block may not declare more scans either.
    std::vector<unsigned char> empty;
    // A length of 8 covers just the header, so this block has no payload while its second word
    // claims 4,294,967,295 scans.
    putU32(empty, 8);
    putU32(empty, 0xFFFFFFFFu);
    const fs::path bin = fs::path(ds.directory) / "analysis.wmx_bin";
    const auto at = fs::file_size(bin);
    std::ofstream(bin.string(), std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(empty.data()), 8);
    timsgen::execSql(ds.directory, "UPDATE Frames SET TimsId = " + std::to_string(at) + " WHERE Id = 6");
    // The message is the one about the scan count and not the one about the range end, although
    // the end is far beyond the 40 scans of frame 6: the header is judged first.
    EXPECT_EQ(decodeBounded(ds, 6, 0xFFFFFFFFu),
              "error: CorruptFrameDataError for FrameId=6: Maximum number of scans exceeded.");
}

TEST(BoundedDecoding, DeclaredContentBeyondWhatTheScansAndPeaksNeed) {
    // 800 MB of zero deltas in a block of a few kilobytes: refused from its header, with
    // the frame's NumPeaks and, without it, from its bins and scans.
    const auto ds = generate("bomb", 2);
    // The vector counts from 0 and the frame ids from 1, so element 4 describes frame 5.
    const std::uint64_t peaks = ds.frames.at(4).numPeaks;
    appendBlock(ds, 5, 40, zeroRunFrame(800000000));
    // The bound is one word per scan and two per peak, 4 bytes each, plus 3 bytes of tolerance.
    // With 40 scans and 100 peaks it would be 4 * (40 + 200) + 3 = 963.
    EXPECT_EQ(decodeBounded(ds, 5, 40),
              "error: CorruptFrameDataError for FrameId=5: Error decompressing frame data: declared content size "
              "800000000 exceeds the " +
                  std::to_string(4 * (40 + 2 * peaks) + 3) + " bytes the frame's scans and peaks can need");
    // Without NumPeaks the bound falls back to one peak in each bin of each scan, 40 * numBins. It
    // is much looser, yet still below the 800,000,000 declared.
    timsgen::execSql(ds.directory, "UPDATE Frames SET NumPeaks = NULL WHERE Id = 5");
    EXPECT_EQ(decodeBounded(ds, 5, 40),
              "error: CorruptFrameDataError for FrameId=5: Error decompressing frame data: declared content size "
              "800000000 exceeds the " +
                  std::to_string(4 * (40 + 2 * 40ull * ds.numBins) + 3) +
                  " bytes the frame's scans and peaks can need");
    // Two factors of 4294967295 in the same formula would pass 64 bits. The result has to be the
    // fixed cap and not a small wrapped number.
    EXPECT_EQ(maxFrameContentBytes(0xFFFFFFFFu, FrameLimits{0xFFFFFFFFu, -1}), kMaxDecompressedBytes);
}

TEST(BoundedDecoding, RepeatedIndicesAndMorePeaksThanDeclared) {
    // The last scan holds every pair: index 0, then a zero step repeating it.
    const auto ds = generate("repeat", 2);
    std::vector<std::uint32_t> words(40, 0);
    // The first 40 words are the scan index. Word 0 is where scan 0 starts, and the zeros after it
    // make scans 0 to 38 empty, so the 2,000 words that follow all fall to scan 39.
    words[0] = 40;
    for (int k = 0; k < 1000; ++k) {
        // Indices start from -1, so the first step of 1 gives index 0 and the second pair, with
        // step 0, would give index 0 again.
        words.push_back(k == 0 ? 1 : 0);
        words.push_back(7);
    }
    appendBlock(ds, 5, 40, planeFrame(words));
    // Makes the block pass the size check, so that the index rule is what refuses it: the content
    // is 4 * 2,040 = 8,160 bytes and the bound 4 * (40 + 2 * 1000) + 3 = 8,163.
    timsgen::execSql(ds.directory, "UPDATE Frames SET NumPeaks = 1000 WHERE Id = 5");
    EXPECT_EQ(decodeBounded(ds, 5, 40),
              "error: CorruptScanDataError for FrameId=5, Scan=39: zero index step at peak 1 (index 0): peak indices "
              "must increase within a scan.");

    // One peak more than the frame table declares.
    for (int compression : {1, 2}) {
        SCOPED_TRACE(compression);
        const auto d = generate("peaks" + std::to_string(compression), compression);
        // One less than the block really holds, the smallest possible excess.
        const std::uint64_t declared = d.frames.at(4).numPeaks - 1;
        timsgen::execSql(d.directory, "UPDATE Frames SET NumPeaks = " + std::to_string(declared) + " WHERE Id = 5");
        const std::string text = decodeBounded(d, 5, 40);
        // The two layouts notice the excess at different points. Type 1 finds it while decoding;
        // in type 2 the extra pair adds 8 bytes to the declared content, more than the 3 bytes of
        // tolerance.
        if (compression == 1) {
            EXPECT_EQ(text,
                      "error: CorruptFrameDataError for FrameId=5: Frame decodes to more peaks than its NumPeaks " +
                          std::to_string(declared) + ".");
        } else {
            // Refused from the block's declared size before decoding.
            EXPECT_EQ(text,
                      "error: CorruptFrameDataError for FrameId=5: Error decompressing frame data: declared "
                      "content size " +
                          std::to_string(4 * (40 + 2 * (declared + 1))) + " exceeds the " +
                          std::to_string(4 * (40 + 2 * declared) + 3) + " bytes the frame's scans and peaks can need");
        }
        // A negative count is an error of its own and is not treated like the NULL used above for
        // an unknown count.
        timsgen::execSql(d.directory, "UPDATE Frames SET NumPeaks = -3 WHERE Id = 5");
        EXPECT_EQ(decodeBounded(d, 5, 40), "error: CorruptFrameDataError for FrameId=5: NumPeaks -3 is negative.");
    }
}

}  // namespace

namespace {

// Runs f and returns the message of a CorruptDataError, or "no error". Exceptions of other types
// pass through and fail the test, so a returned message also proves the type.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const vexo::io::calibration::CorruptDataError& e) {
        return e.what();
    }
    return "no error";
}

TEST(CheckedCalibrations, MissingRowsAndScalesThatAreNoScales) {
    const auto ds = generate("calibrations", 2);
    WmxReader good(ds.directory, boost::none);
    // Shows that both transformations exist before the edit, so the errors below come from the
    // changed references and not from the generated set.
    EXPECT_TRUE(good.getMzTrafo(3, true));
    EXPECT_TRUE(good.getMobTrafo(3));
    // No calibration row has the id 77, so both references dangle. Frames 5 and 6 are edited
    // separately to keep the m/z and the mobility failure apart.
    timsgen::execSql(ds.directory,
                     "UPDATE Frames SET MzCalibration = 77 WHERE Id = 5; "
                     "UPDATE Frames SET TimsCalibration = 77 WHERE Id = 6");
    // Opened after the edit, so the result does not depend on what the first reader had already
    // loaded.
    WmxReader r(ds.directory, boost::none);
    EXPECT_EQ(errorOf([&] { r.getMzTrafo(5, true); }),
              "CorruptFrameDataError for FrameId=5: Frame has no m/z calibration.");
    EXPECT_EQ(errorOf([&] { r.getInstrumentMzTrafo(5); }),
              "CorruptFrameDataError for FrameId=5: Frame has no m/z calibration.");
    EXPECT_EQ(errorOf([&] { r.getMobTrafo(6); }),
              "CorruptFrameDataError for FrameId=6: Frame has no mobility calibration.");

    const struct {
        const char* sql;
        const char* message;
    } cases[] = {
        {"UPDATE MzCalibration SET DigitizerDelay = 9e999", "Corrupt m/z calibration: m/z "},
        {"UPDATE MzCalibration SET C1 = -170000", "Corrupt m/z calibration: m/z "},
        {"UPDATE MzCalibration SET C2 = -50", "Corrupt m/z calibration: m/z "},
        {"UPDATE MzCalibration SET C1 = 1e12", "Corrupt m/z calibration: m/z "},
        // Scales that are scales but hold no ion of the acquisition (stated m/z range 100 to 1700).
        {"UPDATE MzCalibration SET C2 = 9223372036854775807", "Corrupt m/z calibration: m/z scale from "},
        {"UPDATE MzCalibration SET C1 = 1700", "Corrupt m/z calibration: m/z scale from "},
        {"UPDATE TimsCalibration SET C6 = 0.05, C7 = 1", "Corrupt mobility calibration: 1/K0 "},
    };
    // Each statement damages one value. SQLite reads 9e999 as infinity, which is how a non-finite
    // number gets into a row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        // Generated anew for each case, because the statement edits the database in place.
        const auto d = generate("calibration-case", 2);
        timsgen::execSql(d.directory, c.sql);
        WmxReader reader(d.directory, boost::none);
        const std::string prefix = std::string("CorruptFrameDataError for FrameId=3: ") + c.message;
        // The expected message also selects the call: a text that mentions mobility is checked
        // through getMobTrafo, the others through getMzTrafo.
        const std::string text = std::string(c.message).find("mobility") != std::string::npos
                                     ? errorOf([&] { reader.getMobTrafo(3); })
                                     : errorOf([&] { reader.getMzTrafo(3, true); });
        // Just the start is compared, since the rest of the message holds computed numbers.
        EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
    }
    // A mobility calibration row whose counts or ramp make no scale names the row and the value,
    // as damaged data.
    const struct {
        const char* sql;
        const char* message;
    } rows[] = {
        {"UPDATE TimsCalibration SET C1 = 4294967295", "C1 4294967295 is no count from 0 to 65535."},
        {"UPDATE TimsCalibration SET C0 = -1", "C0 -1 is no count from 0 to 65535."},
        {"UPDATE TimsCalibration SET C5 = 2", "LVR: unsupported degree != 1."},
        {"UPDATE TimsCalibration SET C9 = -1", "c1, vmin and vmax must be strictly positive."},
        {"UPDATE TimsCalibration SET C3 = 9e999", "Ramp in positive mode must be decreasing."},
    };
    for (const auto& c : rows) {
        SCOPED_TRACE(c.sql);
        const auto d = generate("calibration-row", 2);
        timsgen::execSql(d.directory, c.sql);
        WmxReader reader(d.directory, boost::none);
        const std::string text = errorOf([&] { reader.getMobTrafo(3); });
        // These messages begin with the row and carry no FrameId, unlike those of the table above.
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(text.rfind("TimsCalibration ", 0), 0u) << text;
        // What stands between the prefix and the colon is left open, so the test does not fix how
        // the row is named.
        EXPECT_NE(text.find(std::string(": ") + c.message), std::string::npos) << text;
    }
}

TEST(CheckedCalibrations, AScaleThatHoldsNoIonOfTheAcquisitionIsACorruptCalibrationOfEveryFrame) {
    // The generated scale runs from about m/z 0.55 to 1700 over the bins; the acquisition
    // states 100 to 1700.
    const struct {
        // The cases that move the stated range bracket the margin: with a scale ending near 1700,
        // a lower limit of 3000 is still accepted and 4000 is refused.
        const char* sql;
        const char* message;  // empty: the scale is accepted
    } cases[] = {
        {"UPDATE MzCalibration SET C2 = 9223372036854775807", " stays below m/z 1."},
        // Every m/z a hundredth: 0.0055 to 17.
        {"UPDATE MzCalibration SET C1 = 1700", " lies wholly below the acquisition's m/z range 100 to 1700."},
        {"UPDATE MzCalibration SET C1 = 1700; DELETE FROM GlobalMetadata WHERE Key = 'MzAcqRangeLower'", ""},
        {"UPDATE GlobalMetadata SET Value = '0.2' WHERE Key = 'MzAcqRangeUpper'; "
         "UPDATE GlobalMetadata SET Value = '0.1' WHERE Key = 'MzAcqRangeLower'",
         " lies wholly above the acquisition's m/z range 0.1 to 0.2."},
        // Within the margin of a range stated loosely, and beyond it.
        {"UPDATE GlobalMetadata SET Value = '3000' WHERE Key = 'MzAcqRangeLower'; "
         "UPDATE GlobalMetadata SET Value = '5000' WHERE Key = 'MzAcqRangeUpper'",
         ""},
        {"UPDATE GlobalMetadata SET Value = '4000' WHERE Key = 'MzAcqRangeLower'; "
         "UPDATE GlobalMetadata SET Value = '5000' WHERE Key = 'MzAcqRangeUpper'",
         " lies wholly below the acquisition's m/z range 4000 to 5000."},
        // A stated range that is itself damaged judges no calibration.
        {"UPDATE GlobalMetadata SET Value = '5' WHERE Key = 'MzAcqRangeUpper'", ""},
        {"UPDATE GlobalMetadata SET Value = 'x' WHERE Key = 'MzAcqRangeLower'; "
         "UPDATE GlobalMetadata SET Value = '0.2' WHERE Key = 'MzAcqRangeUpper'",
         " lies wholly above the acquisition's m/z range up to 0.2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        timsgen::Options o;
        o.outBase = (tempRoot() / "no-ion").string();
        o.compounds = 10;
        o.minutes = 0.2;
        o.numScans = 40;
        // Adds MS/MS frames to the set, which the search below needs.
        o.msms = timsgen::MsMsKind::Dorix;
        // The cases share one output name, so the edited set of the previous case is removed
        // before the next is generated.
        fs::remove_all(o.outBase + ".d");
        const auto d = timsgen::generate(o);
        timsgen::execSql(d.directory, c.sql);
        WmxReader reader(d.directory, boost::none);
        const auto msms = std::find_if(d.frames.begin(), d.frames.end(), [](const auto& f) { return f.msmsType != 0; });
        // Must stop the test here, because msms is dereferenced in the loop below.
        ASSERT_NE(msms, d.frames.end());
        // The first MS frame and an MS/MS frame, in the calibration in use and the instrument's.
        for (const std::int64_t frame : {d.frames.front().id, msms->id}) {
            const std::string prefix = "CorruptFrameDataError for FrameId=" + std::to_string(frame) +
                                       ": Corrupt m/z calibration: m/z scale from ";
            // Both calls have to give the same verdict, so that a damaged scale cannot slip
            // through by way of the instrument calibration.
            for (const bool instrument : {false, true}) {
                const std::string text = errorOf([&] {
                    if (instrument) {
                        reader.getInstrumentMzTrafo(frame);
                    } else {
                        reader.getMzTrafo(frame, true);
                    }
                });
                if (*c.message == 0) {
                    EXPECT_EQ(text, "no error");
                } else {
                    // Prefix and ending are checked separately because the scale's own limits,
                    // printed between them, are computed values.
                    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
                    EXPECT_TRUE(text.ends_with(c.message)) << text;
                }
            }
        }
    }
}

}  // namespace

namespace {

std::string openBounded(const std::string& dir,
                        boost::optional<vexo::io::calibration::CalibrationStateSelector> selector) {
    const auto outcome = vexo::testing::runBounded(
        [&] {
            WmxReader r(dir, selector);
            return std::string("opened");
        },
        kMemory);
    // An open that blocked (on a FIFO or a device) would leave the child to its hang guard.
    EXPECT_TRUE(outcome.finished) << outcome.text;
    return outcome.text;
}

// Opening a FIFO for reading blocks until a writer comes, and /dev/zero never ends, so the reader
// has to look at the kind of file before it opens or sizes it.
TEST(RegularFilesOnly, AFifoDirectoryOrDeviceInPlaceOfAFileIsACleanError) {
    const auto ds = generate("regular", 2);
    for (const char* name : {"analysis.wmx", "analysis.wmx_bin"}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(kind));
            const fs::path copy = tempRoot() / "regular-copy.d";
            fs::remove_all(copy);
            fs::create_directories(copy);
            // Both files are copied and one is then replaced, so the other stays valid and the
            // error can come just from the file named in the message.
            for (const char* f : {"analysis.wmx", "analysis.wmx_bin"})
                fs::copy_file(fs::path(ds.directory) / f, copy / f);
            // The name must be free first: mkfifo, the directory and the symlink cannot be created
            // over an existing file.
            fs::remove(copy / name);
            if (kind == 0) {
                ASSERT_EQ(::mkfifo((copy / name).c_str(), 0644), 0);
            }
            if (kind == 1) fs::create_directory(copy / name);
            // The link itself is harmless; it is the target that is no regular file, so the check
            // has to follow links.
            if (kind == 2) fs::create_symlink("/dev/zero", copy / name);
            EXPECT_EQ(openBounded(copy.string(), boost::none),
                      "error: Can't open file: " + (copy / name).string() + " for reading.");
        }
    }
    // A calibration store that is a FIFO is no store: the requested state is not found.
    ASSERT_EQ(::mkfifo((fs::path(ds.directory) / "calibration.sqlite").c_str(), 0644), 0);
    // The selector is what makes the reader look into the store. Neither a hang nor a file error
    // is expected, but the same answer as for a state that does not exist.
    EXPECT_EQ(openBounded(ds.directory, vexo::io::calibration::CalibrationStateSelector::byUuid("u-1")),
              "error: Requested uuid u-1 not found in calibration.sqlite");
}

}  // namespace

namespace {

// Sorted because directory_iterator gives no fixed order, and the results are compared as vectors.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Decodes each frame in full and builds both transformations. The reader is destroyed on return,
// so a later listing shows what remains after its files are closed.
void readAll(const timsgen::Dataset& ds) {
    WmxReader r(ds.directory, boost::none);
    for (const auto& f : ds.frames) {
        Frame frame;
        ScanSink sink;
        r.decodeScanRange(f.id, 0, f.numScans, sink, frame, NormalizationType::ReaderDefault);
        r.getMzTrafo(f.id, true);
        r.getMobTrafo(f.id);
    }
}

TEST(UnchangedAcquisition, AReadLeavesTheDirectoryAsItFoundItInBothJournalModes) {
    for (const bool wal : {false, true}) {
        SCOPED_TRACE(wal ? "WAL" : "rollback journal");
        const auto ds = generate(wal ? "journal-wal" : "journal-delete", 2);
        // The journal mode is stored in the database file, so the reader later meets a WAL
        // database without asking for one.
        if (wal) timsgen::execSql(ds.directory, "PRAGMA journal_mode=WAL");
        const auto before = listing(ds.directory);
        // Checks the starting point: a log file left behind by the edit itself would otherwise be
        // part of both listings and hide one left by the reader.
        ASSERT_EQ(before, (std::vector<std::string>{"analysis.wmx", "analysis.wmx_bin"}));
        readAll(ds);
        EXPECT_EQ(listing(ds.directory), before);
    }
    // An acquisition still being written: its log is read as well.
    const auto ds = generate("journal-writing", 2);
    timsgen::execSql(ds.directory, "PRAGMA journal_mode=WAL");
    // Stays open to the end of the test. SQLite folds the log into the database and deletes it
    // when the last connection closes, which would remove the situation being tested.
    CppSQLite3DB writer;
    writer.open(ds.directory + "/analysis.wmx");
    // With automatic checkpoints off, the update stays in the log and the main file keeps the old
    // value. Reading "written" below therefore proves that the log was used.
    writer.execDML(
        "PRAGMA wal_autocheckpoint=0; UPDATE GlobalMetadata SET Value = 'written' WHERE Key = 'Description'");
    ASSERT_TRUE(fs::exists(ds.directory + "/analysis.wmx-wal"));
    WmxReader r(ds.directory, boost::none);
    EXPECT_EQ(*r.getGlobalMetadatum("Description"), "written");
}

}  // namespace
