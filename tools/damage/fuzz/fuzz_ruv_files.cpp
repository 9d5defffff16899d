// The older format's files through the cache and the spectrum reader: the first byte
// chooses which of the three files of a small generated data set the rest replaces;
// the cache is made anew and every line spectrum (and profile) is read.
#include "fuzz_input_file.hpp"

#include "ruv_synth/ruv_synth.hpp"
#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <exception>

namespace {

std::filesystem::path pristine() {
    static const std::filesystem::path dir = [] {
        const auto d = vexo::fuzz::scratchDirectory() / "pristine.d";
        ruvsynth::Scenario s;
        s.ms1Spectra = 3;
        s.drawnCompounds = 2;
        s.msmsTopN = 1;
        s.profiles = true;
        s.codec = ruvsynth::Codec::Vlc;
        ruvsynth::generate(s, d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    namespace fs = std::filesystem;
    static const char* names[] = {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"};
    const fs::path source = pristine();
    const fs::path set = vexo::fuzz::scratchDirectory() / "input.d";
    fs::remove_all(set);
    fs::create_directories(set);
    for (const char* n : names) fs::copy_file(source / n, set / n);
    const char* target = names[data[0] % 3];
    fs::remove(set / target);
    std::ofstream(set / target, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        vexo::io::Ruv2Sql library(set.string(), {}, {2, {}});
        auto db = library.getDatabase();
        CppSQLite3Query q =
            db->execQuery("SELECT LineMzId, LineIntensityId, ProfileIntensityId, ProfileMzId FROM Spectra");
        for (; !q.eof(); q.nextRow()) {
            for (int c = 0; c < 4; ++c) {
                if (q.fieldIsNull(c)) continue;
                std::vector<double> values;
                try {
                    library.readArrayData(static_cast<std::uint64_t>(q.getInt64Field(c)), values);
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
