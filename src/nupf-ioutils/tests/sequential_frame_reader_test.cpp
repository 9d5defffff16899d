// The sequential frame reader on generated acquisitions of every MS/MS kind.
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"

#include "timsgen/generator.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace {

using namespace vexo::io::tims;
using vexo::testing::messageOf;
namespace fs = boost::filesystem;
using Frame = SequentialFrameReaderWMX::Frame;
using Scans = std::vector<std::vector<timsgen::Pair>>;

/// One directory per test process, removed when the process ends.
fs::path tempRoot() {
    // The static is built on the first call and shared by every later one, so the data sets of
    // different tests are kept apart only by the name each passes to small().
    static const vexo::testing::ScratchDirectory root("tims-seq");
    return root.path();
}

// Builds the options shared by all tests: a short run with 40 scans per frame. The tests lean on
// that 40, both where a scan range is clamped to it and where an end of 1000 simply means "all
// scans". Callers change polarity, corruption or the ICC property on the returned copy before
// generating.
timsgen::Options small(const std::string& name, timsgen::MsMsKind kind) {
    timsgen::Options o;
    o.outBase = (tempRoot() / name).string();
    o.compounds = 20;
    o.minutes = 0.5;
    o.numScans = 40;
    o.msms = kind;
    return o;
}

// Widens char by char without decoding, which is right for plain ASCII paths such as the ones
// built here.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Unpacks a frame into one pair list per scan so that it can be compared with normalised() by a
// single ==. A scan without entries stays in the result as an empty list, which keeps scan
// positions aligned.
Scans pairsOf(const Frame& f) {
    Scans out(f.numScans());
    for (std::size_t s = 0; s < f.numScans(); ++s) {
        // A scan comes back as two parallel sequences: idx[i] and val[i] belong to the same entry.
        auto [idx, val] = f.scan(s);
        for (std::size_t i = 0; i < idx.size(); ++i)
            out[s].emplace_back(static_cast<std::uint32_t>(idx[i]), static_cast<std::uint32_t>(val[i]));
    }
    return out;
}

/// Schema 3 default normalisation (per 100 ms accumulation time), or raw.
std::uint32_t norm(std::uint32_t v, const timsgen::FrameRecord& fr, bool raw) {
    // Adding 0.5 before truncating rounds halves up. With an accumulation time of 50 ms a value of
    // 10 becomes 20; with 200 ms a 5 becomes 2.5 and then 3; with 300 ms a 1 becomes 0.33 and then
    // 0.
    return raw ? v : static_cast<std::uint32_t>(std::trunc(v * (100.0 / fr.accumulationTime) + 0.5));
}

// Builds the expected content of scans b up to, but not including, e, with e clamped to the scans
// the frame has. Positions in the result count from b: for b = 5 and e = 1000 on 40 scans it holds
// 35 lists, and the first is scan 5. Entries whose value rounds to 0 are left out, but their scan
// keeps its list.
Scans normalised(const timsgen::FrameRecord& fr, bool raw, unsigned b, unsigned e) {
    Scans out;
    for (unsigned s = b; s < e && s < fr.scans.size(); ++s) {
        out.emplace_back();
        for (const auto& [i, v] : fr.scans[s])
            if (const auto n = norm(v, fr, raw)) out.back().emplace_back(i, n);
    }
    return out;
}

// Searches by id, because an id is not a position in ds.frames. The reference points into ds, so
// ds must outlive it. An unknown id throws, which fails the running test instead of comparing
// against a wrong frame.
const timsgen::FrameRecord& frameOf(const timsgen::Dataset& ds, std::int64_t id) {
    for (const auto& f : ds.frames)
        if (f.id == id) return f;
    throw std::out_of_range("no frame");
}

// The set also holds MS/MS frames, so reading it with type 0 shows that these are passed over and
// that the MS1 frames arrive in the order in which the generator lists them.
TEST(SequentialFrameReaderWMX, Ms1FramesInTimeOrder) {
    const auto ds = timsgen::generate(small("ms1", timsgen::MsMsKind::AutoMsms));
    SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 0, boost::none);
    std::vector<const timsgen::FrameRecord*> ms1;
    for (const auto& f : ds.frames)
        if (f.msmsType == 0) ms1.push_back(&f);
    EXPECT_EQ(r.getNumFrames(), ms1.size());
    // With type 0 the precursor side is switched off: the count is zero and asking for precursor
    // information is an error, even though the set has precursors.
    EXPECT_EQ(r.getNumMsmsSpectra(), 0u);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.getMsmsInfo(); }),
              "Cannot produce PrecursorInfo for MS1 spectra (Reader is MS1 mode!)");
    Frame frame;
    std::size_t k = 0;
    for (; !r.isEof(); r.next(), ++k) {
        // Stops the test before ms1[k] would be read past its end if the reader delivered too many
        // frames.
        ASSERT_LT(k, ms1.size());
        EXPECT_EQ(r.getCurrentFrameId(), static_cast<std::uint64_t>(ms1[k]->id));
        EXPECT_DOUBLE_EQ(r.getRetentionTime(), ms1[k]->time);
        EXPECT_EQ(r.getPolarity(), 1);
        r.getCurrentFrame(frame);
        ASSERT_EQ(pairsOf(frame), normalised(*ms1[k], false, 0, 1000));
        // One frame in the middle is enough for the partial read and the calibration objects. The
        // same Frame object is reused, so the check also shows that a shorter read replaces the
        // earlier content.
        if (k == 2) {
            r.getCurrentFrame(frame, 5, 1000);  // end clamped to the frame's scans
            EXPECT_EQ(pairsOf(frame), normalised(*ms1[k], false, 5, 40));
            EXPECT_TRUE(r.getMzTransformator(true));
            EXPECT_TRUE(r.getReferenceMzTransformator());
            EXPECT_EQ(r.getMobilityTransformator(), r.getMobilityTransformator());  // cached
        }
    }
    // Together with the bound check inside the loop this proves that neither too many nor too few
    // frames were read.
    EXPECT_EQ(k, ms1.size());
    // The loop has left the reader at its end. Each call that needs a current spectrum must now
    // fail with the same message, including next() and getMsmsInfo(), which had a different
    // message while a frame was current.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { r.next(); }, [&] { r.getCurrentFrameId(); }, [&] { r.getCurrentFrame(frame); },
             [&] { r.getCurrentFrame(frame, 0, 5); }, [&] { r.getMzTransformator(false); },
             [&] { r.getReferenceMzTransformator(); }, [&] { r.getMobilityTransformator(); },
             [&] { r.getRetentionTime(); }, [&] { r.getPolarity(); }, [&] { r.getMsmsInfo(); },
             [&] { r.getNormalizationType(); }}) {
        EXPECT_EQ(messageOf<std::runtime_error>(call), "EOF. There is no 'current spectrum'.");
    }
    // readFrame takes a frame id instead of the current position, so it still runs its query at
    // the end of the data, and an unknown id is reported by that query and not as EOF.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { r.readFrame(99999, frame, NormalizationType::Raw); }),
              "Query result unexpectedly empty: SELECT NumScans FROM Frames WHERE Id=99999");
}

TEST(SequentialFrameReaderWMX, SchemaChecksAndModes) {
    const auto ds = timsgen::generate(small("schema", timsgen::MsMsKind::AutoMsms));
    struct Case {
        const char* statement;
        const char* message;
    };
    // The trailing space in 'WMX ' shows that the schema type has to match exactly, and deleting
    // the row gives the same message as a wrong type. The version cases change the major number
    // only, so the 5 in "4.5" is the minor version already in the set.
    const Case cases[] = {
        {"UPDATE GlobalMetadata SET Value='WMX ' WHERE Key='SchemaType'",
         "SequentialFrameReaderWmx does not support non-wmx formats."},
        {"UPDATE GlobalMetadata SET Value='4' WHERE Key='SchemaVersionMajor'",
         "WMX schema version 4.5 not supported."},  // the reader refuses it first
        {"UPDATE GlobalMetadata SET Value='0' WHERE Key='SchemaVersionMajor'",
         "Schema version not implemented in WmxReaderImpl::prepareFrameInfoStatement()"},
        {"DELETE FROM GlobalMetadata WHERE Key='SchemaType'",
         "SequentialFrameReaderWmx does not support non-wmx formats."},
    };
    for (const auto& c : cases) {
        // A fresh set is generated for each case, since the statement of the previous one has
        // changed the database for good.
        const auto d = timsgen::generate(small("schema-case", timsgen::MsMsKind::None));
        timsgen::execSql(d.directory, c.statement);
        EXPECT_EQ(messageOf<std::runtime_error>(
                      [&] { SequentialFrameReaderWMX r(wide(d.directory), boost::none, 0, boost::none); }),
                  c.message)
            << c.statement;
    }
    // The set is intact here, so the error comes from the requested type alone.
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 5, boost::none); }),
              "Unsupported MsMsType 5.");
    // AutoMsms data without precursor table: a DORIX flag switches to AutoMsms, an
    // explicit DORIX type reads nothing.
    auto viaFlag = createSequentialFrameReader(ds.directory, boost::none, 1, boost::none);
    // The third argument of this factory is a flag and not an MsMsType: 1 becomes type 2 for this
    // set, and type 8 for the Dorix set in DorixPrecursorsMergeTheirBands.
    EXPECT_EQ(viaFlag->mode(), 2);
    EXPECT_EQ(viaFlag->getNumMsmsSpectra(), ds.precursors.size());
    SequentialFrameReaderWMX explicitDorix(wide(ds.directory), boost::none, 8, boost::none);
    EXPECT_EQ(explicitDorix.getNumMsmsSpectra(), 0u);
    // With no precursors to walk, the reader starts at its end instead of throwing on
    // construction.
    EXPECT_TRUE(explicitDorix.isEof());
}

TEST(SequentialFrameReaderWMX, RetentionTimeBoundsAreExclusive) {
    const auto ds = timsgen::generate(small("rt", timsgen::MsMsKind::None));
    // Puts two frames exactly on the bounds used below. If both bounds were inclusive, the reader
    // would deliver 11 frames instead of 9.
    timsgen::execSql(ds.directory,
                     "UPDATE Frames SET Time = 10.0 WHERE Id = 10; UPDATE Frames SET Time = 20.0 WHERE Id = 20");
    SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 0, std::make_pair(10.0, 20.0));
    unsigned n = 0;
    for (; !r.isEof(); r.next(), ++n) {
        EXPECT_GT(r.getRetentionTime(), 10.0);
        EXPECT_LT(r.getRetentionTime(), 20.0);
    }
    // The announced number must follow the time range too, not the size of the whole table.
    EXPECT_EQ(n, r.getNumFrames());
    EXPECT_EQ(n, 9u);  // frames 11 ... 19 (times 10.5 ... 18.5)
}

TEST(SequentialFrameReaderWMX, RetentionTimeRangeSelectsThePrecursorsOfEachMsmsKind) {
    // Bounds between frames: an AutoMsms precursor is read when its frame lies inside, a DORIX
    // precursor when one of its frames does; the count says the same.
    for (auto kind : {timsgen::MsMsKind::AutoMsms, timsgen::MsMsKind::Dorix}) {
        const bool dorix = kind == timsgen::MsMsKind::Dorix;
        const auto ds = timsgen::generate(small(dorix ? "rt-dorix" : "rt-auto", kind));
        std::vector<double> times;
        for (const auto& f : ds.frames) times.push_back(f.time);
        // The index arithmetic below needs ascending times.
        std::sort(times.begin(), times.end());
        const std::size_t n = times.size();
        // Each bound is the midpoint between two neighbouring frame times, so no frame sits on a
        // bound and exclusiveness plays no part here. With 30 frames, lo lies between positions 7
        // and 8 and hi between 22 and 23, which leaves positions 8 to 22 inside.
        const double lo = 0.5 * (times[n / 4] + times[n / 4 + 1]);
        const double hi = 0.5 * (times[3 * n / 4] + times[3 * n / 4 + 1]);
        const auto inside = [&](std::int64_t frame) {
            return frameOf(ds, frame).time > lo && frameOf(ds, frame).time < hi;
        };
        std::vector<std::uint64_t> expected;
        for (const auto& p : ds.precursors) {
            // An AutoMsms precursor shares its id with its frame, so p.id can be looked up
            // directly. A Dorix precursor has a list of frames, and one of them inside the range
            // is enough.
            const bool in = dorix ? std::any_of(p.frames.begin(), p.frames.end(), inside) : inside(p.id);
            if (in) expected.push_back(static_cast<std::uint64_t>(p.id));
        }
        // These two checks keep the comparison meaningful: the range must select something, but
        // not everything.
        ASSERT_FALSE(expected.empty());
        ASSERT_LT(expected.size(), ds.precursors.size());
        SequentialFrameReaderWMX r(wide(ds.directory), boost::none, dorix ? 8 : 2, std::make_pair(lo, hi));
        EXPECT_EQ(r.getNumMsmsSpectra(), expected.size()) << (dorix ? "DORIX" : "AutoMsms");
        std::vector<std::uint64_t> read;
        for (; !r.isEof(); r.next()) read.push_back(r.getMsmsInfo().precursorId);
        // Comparing whole vectors checks the order as well as the selection: precursors have to
        // arrive as the generator lists them.
        EXPECT_EQ(read, expected) << (dorix ? "DORIX" : "AutoMsms");
    }
}

// Runs once per polarity because the sign of the reported charge depends on it. The k-th precursor
// read is compared with the k-th one generated, so order matters throughout.
TEST(SequentialFrameReaderWMX, AutoMsmsPrecursorsAndIccNormalisation) {
    for (char polarity : {'+', '-'}) {
        auto o = small(std::string("auto") + (polarity == '+' ? "p" : "n"), timsgen::MsMsKind::AutoMsms);
        o.polarity = polarity;
        const auto ds = timsgen::generate(o);
        SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 2, boost::none);
        ASSERT_EQ(r.getNumMsmsSpectra(), ds.precursors.size());
        Frame frame;
        std::size_t k = 0;
        for (; !r.isEof(); r.next(), ++k) {
            // at() throws if the reader delivers more precursors than were generated.
            const auto& p = ds.precursors.at(k);
            const auto info = r.getMsmsInfo();
            EXPECT_EQ(info.precursorId, static_cast<std::uint64_t>(p.id));
            // The generated charge has no sign of its own; in negative mode a charge of 2 has to
            // be reported as -2.
            EXPECT_EQ(info.charge, polarity == '+' ? p.charge : -p.charge);
            EXPECT_NEAR(info.isolationMz, p.isolationMz, 1e-9 * p.isolationMz);
            // For this kind of data both masses are expected to be the same value, unlike the
            // Dorix test, which checks them against two separate ones.
            EXPECT_DOUBLE_EQ(info.monoisotopicMz, info.isolationMz);
            EXPECT_NEAR(info.isolationIndex, ds.mz.mzToIndex(p.isolationMz), 1e-6);
            EXPECT_DOUBLE_EQ(info.isolationWindow.second - info.isolationWindow.first, p.isolationWidth);
            EXPECT_EQ(info.fragmentationMode, 1);
            EXPECT_FALSE(info.dorixInfo);
            const auto& fr = frameOf(ds, p.id);
            // Frames recorded with ICC active are delivered raw, the others with the default
            // scaling. The expected pairs below follow the same switch, so a wrong choice shows in
            // the data as well as in the reported type.
            EXPECT_EQ(r.getNormalizationType(),
                      fr.iccActive ? NormalizationType::Raw : NormalizationType::ReaderDefault);
            r.getCurrentFrame(frame);
            ASSERT_EQ(pairsOf(frame), normalised(fr, fr.iccActive == 1, 0, 1000));
        }
        EXPECT_EQ(k, ds.precursors.size());
    }
}

// A Dorix precursor covers a band of scans that may be spread over several frames. The reader has
// to deliver one frame per precursor, holding the sum of that band over those frames.
TEST(SequentialFrameReaderWMX, DorixPrecursorsMergeTheirBands) {
    const auto ds = timsgen::generate(small("dorix", timsgen::MsMsKind::Dorix));
    auto r = createSequentialFrameReader(ds.directory, boost::none, 1, boost::none);
    ASSERT_EQ(r->mode(), 8);
    ASSERT_EQ(r->getNumMsmsSpectra(), ds.precursors.size());
    Frame frame;
    std::size_t k = 0;
    for (; !r->isEof(); r->next(), ++k) {
        const auto& p = ds.precursors.at(k);
        const auto info = r->getMsmsInfo();
        EXPECT_EQ(info.precursorId, static_cast<std::uint64_t>(p.id));
        EXPECT_DOUBLE_EQ(info.retentionTime, p.time);
        EXPECT_NEAR(info.monoisotopicMz, p.monoMz, 1e-9 * p.monoMz);
        EXPECT_NEAR(info.isolationMz, p.isolationMz, 1e-9 * p.isolationMz);
        ASSERT_TRUE(info.dorixInfo);
        EXPECT_EQ(info.dorixInfo->parentFrameId, static_cast<std::uint64_t>(p.parent));
        EXPECT_NEAR(info.dorixInfo->peakMobility, ds.mobility.scanToOneOverK0(p.scanNumber), 1e-9);
        // 1/K0 falls as the scan number rises, so the end of the scan range gives the lower limit
        // of the mobility window and its beginning the upper one.
        EXPECT_NEAR(info.dorixInfo->mobilityWindow.first, ds.mobility.scanToOneOverK0(p.scanEnd), 1e-9);
        EXPECT_NEAR(info.dorixInfo->mobilityWindow.second, ds.mobility.scanToOneOverK0(p.scanBegin), 1e-9);
        std::vector<std::uint64_t> frames(p.frames.begin(), p.frames.end());
        EXPECT_EQ(info.dorixInfo->msmsFrameIds, frames);
        // Although several frames can contribute, the current frame id is that of the first one.
        EXPECT_EQ(r->getCurrentFrameId(), frames.front());
        // Expected band: sum of the frames' normalised pairs, each frame by its own IccActive.
        std::vector<std::map<std::uint32_t, std::uint32_t>> sum(p.scanEnd - p.scanBegin);
        // Each frame is normalised and rounded before adding, and the order matters: at 200 ms two
        // values of 1 each become 1 and add up to 2, while adding first would give 2 and then 1.
        // The map merges equal indices and keeps them ascending, the order in which the merged
        // scan is expected.
        for (auto id : p.frames) {
            const auto& fr = frameOf(ds, id);
            const auto part = normalised(fr, fr.iccActive == 1, p.scanBegin, p.scanEnd);
            // part counts its scans from scanBegin, just as sum does, so s addresses the same scan
            // in both.
            for (std::size_t s = 0; s < part.size(); ++s)
                for (const auto& [i, v] : part[s]) sum[s][i] += v;
        }
        Scans want(sum.size());
        for (std::size_t s = 0; s < sum.size(); ++s) want[s].assign(sum[s].begin(), sum[s].end());
        r->getCurrentFrame(frame);
        ASSERT_EQ(pairsOf(frame), want) << "precursor " << p.id;
    }
    EXPECT_EQ(k, ds.precursors.size());
}

// A precursor whose frames have no usable information rows must still appear in the sequence. It
// keeps its id and charge, while everything taken from a frame is marked as absent or throws.
TEST(SequentialFrameReaderWMX, DorixPrecursorWithoutFrameRowsIsAPlaceholder) {
    auto o = small("placeholder", timsgen::MsMsKind::Dorix);
    o.polarity = '-';
    const auto ds = timsgen::generate(o);
    const auto& last = ds.precursors.back();
    std::string ids;
    // Builds the comma-separated list for the IN clause; the separator is left out before the
    // first id.
    for (auto f : last.frames) ids += (ids.empty() ? "" : ",") + std::to_string(f);
    // Frames outside the property groups drop out of the information rows only.
    timsgen::execSql(ds.directory, "UPDATE Frames SET PropertyGroup = 99 WHERE Id IN (" + ids + ")");
    SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 8, boost::none);
    while (!r.isEof() && r.getMsmsInfo().precursorId != static_cast<std::uint64_t>(last.id)) r.next();
    // Finding the id at all shows that the precursor was not silently skipped.
    ASSERT_FALSE(r.isEof());
    EXPECT_TRUE(r.isPlaceholder());
    const auto info = r.getMsmsInfo();
    // The charge remains available and still gets its sign from the negative polarity.
    EXPECT_EQ(info.charge, -last.charge);
    EXPECT_TRUE(std::isnan(info.retentionTime) && std::isnan(info.isolationMz) &&
                std::isnan(info.isolationWindow.first));
    EXPECT_EQ(info.fragmentationMode, 0);
    EXPECT_FALSE(info.dorixInfo);
    Frame frame;
    // Without a frame behind the precursor there is nothing to read, identify or calibrate, so
    // these calls throw instead of returning the previous precursor's data.
    EXPECT_THROW(r.getCurrentFrame(frame), std::runtime_error);
    EXPECT_THROW(r.getCurrentFrameId(), std::runtime_error);
    EXPECT_THROW(r.getMzTransformator(false), std::runtime_error);
    // Stepping past a placeholder works as usual; this one is the last precursor, so the end
    // follows.
    r.next();
    EXPECT_TRUE(r.isEof());
}

// Opening the reader and asking for the frame id work without calibration. The error appears at
// the first call that has to convert, and it names the frame.
TEST(SequentialFrameReaderWMX, MissingCalibrationIsAnError) {
    auto o = small("nocalib", timsgen::MsMsKind::AutoMsms);
    o.corruption = timsgen::Corruption::MissingCalibrationRows;
    const auto ds = timsgen::generate(o);
    SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 2, boost::none);
    ASSERT_FALSE(r.isEof());
    const std::string id = std::to_string(r.getCurrentFrameId());
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { r.getMzTransformator(true); }),
              "CorruptFrameDataError for FrameId=" + id + ": Frame has no m/z calibration.");
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { r.getMobilityTransformator(); }),
              "CorruptFrameDataError for FrameId=" + id + ": Frame has no mobility calibration.");
    // Precursor information contains an index computed from the isolation m/z, so it needs the m/z
    // calibration and fails with that message.
    EXPECT_EQ(messageOf<CorruptFrameDataError>([&] { r.getMsmsInfo(); }),
              "CorruptFrameDataError for FrameId=" + id + ": Frame has no m/z calibration.");
}

// Only the first frame loses its reference to the binary data. It must read as 40 empty scans, not
// as an error and not as a frame without scans, and the next frame must be unaffected.
TEST(SequentialFrameReaderWMX, FrameWithoutBlockReadsAsEmptyScans) {
    auto o = small("noblock", timsgen::MsMsKind::None);
    o.corruption = timsgen::Corruption::NullTimsId;
    o.corruptFrame = 1;
    const auto ds = timsgen::generate(o);
    SequentialFrameReaderWMX r(wide(ds.directory), boost::none, 0, boost::none);
    Frame frame;
    r.getCurrentFrame(frame);
    EXPECT_EQ(frame.numScans(), o.numScans);
    EXPECT_EQ(frame.numEntries(), 0u);
    r.next();
    r.getCurrentFrame(frame);
    EXPECT_GT(frame.numEntries(), 0u);
}

// When the set lacks the ICC property, the reader must fall back to the default scaling for either
// kind instead of failing on the absent value.
TEST(SequentialFrameReaderWMX, WithoutIccPropertyEveryFrameUsesTheDefaultNormalisation) {
    for (auto kind : {timsgen::MsMsKind::AutoMsms, timsgen::MsMsKind::Dorix}) {
        auto o = small(kind == timsgen::MsMsKind::Dorix ? "noicc-dorix" : "noicc-auto", kind);
        o.iccProperty = false;
        const auto ds = timsgen::generate(o);
        SequentialFrameReaderWMX r(wide(ds.directory), boost::none, kind == timsgen::MsMsKind::Dorix ? 8 : 2,
                                   boost::none);
        ASSERT_EQ(r.getNumMsmsSpectra(), ds.precursors.size());
        Frame frame;
        std::size_t k = 0;
        for (; !r.isEof(); r.next(), ++k) {
            EXPECT_EQ(r.getNormalizationType(), NormalizationType::ReaderDefault);
            EXPECT_EQ(r.getMsmsInfo().precursorId, static_cast<std::uint64_t>(ds.precursors.at(k).id));
            // A Dorix frame is a sum over several frames, which normalised() of a single frame
            // cannot predict, so only the AutoMsms content is compared here.
            if (kind == timsgen::MsMsKind::AutoMsms) {
                r.getCurrentFrame(frame);
                const auto& fr = frameOf(ds, ds.precursors.at(k).id);
                ASSERT_EQ(pairsOf(frame), normalised(fr, false, 0, 1000));
            }
        }
        EXPECT_EQ(k, ds.precursors.size());
    }
}

}  // namespace

TEST(SequentialFrameReaderWMX, ImpossibleValuesAreCorruptFrameData) {
    // Each case damages one value of a fresh set; reading the frames or precursors then ends in the
    // reader's corrupt-data error naming the frame and the value.
    const auto dorix = timsgen::generate(small("values-dorix", timsgen::MsMsKind::Dorix));
    // Both sets are generated once and reused by all cases, which works because each case restores
    // the database afterwards. The statements are aimed at the first precursor of its set, so the
    // ids in the messages are known beforehand.
    const auto autoMsms = timsgen::generate(small("values-auto", timsgen::MsMsKind::AutoMsms));
    const auto& precursor = dorix.precursors.front();
    const std::string msmsFrame = std::to_string(precursor.frames.front());
    const std::string parent = std::to_string(precursor.parent);
    const std::string trigger = std::to_string(autoMsms.precursors.front().id);
    const std::string id = std::to_string(precursor.id);
    struct Case {
        const timsgen::Dataset* set;
        // The mode is also what decides the call made on each item below: 0 reads retention times,
        // while 2 and 8 read precursor information.
        int mode;
        // In these statements 1e999 exceeds the range of a double and is reported as inf, whereas
        // 'soon' and 'x' are not numbers and come back quoted in the message.
        std::string damage;
        // Only the beginning of the expected text. Some entries stop just before a computed
        // number, and those ending in "-" still pin down that the number is negative.
        std::string message;
    } cases[] = {
        {&dorix, 0, "UPDATE Frames SET Time = '-1e999' WHERE Id = " + parent,
         "CorruptFrameDataError for FrameId=" + parent + ": Frame time -inf is not a finite number."},
        {&dorix, 0, "UPDATE Frames SET Time = 'soon' WHERE Id = " + parent,
         "CorruptFrameDataError for FrameId=" + parent + ": Frame time 'soon' is not a finite number."},
        {&dorix, 8, "UPDATE Frames SET Time = '1e999' WHERE Id = " + msmsFrame,
         "CorruptFrameDataError for FrameId=" + msmsFrame + ": Frame time inf is not a finite number."},
        {&dorix, 8, "UPDATE DorixFrameMsMsInfo SET IsolationMz = 0 WHERE Frame = " + msmsFrame,
         "CorruptFrameDataError for FrameId=" + msmsFrame + ": Precursor #" + id +
             ": IsolationMz 0 is not a plausible m/z (above 0, at most 100000)."},
        {&dorix, 8, "UPDATE DorixFrameMsMsInfo SET CollisionEnergy = '-1e999' WHERE Frame = " + msmsFrame,
         "CorruptFrameDataError for FrameId=" + msmsFrame + ": CollisionEnergy -inf is not a finite number."},
        {&dorix, 8, "UPDATE Precursors SET ScanNumber = 1e300 WHERE Id = " + id,
         "CorruptFrameDataError for FrameId=" + parent + ": Precursor #" + id + ": 1/K0 of the ScanNumber "},
        {&autoMsms, 2, "UPDATE FrameMsMsInfo SET TriggerMass = 'x' WHERE Frame = " + trigger,
         "CorruptFrameDataError for FrameId=" + trigger + ": TriggerMass 'x' is not a finite number."},
        {&autoMsms, 2, "UPDATE FrameMsMsInfo SET IsolationWidth = '1e999' WHERE Frame = " + trigger,
         "CorruptFrameDataError for FrameId=" + trigger + ": IsolationWidth inf is not a finite number."},
        // A calibration delayed past the flight time of every ion puts the precursor's m/z before the
        // digitizer's first sample.
        {&dorix, 8, "UPDATE MzCalibration SET DigitizerDelay = 100000",
         "CorruptFrameDataError for FrameId=" + msmsFrame + ": Precursor #" + id + ": index of the IsolationMz -"},
        // Frames are stored in acquisition order: a time below 0 or below the frame's before it.
        {&dorix, 0, "UPDATE Frames SET Time = -1 WHERE Id = " + parent,
         "CorruptFrameDataError for FrameId=" + parent + ": Frame time -1 is negative."},
        {&dorix, 8, "UPDATE Frames SET Time = 1000 WHERE Id = " + parent,
         "CorruptFrameDataError for FrameId=" + std::to_string(precursor.parent + 1) + ": Frame time "},
        {&autoMsms, 2, "UPDATE Frames SET Time = 0 WHERE Id = " + trigger,
         "CorruptFrameDataError for FrameId=" + trigger + ": Frame time 0 is lower than the time "},
        {&autoMsms, 2, "UPDATE MzCalibration SET DigitizerDelay = 100000",
         "CorruptFrameDataError for FrameId=" + trigger + ": Precursor #" + trigger + ": index of the TriggerMass -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        const fs::path database = fs::path(c.set->directory) / "analysis.wmx";
        const fs::path saved = database.string() + ".saved";
        // The copy from an earlier case is still there, so overwriting has to be allowed.
        fs::copy_file(database, saved, fs::copy_options::overwrite_existing);
        timsgen::execSql(c.set->directory, c.damage);
        const std::string message = messageOf<CorruptFrameDataError>([&] {
            // The reader is built inside the lambda, so an error on opening counts as well, and it
            // is closed again before the database file is copied back.
            SequentialFrameReaderWMX r(wide(c.set->directory), boost::none, c.mode, boost::none);
            // The casts to void give both branches of the conditional the same type.
            for (; !r.isEof(); r.next()) c.mode == 0 ? (void)r.getRetentionTime() : (void)r.getMsmsInfo();
        });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        // EXPECT_EQ does not end the test, so the intact database is put back even after a
        // mismatch and the next case starts clean.
        fs::copy_file(saved, database, fs::copy_options::overwrite_existing);
    }
}
