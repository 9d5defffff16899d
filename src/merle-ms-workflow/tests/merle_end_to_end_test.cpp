// The ion-mobility feature finder end to end, inside the program's graph with recording MS/MS
// sinks, on generated DORIX acquisitions without noise: features scored against the generator's
// truth, one compound per precursor, the precursor's compound found among the assigned features,
// every MS/MS chunk at every sink once, the reader paced by the slowest sink.

#include "merle_top_level.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vexo::zarn::merle {
namespace {

using testing::MerleTopLevel;

std::string featureFileOf(const timsgen::Dataset& d) {
    const std::string name = boost::filesystem::path(d.directory).filename().string();
    return d.directory + "/" + name + ".features";
}

void enableFeatureFile(nupf::ParameterSet& set) {
    set.setParameterValue("MerleWorkflow.Ms.IsotopeClustersOutput.enable", boost::any(true));
    // The set has no noise to remove.
    set.setParameterValue("MerleWorkflow.Ms.ReadTimsData.enableDenoising", boost::any(false));
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", boost::any(true));
    // The generator draws charges up to 4.
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.chargeMax", boost::any(4));
}

/// The generator's default DORIX set (200 compounds over 2 minutes) without noise and with
/// Gaussian peaks. A raster cluster's m/z leans towards the centre of its time-of-flight bin;
/// with the default digitizer time base (0.25 ns) bins lie 10-20 ppm apart in the generated m/z
/// range (recall 0.89 at 10 ppm, median error 2.9 ppm), so the set is sampled twice as finely.
testing::Acquisition dorixAcquisition(const std::function<void(timsgen::Options&)>& adjust = {}) {
    return testing::generate([&](timsgen::Options& o) {
        const timsgen::Options defaults;
        o.compounds = defaults.compounds;
        o.minutes = defaults.minutes;
        o.numScans = defaults.numScans;
        o.seed = defaults.seed;
        o.noisePerScan = 0.0;
        o.resolution = 20000.0;
        o.timeBase = 0.125;
        if (adjust) adjust(o);
    });
}

void expectNormalEnd(MerleTopLevel& t) {
    for (const auto& event : t.top.drainEvents()) {
        EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
        EXPECT_EQ(event.name.find("UnfinishedItems"), std::string::npos) << event.name;
    }
}

/// Each MS/MS sink took every chunk the reader made exactly once, never more than ten chunks
/// behind the reader; the reader got one release per chunk; the MS/MS rows waited for the
/// feature writer.
void expectChunksAtEverySink(const MerleTopLevel& t) {
    auto made = t.chunksMade();
    std::sort(made.begin(), made.end());
    ASSERT_FALSE(made.empty());
    for (const auto& [name, log] : t.logs) {
        const auto entries = log.entries();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const auto& e = entries[k];
            taken.emplace_back(e.chunk.chunkOriginId, e.chunk.chunkNumber);
            // Before its (k+1)-th item a sink has released k chunks; one more chunk may wait
            // at the reader's limiter.
            EXPECT_LE(e.chunksProducedBefore, MerleTopLevel::kChunksAhead + k + 1) << name << " item " << k;
            if (name == "MsmsSqliteOutput") {
                EXPECT_TRUE(e.featuresWritten) << "item " << k;
            }
        }
        std::sort(taken.begin(), taken.end());
        EXPECT_EQ(taken, made) << name;
    }
    EXPECT_EQ(t.releases.load(), made.size());
}

TEST(MerleEndToEnd, FeaturesCompoundsAndAssignments) {
    const auto a = dorixAcquisition();
    MerleTopLevel t;
    const auto start = std::chrono::steady_clock::now();
    t.run(a.data, enableFeatureFile);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    expectNormalEnd(t);
    expectChunksAtEverySink(t);

    const auto truth = scoring::readTruth(a.data.truthFile, true);
    const auto features = scoring::readFeatures(featureFileOf(a.data), true);
    const auto s = scoring::score(truth, features, scoring::Tolerances{.ppm = 10},
                                  scoring::Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
    std::printf(
        "merle end to end: %.1f s, %zu truth compounds (%zu evaluable), %zu features, recall %.3f, "
        "median |ppm| %.3f, p95 |ppm| %.3f\n",
        seconds, s.truth, s.evaluable, s.features, s.recall, s.medianAbsPpm, s.p95AbsPpm);
    EXPECT_GE(s.recall, 0.90);
    EXPECT_LE(s.medianAbsPpm, 3.0);

    // One compound per precursor, with the generated ids.
    std::map<std::uint64_t, std::shared_ptr<const ZarnCompound>> compounds;
    for (const auto& c : t.compounds()) {
        EXPECT_TRUE(compounds.emplace(c->precursorInfo.precursorId, c).second) << c->precursorInfo.precursorId;
    }
    std::set<std::uint64_t> generated;
    for (const auto& p : a.data.precursors) generated.insert(static_cast<std::uint64_t>(p.id));
    std::set<std::uint64_t> received;
    for (const auto& [id, c] : compounds) received.insert(id);
    EXPECT_EQ(received, generated);

    // A precursor aimed at a compound that scoring matched to a feature carries that feature.
    std::map<std::size_t, const scoring::Feature*> featureOfTruthRow;
    for (const auto& m : s.matches) featureOfTruthRow[m.truthRow] = &features[m.feature];
    std::size_t aimed = 0, assigned = 0;
    for (const auto& p : a.data.precursors) {
        const auto matched = featureOfTruthRow.find(p.compound);
        if (matched == featureOfTruthRow.end()) continue;
        ++aimed;
        const auto compound = compounds.find(static_cast<std::uint64_t>(p.id));
        if (compound == compounds.end()) continue;
        const scoring::Feature& f = *matched->second;
        const auto& rows = compound->second->assignedFeatures4d;
        assigned += std::any_of(rows.begin(), rows.end(),
                                [&](const auto& row) {
                                    return std::abs(row.template get<algorithm::tags::MZ>() - f.mz) < 1e-6;
                                })
                        ? 1
                        : 0;
    }
    std::printf("merle end to end: %zu of %zu precursors aimed at matched compounds carry that feature\n", assigned,
                aimed);
    ASSERT_GT(aimed, 0u);
    EXPECT_GE(static_cast<double>(assigned), 0.9 * static_cast<double>(aimed));
}

// Whichever of the three sinks is slow, the reader waits for it and every chunk still reaches
// every sink once.
TEST(MerleEndToEnd, SlowSinkPacesTheReader) {
    const auto a = dorixAcquisition([](timsgen::Options& o) {
        o.compounds = 30;
        o.minutes = 0.5;
        o.numScans = 100;
    });
    ASSERT_GT(a.data.precursors.size(), 2 * MerleTopLevel::kChunksAhead);
    for (const char* slow : {"MGFOutput", "MsmsSqliteOutput", "MsmsVantorOutput"}) {
        SCOPED_TRACE(slow);
        MerleTopLevel t(slow, std::chrono::milliseconds(5));
        t.run(a.data, enableFeatureFile);
        expectNormalEnd(t);
        expectChunksAtEverySink(t);
        EXPECT_EQ(t.compounds().size(), a.data.precursors.size());
    }
}

// Without MS/MS nothing reaches the sinks, the weights derived from the input description give
// the MS part the whole progress, and the features are still found and written, with raster
// clusters and with string clusters (which compare the mobilities of isotopes and so need a
// mobility tolerance: with the default 0 they form no isotope pattern at all).
TEST(MerleEndToEnd, NoPrecursorsNoCompounds) {
    const auto a = testing::generate([](timsgen::Options& o) { o.msms = timsgen::MsMsKind::None; });
    for (const bool raster : {true, false}) {
        SCOPED_TRACE(raster ? "raster clusters" : "string clusters");
        vexo::testing::LogCapture log;
        MerleTopLevel t;
        t.run(a.data, [&](nupf::ParameterSet& set) {
            set.setParameterValue("MerleWorkflow.Ms.IsotopeClustersOutput.enable", boost::any(true));
            set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", boost::any(raster));
            if (!raster) {
                set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", boost::any(0.01));
            }
        });
        expectNormalEnd(t);
        for (const auto& [name, sink] : t.logs) EXPECT_TRUE(sink.entries().empty()) << name;
        EXPECT_EQ(t.releases.load(), 0u);
        EXPECT_EQ(log.count("Setting weights for ms = 1 and dorix = 0 for progress reporting"), 1u) << log.text();
        const auto s = scoring::score(
            scoring::readTruth(a.data.truthFile, true), scoring::readFeatures(featureFileOf(a.data), true),
            scoring::Tolerances{.ppm = 10}, scoring::Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
        std::printf("merle without MS/MS, %s clusters: %zu features, recall %.3f of %zu\n",
                    raster ? "raster" : "string", s.features, s.recall, s.evaluable);
        EXPECT_FALSE(s.matches.empty());
    }
}

void sql(const std::string& directory, const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((directory + "/analysis.wmx").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
    const std::string message = err != nullptr ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << statement;
}

// The last precursor's MS/MS frames are taken out of the walk: it gives no compound, the reader
// closes with one empty chunk (its last), which leaves as a compound with id 0 and nothing
// deconvoluted, and the run ends normally with every chunk at every sink.
TEST(MerleEndToEnd, PrecursorsWithoutFramesGiveNoCompound) {
    const auto a = testing::generate();
    const auto& last = a.data.precursors.back();
    std::string ids;
    for (auto f : last.frames) ids += (ids.empty() ? "" : ",") + std::to_string(f);
    // Taken out of the MS/MS walk, as a frame of another kind.
    sql(a.data.directory, "UPDATE Frames SET PropertyGroup = 99 WHERE Id IN (" + ids + ")");
    std::set<std::uint64_t> expected;
    for (const auto& p : a.data.precursors) {
        if (p.frames != last.frames) expected.insert(static_cast<std::uint64_t>(p.id));
    }
    MerleTopLevel t;
    t.run(a.data);
    expectNormalEnd(t);
    expectChunksAtEverySink(t);
    std::set<std::uint64_t> received;
    std::vector<nupf::ChunkInformation> empty;
    for (const auto& e : t.logs.at("MsmsVantorOutput").entries()) {
        const ZarnCompound& c = *e.compound;
        if (c.precursorInfo.precursorId == 0) {
            EXPECT_FALSE(c.precursorInfo.dorixInfo);
            EXPECT_TRUE(c.compounds.compounds.empty());
            EXPECT_TRUE(c.assignedFeatures4d.empty());
            empty.push_back(e.chunk);
            continue;
        }
        received.insert(c.precursorInfo.precursorId);
    }
    EXPECT_EQ(received, expected);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty.front().isLastChunk);
    EXPECT_EQ(empty.front().chunkNumber, expected.size());
}

// With the reader's read-all switch set (as the MS/MS preparation always sets it), a time range
// that holds no precursor is no error: the reader closes with one empty chunk, which leaves as
// one compound without precursor and without deconvoluted compounds, after the feature file was
// written; the run ends normally.
TEST(MerleEndToEnd, RetentionRangeWithoutPrecursors) {
    const auto a = testing::generate();
    MerleTopLevel t;
    t.run(a.data, [](nupf::ParameterSet& set) {
        enableFeatureFile(set);
        set.setParameterValue("MerleWorkflow.Msms.MsmsSource.rtMinInSeconds", boost::any(5000.0));
        set.setParameterValue("MerleWorkflow.Msms.MsmsSource.rtMaxInSeconds", boost::any(6000.0));
    });
    expectNormalEnd(t);
    expectChunksAtEverySink(t);
    const auto compounds = t.compounds();
    ASSERT_EQ(compounds.size(), 1u);
    const ZarnCompound& c = *compounds.front();
    EXPECT_EQ(c.precursorInfo.precursorId, 0u);
    EXPECT_FALSE(c.precursorInfo.dorixInfo);
    EXPECT_TRUE(c.compounds.compounds.empty());
    EXPECT_TRUE(c.assignedFeatures4d.empty());
    EXPECT_TRUE(boost::filesystem::exists(featureFileOf(a.data)));
}

TEST(MerleEndToEnd, CorruptMsmsFrameAborts) {
    const auto a = testing::generate();
    const auto frame = a.data.precursors.front().frames.front();
    // The frame's block in the binary file gets a compressed size far past the end of the file.
    std::int64_t offset = -1;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((a.data.directory + "/analysis.wmx").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        const std::string query = "SELECT TimsId FROM Frames WHERE Id = " + std::to_string(frame);
        ASSERT_EQ(sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr), SQLITE_OK);
        if (sqlite3_step(statement) == SQLITE_ROW) offset = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    ASSERT_GE(offset, 0);
    std::FILE* file = std::fopen((a.data.directory + "/analysis.wmx_bin").c_str(), "r+b");
    ASSERT_NE(file, nullptr);
    std::fseek(file, static_cast<long>(offset), SEEK_SET);
    const unsigned char garbage[8] = {0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0x7f};
    std::fwrite(garbage, 1, sizeof garbage, file);
    std::fclose(file);
    MerleTopLevel t;
    t.run(a.data);  // the event cancels the run; nothing is thrown
    std::vector<std::string> aborting;
    for (const auto& event : t.top.drainEvents()) {
        if (event.abortFlag) aborting.push_back(event.name);
    }
    EXPECT_EQ(aborting, std::vector<std::string>{"MerleWorkflow.Msms.MsmsSource.DataCorrupt"});
}

// A stored mass calibration 5 ppm off is recalibrated with the calibrants before the features
// are found; the features are then as accurate as without the error, and the MS/MS frames are
// read with the new calibration state.
TEST(MerleEndToEnd, RecalibratedMassErrorWithCalibrants) {
    const auto a = dorixAcquisition([](timsgen::Options& o) {
        o.compounds = 60;  // the calibration reads every frame twice: a smaller set keeps the test quick
        o.seed = 11;
        o.timeBase = 0.0625;  // bins 2.5-5 ppm apart: the bin-centre lean stays well below the 2 ppm asked for
        o.calibrants = true;
        o.massErrorPpm = 5.0;
    });
    std::vector<double> calibrants;
    for (const auto& c : a.data.calibrants) calibrants.push_back(c.mz);
    vexo::testing::LogCapture log;
    MerleTopLevel t;
    t.run(a.data, [&](nupf::ParameterSet& set) {
        enableFeatureFile(set);
        set.setParameterValue("MerleWorkflow.rawMassTolerance", boost::any(20.0));
        set.setParameterValue("MerleWorkflow.rawMassToleranceUnit", boost::any(std::string("ppm")));
        set.setParameterValue("MerleWorkflow.referenceMassLists",
                              boost::any(std::vector<std::vector<double>>{calibrants}));
        set.setParameterValue("MerleWorkflow.Ms.Calibration.ReadTimsCalibrants.rawMassTolerance", boost::any(300.0));
    });
    expectNormalEnd(t);
    const auto truth = scoring::readTruth(a.data.truthFile, true);
    const auto features = scoring::readFeatures(featureFileOf(a.data), true);
    const auto s = scoring::score(truth, features, scoring::Tolerances{.ppm = 10},
                                  scoring::Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
    std::printf("merle end to end, 5 ppm recalibrated: recall %.3f, median ppm %.3f, median |ppm| %.3f\n", s.recall,
                s.medianPpm, s.medianAbsPpm);
    EXPECT_TRUE(boost::filesystem::exists(boost::filesystem::path(a.data.directory) / "calibration.sqlite"));
    EXPECT_GE(s.recall, 0.90);
    EXPECT_LE(s.medianAbsPpm, 2.0);
    EXPECT_EQ(t.compounds().size(), a.data.precursors.size());
    EXPECT_EQ(log.count("CalibrationStateSelector for DORIX data of"), 1u) << log.text();
    EXPECT_EQ(log.count("No CalibrationStateSelector for DORIX data of"), 0u);
    EXPECT_EQ(log.count("frames using calibration state by uuid."), 1u);
}

}  // namespace
}  // namespace vexo::zarn::merle
