/*
 * Reads generated acquisitions of either format into tables and measures how many truth compounds
 * the clustering recovered. The two readers run the library's reading nodes with denoising off,
 * and their tables go to the clustering and then, with its result, to the matching check. Both
 * checks select evaluable compounds by the same intensity and isotope test, locate each one's apex
 * in the input data and look for a cluster holding it. Apexes are matched by exact equality of
 * stored values, so a check must get the same table that was clustered.
 */
#include "vexo/cluster-dump/cluster_evaluation.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/read_ms_data.hpp"
#include "vexo/io/nupf/read_tims_data.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <stdexcept>
#include <tuple>

namespace vexo::clusterdump {

namespace tags = algorithm::tags;

// Other exceptions than ProcessingEvent pass through unchanged; that one becomes a
// std::runtime_error carrying the directory, the event's name and its detail.
algorithm::TimsFrameTable readMs1Frames(const std::string& directory) {
    io::nupf::ReadTimsData reader;
    nupf::ParameterSet set("");
    // The set starts empty, so the reader's keys are declared before one of them is overridden.
    io::nupf::ReadTimsData::declareParameters(set);
    set.setParameterValue("enableDenoising", false);
    reader.setParameters(set);
    io::MsInputInfo info;
    info.fileName = (boost::filesystem::path(directory) / "analysis.wmx").string();
    info.analysisName = boost::filesystem::path(directory).filename().string();
    info.dataFormat = io::DataFormat::wmx;
    algorithm::TimsFrameTable frames;
    try {
        reader.process(info, {}, frames);
    } catch (const nupf::ProcessingEvent& e) {
        throw std::runtime_error("reading " + directory + " raised " + e.name + " (" + e.detail + ")");
    }
    return frames;
}

namespace {

using PeakKey = std::tuple<float, float, double>;  // RT, mobility, m/z as the cluster table holds them

// Index of the value closest to target, by a linear scan that needs no sorted input. The strict
// comparison keeps the first of equally close values: for {1, 2, 3} and 2.5 the result is 1. An
// empty vector also gives 0, so callers must rule that out before indexing.
std::size_t nearest(const std::vector<float>& values, double target) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (std::abs(values[i] - target) < std::abs(values[best] - target)) best = i;
    }
    return best;
}

}  // namespace

MonoisotopicCheck checkMonoisotopicPeaks(const scoring::Truth& truth, const algorithm::TimsFrameTable& frames,
                                         const algorithm::TimsClusterTable& clusters, const CheckSettings& s) {
    if (!truth.hasIsotopes || !truth.hasMobility) {
        throw std::runtime_error("the truth needs the columns \"isotopes\" and \"mobility\"");
    }
    // Maps each clustered input peak to its output row. The key compares floating-point values
    // exactly, which works only while clustering hands peaks on unrounded.
    std::map<PeakKey, std::size_t> rowOf;
    const auto& peakLists = clusters.getColumn<tags::Peaklist>();
    for (std::size_t row = 0; row < clusters.size(); ++row) {
        const auto& p = peakLists[row];
        for (std::size_t i = 0; i < p.size(); ++i) {
            // emplace keeps the first row if the same peak occurs in several.
            rowOf.emplace(PeakKey{p.value<tags::RT>(i), p.value<tags::Mobility>(i), p.value<tags::MZ>(i)}, row);
        }
    }
    double largest = 0;
    for (const auto& r : truth.rows) largest = std::max(largest, r.intensity);

    MonoisotopicCheck check;
    const auto& rts = frames.getColumn<tags::RT>();
    for (std::size_t t = 0; t < truth.rows.size(); ++t) {
        const auto& c = truth.rows[t];
        // A missing isotope count is taken as 0. With a largest intensity of 50000 and a minimum
        // of 0.01, a compound of 400 is skipped and one of 600 goes on to the isotope test.
        if (c.intensity < s.minRelIntensity * largest || c.isotopes.value_or(0) < s.minIsotopes) continue;
        ++check.evaluable;
        bool found = false, havePeak = false;
        if (!rts.empty()) {
            const std::size_t f = nearest(rts, c.rt);
            const auto& frame = frames.value<tags::Frame>(f);
            if (!frame.empty()) {
                const std::size_t scan = nearest(frame.getColumn<tags::Mobility>(), *c.mobility);
                const auto& peaks = frame.value<tags::Peaklist>(scan);
                // The value peaks.size() means that no peak has been accepted yet.
                std::size_t apex = peaks.size();
                for (std::size_t i = 0; i < peaks.size(); ++i) {
                    if (std::abs(peaks.value<tags::MZ>(i) - c.mz) > s.peakTolerance) continue;
                    if (apex == peaks.size() || peaks.value<tags::Intensity>(i) > peaks.value<tags::Intensity>(apex)) {
                        apex = i;
                    }
                }
                if (apex < peaks.size()) {
                    havePeak = true;
                    // The key is built from the frame's own values, not from the truth, since only
                    // those can equal a stored key.
                    const auto it =
                        rowOf.find(PeakKey{rts[f], frame.value<tags::Mobility>(scan), peaks.value<tags::MZ>(apex)});
                    // Holding the peak is not enough. For a truth m/z of 500.00, a row at 500.03
                    // misses the default tolerance of 0.02, and the compound counts as missed
                    // although its input peak exists.
                    found =
                        it != rowOf.end() && std::abs(clusters.value<tags::MZ>(it->second) - c.mz) <= s.rowTolerance;
                }
            }
        }
        if (found) {
            ++check.found;
        } else {
            // Indices refer to truth.rows, and noPeak is a subset of missed: it separates
            // compounds absent from the input from those the clustering lost.
            check.missed.push_back(t);
            if (!havePeak) check.noPeak.push_back(t);
        }
    }
    check.fraction = check.evaluable == 0 ? 0.0 : double(check.found) / double(check.evaluable);
    return check;
}

// Counts distinct repeated triples, not surplus rows: a triple stored three times adds 1.
std::size_t duplicatedDumpPeaks(const std::string& dumpFile) {
    CppSQLite3DB db;
    db.openReadOnly(dumpFile);
    return static_cast<std::size_t>(
        db.execScalar("SELECT COUNT(*) FROM (SELECT Rt, K0, Mz FROM Peaks GROUP BY Rt, K0, Mz HAVING COUNT(*) > 1)"));
}

// False also for a directory that does not exist, so the caller then takes the ion-mobility route
// and the error arises when reading.
bool isOlderFormat(const std::string& directory) {
    return boost::filesystem::is_regular_file(boost::filesystem::path(directory) / "analysis.ruv");
}

algorithm::LCMSMap readLcmsMap(const std::string& directory) {
    io::nupf::ReadMsData<algorithm::LCMSMap> reader;
    nupf::ParameterSet set("");
    io::nupf::ReadMsData<algorithm::LCMSMap>::declareParameters(set);
    set.setParameterValue("enableDenoising", false);
    reader.setParameters(set);
    io::MsInputInfo info;
    info.fileName = (boost::filesystem::path(directory) / "analysis.ruv").string();
    info.analysisName = boost::filesystem::path(directory).filename().string();
    info.dataFormat = io::DataFormat::ruv;
    algorithm::LCMSMap map;
    // process needs this argument, but its value is not used afterwards.
    io::nupf::ConstTransformatorPtr reference;
    try {
        reader.process(info, map, reference);
    } catch (const nupf::ProcessingEvent& e) {
        throw std::runtime_error("reading " + directory + " raised " + e.name + " (" + e.detail + ")");
    }
    return map;
}

// Works without mobility and searches the rows directly instead of through a peak index. It leaves
// noPeak empty, even for compounds it reports as missed.
MonoisotopicCheck checkLcmsClusters(const scoring::Truth& truth, const algorithm::LCMSMap& map,
                                    const algorithm::LcmsClusterTable& clusters, const LcmsCheckSettings& s) {
    if (!truth.hasIsotopes) throw std::runtime_error("the truth needs the column \"isotopes\"");
    double largest = 0;
    for (const auto& row : truth.rows) largest = std::max(largest, row.intensity);
    const auto& spectrumRt = map.getColumn<tags::RT>();
    MonoisotopicCheck check;
    for (std::size_t i = 0; i < truth.rows.size(); ++i) {
        const auto& t = truth.rows[i];
        if (t.intensity < s.minRelIntensity * largest || t.isotopes.value_or(0) < s.minIsotopes) continue;
        ++check.evaluable;
        // Without spectra every evaluable compound is missed; this also keeps nearest from
        // indexing an empty column.
        if (spectrumRt.empty()) {
            check.missed.push_back(i);
            continue;
        }
        // Snapping the truth apex to a retention time of the map makes the exact comparison with
        // cluster peaks below possible.
        const float apexRt = spectrumRt[nearest(spectrumRt, t.rt)];
        bool found = false;
        for (std::size_t r = 0; r < clusters.size() && !found; ++r) {
            // The window grows with m/z: 10 ppm at m/z 800 allows 0.008.
            if (std::abs(clusters.value<tags::MZ>(r) - t.mz) > s.ppm * 1e-6 * t.mz) continue;
            const auto& rts = clusters.value<tags::Peaklist>(r).getColumn<tags::RT>();
            found = std::find(rts.begin(), rts.end(), apexRt) != rts.end();
        }
        if (found) {
            ++check.found;
        } else {
            check.missed.push_back(i);
        }
    }
    check.fraction =
        check.evaluable == 0 ? 0.0 : static_cast<double>(check.found) / static_cast<double>(check.evaluable);
    return check;
}

}  // namespace vexo::clusterdump
