/*
 * Checks the packed byte record that StructuredClusterWriter makes from a Peaks4d table against
 * values worked out by hand. TestPool asks the writer for a size, lets it write and returns an
 * offset; Reader, readHeader and readFrames then decode the bytes from there. These helpers spell
 * out the record layout a second time, so a changed field order or width must be changed here too.
 * Input rows come by rising retention time and, within a frame, falling mobility, which the record
 * turns round.
 */
#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"

#include "vexo/nupf/core/events.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace vexo::algorithm;
using vexo::algorithm::lcms_cluster_deisotoping::MemoryWriter;
using vexo::algorithm::lcms_cluster_deisotoping::StructuredClusterWriter;

namespace {

/// A pool as the de-isotoping has one: asks the size, writes at its fill position,
/// advances by the bytes written; an exception leaves the fill position unchanged.
class TestPool {
public:
    // Gives an offset and not a pointer because a later write may resize bytes_ and move the
    // storage. size() is only a reservation: the next record starts right behind the bytes really
    // written, even when fewer were used.
    std::optional<std::size_t> write(const MemoryWriter& writer) {
        const std::size_t n = writer.size();
        if (n == 0) return std::nullopt;
        if (bytes_.size() < fill_ + n) bytes_.resize(fill_ + n);
        const std::size_t at = fill_;
        // fill_ moves only once write() has returned. If it throws, bytes_ stays enlarged, but the
        // next record starts at the same offset and overwrites the partial one.
        fill_ += writer.write(bytes_.data() + at);
        lastReserved = n;
        return at;
    }
    const unsigned char* at(std::size_t offset) const { return bytes_.data() + offset; }
    std::size_t fill() const { return fill_; }
    std::size_t lastReserved = 0;

private:
    std::vector<unsigned char> bytes_;
    std::size_t fill_ = 0;
};

/// Reads packed values in order.
class Reader {
public:
    explicit Reader(const unsigned char* p) : p_(p) {}
    template <class T>
    T get() {
        T v;
        // memcpy is needed because packed values need not be aligned: apexMz, a double, begins at
        // byte 8 + 3 * 4 = 20. Types must be asked for in exactly the written order, as nothing in
        // the bytes marks them.
        std::memcpy(&v, p_, sizeof v);
        p_ += sizeof v;
        return v;
    }

private:
    const unsigned char* p_;
};

// In the record the fields take 8 + 3 * 4 + 8 + 4 * 4 + 2 * 8 + 4 = 64 bytes. The struct may
// contain padding, so it is filled field by field and not copied as a block.
struct Header {
    std::uint64_t n;
    float mean, apexRt, apexMob;
    double apexMz;
    float firstRt, lastRt, mobMin, mobMax;
    double mzMin, mzMax;
    std::uint32_t frames;
};
struct DecodedSpectrum {
    float mobility;
    std::vector<double> mz;
    std::vector<float> intensity;
};
struct DecodedFrame {
    float rt;
    std::vector<DecodedSpectrum> spectra;
};

// Each get() advances r, so the statement order is the layout; afterwards r stands at the first
// frame, where readFrames() goes on.
Header readHeader(Reader& r) {
    Header h;
    h.n = r.get<std::uint64_t>();
    h.mean = r.get<float>();
    h.apexRt = r.get<float>();
    h.apexMob = r.get<float>();
    h.apexMz = r.get<double>();
    h.firstRt = r.get<float>();
    h.lastRt = r.get<float>();
    h.mobMin = r.get<float>();
    h.mobMax = r.get<float>();
    h.mzMin = r.get<double>();
    h.mzMax = r.get<double>();
    h.frames = r.get<std::uint32_t>();
    return h;
}

std::vector<DecodedFrame> readFrames(Reader& r, std::uint32_t count) {
    std::vector<DecodedFrame> frames(count);
    for (auto& f : frames) {
        f.rt = r.get<float>();
        f.spectra.resize(r.get<std::uint32_t>());
        for (auto& s : f.spectra) {
            s.mobility = r.get<float>();
            const auto p = r.get<std::uint32_t>();
            // All m/z values of a spectrum come before all its intensities, hence two loops: p = 2
            // means 16 bytes of doubles, then 8 bytes of floats.
            for (std::uint32_t i = 0; i < p; ++i) s.mz.push_back(r.get<double>());
            for (std::uint32_t i = 0; i < p; ++i) s.intensity.push_back(r.get<float>());
        }
    }
    return frames;
}

struct Row {
    double mz;
    float mob, rt, intensity;
};
// Rows go in unsorted, so that a test can also build an order the writer must refuse.
Peaks4d table(const std::vector<Row>& rows) {
    Peaks4d t;
    for (const auto& r : rows) t.push_back(r.mz, r.mob, r.rt, r.intensity);
    return t;
}

}  // namespace

TEST(StructuredClusterWriter, EmptyTableGivesTheBareHeader) {
    const Peaks4d empty;
    TestPool pool;
    // The second argument is the smallest retention time step between frames, the third the
    // smallest mobility step between spectra; a smaller step that is not zero raises an event.
    const StructuredClusterWriter<Peaks4d> writer(empty, 0.001f, 0.00001f);
    EXPECT_EQ(writer.size(), 64u);
    const auto at = pool.write(writer);
    ASSERT_TRUE(at);
    EXPECT_EQ(pool.fill(), 64u);
    for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(pool.at(*at)[i], 0u) << i;
}

// One peak costs the header of 64 bytes, a frame head of 8, a spectrum head of 8 and 8 + 4 for its
// values: 92, with nothing reserved in excess.
TEST(StructuredClusterWriter, OneRowFillsItsReservationExactly) {
    const auto t = table({{500.0, 1.0f, 10.0f, 7.0f}});
    TestPool pool;
    const StructuredClusterWriter<Peaks4d> writer(t, 0.001f, 0.00001f);
    const auto at = pool.write(writer);
    ASSERT_TRUE(at);
    EXPECT_EQ(pool.lastReserved, 92u);
    EXPECT_EQ(pool.fill(), 92u);
    Reader r(pool.at(*at));
    const Header h = readHeader(r);
    EXPECT_EQ(h.n, 1u);
    EXPECT_EQ(h.mean, 7.0f);
    EXPECT_EQ(h.apexRt, 10.0f);
    EXPECT_EQ(h.apexMob, 1.0f);
    EXPECT_EQ(h.apexMz, 500.0);
    EXPECT_EQ(h.firstRt, 10.0f);
    EXPECT_EQ(h.lastRt, 10.0f);
    EXPECT_EQ(h.mobMin, 1.0f);
    EXPECT_EQ(h.mobMax, 1.0f);
    EXPECT_EQ(h.mzMin, 500.0);
    EXPECT_EQ(h.mzMax, 500.0);
    ASSERT_EQ(h.frames, 1u);
    const auto frames = readFrames(r, h.frames);
    EXPECT_EQ(frames[0].rt, 10.0f);
    ASSERT_EQ(frames[0].spectra.size(), 1u);
    EXPECT_EQ(frames[0].spectra[0].mobility, 1.0f);
    EXPECT_EQ(frames[0].spectra[0].mz, std::vector<double>{500.0});
    EXPECT_EQ(frames[0].spectra[0].intensity, std::vector<float>{7.0f});
}

TEST(StructuredClusterWriter, FramesAndSpectraInRecordOrder) {
    // frame 10: mobilities 1.2, 1.1, 1.1 (two spectra); frame 11: 0.9; most intense row 0
    const auto t = table({{600.5, 1.2f, 10.0f, 90.0f},
                          {601.0, 1.1f, 10.0f, 5.0f},
                          {600.0, 1.1f, 10.0f, 8.0f},
                          {599.0, 0.9f, 11.0f, 3.0f}});
    TestPool pool;
    const auto at = pool.write(StructuredClusterWriter<Peaks4d>(t, 0.001f, 0.00001f));
    ASSERT_TRUE(at);
    Reader r(pool.at(*at));
    const Header h = readHeader(r);
    // The mean is not weighted: 106 / 4 = 26.5, which a float holds exactly, so no tolerance is
    // needed.
    EXPECT_EQ(h.mean, (90.0f + 5.0f + 8.0f + 3.0f) / 4.0f);
    EXPECT_EQ(h.apexRt, 10.0f);
    EXPECT_EQ(h.apexMob, 1.2f);
    EXPECT_EQ(h.apexMz, 600.5);
    EXPECT_EQ(h.firstRt, 10.0f);
    EXPECT_EQ(h.lastRt, 11.0f);
    EXPECT_EQ(h.mobMin, 0.9f);
    EXPECT_EQ(h.mobMax, 1.2f);
    EXPECT_EQ(h.mzMin, 599.0);
    EXPECT_EQ(h.mzMax, 601.0);
    ASSERT_EQ(h.frames, 2u);
    const auto frames = readFrames(r, h.frames);
    ASSERT_EQ(frames[0].spectra.size(), 2u);
    EXPECT_EQ(frames[0].spectra[0].mobility, 1.1f);  // ascending mobility
    // Both rows at mobility 1.1 form one spectrum, sorted by m/z with the intensities moved along.
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(frames[0].spectra[0].mz, (std::vector<double>{600.0, 601.0}));
    EXPECT_EQ(frames[0].spectra[0].intensity, (std::vector<float>{8.0f, 5.0f}));
    EXPECT_EQ(frames[0].spectra[1].mobility, 1.2f);
    EXPECT_EQ(frames[1].rt, 11.0f);
    ASSERT_EQ(frames[1].spectra.size(), 1u);
    EXPECT_EQ(frames[1].spectra[0].mz, std::vector<double>{599.0});
    // bytes written: header, 2 frame heads, 3 spectrum heads, 4 peaks
    EXPECT_EQ(pool.fill(), 64u + 2 * 8 + 3 * 8 + 4 * 12);
}

// Neither 0 nor -1 counts as an apex, so the apex fields stay 0 although the table has peaks.
TEST(StructuredClusterWriter, EqualMzSortsByIntensityAndZeroIntensityIsNeverTheApex) {
    const auto t = table({{500.0, 1.0f, 10.0f, 0.0f}, {500.0, 1.0f, 10.0f, -1.0f}});
    TestPool pool;
    const auto at = pool.write(StructuredClusterWriter<Peaks4d>(t, 0.001f, 0.00001f));
    Reader r(pool.at(*at));
    const Header h = readHeader(r);
    EXPECT_EQ(h.apexRt, 0.0f);
    EXPECT_EQ(h.apexMob, 0.0f);
    EXPECT_EQ(h.apexMz, 0.0);
    const auto frames = readFrames(r, h.frames);
    EXPECT_EQ(frames[0].spectra[0].intensity, (std::vector<float>{-1.0f, 0.0f}));
}

TEST(StructuredClusterWriter, OrderViolationsRaiseEventsAndTheWriteLeavesNoTrace) {
    struct Case {
        std::vector<Row> rows;
        std::string event;
    };
    // Each case breaks one rule between neighbouring rows: a mobility step of 0.000005 is under
    // the limit of 0.00001, 0.9 to 1.0 rises within a frame, a time step of 0.0005 is under 0.001,
    // and 10 to 9 runs backwards. Equal values are allowed and continue the same spectrum or
    // frame.
    const Case cases[] = {
        {{{500, 1.0f, 10.0f, 1}, {501, 0.999995f, 10.0f, 1}}, "smallMobilityDelta"},
        {{{500, 0.9f, 10.0f, 1}, {501, 1.0f, 10.0f, 1}}, "wrongMobilityOrder"},
        {{{500, 1.0f, 10.0f, 1}, {501, 1.0f, 10.0005f, 1}}, "smallRtDelta"},
        {{{500, 1.0f, 10.0f, 1}, {501, 1.0f, 9.0f, 1}}, "wrongRtOrder"},
    };
    TestPool pool;
    // A valid record comes first, so that the fill position to be kept is 92 and not just the
    // initial 0.
    ASSERT_TRUE(pool.write(StructuredClusterWriter<Peaks4d>(table({{1, 1, 1, 1}}), 0.001f, 0.00001f)));
    const std::size_t before = pool.fill();
    for (const auto& c : cases) {
        const auto t = table(c.rows);
        try {
            pool.write(StructuredClusterWriter<Peaks4d>(t, 0.001f, 0.00001f));
            ADD_FAILURE() << "no event for " << c.event;
        } catch (const vexo::nupf::ProcessingEvent& e) {
            EXPECT_EQ(e.name, c.event);
            // Scans one mobility apart point at the acquisition's calibration: the detail says where.
            EXPECT_EQ(e.detail, c.event == "smallMobilityDelta"
                                    ? "retention time 10 s: scans at mobility 1 and 0.999995 1/K0 lie less than 1e-05 "
                                      "apart; the acquisition's mobility calibration (TimsCalibration) does not "
                                      "separate them"
                                    : "");
        }
        EXPECT_EQ(pool.fill(), before) << c.event;
    }
}

TEST(StructuredClusterWriter, RecordSizeIsWhatAnOrderedTableWrites) {
    const std::vector<Row> threeSpectra = {{700.0, 1.3f, 5.0f, 1.0f}, {702.0, 1.2f, 5.0f, 2.0f},
                                           {701.0, 1.2f, 5.0f, 3.0f}, {700.5, 1.2f, 5.0f, 4.0f},
                                           {703.0, 1.1f, 5.0f, 5.0f}, {704.0, 1.0f, 6.0f, 6.0f}};
    // The exact sizes are 64, 92, 184, 148 and 116 bytes. threeSpectra has 2 frames, 4 spectra and
    // 6 peaks: 64 + 2 * 8 + 4 * 8 + 6 * 12 = 184. The last case shares one frame head and one
    // spectrum head among three peaks, so it is smaller than the case before it.
    const std::vector<std::vector<Row>> cases = {
        {},
        {{500.0, 1.0f, 10.0f, 7.0f}},
        threeSpectra,
        {{500.0, 1.0f, 10.0f, 1.0f}, {500.0, 1.0f, 11.0f, 1.0f}, {500.0, 1.0f, 12.0f, 1.0f}},
        {{500.0, 1.0f, 10.0f, 1.0f}, {499.0, 1.0f, 10.0f, 2.0f}, {498.0, 1.0f, 10.0f, 3.0f}},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto t = table(cases[c]);
        const StructuredClusterWriter<Peaks4d> writer(t, 0.001f, 0.00001f);
        TestPool pool;
        ASSERT_TRUE(pool.write(writer)) << c;
        EXPECT_EQ(writer.recordSize(), pool.fill()) << c;
        EXPECT_LE(writer.recordSize(), writer.size()) << c;
    }

    // A frame of three spectra comes out by rising mobility, each sorted by m/z.
    const auto t = table(threeSpectra);
    TestPool pool;
    const auto at = pool.write(StructuredClusterWriter<Peaks4d>(t, 0.001f, 0.00001f));
    Reader r(pool.at(*at));
    const Header h = readHeader(r);
    EXPECT_EQ(h.mobMin, 1.0f);
    EXPECT_EQ(h.mobMax, 1.3f);
    EXPECT_EQ(h.mzMin, 700.0);
    EXPECT_EQ(h.mzMax, 704.0);
    const auto frames = readFrames(r, h.frames);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0].spectra.size(), 3u);
    EXPECT_EQ(frames[0].spectra[0].mobility, 1.1f);
    EXPECT_EQ(frames[0].spectra[0].mz, std::vector<double>{703.0});
    EXPECT_EQ(frames[0].spectra[1].mobility, 1.2f);
    EXPECT_EQ(frames[0].spectra[1].mz, (std::vector<double>{700.5, 701.0, 702.0}));
    EXPECT_EQ(frames[0].spectra[1].intensity, (std::vector<float>{4.0f, 3.0f, 2.0f}));
    EXPECT_EQ(frames[0].spectra[2].mobility, 1.3f);
    EXPECT_EQ(frames[0].spectra[2].mz, std::vector<double>{700.0});
    EXPECT_EQ(frames[1].spectra[0].mz, std::vector<double>{704.0});
}
