// The ion-mobility reader on generated acquisitions: every variant decodes to the
// generated pairs, calibrations follow the generator's models, and every faulty
// variant fails with a named error without spoiling the reader.
#include "vexo/io/tims/wmx_calibration_reader.hpp"
#include "vexo/io/tims/wmx_reader.hpp"

#include "timsgen/generator.hpp"
#include "vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp"
#include "vexo/io/calibration/testing/store_builder.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cmath>

namespace {

using namespace vexo::io::tims;
using vexo::testing::messageOf;
namespace fs = boost::filesystem;
using Frame = vexo::algorithm::DataFrame<int, int>;

/// One directory per test process, removed when the process ends.
fs::path tempRoot() {
    // The static is built on the first call and shared by the whole process, so data sets are kept
    // apart only by the names that the tests pass to small(). Two tests using one name would write
    // to the same place.
    static const vexo::testing::ScratchDirectory root("tims-reader");
    return root.path();
}

// Callers override single fields afterwards, before timsgen::generate() runs. The 40 scans matter
// to later checks: scan 39 is the last one the mobility comparison may use.
timsgen::Options small(const std::string& name) {
    timsgen::Options o;
    o.outBase = (tempRoot() / name).string();
    o.compounds = 15;
    o.minutes = 0.3;
    o.numScans = 40;
    return o;
}

// Computes in the test what the reader should deliver: value times factor plus offset, cut towards
// zero. With factor 0.5 a value of 3 gives 1 at offset 0.0 and 2 at offset 0.5. With raw set, the
// arithmetic is skipped and factor and offset are ignored.
std::vector<std::vector<timsgen::Pair>> expected(const timsgen::FrameRecord& fr, double factor, double offset,
                                                 bool raw) {
    // Sized up front so that scans without pairs stay as empty entries. Comparing the nested
    // vectors then checks the number of scans too, not just the pairs.
    std::vector<std::vector<timsgen::Pair>> out(fr.scans.size());
    for (std::size_t s = 0; s < fr.scans.size(); ++s) {
        for (const auto& [idx, val] : fr.scans[s]) {
            const auto v =
                raw ? val : static_cast<std::uint32_t>(std::trunc(static_cast<double>(val) * factor + offset));
            // An intensity that scales to zero is expected to vanish from the scan: 1 at factor
            // 0.5 and offset 0.0 becomes 0 and is left out, while offset 0.5 lifts it to 1 and
            // keeps it.
            if (v != 0) out[s].emplace_back(idx, v);
        }
    }
    return out;
}

// Brings the decoded int columns into the generator's unsigned pair form, one inner vector per
// scan, so that both sides compare with a plain equality.
std::vector<std::vector<timsgen::Pair>> pairsOf(const Frame& f) {
    std::vector<std::vector<timsgen::Pair>> out(f.numScans());
    for (std::size_t s = 0; s < f.numScans(); ++s) {
        auto [idx, val] = f.scan(s);
        for (std::size_t i = 0; i < idx.size(); ++i)
            out[s].emplace_back(static_cast<std::uint32_t>(idx[i]), static_cast<std::uint32_t>(val[i]));
    }
    return out;
}

// Frame and sink are new on each call, so the result holds nothing from an earlier read. A
// decoding error passes through to the caller, which is what the messageOf() checks rely on. The
// range is half-open, from 0 up to but not including scans.
Frame readWhole(WmxReader& r, std::int64_t id, unsigned scans, NormalizationType t) {
    Frame f;
    ScanSink sink;
    r.decodeScanRange(id, 0, scans, sink, f, t);
    return f;
}

// Runs 2 compressions x 3 schemas x 3 MS/MS kinds x 2 polarities, 36 data sets in all. The ASSERT
// checks end the whole test at the first mismatch, so later combinations are then not tried.
TEST(WmxReader, EveryVariantDecodesToTheGeneratedPairs) {
    for (int compression : {1, 2})
        for (int schema : {1, 2, 3})
            for (auto msms : {timsgen::MsMsKind::None, timsgen::MsMsKind::AutoMsms, timsgen::MsMsKind::Dorix})
                for (char polarity : {'+', '-'}) {
                    // The name spells out the four loop values, which gives each combination its
                    // own data set. The polarity is written as p or n instead of its sign.
                    auto o = small("v" + std::to_string(compression) + std::to_string(schema) +
                                   std::to_string(static_cast<int>(msms)) + (polarity == '+' ? "p" : "n"));
                    o.compression = compression;
                    o.schemaMajor = schema;
                    o.msms = msms;
                    o.polarity = polarity;
                    const auto ds = timsgen::generate(o);
                    SCOPED_TRACE(o.outBase);
                    WmxReader r(ds.directory, boost::none);
                    EXPECT_EQ(r.compressionType(), compression);
                    EXPECT_EQ(r.numBins(), ds.numBins);
                    // Schema 1 gets zero times here, but they are never divided by: the factor is
                    // computed for schemas 2 and 3 only, and schema 1 expects raw values.
                    const double acc = schema == 1 ? 0.0 : o.accumulationTime;
                    const double ramp = schema == 1 ? 0.0 : o.rampTime;
                    double factor = 1.0, offset = 0.0;
                    // ReaderDefault depends on the schema. Schema 2 scales by ramp over
                    // accumulation time and truncates; schema 3 scales to 100 ms and rounds
                    // through the offset of 0.5. At an accumulation time of 50, for instance, the
                    // schema 3 factor is 2, and 7 becomes 14.5 and then 14.
                    if (schema == 2) factor = ramp / acc;
                    if (schema == 3) factor = 100.0 / acc, offset = 0.5;
                    for (const auto& fr : ds.frames) {
                        ASSERT_EQ(pairsOf(readWhole(r, fr.id, fr.numScans, NormalizationType::Raw)), fr.scans)
                            << "frame " << fr.id;
                        ASSERT_EQ(pairsOf(readWhole(r, fr.id, fr.numScans, NormalizationType::ReaderDefault)),
                                  expected(fr, factor, offset, schema == 1))
                            << "frame " << fr.id;
                    }
                    // Calibrations follow the generator's models.
                    const auto& fr = ds.frames.at(2);
                    auto mz = r.getMzTrafo(fr.id, true);
                    auto mob = r.getMobTrafo(fr.id);
                    // Both pointers are dereferenced below, so a null one has to end the test
                    // here.
                    ASSERT_TRUE(mz && mob);
                    for (double idx : {1000.0, 123456.0, 391000.5}) {
                        // The tolerance is relative: at m/z 1000 it allows a difference of 1e-6.
                        EXPECT_NEAR(mz->DIndexToMass(idx), ds.mz.indexToMz(idx), 1e-9 * ds.mz.indexToMz(idx));
                    }
                    for (double s : {0.0, 17.0, 39.0}) {
                        EXPECT_NEAR(mob->scanNumberToOneOverK0(s), ds.mobility.scanToOneOverK0(s),
                                    1e-9 * ds.mobility.scanToOneOverK0(s));
                    }
                    // Without a calibration state there is no second calibration to move to, so
                    // the mass must come back unchanged.
                    // WmxReaderWithStore.CalibrationStateMovesMasses covers the case where it
                    // shifts.
                    EXPECT_NEAR(r.recalibrateMz(fr.id, 622.0289), 622.0289, 1e-9);
                }
}

TEST(WmxReader, NormalisationTypesOfOneFrame) {
    auto o = small("norm");
    // These times give round factors: 50 / 100 = 0.5 for both duty-cycle types, and 100 / 100 =
    // 1.0 for the 100 ms type.
    o.accumulationTime = 100.0;
    o.rampTime = 50.0;
    const auto ds = timsgen::generate(o);
    WmxReader r(ds.directory, boost::none);
    const auto& fr = ds.frames.at(3);
    EXPECT_EQ(pairsOf(readWhole(r, fr.id, fr.numScans, NormalizationType::DutyCycle)), expected(fr, 0.5, 0.0, false));
    EXPECT_EQ(pairsOf(readWhole(r, fr.id, fr.numScans, NormalizationType::DutyCycleRounded)),
              expected(fr, 0.5, 0.5, false));
    // With factor 1.0 the offset of 0.5 is cut off again, so this type must return the generated
    // intensities: 7 becomes 7.5 and then 7.
    EXPECT_EQ(pairsOf(readWhole(r, fr.id, fr.numScans, NormalizationType::AccumulationTime100ms)),
              expected(fr, 1.0, 0.5, false));
    Frame f;
    ScanSink sink;
    // The cast makes a value the reader does not know. The same sink and frame are used again
    // below, so the failed call must not leave scans behind that would upset the counts.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { r.decodeScanRange(fr.id, 0, 1, sink, f, static_cast<NormalizationType>(9)); }),
              "decodeScanRange() : Unknown NormalizationType");
    // Empty range: no scan; a range of scans appends one frame scan each.
    r.decodeScanRange(fr.id, 5, 5, sink, f, NormalizationType::Raw);
    EXPECT_EQ(f.numScans(), 0u);
    // The end is exclusive: 5 to 8 covers scans 5, 6 and 7.
    r.decodeScanRange(fr.id, 5, 8, sink, f, NormalizationType::Raw);
    EXPECT_EQ(f.numScans(), 3u);
    // A negative or infinite factor cannot scale intensities; an accumulation
    // time of 0 leaves them as they are.
    timsgen::execSql(ds.directory,
                     "UPDATE Frames SET AccumulationTime = -5 WHERE Id = 4; "
                     "UPDATE Frames SET AccumulationTime = 1e-307, RampTime = 1e300 WHERE Id = 5; "
                     "UPDATE Frames SET AccumulationTime = 0 WHERE Id = 7");
    // A second reader is needed because a reader keeps the frame information it has queried;
    // FrameInformationIsQueriedOnce pins that down. This one is opened after the update and sees
    // the new times.
    WmxReader r2(ds.directory, boost::none);
    for (auto t : {NormalizationType::DutyCycle, NormalizationType::DutyCycleRounded,
                   NormalizationType::AccumulationTime100ms}) {
        // Frame ids start at 1 and the vector at 0, so frame 7 is frames.at(6). Dividing by its
        // accumulation time of 0 would give no usable factor; the generated intensities are
        // expected instead.
        EXPECT_EQ(pairsOf(readWhole(r2, 7, fr.numScans, t)), ds.frames.at(6).scans);
    }
    // Frame 4 has a negative factor: 100 / -5 = -20. Frame 5 overflows a double in both types: 100
    // / 1e-307 would be 1e309 and 1e300 / 1e-307 would be 1e607, so each becomes infinity.
    for (std::int64_t id : {4, 5}) {
        EXPECT_EQ(
            messageOf<CorruptFrameDataError>(
                [&] { readWhole(r2, id, fr.numScans, NormalizationType::AccumulationTime100ms); }),
            "CorruptFrameDataError for FrameId=" + std::to_string(id) + ": Invalid intensity normalisation factor.");
        EXPECT_EQ(
            messageOf<CorruptFrameDataError>([&] { readWhole(r2, id, fr.numScans, NormalizationType::DutyCycle); }),
            "CorruptFrameDataError for FrameId=" + std::to_string(id) + ": Invalid intensity normalisation factor.");
    }
    // After the failures above, the same reader must still decode an untouched frame.
    EXPECT_EQ(pairsOf(readWhole(r2, 6, fr.numScans, NormalizationType::Raw)), ds.frames.at(5).scans);
}

// Pairs a corruption with the compression type it is generated under, since several of them
// concern the layout of one type only.
struct CorruptCase {
    int compression;
    timsgen::Corruption corruption;
    // Compared as a prefix of the real message. This lets the zstd entry end after "frame data: "
    // and leave the rest of the text open.
    const char* message;
};

// The damage sits in frame 5. Each case reads frame 4 before it and frame 6 after it, so the test
// also shows that the error stays with the one frame.
TEST(WmxReader, CorruptFramesFailWithNamedErrorsAndTheReaderGoesOn) {
    const CorruptCase cases[] = {
        {1, timsgen::Corruption::Type1TooManyScans,
         "CorruptFrameDataError for FrameId=5: Maximum number of scans exceeded."},
        {1, timsgen::Corruption::Type1DecreasingOffsets,
         "CorruptFrameDataError for FrameId=5: Scan index exceeds decompressed data."},
        {1, timsgen::Corruption::Type1OffsetsPastFile,
         "CorruptFrameDataError for FrameId=5: Error reading scan-range data."},
        {1, timsgen::Corruption::CorruptLzf, "CorruptScanDataError for FrameId=5, Scan=0: Corrupt LZF input stream."},
        {1, timsgen::Corruption::NullTimsId, "CorruptFrameDataError for FrameId=5: Frame has no data block."},
        {2, timsgen::Corruption::Type2SizeBelow8, "CorruptFrameDataError for FrameId=5: Block size below header size."},
        {2, timsgen::Corruption::Type2SizePastFile, "CorruptFrameDataError for FrameId=5: Error reading frame data."},
        {2, timsgen::Corruption::Type2HugeContentSize,
         "CorruptFrameDataError for FrameId=5: Error decompressing frame data: declared content size too large"},
        {2, timsgen::Corruption::Type2ScanIndexPastData,
         "CorruptFrameDataError for FrameId=5: Scan index exceeds decompressed data."},
        {2, timsgen::Corruption::Type2OddWordCount,
         "CorruptScanDataError for FrameId=5, Scan=0: number of decompressed entries not an even number."},
        {2, timsgen::Corruption::CorruptZstd, "CorruptFrameDataError for FrameId=5: Error decompressing frame data: "},
    };
    for (const auto& c : cases) {
        auto o = small("corrupt-" + timsgen::corruptionName(c.corruption));
        o.compression = c.compression;
        o.corruption = c.corruption;
        const auto ds = timsgen::generate(o);
        SCOPED_TRACE(timsgen::corruptionName(c.corruption));
        WmxReader r(ds.directory, boost::none);
        // A good frame is read first, so the failure is met by a reader that already holds state
        // from a successful read. Leftover data of frame 4 must not be served for frame 5.
        readWhole(r, 4, o.numScans, NormalizationType::Raw);
        // The second attempt must fail like the first. A reader that noted the frame as loaded
        // before decoding it would return stale or partial data here.
        for (int attempt = 0; attempt < 2; ++attempt) {
            // The common error type is requested because the table mixes frame errors and scan
            // errors; the name at the start of each message tells them apart.
            const std::string msg = messageOf<vexo::io::calibration::CorruptDataError>(
                [&] { readWhole(r, 5, o.numScans, NormalizationType::Raw); });
            // substr() clamps the length, so a message shorter than the expected prefix gives a
            // failed comparison and not an exception.
            EXPECT_EQ(msg.substr(0, std::string(c.message).size()), c.message);
        }
        EXPECT_EQ(pairsOf(readWhole(r, 6, o.numScans, NormalizationType::Raw)), ds.frames.at(5).scans);
    }
}

TEST(WmxReader, TruncatedFileAndFramesWithoutBlocks) {
    for (int compression : {1, 2}) {
        auto o = small("trunc" + std::to_string(compression));
        o.compression = compression;
        o.corruption = timsgen::Corruption::TruncatedFrameFile;
        const auto ds = timsgen::generate(o);
        WmxReader r(ds.directory, boost::none);
        // Only the error type is checked. Frame 4 is read after the failure and must still match,
        // which shows that the cut leaves it intact.
        EXPECT_THROW(readWhole(r, 5, o.numScans, NormalizationType::Raw), CorruptFrameDataError);
        EXPECT_EQ(pairsOf(readWhole(r, 4, o.numScans, NormalizationType::Raw)), ds.frames.at(3).scans);
    }
    // Frame-compressed, schema 3: a NULL TimsId is a frame of empty scans; a
    // direct scan request is out of range.
    auto o = small("nullblock");
    o.corruption = timsgen::Corruption::NullTimsId;
    const auto ds = timsgen::generate(o);
    WmxReader r(ds.directory, boost::none);
    // The same NullTimsId corruption is an error in the scan-compressed case of the table above.
    // Here the read succeeds with all 40 scans present and no entries in them.
    const Frame f = readWhole(r, 5, o.numScans, NormalizationType::Raw);
    EXPECT_EQ(f.numScans(), o.numScans);
    EXPECT_EQ(f.numEntries(), 0u);
    unsigned b = 0, e = 0;
    // The frame has no decompressed data to point into, so even scan 0 is rejected, although
    // decoding the whole frame works.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { r.getDecompressedScanData(5, 0, b, e); }),
              "Scan number [0] out of range.");
    // Under schema 1 the same frame has no data at all.
    o = small("nullblock1");
    o.schemaMajor = 1;
    o.corruption = timsgen::Corruption::NullTimsId;
    const auto ds1 = timsgen::generate(o);
    WmxReader r1(ds1.directory, boost::none);
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { readWhole(r1, 5, o.numScans, NormalizationType::Raw); }),
              "CorruptFrameDataError for FrameId=5: Frame has no data block.");
}

// Valid indices run from 0 to numBins - 1. The pair outside is dropped without an error and the
// rest of its scan must survive.
TEST(WmxReader, IndicesPastTheBinsAreDropped) {
    for (int compression : {1, 2}) {
        auto o = small("bins" + std::to_string(compression));
        o.compression = compression;
        o.corruption = timsgen::Corruption::IndexPastBins;
        const auto ds = timsgen::generate(o);
        WmxReader r(ds.directory, boost::none);
        auto want = ds.frames.at(4).scans;
        // Makes sure that the generator really placed the extra pair last in scan 0 with index
        // numBins, the first one out of range. Otherwise pop_back() would remove a good pair from
        // the expectation.
        ASSERT_EQ(want[0].back().first, ds.numBins);  // the pair past the bins
        want[0].pop_back();
        EXPECT_TRUE(pairsOf(readWhole(r, 5, o.numScans, NormalizationType::Raw)) == want);
    }
}

TEST(WmxReader, OpeningFailures) {
    auto o = small("open");
    const auto ds = timsgen::generate(o);
    const std::string dir = ds.directory;
    // Opening fails with several exception types, so the lambda catches their common base and only
    // the text is compared. The reader lives inside the inner lambda and is closed again at once.
    auto openMessage = [](const fs::path& p) {
        return messageOf<std::exception>([&] { WmxReader r(p, boost::none); });
    };
    EXPECT_EQ(openMessage(tempRoot() / "nothing.d"), "Specified analysis directory does not exist.");
    EXPECT_EQ(openMessage(fs::path(ds.truthFile)), "Specified path is not a directory.");
    const fs::path empty = tempRoot() / "empty.d";
    fs::create_directories(empty);
    // The following cases add one piece at a time, which also fixes the order of the checks: the
    // directory, then analysis.wmx, then analysis.wmx_bin.
    EXPECT_EQ(openMessage(empty), (empty / "analysis.wmx").string() + " doesn't exist.");
    // SQLite creates an absent database when opened with its default flags, so the reader has to
    // avoid that when it looks for the file.
    EXPECT_FALSE(fs::exists(empty / "analysis.wmx"));  // never created
    fs::copy_file(dir + "/analysis.wmx", empty / "analysis.wmx");
    EXPECT_EQ(openMessage(empty), (empty / "analysis.wmx_bin").string() + " doesn't exist.");

    // The statement may hold several SQL commands separated by semicolons. The message is compared
    // in full, unlike the prefixes of CorruptCase.
    struct MetaCase {
        const char* statement;
        const char* message;
    };
    // Major version 4 is refused by the version check, while 0 gets past it and fails at the frame
    // query. Compression type 3 reaches its own message only when the spectra keys exist; without
    // them the lookup of HasLineSpectra fails first. The value '1 ' shows that a trailing blank
    // already makes a number unreadable.
    const MetaCase metaCases[] = {
        {"UPDATE GlobalMetadata SET Value='4' WHERE Key='SchemaVersionMajor'", "WMX schema version 4.5 not supported."},
        {"UPDATE GlobalMetadata SET Value='0' WHERE Key='SchemaVersionMajor'",
         "Schema version not implemented in WmxReaderImpl::prepareFrameInfoStatement()"},
        {"UPDATE GlobalMetadata SET Value='5' WHERE Key='TimsCompressionType'", "TimsCompressionType 5 not supported."},
        {"UPDATE GlobalMetadata SET Value='3' WHERE Key='TimsCompressionType'; INSERT INTO GlobalMetadata VALUES "
         "('HasLineSpectra','1'),('HasLineSpectraPeakWidth','0'),('HasProfileSpectra','0')",
         "TimsCompressionType 3 not supported."},
        {"UPDATE GlobalMetadata SET Value='3' WHERE Key='TimsCompressionType'",
         "Query result unexpectedly empty: SELECT Value FROM GlobalMetadata WHERE Key='HasLineSpectra'"},
        {"DELETE FROM GlobalMetadata WHERE Key='SchemaVersionMinor'",
         "Query result unexpectedly empty: SELECT Value FROM GlobalMetadata WHERE Key='SchemaVersionMinor'"},
        {"UPDATE GlobalMetadata SET Value='0' WHERE Key='PeakListIndexScaleFactor'",
         "Unreasonable digitizer timing settings in global metadata."},
        {"DELETE FROM GlobalMetadata WHERE Key='DigitizerNumSamples'",
         "Global metadatum DigitizerNumSamples not set but required."},
        {"UPDATE GlobalMetadata SET Value=NULL WHERE Key='DigitizerNumSamples'",
         "Global metadatum DigitizerNumSamples not set but required."},
        {"UPDATE GlobalMetadata SET Value='1 ' WHERE Key='PeakListIndexScaleFactor'",
         "Global metadatum PeakListIndexScaleFactor not interpretable as desired type."},
        {"UPDATE GlobalMetadata SET Value='1.5' WHERE Key='PeakListIndexScaleFactor'",
         "Global metadatum PeakListIndexScaleFactor not interpretable as desired type."},
        {"DROP TABLE MzCalibration", "Too few columns in table MzCalibration"},
    };
    for (const auto& c : metaCases) {
        // The name is the same in each round, so the data set is generated anew before each
        // statement. The messages hold only if the change of the round before is gone.
        auto oc = small("meta");
        const auto d = timsgen::generate(oc);
        timsgen::execSql(d.directory, c.statement);
        EXPECT_EQ(openMessage(d.directory), c.message) << c.statement;
    }
    // A leading minus of an unsigned key wraps: -1 samples is 2^32 - 1 bins.
    auto ou = small("minus");
    const auto du = timsgen::generate(ou);
    // "-1" wraps to 4,294,967,295 samples: bins beyond the int range of the indices.
    timsgen::execSql(du.directory, "UPDATE GlobalMetadata SET Value='-1' WHERE Key='DigitizerNumSamples'");
    EXPECT_EQ(openMessage(du.directory),
              "Number of index bins 4294967295 (PeakListIndexScaleFactor 1 x DigitizerNumSamples 4294967295) "
              "outside the index range 1 to 2147483647.");
    // The upper limit is inclusive: 2^31 - 1 samples at scale factor 1 give exactly 2147483647
    // bins, and the reader opens.
    timsgen::execSql(du.directory, "UPDATE GlobalMetadata SET Value='2147483647' WHERE Key='DigitizerNumSamples'");
    EXPECT_EQ(WmxReader(du.directory, boost::none).numBins(), 2147483647u);
}

TEST(WmxReader, AccessErrorsLeaveTheReaderUsable) {
    auto o = small("access");
    o.compression = 2;
    const auto ds = timsgen::generate(o);
    WmxReader r(ds.directory, boost::none);
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { r.getFrameInfo(99999); }),
              "CorruptFrameDataError for FrameId=99999: Frame doesn't exist");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getScanBlob(1, 0); }),
              "Unexpected call to getScanBlob for analysis with frame compression");
    // The end lies before the begin. An equal begin and end would satisfy the rule in the message.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { r.hintWillReadScanRange(1, 3, 2); }),
              "scan_end must be >= scan_begin.");
    // After three refused calls the reader must still decode a frame correctly.
    EXPECT_EQ(pairsOf(readWhole(r, 2, o.numScans, NormalizationType::Raw)), ds.frames.at(1).scans);
    EXPECT_EQ(r.getDefaultNormalizationType(), NormalizationType::AccumulationTime100ms);
    EXPECT_EQ(*r.getGlobalMetadatum("SchemaType"), "WMX");
    // An absent key yields an empty optional, not an error. Dereferencing is therefore done only
    // for keys that the generator writes.
    EXPECT_FALSE(r.getGlobalMetadatum("NoSuchKey"));
    // The flag false selects positive polarity and true negative. The generated info belongs to
    // positive polarity, so the next call with true finds nothing.
    EXPECT_EQ(*r.getCalibrationInfoString(false, "CalibrationUser"), "synthetic");
    EXPECT_FALSE(r.getCalibrationInfoString(true, "CalibrationUser"));
    // The quotes are part of the key and must be matched literally. If the key were pasted into
    // the SQL text, the condition would hold for each row and a value would come back.
    EXPECT_FALSE(r.getCalibrationInfoString(false, "x' OR '1'='1"));
    auto o1 = small("access1");
    o1.compression = 1;
    const auto d1 = timsgen::generate(o1);
    WmxReader r1(d1.directory, boost::none);
    unsigned b = 0, e = 0;
    // Mirror image of the getScanBlob() check above: each of the two calls serves one compression
    // type and refuses the other.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r1.getDecompressedScanData(1, 0, b, e); }),
              "Unexpected call to getDecompressedScanData for analysis with scan compression");
    EXPECT_EQ(r1.getDefaultNormalizationType(), NormalizationType::AccumulationTime100ms);
}

TEST(WmxReader, CalibrationStatesAndFilesStayUnchanged) {
    auto o = small("states");
    const auto ds = timsgen::generate(o);
    // Both files are read as they were before a reader touched them, and compared byte for byte at
    // the end.
    const auto wmx = vexo::testing::readFile(ds.directory + "/analysis.wmx");
    const auto bin = vexo::testing::readFile(ds.directory + "/analysis.wmx_bin");
    using vexo::io::calibration::CalibrationStateSelector;
    // The data set has no calibration.sqlite. Asking for a certain uuid is then an error, whereas
    // last() below falls back to the instrument calibration.
    EXPECT_EQ(
        messageOf<CalibrationStateError>([&] { WmxReader r(ds.directory, CalibrationStateSelector::byUuid("abc")); }),
        "Requested uuid abc not found in calibration.sqlite");
    {
        // The block closes the reader before the files are compared, so that anything written on
        // closing would be noticed as well.
        WmxReader r(ds.directory, CalibrationStateSelector::last(boost::none));
        EXPECT_FALSE(r.usesCalibrationState());
        EXPECT_FALSE(r.getCalibrationStateUuid());
        readWhole(r, 3, o.numScans, NormalizationType::ReaderDefault);
    }
    EXPECT_FALSE(fs::exists(ds.directory + "/calibration.sqlite"));
    EXPECT_EQ(vexo::testing::readFile(ds.directory + "/analysis.wmx"), wmx);
    EXPECT_EQ(vexo::testing::readFile(ds.directory + "/analysis.wmx_bin"), bin);
}

TEST(WmxCalibration, FrameAndReferenceTransformators) {
    auto o = small("calib");
    const auto ds = timsgen::generate(o);
    WmxReader r(ds.directory, boost::none);
    auto ref = r.getReferenceMzTrafo(false);
    ASSERT_TRUE(ref);
    ASSERT_TRUE(ref->GetMeasurementModeInfo());
    EXPECT_EQ(ref->GetMeasurementModeInfo()->GetAcquisitionMode(), 2);
    EXPECT_EQ(ref->GetMeasurementModeInfo()->GetPolarity(), 0);
    // The generated frames are all positive here, so no calibration can be found for negative
    // polarity.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getReferenceMzTrafo(true); }),
              "No m/z calibration available for specified polarity.");
    // Each change prepares one error below. Frame 3 moves to a second calibration, which makes the
    // positive reference ambiguous; frame 4 gets a polarity of two characters; frame 5 points to
    // calibration 77, which does not exist; and the mobility calibration gets an unknown model
    // type.
    timsgen::execSql(
        ds.directory,
        "INSERT INTO MzCalibration SELECT 2, ModelType, DigitizerTimebase, DigitizerDelay, T1, T2, dC1, dC2, C0, C1, "
        "C2, C3, C4 FROM MzCalibration WHERE Id = 1; UPDATE Frames SET MzCalibration = 2 WHERE Id = 3; "
        "UPDATE Frames SET Polarity = '+ ' WHERE Id = 4; UPDATE Frames SET MzCalibration = 77 WHERE Id = 5; "
        "UPDATE TimsCalibration SET ModelType = 1 WHERE Id = 1");
    WmxReader r2(ds.directory, boost::none);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r2.getReferenceMzTrafo(false); }),
              "Multiple m/z calibrations available for specified polarity, no reference calibrator available.");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r2.getMzTrafo(4, true); }), "Polarity has wrong format in WMX.");
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { r2.getMzTrafo(5, true); }),
              "CorruptFrameDataError for FrameId=5: Frame has no m/z calibration.");
    // A frame that does not exist gives a different error type and text from frame 5 above, which
    // exists but lacks its calibration row.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r2.getMzTrafo(99999, true); }),
              "Frame 99999 does not exists or is missing MzCalibration/Polarity");
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { r2.recalibrateMz(5, 500.0); }),
              "CorruptFrameDataError for FrameId=5: Frame has no m/z calibration.");
    EXPECT_EQ(messageOf<vexo::io::calibration::CorruptDataError>([&] { r2.getMobTrafo(1); }),
              "Unknown TIMS calibration model 1");
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r2.getMobTrafo(99999); }),
              "Frame [99999] does not exist or is missing TimsCalibration");
}

TEST(WmxReaderWithStore, CalibrationStateMovesMasses) {
    auto o = small("store");
    const auto ds = timsgen::generate(o);
    const auto last = ds.frames.back().id;
    {
        // The inner block finishes and closes the store before the reader opens it.
        vexo::io::calibration::testing::CalibrationStoreBuilder store(ds.directory);
        vexo::io::calibration::testing::StateRow state;
        state.key = "uuid-1";
        state.hasFrameCalibrators = true;
        const auto id = store.addState(state);
        store.setDigitizerConstants(id, ds.mz.timeBase, ds.mz.delay);
        // Only c0 differs from the instrument calibration, by 5.0. Time base and delay are taken
        // over unchanged, so a shift in mass can come from this one coefficient alone.
        store.addFrameMzRow(id, 1, 1, {ds.mz.c0 + 5.0, ds.mz.c1, ds.mz.c2, 0.0, 0.0});
        store.mapFrameMzRange(id, 1, last, 1);
        const auto& m = ds.mobility;
        store.addTimsRow(id, 1, 2,
                         {std::int64_t{m.ndelay}, std::int64_t{m.ncycles}, m.vstart, m.vend, m.transitTime + 1.0,
                          std::int64_t{1}, m.c0, m.c1, m.vmin, m.vmax});
        store.mapTimsRange(id, 1, last, 1);
        store.addCalibrationInfoText(id, '+', "CalibrationUser", "store");
        store.close();
    }
    using vexo::io::calibration::CalibrationStateSelector;
    WmxReader r(ds.directory, CalibrationStateSelector::byUuid("uuid-1"));
    ASSERT_TRUE(r.usesCalibrationState());
    EXPECT_EQ(*r.getCalibrationStateUuid(), "uuid-1");
    EXPECT_EQ(*r.getCalibrationInfoString(false, "CalibrationUser"), "store");
    // The expectation is built by applying the same shift of c0 to a copy of the generator's
    // model.
    timsgen::MzModel shifted = ds.mz;
    shifted.c0 += 5.0;
    const double idx = 200000.0;
    EXPECT_NEAR(r.getMzTrafo(3, false)->DIndexToMass(idx), shifted.indexToMz(idx), 1e-9 * shifted.indexToMz(idx));
    // This call must ignore the calibration state and follow the unshifted model, even though the
    // reader was opened with one.
    EXPECT_NEAR(r.getInstrumentMzTrafo(3)->DIndexToMass(idx), ds.mz.indexToMz(idx), 1e-9 * ds.mz.indexToMz(idx));
    const double mz = 622.0289;
    // Recalibration goes through the index: the instrument model turns the mass into an index, and
    // the model of the state turns that index back into a mass.
    EXPECT_NEAR(r.recalibrateMz(3, mz), shifted.indexToMz(ds.mz.mzToIndex(mz)), 1e-9 * mz);
    timsgen::MobilityModel mob = ds.mobility;
    mob.transitTime += 1.0;
    EXPECT_NEAR(r.getMobTrafo(3)->scanNumberToOneOverK0(10.0), mob.scanToOneOverK0(10.0), 1e-9);
    // Temperature compensation comes from the frame's temperatures and the store.
    EXPECT_TRUE(r.getMzTrafo(3, true));
    // With a calibration state an unknown frame raises invalid_argument. Without one, the same
    // call raises a runtime_error with another text.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { r.getMzTrafo(99999, true); }), "Frame 99999 does not exist.");
    // A uuid the store does not hold.
    EXPECT_EQ(messageOf<CalibrationStateError>(
                  [&] { WmxReader bad(ds.directory, CalibrationStateSelector::byUuid("uuid-2")); }),
              "Requested uuid uuid-2 not found in calibration.sqlite");
}

TEST(WmxReaderWithStore, FirstOrLastNeedsFramesWithPolarity) {
    auto o = small("store-empty");
    const auto ds = timsgen::generate(o);
    { vexo::io::calibration::testing::CalibrationStoreBuilder store(ds.directory); }
    using vexo::io::calibration::CalibrationStateSelector;
    WmxReader none(ds.directory, CalibrationStateSelector::last(boost::none));  // no state: instrument calibration
    EXPECT_FALSE(none.usesCalibrationState());
    // With the frames gone there is no polarity to go by when picking the first state, so opening
    // fails instead of falling back as above.
    timsgen::execSql(ds.directory, "DELETE FROM Frames");
    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { WmxReader r(ds.directory, CalibrationStateSelector::first(boost::none)); }),
        "Unexpectly missing frame polarity information!");
}

TEST(WmxCalibration, ModelTypesAndCalibrationInfoErrors) {
    auto o = small("calib-errors");
    const auto ds = timsgen::generate(o);
    // Must be opened before the tables are changed, because opening itself needs GlobalMetadata.
    // The calls below query on demand and so meet the altered tables.
    WmxReader r(ds.directory, boost::none);
    timsgen::execSql(ds.directory,
                     "UPDATE MzCalibration SET ModelType = 7; DROP TABLE CalibrationInfo; ALTER TABLE GlobalMetadata "
                     "RENAME TO Gone");
    EXPECT_EQ(messageOf<vexo::io::calibration::CorruptDataError>([&] { r.getMzTrafo(3, true); }),
              "Unknown m/z calibration model 7");
    EXPECT_EQ(messageOf<vexo::io::calibration::CorruptDataError>([&] { r.getCalibrationInfoString(false, "K"); }),
              "SQLite error retrieving calibration info K / +: SQLITE_ERROR[1]: no such table: CalibrationInfo");
    EXPECT_EQ(messageOf<vexo::io::calibration::CorruptDataError>([&] { r.getGlobalMetadatum("Key"); }),
              "SQLite error retrieving global metadatum Key: SQLITE_ERROR[1]: no such table: GlobalMetadata");
    // The second argument switches mobility support off. The mobility table is untouched, so the
    // refusal comes from this flag and not from the data.
    vexo::io::tims_calibration::WmxCalibrationReaderImpl noMobility(r.getDatabase(), false);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { noMobility.getMobTrafo(1); }),
              "Mobility calibration is not supported.");
}

TEST(WmxCalibration, TemperatureCompensationOfFrameTransformators) {
    auto o = small("temperature");
    const auto ds = timsgen::generate(o);
    timsgen::execSql(ds.directory, "UPDATE Frames SET T1 = 30.0, T2 = 33.0 WHERE Id = 3");
    using TC = vexo::calibration::ICalibrationConstantsFunctionalTemperatureCompensation;
    {
        WmxReader r(ds.directory, boost::none);
        auto trafo = r.getMzTrafo(3, true);
        // The cast gives null if the transformator carries no temperature compensation, hence the
        // ASSERT before its use.
        auto tc = boost::dynamic_pointer_cast<TC>(trafo->GetFunctionalConstants());
        ASSERT_TRUE(tc);
        EXPECT_EQ(tc->GetTemperatures(), (std::vector<double>{30.0, 33.0}));
        EXPECT_EQ(tc->GetCompensationMode(), TC::TEMPERATURE_COMPENSATION_MULTIPLE);
        // Coefficients 0.0: the m/z scale is the stored one.
        EXPECT_NEAR(trafo->DIndexToMass(200000.0), ds.mz.indexToMz(200000.0), 1e-9 * ds.mz.indexToMz(200000.0));
    }
    // dC2 = 0.001 per kelvin: frame 3 measured 5 K above the calibration's T2.
    timsgen::execSql(ds.directory, "UPDATE MzCalibration SET dC1 = 0.0, dC2 = 0.001");
    WmxReader r(ds.directory, boost::none);
    const double model = ds.mz.indexToMz(200000.0);
    const double adapted = r.getMzTrafo(3, true)->DIndexToMass(200000.0);
    // Uses the calibration reader directly, because here the flag false does take effect and gives
    // the uncompensated scale for comparison.
    vexo::io::tims_calibration::WmxCalibrationReaderImpl calibration(r.getDatabase(), true);
    const double unadapted = calibration.getMzTrafo(3, false)->DIndexToMass(200000.0);
    EXPECT_NEAR(unadapted, model, 1e-12 * model);
    // The calibration's T2 is 28.0 and the frame's is 33.0, so 0.001 x 5 = 0.005. The expected
    // relative change of -5e-9 is that amount in parts per million, with a negative sign. dC1 is
    // 0.0, so T1 adds nothing.
    EXPECT_NEAR(adapted / model - 1.0, -5e-9, 1e-10);
    // Without a calibration state the flag is not passed on: always adapted.
    EXPECT_EQ(r.getMzTrafo(3, false)->DIndexToMass(200000.0), adapted);
    // At the calibration's own temperatures nothing changes.
    timsgen::execSql(ds.directory, "UPDATE Frames SET T1 = 25.0, T2 = 28.0 WHERE Id = 3");
    EXPECT_NEAR(WmxReader(ds.directory, boost::none).getMzTrafo(3, true)->DIndexToMass(200000.0), model, 1e-12 * model);
}

TEST(WmxReader, FrameInformationIsQueriedOnce) {
    auto o = small("frameinfo");
    const auto ds = timsgen::generate(o);
    WmxReader r(ds.directory, boost::none);
    // Held as a copy, so the comparison below is against the values of the first query and not
    // against something the reader could update.
    const auto first = r.getFrameInfo(2);
    timsgen::execSql(ds.directory, "UPDATE Frames SET AccumulationTime = 1.0 WHERE Id = 2");
    // The database now says 1.0, but the reader must return the old time. Changes to Frames are
    // therefore seen by a new reader only, once a frame's information has been asked for.
    EXPECT_EQ(r.getFrameInfo(2).AccumulationTime, first.AccumulationTime);
    EXPECT_EQ(first.TimsId, ds.frames.at(1).timsId);
    EXPECT_EQ(first.NumPeaks, -1);
}

}  // namespace
