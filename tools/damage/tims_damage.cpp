// Damage of ion-mobility acquisitions and their reading through the reader and the
// sequential frame reader.
#include "damage.hpp"

#include "timsgen/generator.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <fmt/format.h>
#include <lzf.h>
#include <zstd.h>

#include <cmath>
#include <stdexcept>

namespace vexo::damage {

namespace fs = std::filesystem;

namespace {

// One intact generated acquisition, kept together with the compression and schema it was written
// with, because the damage functions need both to pick columns and to decode or rebuild blocks.
struct BaseSet {
    fs::path dir;
    timsgen::Dataset data;
    int compression = 0;
    int schema = 0;
};

// The list is shared by prepareTims, which fills it, and the damage function of timsFormat, which
// picks from it. Preparation therefore has to run first. The references handed out stay valid only
// while nothing more is appended.
std::vector<BaseSet>& baseSets() {
    static std::vector<BaseSet> sets;
    return sets;
}

// Generates the small base acquisitions below work, remembers them in baseSets() and returns the
// directories of the whole list. It appends without clearing, so it expects to run once per
// process.
std::vector<fs::path> prepareTims(const fs::path& work) {
    struct Variant {
        int compression, schema;
        timsgen::MsMsKind msms;
    };
    // Each compression value appears with two schemas and each of the three schema versions at
    // least once, so damage meets the different decoding paths. The order fixes the directory
    // numbers, from tims0 to tims3.
    const Variant variants[] = {{1, 3, timsgen::MsMsKind::None},
                                {2, 3, timsgen::MsMsKind::Dorix},
                                {2, 2, timsgen::MsMsKind::AutoMsms},
                                {1, 1, timsgen::MsMsKind::Dorix}};
    int k = 0;
    for (const auto& v : variants) {
        timsgen::Options o;
        o.outBase = (work / ("tims" + std::to_string(k++))).string();
        o.compounds = 6;
        o.minutes = 0.15;
        o.numScans = 24;
        o.noisePerScan = 1.0;
        o.compression = v.compression;
        o.schemaMajor = v.schema;
        o.msms = v.msms;
        auto data = timsgen::generate(o);
        // The braces evaluate from left to right, so the directory is copied before data is moved
        // from. Swapping these two members of BaseSet would read the directory of a moved-from
        // dataset.
        baseSets().push_back({data.directory, std::move(data), v.compression, v.schema});
    }
    std::vector<fs::path> dirs;
    for (const auto& set : baseSets()) dirs.push_back(set.dir);
    return dirs;
}

// The record belongs to the set. Callers that build SQL must use its id, not its position in the
// list.
const timsgen::FrameRecord& someFrame(const BaseSet& set, Random& rng) {
    return set.data.frames.at(rng.below(set.data.frames.size()));
}

// Returns an SQL literal to be pasted unquoted into a statement. The choices sit at and just past
// the limits of 32-bit and 64-bit integers, and include NULL, text and huge reals; 9e999 overflows
// to infinity in SQLite.
std::string sqlValue(Random& rng) {
    // clang-format off
    static const char* values[] = {"NULL", "-1", "0", "1", "2147483647", "2147483648", "4294967295",
                                   "9223372036854775807", "-9223372036854775808", "1e308", "-1e308", "9e999",
                                   "-9e999", "'x'", "''", "1e-300", "100000", "-100000"};
    // clang-format on
    return values[rng.below(std::size(values))];
}

// Overwrites one column of the frame table and returns the statement itself, so that the report
// shows exactly what was changed.
std::string frameCell(const BaseSet& set, Random& rng, const fs::path& dir) {
    static const char* columns[] = {"TimsId",   "NumScans",      "NumPeaks",        "AccumulationTime",
                                    "RampTime", "MzCalibration", "TimsCalibration", "T1",
                                    "T2",       "Polarity",      "MsMsType",        "Time"};
    const char* column = columns[rng.below(std::size(columns))];
    if (set.schema == 1 && (std::string(column) == "AccumulationTime" || std::string(column) == "RampTime"))
        column = "NumScans";  // schema 1 has no such columns
    const std::string value = sqlValue(rng);
    // In about 15 of 100 cases the condition is left out and the value lands in all frames;
    // otherwise a single frame is hit and its neighbours stay readable.
    const std::string where = rng.chance(0.15) ? "" : " WHERE Id = " + std::to_string(someFrame(set, rng).id);
    const std::string sql = std::string("UPDATE Frames SET ") + column + " = " + value + where;
    timsgen::execSql(dir.string(), sql);
    return sql;
}

// The values are quoted, so numbers arrive as text, among them an empty string and a number with a
// trailing blank. A key that the chosen set lacks matches no row, and the statement then changes
// nothing.
std::string metadataCell(Random& rng, const fs::path& dir) {
    static const char* keys[] = {"DigitizerNumSamples", "PeakListIndexScaleFactor", "TimsCompressionType",
                                 "SchemaVersionMajor",  "SchemaVersionMinor",       "SchemaType"};
    static const char* values[] = {"NULL",         "'-1'",         "'0'",          "'1'", "'2'", "'3'", "'4'",
                                   "'4294967295'", "'2147483648'", "'2147483647'", "'x'", "''",  "'1 '"};
    const std::string sql = std::string("UPDATE GlobalMetadata SET Value = ") + values[rng.below(std::size(values))] +
                            " WHERE Key = '" + keys[rng.below(std::size(keys))] + "'";
    timsgen::execSql(dir.string(), sql);
    return sql;
}

// The statement has no WHERE clause, so it changes the column in all rows of the chosen table.
std::string calibrationCell(Random& rng, const fs::path& dir) {
    static const char* mz[] = {
        "ModelType", "DigitizerTimebase", "DigitizerDelay", "T1", "T2", "dC1", "dC2", "C0", "C1", "C2", "C3", "C4"};
    static const char* tims[] = {"ModelType", "C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9"};
    // One draw decides both the column list and the table name. They must agree, since a name such
    // as C7 exists in the mobility list only.
    const bool mobility = rng.chance(0.5);
    const std::string column = mobility ? tims[rng.below(std::size(tims))] : mz[rng.below(std::size(mz))];
    const std::string sql = std::string("UPDATE ") + (mobility ? "TimsCalibration" : "MzCalibration") + " SET " +
                            column + " = " + sqlValue(rng);
    timsgen::execSql(dir.string(), sql);
    return sql;
}

}  // namespace

// Defined in tims_blocks.cpp: damage inside the frame blocks.
std::string damageBlockHeader(const timsgen::Dataset& data, int compression, Random& rng, const fs::path& dir);
std::string reencodeBlock(const timsgen::Dataset& data, int compression, Random& rng, const fs::path& dir);
std::string declareContentBomb(const timsgen::Dataset& data, int compression, Random& rng, const fs::path& dir);
// Defined in tims_read.cpp. An empty result means that all frames read were plausible; otherwise
// it describes the first problem.
std::string readTimsSet(const fs::path& dir);

Format timsFormat() {
    Format f;
    f.name = "tims";
    // The position in this list is the kind number that the switch below receives, so entries and
    // cases must be changed together: "block header boundary value" is entry 3 and case 3.
    f.kinds = {"truncated frame file",
               "bit flips in the frame file",
               "zeroed range in the frame file",
               "block header boundary value",
               "re-encoded block with bad words",
               "declared content bomb",
               "frame table boundary value",
               "global metadata boundary value",
               "calibration boundary value",
               "bit flips in the database",
               "truncated database",
               "file replaced"};
    f.inputs = {"analysis.wmx", "analysis.wmx_bin"};
    f.prepare = prepareTims;
    f.damage = [](Random& rng, std::size_t kind, const fs::path& dir) -> std::string {
        const BaseSet& set = baseSets().at(rng.below(baseSets().size()));
        // Damage goes into a fresh copy; the base set must stay intact because later cases copy it
        // again.
        copySet(set.dir, dir);
        const fs::path bin = dir / "analysis.wmx_bin", wmx = dir / "analysis.wmx";
        const std::string base = set.dir.filename().string() + ": ";
        switch (kind) {
            case 0: truncateFile(bin, rng); return base + "truncated";
            case 1: flipBits(bin, rng); return base + "bit flips";
            case 2: zeroRange(bin, rng); return base + "zeroed range";
            // The block functions get the description of the undamaged data, which still fits the
            // copy in dir at this point.
            case 3: return base + damageBlockHeader(set.data, set.compression, rng, dir);
            case 4: return base + reencodeBlock(set.data, set.compression, rng, dir);
            case 5: return base + declareContentBomb(set.data, set.compression, rng, dir);
            case 6: return base + frameCell(set, rng, dir);
            case 7: return base + metadataCell(rng, dir);
            case 8: return base + calibrationCell(rng, dir);
            case 9: flipBits(wmx, rng); return base + "database bit flips";
            case 10: truncateFile(wmx, rng); return base + "database truncated";
            // Kind 11, the last entry of the list, ends here, as would any larger number. One draw
            // picks the file, and both the message and the replacement follow it.
            default: {
                const bool database = rng.chance(0.5);
                return base + (database ? "analysis.wmx" : "analysis.wmx_bin") + " replaced by a " +
                       replaceFile(database ? wmx : bin, rng);
            }
        }
    };
    f.read = readTimsSet;
    return f;
}

}  // namespace vexo::damage
