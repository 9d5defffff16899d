/*
 * Generates small ion-mobility acquisitions under a scratch directory and lets tests alter them,
 * describe them as reader input and catch thrown events. Both dataset and freshDataset build from
 * smallOptions; dataset keeps its result for the whole process, while freshDataset generates anew
 * at each call. Tests that edit the database through sql need a fresh one, as cached data is
 * shared.
 */
#include "body_fixtures.hpp"

#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace reading_test {

/// One directory per test process, removed when the process ends.
fs::path tempRoot() {
    static const vexo::testing::ScratchDirectory root("tims-nodes");
    return root.path();
}

timsgen::Options smallOptions(const std::string& name, timsgen::MsMsKind kind) {
    timsgen::Options o;
    o.outBase = (tempRoot() / name).string();
    o.compounds = 20;
    o.minutes = 0.25;
    o.numScans = 40;
    o.msms = kind;
    return o;
}

const timsgen::Dataset& dataset(const std::string& name, timsgen::MsMsKind kind) {
    static std::mutex mutex;
    static std::map<std::string, timsgen::Dataset> cache;
    std::lock_guard lock(mutex);
    // The name alone is the key, so a name must stay with one kind. Map nodes don't move, so
    // references handed out earlier survive later insertions.
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, timsgen::generate(smallOptions(name, kind))).first;
    return it->second;
}

timsgen::Dataset freshDataset(const std::string& name, timsgen::MsMsKind kind,
                              const std::function<void(timsgen::Options&)>& adjust) {
    auto o = smallOptions(name, kind);
    if (adjust) adjust(o);
    return timsgen::generate(o);
}

void sql(const std::string& directory, const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((directory + "/analysis.wmx").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
    // Copied before sqlite3_free releases the text; the handle is closed before the assertion,
    // which returns on failure.
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message << " in " << statement;
}

std::string wmxFile(const timsgen::Dataset& d) { return d.directory + "/analysis.wmx"; }

vexo::io::MsInputInfo inputOf(const timsgen::Dataset& d) {
    vexo::io::MsInputInfo info;
    info.fileName = wmxFile(d);
    info.analysisName = fs::path(d.directory).filename().string();
    info.dataFormat = vexo::io::DataFormat::wmx;
    return info;
}

std::pair<std::string, std::string> eventOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const vexo::nupf::ProcessingEvent& e) {
        return {e.name, e.detail};
    }
    return {"<none>", ""};
}

}  // namespace reading_test
