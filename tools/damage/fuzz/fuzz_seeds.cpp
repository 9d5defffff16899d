// Writes the seed corpus of every harness from the generators: frame blocks of both
// types, LZF streams, encoded arrays, calibration blobs and texts, and the three files
// of a small older-format data set.
//
//   fuzz-seeds <corpus root>   (one directory per harness below it)

#include "ruv_synth/ruv_synth.hpp"
#include "timsgen/generator.hpp"
#include "vexo/calibration/interfaces/transformator.hpp"
#include "vexo/calibration/tims/blob.hpp"
#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <lzf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Creates the harness directory on demand and overwrites a seed of the same name, so the corpus
// can be written again in place.
void writeSeed(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Puts the selector byte in front of the payload, as the harnesses that branch on data[0] expect.
// Frame blocks and LZF streams are written without it, because their harnesses take the whole
// input as data.
Bytes prefixed(unsigned char selector, const Bytes& rest) {
    Bytes b{selector};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

/// The first frame blocks of a generated acquisition, each as a file of its own.
void frameBlocks(const fs::path& root, const fs::path& work, int compression) {
    timsgen::Options o;
    // The compression type is part of the name, so the two calls from main do not share an output
    // in the work directory.
    o.outBase = (work / ("tims" + std::to_string(compression))).string();
    o.compounds = 6;
    o.minutes = 0.1;
    o.numScans = 16;
    o.compression = compression;
    const auto ds = timsgen::generate(o);
    const Bytes bin = readFile(fs::path(ds.directory) / "analysis.wmx_bin");
    std::vector<std::uint64_t> starts;
    for (const auto& f : ds.frames)
        if (f.timsId >= 0) starts.push_back(static_cast<std::uint64_t>(f.timsId));
    // A block is cut from its start to the next higher start, so the offsets must ascend, and the
    // file size closes the last one: starts 64, 900 and 1700 in a file of 2500 bytes give blocks
    // of 836, 800 and 800 bytes.
    std::sort(starts.begin(), starts.end());
    starts.push_back(bin.size());
    const fs::path dir = root / (compression == 1 ? "tims_type1" : "tims_type2");
    for (std::size_t i = 0; i + 1 < starts.size() && i < 4; ++i)
        writeSeed(dir, "block" + std::to_string(i), Bytes(bin.begin() + starts[i], bin.begin() + starts[i + 1]));
    if (compression == 2) {
        // The mobility calibration of a frame as a blob.
        vexo::io::tims::WmxReader reader(ds.directory, boost::none);
        // Selector 2 leads to the mobility branch of the calibration harness. Doing this for one
        // compression type only writes these seeds once.
        writeSeed(root / "calibration", "mobility",
                  prefixed(2, vexo::calibration::tims::serializeToBlob(*reader.getMobTrafo(1))));
        const auto mz = reader.getMzTrafo(1, false);
        // The cast gives null for a transformator without text serialization, and then no text
        // seed is written.
        if (const auto* serializable =
                dynamic_cast<const vexo::calibration::ICalibrationSerializationTransformators*>(mz.get())) {
            std::string text;
            serializable->SerializeToText(text);
            writeSeed(root / "calibration", "text", prefixed(1, Bytes(text.begin(), text.end())));
        }
    }
}

void lzfStreams(const fs::path& root) {
    for (int k = 0; k < 3; ++k) {
        std::vector<std::int32_t> words;
        // Every seventh word is negative, the others lie below 100 + k: i = 7 gives -8, and i = 3
        // gives 111 % 100 = 11 for k = 0. The streams come from 50, 100 and 150 words.
        for (int i = 0; i < 50 * (k + 1); ++i) words.push_back(i % 7 == 0 ? -(i % 13) - 1 : (i * 37) % (100 + k));
        Bytes out(words.size() * 4 + 64);
        const unsigned n = lzf_compress(words.data(), static_cast<unsigned>(words.size() * 4), out.data(),
                                        static_cast<unsigned>(out.size()));
        // Cuts the buffer to the bytes written. lzf_compress returns 0 when the output does not
        // fit, which the 64 spare bytes are there to prevent.
        out.resize(n);
        writeSeed(root / "lzf", "stream" + std::to_string(k), out);
    }
}

void codecArrays(const fs::path& root) {
    std::vector<std::uint32_t> values;
    // The unsigned product wraps modulo 2^32 by definition, so the values are the same on every
    // platform and stay below 5000.
    for (std::uint32_t i = 0; i < 200; ++i) values.push_back((i * 2654435761u) % 5000);
    // The selector is codec + 3 * type, the inverse of the split in the codec harness: zlib with
    // type 3 is 2 + 9 = 11, and 11 % 3 = 2, 11 / 3 = 3 gives back zlib and double. The same
    // integers are encoded for each type; the flag of encodeVlc is set for type 0 alone, the
    // harness's Int32 case.
    for (unsigned type = 0; type < 5; ++type) {
        writeSeed(root / "ruv_codecs", "vlc" + std::to_string(type),
                  prefixed(0 + 3 * type, ruvsynth::encodeVlc(values, type == 0)));
        writeSeed(root / "ruv_codecs", "vli2" + std::to_string(type),
                  prefixed(1 + 3 * type, ruvsynth::encodeVli2(values)));
        writeSeed(root / "ruv_codecs", "zlib" + std::to_string(type),
                  prefixed(2 + 3 * type, ruvsynth::encodeZlib(values)));
    }
}

// The scenario must stay equal to the one in pristine() of the file harness: a seed replaces one
// file there, and the other two come from that set.
void olderFormat(const fs::path& root, const fs::path& work) {
    ruvsynth::Scenario s;
    s.ms1Spectra = 3;
    s.drawnCompounds = 2;
    s.msmsTopN = 1;
    s.profiles = true;
    s.codec = ruvsynth::Codec::Vlc;
    const fs::path set = work / "ruv.d";
    ruvsynth::generate(s, set);
    // The position in this list is the selector, so the order must match the name list of the file
    // harness.
    const char* names[] = {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"};
    for (unsigned char i = 0; i < 3; ++i)
        writeSeed(root / "ruv_files", names[i], prefixed(i, readFile(set / names[i])));
    // The calibration blobs the cache stores.
    vexo::io::Ruv2Sql library(set.string(), {}, {2, {}});
    CppSQLite3Query q = library.getDatabase()->execQuery("SELECT Blob FROM Transformators LIMIT 3");
    // At most three rows are read, and k numbers the seeds. Each blob is copied before nextRow,
    // after which SQLite may release the memory behind the pointer.
    for (int k = 0; !q.eof(); q.nextRow(), ++k) {
        int length = 0;
        const unsigned char* blob = q.getBlobField(0, length);
        writeSeed(root / "calibration", "ruvblob" + std::to_string(k), prefixed(0, Bytes(blob, blob + length)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-seeds <corpus root>\n");
        return 2;
    }
    try {
        const fs::path root = argv[1];
        const fs::path work = root / ".work";
        // A run that ended with an error leaves its work directory behind, so it is cleared before
        // generating. On success it is removed again, after olderFormat has returned and closed
        // its library on the set inside it.
        fs::remove_all(work);
        fs::create_directories(work);
        frameBlocks(root, work, 1);
        frameBlocks(root, work, 2);
        lzfStreams(root);
        codecArrays(root);
        olderFormat(root, work);
        fs::remove_all(work);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
