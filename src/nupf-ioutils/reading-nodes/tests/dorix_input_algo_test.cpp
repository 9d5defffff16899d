// The MS/MS chunk reader on generated DORIX and AutoMsms acquisitions.
#include "body_fixtures.hpp"

#include "vexo/io/nupf/tims_dorix_input_algo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

using namespace reading_test;

// The records of every "vexo" logger go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{"vexo"}});
using vexo::io::nupf::DorixReaderConfig;
using vexo::io::nupf::MsInputInfo;
using vexo::io::nupf::TimsDorixInputAlgo;
using Chunk = TimsDorixInputAlgo::DorixData;
namespace tags = vexo::algorithm::tags;
using timsgen::MsMsKind;

// Selects the whole acquisition without naming ids. RequestedPrecursors covers the opposite case,
// a default config, which reads nothing.
DorixReaderConfig readAll() {
    DorixReaderConfig c;
    c.readAllPrecursors = 1;
    return c;
}

// Couples a reader body with the callback that records its progress and events. The body holds the
// address of the callback member, so use a Producer where it was built: a copy would still report
// into the original's callback.
struct Producer {
    explicit Producer(std::map<std::string, boost::any> values = {}) {
        body.setParameters(parametersOf<TimsDorixInputAlgo>(values));
        body.callback = &callback;
    }
    // Calls process until the body says it is exhausted, with a new chunk each time so that
    // nothing carries over from the call before. An event that process throws passes straight
    // through, and the chunks gathered so far are lost.
    std::vector<Chunk> drain(const MsInputInfo& info, const DorixReaderConfig& config) {
        std::vector<Chunk> chunks;
        // The call limit turns a body that never becomes exhausted into a failed comparison
        // instead of a hanging test.
        for (int calls = 0; !body.isExhausted() && calls < 10000; ++calls) {
            Chunk c;
            body.process(info, config, c);
            // Id 0 marks a chunk without a precursor. Dropping it lets drain return an empty list
            // when the input can't be opened.
            if (c.precursorInfo.precursorId != 0) chunks.push_back(std::move(c));
        }
        return chunks;
    }
    TimsDorixInputAlgo body;
    RecordingCallback callback;
};

/// Index of the strongest summed peak of a precursor's band over its MS/MS frames.
std::uint32_t strongestIndex(const timsgen::Dataset& d, const timsgen::PrecursorRecord& p) {
    // Intensity totals by index, added up over the precursor's frames and scans. The map is
    // ordered and max_element keeps the first maximum, so a tie goes to the lowest index.
    std::map<std::uint32_t, std::uint64_t> sums;
    for (const auto& f : d.frames) {
        if (std::find(p.frames.begin(), p.frames.end(), f.id) == p.frames.end()) continue;
        // The band is half-open: scanBegin 10 and scanEnd 13 cover scans 10, 11 and 12. The second
        // condition cuts it off at the scans the frame really has.
        for (unsigned s = p.scanBegin; s < p.scanEnd && s < f.scans.size(); ++s) {
            for (const auto& [index, value] : f.scans[s]) sums[index] += value;
        }
    }
    // The iterator is dereferenced unchecked, so the precursor must have at least one peak in its
    // band.
    return std::max_element(sums.begin(), sums.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// Passes when the peak closest to mz lies within that peak's own width. At m/z 500 and a width of
// 0.01, a nearest peak at 500.008 passes and one at 500.012 fails. The emptiness check has to come
// first because the nearest peak is dereferenced.
void expectPeakNear(const Chunk& c, double mz) {
    const auto& peaks = c.peaklist.getColumn<tags::MZ>();
    const auto& fwhm = c.peaklist.getColumn<tags::FWHM<tags::MZ>>();
    ASSERT_FALSE(peaks.empty());
    const auto nearest = std::min_element(peaks.begin(), peaks.end(),
                                          [&](double a, double b) { return std::abs(a - mz) < std::abs(b - mz); });
    // The columns are parallel, so the peak's position in the m/z column also finds its width.
    const auto k = static_cast<std::size_t>(nearest - peaks.begin());
    EXPECT_NEAR(*nearest, mz, fwhm[k]) << "precursor " << c.precursorInfo.precursorId;
}

TEST(TimsDorixInputAlgo, ChunkPerPrecursor) {
    for (const auto kind : {MsMsKind::Dorix, MsMsKind::AutoMsms}) {
        const bool dorix = kind == MsMsKind::Dorix;
        SCOPED_TRACE(dorix ? "dorix" : "auto");
        const auto& d = dataset(dorix ? "dorix" : "auto", kind);
        Producer p;
        const auto chunks = p.drain(inputOf(d), readAll());
        // Has to be an assertion that stops the test, since the loop uses the same k for the
        // chunks and the generated precursors.
        ASSERT_EQ(chunks.size(), d.precursors.size());
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const auto& c = chunks[k];
            EXPECT_EQ(c.precursorInfo.precursorId, static_cast<std::uint64_t>(d.precursors[k].id));
            EXPECT_EQ(c.precursorInfo.dorixInfo.has_value(), dorix);
            EXPECT_FALSE(c.mobilityRange.has_value());
            // The expected m/z comes from the generator's raw scans and calibration, not from the
            // reader, so the peak finding is checked against an independent value.
            expectPeakNear(c, d.mz.indexToMz(strongestIndex(d, d.precursors[k])));
            // Default peak width: constant resolution 50,000.
            const auto& mz = c.peaklist.getColumn<tags::MZ>();
            const auto& fwhm = c.peaklist.getColumn<tags::FWHM<tags::MZ>>();
            for (std::size_t i = 0; i < mz.size(); ++i) EXPECT_DOUBLE_EQ(fwhm[i], mz[i] / 50000.0);
            EXPECT_TRUE(std::is_sorted(mz.begin(), mz.end()));
        }
        EXPECT_EQ(p.body.readerCounter, d.precursors.size());
        EXPECT_EQ(p.body.precursorsRead, d.precursors.size());
        // The last report is made with the final precursor still outstanding, so it stays below 1:
        // with 20 precursors it is 1 - 1/20 = 0.95.
        EXPECT_DOUBLE_EQ(p.callback.progress().back(), 1.0 - 1.0 / static_cast<double>(d.precursors.size()));
        EXPECT_TRUE(p.callback.events().empty());
    }
}

// Reads the same input twice, with apex and with area intensities. The option may change only the
// intensities: the m/z columns must be identical and no area may fall below its apex value.
TEST(TimsDorixInputAlgo, PeakWidthAndAreaIntensities) {
    MsInputInfo info = inputOf(dataset("dorix", MsMsKind::Dorix));
    info.peakWidthEstimation.behavior = vexo::algorithm::PeakWidthBehavior::constantWidth;
    info.peakWidthEstimation.parameter = 0.02;
    Producer apex;
    Producer area({{"useAreaAsIntensity", boost::any(true)}});
    const auto a = apex.drain(info, readAll());
    const auto b = area.drain(info, readAll());
    ASSERT_EQ(a.size(), b.size());
    ASSERT_FALSE(a.empty());
    // Without one strictly larger area the test would also pass if the option had no effect, as
    // equal intensities satisfy the comparison in the loop.
    bool wider = false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].peaklist.getColumn<tags::MZ>(), b[k].peaklist.getColumn<tags::MZ>());
        const auto& ia = a[k].peaklist.getColumn<tags::Intensity>();
        const auto& ib = b[k].peaklist.getColumn<tags::Intensity>();
        for (std::size_t i = 0; i < ia.size(); ++i) {
            EXPECT_GE(ib[i], ia[i]);
            wider = wider || ib[i] > ia[i];
        }
        for (double w : a[k].peaklist.getColumn<tags::FWHM<tags::MZ>>()) EXPECT_EQ(w, 0.02);
    }
    EXPECT_TRUE(wider);
    // A default estimator uses the constant resolution of 50,000, so m/z 500 gives 500 / 50000 =
    // 0.01. This is the contrast to the constant width of 0.02 above.
    vexo::algorithm::PeakWidthEstimator resolution;
    EXPECT_DOUBLE_EQ(resolution.getPeakWidth(500.0), 0.01);
}

// Frames of one acquisition can carry different m/z and mobility calibrations: each
// precursor's peak list and description must use its own frame's, whatever precursor came
// before it.
TEST(TimsDorixInputAlgo, CalibrationOfEachPrecursorsFrame) {
    for (const auto kind : {MsMsKind::Dorix, MsMsKind::AutoMsms}) {
        const bool dorix = kind == MsMsKind::Dorix;
        SCOPED_TRACE(dorix ? "dorix" : "auto");
        // The statements below change the database, so this needs its own acquisition. The cached
        // one of the same kind stays as generated and serves as the baseline further down.
        const auto d = freshDataset(dorix ? "two-calibrations-dorix" : "two-calibrations-auto", kind);
        sql(d.directory,
            "INSERT INTO MzCalibration SELECT 2, ModelType, DigitizerTimebase, DigitizerDelay + 40, T1, T2, "
            "dC1, dC2, C0, C1, C2, C3, C4 FROM MzCalibration WHERE Id = 1");
        // Every second frame that precursors are calibrated with (DORIX: the parent frame)
        // gets the second calibration.
        const auto calibrationFrame = [&](const timsgen::PrecursorRecord& p) { return dorix ? p.parent : p.id; };
        // Collects the calibration frames in precursor order and drops only adjacent repeats: 1,
        // 1, 5, 5, 9 becomes 1, 5, 9. A frame that came back later would be listed again.
        std::vector<std::int64_t> frames;
        for (const auto& p : d.precursors) {
            if (frames.empty() || frames.back() != calibrationFrame(p)) frames.push_back(calibrationFrame(p));
        }
        // With three frames the reader meets the first calibration, then the second, then the
        // first again, so both the change and the way back are exercised.
        ASSERT_GE(frames.size(), 3u);
        // Takes the odd positions as a comma-separated list for the IN clause; from 1, 5, 9 only 5
        // is taken.
        std::string second;
        for (std::size_t k = 1; k < frames.size(); k += 2)
            second += (second.empty() ? "" : ",") + std::to_string(frames[k]);
        sql(d.directory,
            "INSERT INTO TimsCalibration SELECT 2, ModelType, C0, C1, C2, C3, C4, C5, C6 * 1.01, C7, C8, C9 "
            "FROM TimsCalibration WHERE Id = 1");
        sql(d.directory, "UPDATE Frames SET MzCalibration = 2, TimsCalibration = 2 WHERE Id IN (" + second + ")");

        Producer all;
        const auto chunks = all.drain(inputOf(d), readAll());
        ASSERT_EQ(chunks.size(), d.precursors.size());
        // The same kind and options under another name, with the calibrations left alone. A
        // difference from it at the same k is therefore put down to the second calibration.
        const auto unchanged = Producer().drain(inputOf(dataset(dorix ? "dorix" : "auto", kind)), readAll());
        ASSERT_EQ(unchanged.size(), chunks.size());
        std::size_t moved = 0, movedIndex = 0, movedMobility = 0;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const std::uint64_t id = chunks[k].precursorInfo.precursorId;
            // Reads this precursor again with a new body that delivers no other one. No earlier
            // delivered precursor can leave its calibration behind there, so the values must match
            // exactly, without a tolerance.
            DorixReaderConfig one;
            one.requestedPrecursorIds = {id};
            const auto alone = Producer().drain(inputOf(d), one);
            ASSERT_EQ(alone.size(), 1u) << id;
            EXPECT_EQ(chunks[k].peaklist.getColumn<tags::MZ>(), alone[0].peaklist.getColumn<tags::MZ>()) << id;
            EXPECT_EQ(chunks[k].peaklist.getColumn<tags::Intensity>(), alone[0].peaklist.getColumn<tags::Intensity>())
                << id;
            const auto& a = chunks[k].precursorInfo;
            const auto& b = alone[0].precursorInfo;
            EXPECT_EQ(a.isolationIndex, b.isolationIndex) << id;
            EXPECT_EQ(a.isolationMz, b.isolationMz) << id;
            EXPECT_EQ(a.monoisotopicMz, b.monoisotopicMz) << id;
            // Stops the test on a mismatch, because dorixInfo is dereferenced just below.
            ASSERT_EQ(a.dorixInfo.has_value(), dorix);
            if (dorix) {
                EXPECT_EQ(a.dorixInfo->peakMobility, b.dorixInfo->peakMobility) << id;
                EXPECT_EQ(a.dorixInfo->mobilityWindow, b.dorixInfo->mobilityWindow) << id;
                if (a.dorixInfo->peakMobility != unchanged[k].precursorInfo.dorixInfo->peakMobility) ++movedMobility;
            }
            if (chunks[k].peaklist.getColumn<tags::MZ>() != unchanged[k].peaklist.getColumn<tags::MZ>()) ++moved;
            if (a.isolationIndex != unchanged[k].precursorInfo.isolationIndex) ++movedIndex;
        }
        // The second calibrations move the peaks, the precursor's index and (DORIX) its
        // mobility for the frames that use them.
        for (const std::size_t n : {moved, movedIndex}) {
            // Zero would mean that the second calibration was never applied, and the full count
            // that it was applied to frames that keep the first.
            EXPECT_GT(n, 0u);
            EXPECT_LT(n, chunks.size());
        }
        if (dorix) {
            EXPECT_GT(movedMobility, 0u);
            EXPECT_LT(movedMobility, chunks.size());
        }
    }
}

TEST(TimsDorixInputAlgo, RequestedPrecursors) {
    const auto& d = dataset("dorix", MsMsKind::Dorix);
    ASSERT_GE(d.precursors.size(), 10u);
    // The expectations below treat ids as positions counted from 1, for example when readerCounter
    // is compared with the last requested id.
    ASSERT_EQ(d.precursors[9].id, 10);
    // skipped counts the unrequested precursors before the last requested one, which is second -
    // 2. For 2 and 4 these are 1 and 3; for 5 and 9 they are 1 to 4 and 6 to 8, seven in all.
    struct Case {
        std::uint64_t first, second;
        std::size_t skipped;
    };
    // The producer stops after the last requested precursor, never reading the next one.
    for (const Case c : {Case{2, 4, 2}, Case{5, 9, 7}}) {
        SCOPED_TRACE(c.second);
        // One capture per case, so that the records of the first case don't enter the counts of
        // the second.
        LogCapture log;
        DorixReaderConfig config;
        config.requestedPrecursorIds = {c.first, c.second};
        Producer p;
        const auto chunks = p.drain(inputOf(d), config);
        ASSERT_EQ(chunks.size(), 2u);
        EXPECT_EQ(chunks[0].precursorInfo.precursorId, c.first);
        EXPECT_EQ(chunks[1].precursorInfo.precursorId, c.second);
        EXPECT_EQ(p.body.readerCounter, c.second);
        EXPECT_EQ(log.count("Skipping Precursor #"), c.skipped);
        EXPECT_EQ(log.count("Msms peaklists for 2 precursors have been read."), 1u);
    }
    LogCapture log;

    // Nothing requested: no reader, finished at once.
    Producer none;
    EXPECT_TRUE(none.drain(inputOf(d), DorixReaderConfig{}).empty());
    EXPECT_EQ(log.count("not reading any DORIX/AutoMsms data."), 1u);
}

// Several mobility ranges for one precursor give one chunk per range, in the order of the ranges
// and all with the same precursor id.
TEST(TimsDorixInputAlgo, MobilityStripes) {
    const auto& d = dataset("dorix", MsMsKind::Dorix);
    DorixReaderConfig config;
    config.requestedPrecursorIds = {1};
    const std::vector<std::pair<double, double>> ranges = {{0.6, 1.6}, {0.9, 1.0}, {1.2, 1.4}};
    config.mobilityRanges[1] = ranges;
    Producer p;
    std::vector<Chunk> chunks;
    std::vector<std::uint64_t> counters;
    // Steps by hand instead of using drain, because the counter has to be seen after each call.
    for (int calls = 0; !p.body.isExhausted() && calls < 10; ++calls) {
        Chunk c;
        p.body.process(inputOf(d), config, c);
        counters.push_back(p.body.readerCounter);
        chunks.push_back(std::move(c));
    }
    ASSERT_EQ(chunks.size(), 3u);
    // The precursor counts as read only with its last stripe, so the counter stays at 0 for two
    // calls and becomes 1 on the third.
    EXPECT_EQ(counters, (std::vector<std::uint64_t>{0, 0, 1}));
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(chunks[k].precursorInfo.precursorId, 1u);
        ASSERT_TRUE(chunks[k].mobilityRange);
        EXPECT_EQ(*chunks[k].mobilityRange, ranges[k]);
    }
    // The whole mobility range holds at least the peaks of a narrower stripe.
    EXPECT_GE(chunks[0].peaklist.size(), chunks[1].peaklist.size());

    // A reversed range is refused.
    DorixReaderConfig reversed = config;
    reversed.mobilityRanges[1] = {{1.4, 1.2}};
    // Needs a new Producer, since p is already exhausted.
    Producer q;
    Chunk c;
    EXPECT_EQ(eventOf([&] { q.body.process(inputOf(d), reversed, c); }).first, "ReaderException");
}

TEST(TimsDorixInputAlgo, ResolutionTooLowForTheFrameIsNamed) {
    // The peak finder's windows widen with the index up to 201 indices; a low resolution does not
    // reach the end of a frame. The error names the option and the resolution that the frame
    // needs; raised to it, the reading gets past that frame (a later frame may need more).
    const auto& d = dataset("dorix", MsMsKind::Dorix);
    const std::string mark = "needs a resolution of at least ";
    // Starts far too low so that the first attempt fails. Each failure supplies the resolution for
    // the next attempt, until a whole read succeeds or the 20 attempts are used up.
    double resolution = 1.0;
    std::vector<std::string> events;
    std::size_t read = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(resolution);
        LogCapture log;
        Producer p({{"sumPeakFinderResolution", boost::any(resolution)}});
        std::vector<Chunk> chunks;
        // chunks is assigned only if drain returns, so a read that fails halfway leaves it empty.
        const auto e = eventOf([&] { chunks = p.drain(inputOf(d), readAll()); });
        if (e.first == "<none>") {
            // Set only on success. If all attempts fail, read stays 0 and the last comparison of
            // the test reports it.
            read = chunks.size();
            break;
        }
        events.push_back(e.first);
        EXPECT_EQ(e.second, inputOf(d).fileName);
        // A failed body must count as exhausted, or a caller that loops on isExhausted would go on
        // calling it.
        EXPECT_TRUE(p.body.isExhausted());
        // The two records of every reading error, then why and what the frame needs.
        const auto lines = log.lines();
        std::vector<std::string> errors;
        for (const auto& line : lines) {
            if (line.find("[ERROR]") != std::string::npos) errors.push_back(line);
        }
        // Guards the indexing below; with three records, the last one is also distinct from the
        // first two.
        ASSERT_GE(errors.size(), 3u) << log.text();
        EXPECT_NE(errors[0].find("Exception while executing zarn::TimsMsmsInputAlgo for " + inputOf(d).fileName +
                                 ": setWidths() reached maximum width."),
                  std::string::npos)
            << errors[0];
        EXPECT_NE(errors[1].find("boost::diagnostic_information() = "), std::string::npos) << errors[1];
        EXPECT_NE(errors.back().find(fmt::format("the sum peak finder resolution {} (option "
                                                 "--Dorix.sumPeakFinderResolution) is too low for the frame's index "
                                                 "range",
                                                 resolution)),
                  std::string::npos)
            << log.text();
        const std::string text = log.text();
        const auto at = text.find(mark);
        ASSERT_NE(at, std::string::npos);
        // stod reads the number right after the mark and stops at the first character that can't
        // belong to it.
        const double needed = std::stod(text.substr(at + mark.size()));
        // The named resolution must be higher than the one just tried, otherwise the next attempt
        // would fail in the same way.
        ASSERT_GT(needed, resolution);
        resolution = needed;
    }
    // At least one failure is required; without it, none of the checks on the messages would have
    // run.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events, std::vector<std::string>(events.size(), "ReaderException"));
    EXPECT_EQ(read, d.precursors.size());
}

TEST(TimsDorixInputAlgo, EventsAndPlaceholders) {
    const auto& d = dataset("dorix", MsMsKind::Dorix);
    {
        TimsDorixInputAlgo body;
        // Equal bounds are refused too, and already by setParameters, before any input is touched.
        const auto e = eventOf([&] {
            body.setParameters(parametersOf<TimsDorixInputAlgo>(
                {{"rtMinInSeconds", boost::any(5.0)}, {"rtMaxInSeconds", boost::any(5.0)}}));
        });
        EXPECT_EQ(e.first, "InvalidParameters");
        EXPECT_EQ(e.second,
                  "rtMinInSeconds must be smaller than rtMaxInSeconds. rtMinInSeconds = 5, rtMaxInSeconds = 5");
    }
    {
        LogCapture log;
        DorixReaderConfig config;
        config.requestedPrecursorIds = {1};
        // The acquisition lasts 0.25 minutes, or 15 seconds, so a window that begins at 1,000,000
        // seconds holds no precursor. The event is thrown although this Producer has a callback,
        // unlike FileCannotOpen below.
        Producer p({{"rtMinInSeconds", boost::any(1e6)}, {"rtMaxInSeconds", boost::any(2e6)}});
        Chunk c;
        EXPECT_EQ(eventOf([&] { p.body.process(inputOf(d), config, c); }),
                  std::make_pair(std::string("NoPrecursors"), std::string()));
        EXPECT_TRUE(p.body.isExhausted());
        EXPECT_EQ(log.count("does not contain any precursors in rt = ["), 1u);
    }
    {
        MsInputInfo info;
        info.fileName = (tempRoot() / "none.d" / "analysis.wmx").string();
        // With a callback the event is recorded and not thrown: drain returns normally, just
        // without chunks.
        Producer p;
        EXPECT_TRUE(p.drain(info, readAll()).empty());
        EXPECT_EQ(p.callback.eventNames(), std::vector<std::string>{"FileCannotOpen"});
        TimsDorixInputAlgo silent;  // without a callback the event is thrown
        Chunk c;
        EXPECT_EQ(eventOf([&] { silent.process(info, readAll(), c); }).first, "FileCannotOpen");
    }
    {
        // Precursors whose MS/MS frames all drop out of the walk are skipped and counted.
        const auto fresh = freshDataset("placeholder", MsMsKind::Dorix);
        const auto& last = fresh.precursors.back();
        std::string ids;
        for (auto f : last.frames) ids += (ids.empty() ? "" : ",") + std::to_string(f);
        sql(fresh.directory, "UPDATE Frames SET PropertyGroup = 99 WHERE Id IN (" + ids + ")");
        // Precursors can share their MS/MS frames, so changing the last one's frames may empty
        // others as well. Every precursor with the same frame list is counted, and the chunk and
        // log counts below are measured against that number.
        std::size_t affected = 0;
        for (const auto& q : fresh.precursors) affected += q.frames == last.frames ? 1 : 0;
        LogCapture log;
        Producer p;
        const auto chunks = p.drain(inputOf(fresh), readAll());
        EXPECT_EQ(chunks.size(), fresh.precursors.size() - affected);
        EXPECT_EQ(log.count("Precursor #" + std::to_string(last.id) + " has no MS/MS frames, skipped."), 1u);
        EXPECT_EQ(log.count("has no MS/MS frames, skipped."), affected);
        // The sequential reader names each of them once as it builds the placeholder.
        EXPECT_EQ(log.count("There are no frames for the current precursor #" + std::to_string(last.id)), 1u);
        EXPECT_EQ(log.count("There are no frames for the current precursor #"), affected);
        // Skipped precursors advance the counter as well, so it reaches the total although fewer
        // chunks were delivered.
        EXPECT_EQ(p.body.readerCounter, p.body.numPrecursors);
    }
}

}  // namespace
