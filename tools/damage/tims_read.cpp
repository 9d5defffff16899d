// Reading an ion-mobility acquisition as the program does, with the plausibility
// rules of what a reader may deliver.
#include "damage.hpp"

#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vexo::damage {

namespace fs = std::filesystem;

namespace {

using Frame = vexo::algorithm::DataFrame<int, int>;
using vexo::calibration::ICalibrationTransformator;
using vexo::calibration::tims::ITransformator;

bool plausibleMz(double mz) { return std::isfinite(mz) && mz > 0.0 && mz <= 100000.0; }
bool plausibleOneOverK0(double v) { return std::isfinite(v) && v > 0.0 && v < 10.0; }

/// "" when every scan holds indices within the bins, strictly increasing, with
/// non-negative intensities of plausible m/z, and every scan with peaks a plausible 1/K0.
std::string checkFrame(std::int64_t frameId, const Frame& frame, std::uint32_t numBins,
                       const ICalibrationTransformator& mz, const ITransformator& mobility) {
    for (std::size_t s = 0; s < frame.numScans(); ++s) {
        const auto [idx, val] = frame.scan(s);
        if (!idx.empty() && !plausibleOneOverK0(mobility.scanNumberToOneOverK0(double(s))))
            return fmt::format("frame {} scan {}: 1/K0 {}", frameId, s, mobility.scanNumberToOneOverK0(double(s)));
        for (std::size_t i = 0; i < idx.size(); ++i) {
            if (idx[i] < 0 || static_cast<std::uint32_t>(idx[i]) >= numBins || (i > 0 && idx[i] <= idx[i - 1]))
                return fmt::format("frame {} scan {}: index {} after {}", frameId, s, idx[i], i > 0 ? idx[i - 1] : -1);
            if (val[i] < 0) return fmt::format("frame {} scan {}: intensity {}", frameId, s, val[i]);
            const double m = mz.DIndexToMass(double(idx[i]));
            if (!plausibleMz(m)) return fmt::format("frame {} scan {}: m/z {} at index {}", frameId, s, m, idx[i]);
        }
    }
    return "";
}

/// Every frame of the table through the reader, as tims-dump reads one.
std::string readEveryFrame(const fs::path& dir) {
    vexo::io::tims::WmxReader reader(dir.string(), boost::none);
    std::vector<std::pair<std::int64_t, std::int64_t>> frames;
    {
        CppSQLite3Query q = reader.getDatabase()->execQuery("SELECT Id, NumScans FROM Frames ORDER BY Id");
        for (; !q.eof() && frames.size() < 10000; q.nextRow())
            frames.emplace_back(q.getInt64Field(0, 0), q.getInt64Field(1, 0));
    }
    Frame frame;
    vexo::io::tims::ScanSink sink;
    for (const auto& [id, numScans] : frames) {
        frame.reset();
        reader.decodeScanRange(id, 0, static_cast<unsigned>(numScans), sink, frame,
                               vexo::io::tims::NormalizationType::ReaderDefault);
        const auto mz = reader.getMzTrafo(id, true);
        const auto mobility = reader.getMobTrafo(id);
        const std::string problem = checkFrame(id, frame, reader.numBins(), *mz, *mobility);
        if (!problem.empty()) return problem;
    }
    return "";
}

/// The MS1 frames and the MS/MS spectra through the sequential frame reader, as the
/// feature finder reads them.
std::string readSequentially(const fs::path& dir) {
    for (int isDorix : {0, 1}) {
        auto reader = vexo::io::tims::createSequentialFrameReader(dir.string(), boost::none, isDorix, boost::none);
        const std::uint32_t numBins = reader->reader().numBins();
        Frame frame;
        for (; !reader->isEof(); reader->next()) {
            if (reader->isPlaceholder()) continue;
            reader->getCurrentFrame(frame);
            const std::string problem =
                checkFrame(static_cast<std::int64_t>(reader->getCurrentFrameId()), frame, numBins,
                           *reader->getMzTransformator(true), *reader->getMobilityTransformator());
            if (!problem.empty()) return problem;
        }
    }
    return "";
}

}  // namespace

std::string readTimsSet(const fs::path& dir) {
    std::string problem = readEveryFrame(dir);
    if (problem.empty()) problem = readSequentially(dir);
    return problem;
}

}  // namespace vexo::damage
