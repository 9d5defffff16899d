// Damage of acquisitions of the older format and their reading through the sequential
// peak-list reader over the cache, as the program reads them.
#include "damage.hpp"

#include "ruv_synth/ruv_synth.hpp"
#include "vexo/io/ruv2sql/ruv_blocked_reader.hpp"
#include "vexo/io/ruv2sql/ruvlib/spectrum_blocks.hpp"
#include "vexo/io/sequential-peaklist-reader/ruv.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace vexo::damage {

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;
// The order matters: ruvFormat truncates entry 0 as the main file and draws 1 + below(2) for the
// other two, and the damage functions draw below(3) over the whole list. A new entry needs those
// bounds changed as well.
const char* const kFiles[] = {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"};

// An undamaged generated set with its manifest. Damage is done to a copy of the directory, and the
// manifest tells lineValue and cacheValue where spectra lie and how many there are, without
// parsing the files again.
struct BaseSet {
    fs::path dir;
    ruvsynth::Manifest manifest;
};

// Filled by prepareRuv and read by the damage function of ruvFormat, which draws an index into it,
// so prepareRuv has to run first.
std::vector<BaseSet>& baseSets() {
    static std::vector<BaseSet> sets;
    return sets;
}

// Generates one set per variant under the work directory and returns their directories. It appends
// to baseSets(), so a second call would add further sets rather than replace the first ones.
std::vector<fs::path> prepareRuv(const fs::path& work) {
    struct Variant {
        ruvsynth::Codec codec;
        int lineKind, msms;
        bool wrap;
    };
    const Variant variants[] = {{ruvsynth::Codec::None, 1, 1, false},
                                {ruvsynth::Codec::Vlc, 2, 0, false},
                                {ruvsynth::Codec::Vli2, 3, 1, true},
                                {ruvsynth::Codec::Zlib, 1, 2, false}};
    // Gives both the seed and the directory name. It is raised after both uses, so the four sets
    // get seeds 11 to 14 and the directories ruv0.d to ruv3.d.
    int k = 0;
    for (const auto& v : variants) {
        ruvsynth::Scenario s;
        s.seed = 11 + k;
        s.ms1Spectra = 6;
        s.drawnCompounds = 2;
        s.codec = v.codec;
        // The variant without a codec is generated without profiles; the other three have them.
        s.profiles = v.codec != ruvsynth::Codec::None;
        s.lineKind = v.lineKind;
        s.msmsTopN = v.msms;
        s.wrapInContainers = v.wrap;
        const fs::path dir = work / ("ruv" + std::to_string(k++) + ".d");
        baseSets().push_back({dir, ruvsynth::generate(s, dir)});
    }
    std::vector<fs::path> dirs;
    for (const auto& set : baseSets()) dirs.push_back(set.dir);
    return dirs;
}

// Walks the file with the program's own block reader and notes where each resource begins. The
// reader is gone on return, before a caller resizes or rewrites the file.
std::vector<std::uint64_t> resourceStarts(const fs::path& file) {
    vexo::io::RUVBlockedReader r(boost::filesystem::path(file.string()));
    std::vector<std::uint64_t> starts;
    // The cap of 100000 positions bounds the walk in case the reader does not come to an end by
    // itself.
    for (; r.nextResource() != 0 && starts.size() < 100000; r.advance()) starts.push_back(r.currentResourcePosition());
    return starts;
}

std::string cutAtBoundary(const fs::path& dir, Random& rng) {
    const fs::path file = dir / kFiles[rng.below(3)];
    const auto starts = resourceStarts(file);
    // A file without resources is cut to length 0, and so is one cut at a resource that starts at
    // 0. Any other boundary leaves the bytes before that resource untouched.
    const std::uint64_t at = starts.empty() ? 0 : starts[rng.below(starts.size())];
    fs::resize_file(file, at);
    return fmt::format("{} cut at resource boundary {}", file.filename().string(), at);
}

std::string headerValue(const fs::path& dir, Random& rng) {
    const fs::path file = dir / kFiles[rng.below(3)];
    const auto starts = resourceStarts(file);
    // The file stays unchanged here, and the returned text says so.
    if (starts.empty()) return "no resource";
    Bytes bytes = readBytes(file);
    const std::uint64_t at = starts[rng.below(starts.size())];
    // size, type and version, or a container's total size.
    const int field = static_cast<int>(rng.below(3));
    if (field == 1 || field == 2) {
        const std::uint32_t v = boundaryU32(rng);
        const std::size_t pos = at + (field == 1 ? 4 : 6);
        // Fields 1 and 2 are 16 bits wide, at offsets 4 and 6, so only the low half of the drawn
        // value is stored, low byte first: 0x80000001 becomes 01 00. The bound on pos + k keeps a
        // header at the very end of the file from being written past it.
        for (int k = 0; k < 2 && pos + k < bytes.size(); ++k) bytes[pos + k] = static_cast<unsigned char>(v >> (8 * k));
    } else {
        // The type is the low half of the word at offset 4. A container has its total size at
        // offset 8, and about half of the draws on a container hit that word instead of the size
        // at offset 0.
        const bool container = (getU32(bytes, at + 4) & 0xFFFF) == 0x5001;
        putU32(bytes, container && rng.chance(0.5) ? at + 8 : at, boundaryU32(rng));
    }
    writeBytes(file, bytes);
    return fmt::format("{} resource at {}: header field {}", file.filename().string(), at, field);
}

// Overwrites one aligned 32-bit word anywhere in the file, without regard to resource limits, so a
// header word can be hit too.
std::string bodyValue(const fs::path& dir, Random& rng) {
    const fs::path file = dir / kFiles[rng.below(3)];
    Bytes bytes = readBytes(file);
    if (bytes.size() < 8) return "file too short";
    // Counts whole words only: a file of 10 bytes has two, at offsets 0 and 4, and its last 2
    // bytes are never chosen.
    const std::size_t at = 4 * rng.below(bytes.size() / 4);
    putU32(bytes, at, boundaryU32(rng));
    writeBytes(file, bytes);
    return fmt::format("{} word at {}", file.filename().string(), at);
}

// Replaces one stored line value of a spectrum. The offset comes from the manifest of the base set
// and holds for the copy because the copy has not been changed yet.
std::string lineValue(const BaseSet& set, const fs::path& dir, Random& rng) {
    const auto& spectrum = set.manifest.spectra.at(rng.below(set.manifest.spectra.size()));
    if (spectrum.lineBlockOffset == 0) return "no line block";
    const int field = 16 + static_cast<int>(rng.below(2));
    std::uint64_t at = 0;
    int type = 0;
    std::uint64_t count = 0;
    {
        // The reader lives in this inner scope so that it is gone before the same file is
        // rewritten below.
        vexo::io::RUVBlockedReader r(boost::filesystem::path((dir / "analysis.ruv").string()));
        r.seek(spectrum.lineBlockOffset);
        VEXO::io::RUV::LineSpectrumBlock line;
        // The count is checked here because a value index is drawn from it further down, which
        // needs at least one value.
        if (!line.ReadHeaderAndSeekToFieldData(r, field) || line.count() == 0) return "no such field";
        // After the seek the read position is the first value of the field, which is the offset to
        // patch from.
        at = r.tell();
        type = line.valueType();
        count = line.count();
    }
    static const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    -1.0,
                                    -1.0e34,
                                    1.0e34,
                                    0.0,
                                    1.0e9,
                                    -1.0e9,
                                    1.0e300};
    const double v = values[rng.below(std::size(values))];
    Bytes bytes = readBytes(dir / "analysis.ruv");
    // Type 2 has values of 8 bytes, anything else 4. With the field at 1000 and index 3, the value
    // is at 1024 or at 1012.
    const std::size_t pos = at + rng.below(count) * (type == 2 ? 8 : 4);
    if (type == 2) {
        // Copied bytewise, since the position in the buffer need not be aligned for a double.
        std::memcpy(bytes.data() + pos, &v, 8);
    } else {
        const float f = static_cast<float>(v);
        std::memcpy(bytes.data() + pos, &f, 4);
    }
    writeBytes(dir / "analysis.ruv", bytes);
    return fmt::format("spectrum {} field {} value {}", spectrum.id, field, v);
}

/// The SQLite cache made as a reader makes it (with every variable, so that each later
/// opening reuses it), then one value of it damaged: the cache is reused as long as the
/// data set's files keep their sizes.
std::string cacheValue(const BaseSet& set, const fs::path& dir, Random& rng) {
    { vexo::io::Ruv2Sql make(boost::filesystem::path(dir.string()), {}, {2, {}}); }
    // {0} and {1} are spectrum numbers and {2} is an offset. The mask is 2^56 - 1: it keeps the
    // low 56 bits of an id, and the shifted 48 or 3 replaces its top byte. A statement whose Id
    // matches no row changes nothing, as does copying a spectrum's id onto itself.
    static const char* const kDamage[] = {
        "UPDATE Info SET Compressor='x'",
        "UPDATE Spectra SET LineIntensityId='x' WHERE Id={0}",
        "UPDATE Spectra SET LineIndexId=(LineIndexId & 72057594037927935) | (48 << 56) WHERE Id={0}",
        "UPDATE Spectra SET LineMzId=(LineMzId & 72057594037927935) | (3 << 56) WHERE Id={0}",
        "UPDATE Spectra SET TransformatorId='x' WHERE Id={0}",
        "UPDATE Transformators SET Blob=substr(Blob,1,10) WHERE Id={0}",
        "DELETE FROM Transformators WHERE Id={0}",
        "UPDATE Spectra SET LineIntensityId=(SELECT LineIntensityId FROM Spectra WHERE Id={1}) WHERE Id={0}",
        "UPDATE Spectra SET LineIndexId=LineIndexId+{2} WHERE Id={0}",
    };
    const std::size_t spectra = set.manifest.spectra.size();
    // The pattern is chosen at run time, so fmt cannot check it while compiling. Arguments that a
    // pattern does not mention are ignored.
    const std::string sql = fmt::format(fmt::runtime(kDamage[rng.below(std::size(kDamage))]), 1 + rng.below(spectra),
                                        1 + rng.below(spectra), 1 + rng.below(100000));
    CppSQLite3DB db;
    db.open((dir / "analysis.sqlite").string());
    db.execDML(sql);
    return "analysis.sqlite: " + sql;
}

namespace tags = vexo::algorithm::tags;
using Peaks = vexo::algorithm::TableC<vexo::algorithm::Attribute<tags::MZ, double>,
                                      vexo::algorithm::Attribute<tags::Intensity, float>>;

// Reads both MS levels to the end and returns the first implausible peak, or an empty string if
// there is none. Exceptions of the reader pass through to the caller.
std::string readRuvSet(const fs::path& dir) {
    for (int msLevel : {1, 2}) {
        // Built anew for each level because it is moved into Ruv2Sql.
        vexo::io::Ruv2Sql::VariablesPrefs variables{1, {"MSMS_FragmentationMode_Act", "MW_low", "TD", "DM"}};
        vexo::io::SequentialPeaklistReaderRUV<Peaks> reader(
            vexo::io::Ruv2Sql(boost::filesystem::path(dir.string()), {}, std::move(variables)), msLevel == 1 ? 0 : 2,
            static_cast<std::uint8_t>(msLevel - 1));
        for (; !reader.eof(); reader.next()) {
            Peaks p;
            reader.getCurrentPeaklist(p);
            const auto& mz = p.getColumn<tags::MZ>();
            const auto& in = p.getColumn<tags::Intensity>();
            for (std::size_t i = 0; i < p.size(); ++i) {
                // Written as a negated condition so that NaN fails: each comparison with NaN is
                // false. An m/z of exactly 100000 still passes, one of 0 does not.
                if (!(std::isfinite(mz[i]) && mz[i] > 0.0 && mz[i] <= 100000.0) || !(in[i] >= 0.0f))
                    return fmt::format("spectrum {}: m/z {} intensity {}", reader.getSpectrumId(), mz[i], in[i]);
            }
        }
    }
    return "";
}

}  // namespace

Format ruvFormat() {
    Format f;
    f.name = "ruv";
    // The position in this list is the kind number of the switch below, so both must be changed
    // together.
    f.kinds = {"truncated main file",
               "truncated index or extra file",
               "cut at a resource boundary",
               "bit flips",
               "zeroed range",
               "resource header boundary value",
               "block field boundary value",
               "line value",
               "file replaced",
               "cache value"};
    f.inputs = {kFiles[0], kFiles[1], kFiles[2]};
    f.prepare = prepareRuv;
    f.damage = [](Random& rng, std::size_t kind, const fs::path& dir) -> std::string {
        const BaseSet& set = baseSets().at(rng.below(baseSets().size()));
        // The copy comes before the damage, so the base set stays intact for later runs.
        copySet(set.dir, dir);
        const std::string base = set.dir.filename().string() + ": ";
        // Drawn for every kind, even those that do not use it. Moving this draw into the cases
        // would shift the random numbers that follow and change the damage a seed stands for.
        const fs::path any = dir / kFiles[rng.below(3)];
        switch (kind) {
            case 0: truncateFile(dir / kFiles[0], rng); return base + "main file truncated";
            case 1: truncateFile(dir / kFiles[1 + rng.below(2)], rng); return base + "index or extra truncated";
            case 2: return base + cutAtBoundary(dir, rng);
            case 3: flipBits(any, rng); return base + any.filename().string() + " bit flips";
            case 4: zeroRange(any, rng); return base + any.filename().string() + " zeroed range";
            case 5: return base + headerValue(dir, rng);
            case 6: return base + bodyValue(dir, rng);
            case 7: return base + lineValue(set, dir, rng);
            case 8: return base + any.filename().string() + " replaced by a " + replaceFile(any, rng);
            // Takes kind 9, the cache value, and any number beyond the list.
            default: return base + cacheValue(set, dir, rng);
        }
    };
    f.read = readRuvSet;
    return f;
}

}  // namespace vexo::damage
