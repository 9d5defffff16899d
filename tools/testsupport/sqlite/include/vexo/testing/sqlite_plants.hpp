#pragma once
// What another user can make from a copy of an SQLite database he may read, to plant beside the
// database: valid frames of a write-ahead log with its index that hold a change of his, and a hot
// rollback journal that rolls the database back to the changed content.
//
//   #include "vexo/testing/sqlite_plants.hpp"   // target: testsupport-sqlite
//
//   const auto plants = vexo::testing::makeSqlitePlants(db, workshop, [](vexo::testing::StockSqlite& copy) {
//       copy.exec("UPDATE t SET v = 'planted'");
//   });
//   std::ofstream(db + "-wal", std::ios::binary) << plants.forSuffix("-wal");

#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/stock_sqlite.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace vexo::testing {

struct SqlitePlants {
    std::string wal;
    std::string shm;
    std::string journal;

    /// The plant for the side file "-wal", "-shm" or "-journal".
    const std::string& forSuffix(const std::string& suffix) const {
        return suffix == "-wal" ? wal : suffix == "-shm" ? shm : journal;
    }
};

/// The plants of `database`, made from copies of it in `workshop` (created where missing; the
/// copies stay there) to which `change` is applied. The journal is taken while `rewrite` (by
/// default `change` once more) writes the changed pages again; SQLite writes no page whose
/// content stays, so it must change them. Throws std::runtime_error where the change leaves no
/// log or journal to plant.
inline SqlitePlants makeSqlitePlants(const std::filesystem::path& database, const std::filesystem::path& workshop,
                                     const std::function<void(StockSqlite&)>& change,
                                     const std::function<void(StockSqlite&)>& rewrite = {}) {
    namespace fs = std::filesystem;
    fs::create_directories(workshop);
    SqlitePlants plants;
    const fs::path logged = workshop / "logged.sqlite";
    fs::copy_file(database, logged, fs::copy_options::overwrite_existing);
    {
        StockSqlite copy(logged.string());
        copy.exec("PRAGMA journal_mode=WAL");
        copy.exec("PRAGMA wal_autocheckpoint=0");
        change(copy);
        // Taken while the copy is open: its close would put the log into it and remove it.
        plants.wal = readFile(logged.string() + "-wal");
        plants.shm = readFile(logged.string() + "-shm");
    }
    const fs::path journaled = workshop / "journaled.sqlite";
    fs::copy_file(database, journaled, fs::copy_options::overwrite_existing);
    {
        StockSqlite copy(journaled.string());
        copy.exec("PRAGMA journal_mode=DELETE");
        change(copy);
        // Without syncs the journal is hot as soon as its pages are written; it holds them as the
        // change left them.
        copy.exec("PRAGMA synchronous=OFF");
        copy.exec("BEGIN");
        (rewrite ? rewrite : change)(copy);
        plants.journal = readFile(journaled.string() + "-journal");
        copy.exec("ROLLBACK");
    }
    if (plants.wal.size() <= 32 || plants.journal.size() <= 512) {
        throw std::runtime_error("no plant changes " + database.string());
    }
    return plants;
}

}  // namespace vexo::testing
