// The ion-mobility feature finder end to end on a generated DORIX acquisition without noise:
// features scored against the generator's truth, one compound per precursor, the precursor's
// compound found among the assigned features, no unfinished item and no aborting event.

#include "merle_harness.hpp"

#include "vexo/feature-scoring/feature_scoring.hpp"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vexo::zarn::merle {
namespace {

using testing::MerleHarness;

std::string featureFileOf(const timsgen::Dataset& d) {
    const std::string name = boost::filesystem::path(d.directory).filename().string();
    return d.directory + "/" + name + ".features";
}

void enableFeatureFile(nupf::ParameterSet& set) {
    set.setParameterValue("MerleWorkflow.Ms.IsotopeClustersOutput.enable", boost::any(true));
    // The set has no noise to remove.
    set.setParameterValue("MerleWorkflow.Ms.ReadTimsData.enableDenoising", boost::any(false));
    // Isotope clusters are built from strings: the raster form of clusters is not available yet.
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.timsRasterClusters", boost::any(false));
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.mobilityTolerance_", boost::any(0.01));
    // The generator draws charges up to 4.
    set.setParameterValue("MerleWorkflow.Ms.ClusterDeisotoping.chargeMax", boost::any(4));
}

/// The default DORIX set, without noise and with Gaussian peaks, kept small enough for a test.
testing::Acquisition dorixAcquisition() {
    return testing::generate([](timsgen::Options& o) {
        o.compounds = 60;
        o.minutes = 2.0;
        o.numScans = 200;
        o.seed = 11;
        o.noisePerScan = 0.0;
        o.resolution = 20000.0;
    });
}

TEST(MerleEndToEnd, FeaturesCompoundsAndAssignments) {
    const auto a = dorixAcquisition();
    MerleHarness h;
    const auto start = std::chrono::steady_clock::now();
    h.run(a.data, enableFeatureFile);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& event : h.top.drainEvents()) {
        EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
        EXPECT_EQ(event.name.find("UnfinishedItems"), std::string::npos) << event.name;
    }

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
    const auto items = h.sink->items();
    std::map<std::uint64_t, const ZarnCompound*> compounds;
    for (const auto& item : items) {
        const ZarnCompound& c = *std::get<0>(item.getData());
        EXPECT_TRUE(compounds.emplace(c.precursorInfo.precursorId, &c).second) << c.precursorInfo.precursorId;
    }
    std::set<std::uint64_t> generated;
    for (const auto& p : a.data.precursors) generated.insert(static_cast<std::uint64_t>(p.id));
    std::set<std::uint64_t> received;
    for (const auto& [id, c] : compounds) received.insert(id);
    EXPECT_EQ(received, generated);

    // A precursor aimed at a compound that was found carries that feature among its assignments.
    // De-isotoping attaches a precursor only to features whose retention-time range holds the
    // precursor's time; the generator picks some precursors just before the range it finds, so
    // the floor applies to the precursors inside it and the whole figure is printed.
    std::map<std::size_t, const scoring::Feature*> featureOfTruthRow;
    for (const auto& m : s.matches) featureOfTruthRow[m.truthRow] = &features[m.feature];
    std::size_t aimed = 0, assigned = 0, aimedInside = 0, assignedInside = 0;
    for (const auto& p : a.data.precursors) {
        const auto matched = featureOfTruthRow.find(p.compound);
        const auto compound = compounds.find(static_cast<std::uint64_t>(p.id));
        if (matched == featureOfTruthRow.end() || compound == compounds.end()) continue;
        const scoring::Feature& f = *matched->second;
        const bool inside = f.rtLower <= p.time && p.time <= f.rtUpper;
        bool found = false;
        for (const auto& row : compound->second->assignedFeatures4d) {
            found = found || std::abs(row.get<algorithm::tags::MZ>() - f.mz) < 1e-6;
        }
        ++aimed;
        assigned += found ? 1 : 0;
        aimedInside += inside ? 1 : 0;
        assignedInside += inside && found ? 1 : 0;
    }
    std::printf(
        "merle end to end: %zu of %zu precursors aimed at found compounds carry that feature; "
        "%zu of %zu whose time lies in the feature's range\n",
        assigned, aimed, assignedInside, aimedInside);
    ASSERT_GT(aimedInside, 0u);
    EXPECT_GE(static_cast<double>(assignedInside), 0.9 * static_cast<double>(aimedInside));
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
    MerleHarness h;
    h.run(a.data);
    std::set<std::uint64_t> received;
    std::size_t empty = 0;
    for (const auto& item : h.sink->items()) {
        const ZarnCompound& c = *std::get<0>(item.getData());
        if (c.precursorInfo.precursorId == 0 && !c.precursorInfo.dorixInfo) {
            ++empty;  // the reader's closing chunk, when it sends one
            EXPECT_TRUE(c.compounds.compounds.empty());
            continue;
        }
        received.insert(c.precursorInfo.precursorId);
    }
    EXPECT_EQ(received, expected);
    EXPECT_LE(empty, 1u);
    for (const auto& event : h.top.drainEvents()) {
        EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
        EXPECT_EQ(event.name.find("UnfinishedItems"), std::string::npos) << event.name;
    }
}

// The MS/MS reader finds nothing in the range and closes with one empty chunk (it raises no
// "NoPrecursors" for a range that merely holds none): one compound without precursor and without
// deconvoluted compounds leaves, the feature file is written, the run ends normally.
TEST(MerleEndToEnd, RetentionRangeWithoutPrecursors) {
    const auto a = testing::generate();
    MerleHarness h;
    h.run(a.data, [](nupf::ParameterSet& set) {
        enableFeatureFile(set);
        set.setParameterValue("MerleWorkflow.Msms.MsmsSource.rtMinInSeconds", boost::any(5000.0));
        set.setParameterValue("MerleWorkflow.Msms.MsmsSource.rtMaxInSeconds", boost::any(6000.0));
    });
    for (const auto& event : h.top.drainEvents()) {
        EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
        EXPECT_EQ(event.name.find("UnfinishedItems"), std::string::npos) << event.name;
    }
    const auto items = h.sink->items();
    ASSERT_EQ(items.size(), 1u);
    const ZarnCompound& c = *std::get<0>(items.front().getData());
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
    MerleHarness h;
    h.run(a.data);  // the event cancels the run; nothing is thrown
    std::vector<std::string> aborting;
    for (const auto& event : h.top.drainEvents()) {
        if (event.abortFlag) aborting.push_back(event.name);
    }
    EXPECT_EQ(aborting, std::vector<std::string>{"MerleWorkflow.Msms.MsmsSource.DataCorrupt"});
}

// A stored mass calibration 5 ppm off is recalibrated with the calibrants before the features
// are found; the features are then as accurate as without the error.
TEST(MerleEndToEnd, RecalibratedMassErrorWithCalibrants) {
    const auto a = testing::generate([](timsgen::Options& o) {
        o.compounds = 60;
        o.minutes = 2.0;
        o.numScans = 200;
        o.seed = 11;
        o.noisePerScan = 0.0;
        o.calibrants = true;
        o.massErrorPpm = 5.0;
        o.resolution = 20000.0;
    });
    std::vector<double> calibrants;
    for (const auto& c : a.data.calibrants) calibrants.push_back(c.mz);
    MerleHarness h;
    h.run(a.data, [&](nupf::ParameterSet& set) {
        enableFeatureFile(set);
        set.setParameterValue("MerleWorkflow.rawMassTolerance", boost::any(20.0));
        set.setParameterValue("MerleWorkflow.rawMassToleranceUnit", boost::any(std::string("ppm")));
        set.setParameterValue("MerleWorkflow.referenceMassLists",
                              boost::any(std::vector<std::vector<double>>{calibrants}));
        set.setParameterValue("MerleWorkflow.Ms.Calibration.ReadTimsCalibrants.rawMassTolerance", boost::any(300.0));
    });
    for (const auto& event : h.top.drainEvents()) EXPECT_FALSE(event.abortFlag) << event.name << ": " << event.detail;
    const auto truth = scoring::readTruth(a.data.truthFile, true);
    const auto features = scoring::readFeatures(featureFileOf(a.data), true);
    const auto s = scoring::score(truth, features, scoring::Tolerances{.ppm = 10},
                                  scoring::Evaluability{.minRelIntensity = 0.01, .minIsotopes = 3});
    std::printf("merle end to end, 5 ppm recalibrated: recall %.3f, median ppm %.3f, median |ppm| %.3f\n", s.recall,
                s.medianPpm, s.medianAbsPpm);
    EXPECT_TRUE(boost::filesystem::exists(boost::filesystem::path(a.data.directory) / "calibration.sqlite"));
    EXPECT_LE(s.medianAbsPpm, 2.0);
    EXPECT_FALSE(h.sink->items().empty());
}

}  // namespace
}  // namespace vexo::zarn::merle
