// Cache generation and sequential reading of a generated older-format data set of
// 5000 spectra (2500 MS1, one MS/MS spectrum after each: with 800 compounds every
// MS1 spectrum holds a compound to fragment).

#include <vexo/io/sequential-peaklist-reader/ruv.hpp>

#include <ruv_synth/ruv_synth.hpp>

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

namespace {

namespace fs = boost::filesystem;
namespace tags = vexo::algorithm::tags;
using vexo::algorithm::Attribute;
using vexo::algorithm::TableC;

// Owns one generated data set in a uniquely named temporary directory. The constructor writes it
// and records its size and spectrum count for the counters, and the destructor removes the whole
// tree, including any cache file created beside the data.
struct DataSet {
    fs::path root, dir;
    std::uint64_t bytes = 0;
    std::size_t spectra = 0;
    DataSet() {
        root = fs::temp_directory_path() / fs::unique_path("bench-ruv2sql-%%%%-%%%%");
        dir = root / "x.d";
        fs::create_directories(dir);
        ruvsynth::Scenario s;
        s.ms1Spectra = 2500;
        s.msmsTopN = 1;
        s.drawnCompounds = 800;
        s.codec = ruvsynth::Codec::Vlc;
        spectra = ruvsynth::generate(s, std::filesystem::path(dir.string())).spectra.size();
        // Sums the three generated files only. The SQLite cache is not counted, so MB/s refers to
        // the input that is converted.
        for (const char* f : {"analysis.ruv", "analysis.ruv_idx", "analysis.ruv_xtr"}) bytes += fs::file_size(dir / f);
    }
    ~DataSet() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ec;
        fs::remove_all(root, ec);
    }
};

// The function-local static generates the data on first use, shares it among the benchmarks and
// removes it at program exit. The first call must therefore stay outside the timed loops.
DataSet& dataSet() {
    static DataSet d;
    return d;
}

void BM_CacheGeneration(benchmark::State& state) {
    auto& d = dataSet();
    std::int64_t spectra = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this removal, later iterations would find the cache of the previous one and not
        // measure its generation. On a first pass with no such file, remove just returns false.
        fs::remove(d.dir / "analysis.sqlite");
        state.ResumeTiming();
        vexo::io::Ruv2Sql r(d.dir, {}, {});
        spectra = r.getDatabase()->execScalar("SELECT COUNT(*) FROM Spectra");
    }
    // The count is overwritten in each iteration, so it is multiplied by the iterations here,
    // whereas readAll sums its counts inside the loop.
    state.counters["spectra/s"] = benchmark::Counter(double(spectra) * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["MB/s"] =
        benchmark::Counter(double(d.bytes) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
    state.counters["set spectra"] = double(d.spectra);
}
BENCHMARK(BM_CacheGeneration)->Unit(benchmark::kMillisecond);

template <class Table>
void readAll(benchmark::State& state, std::uint8_t scanMode, std::uint8_t msLevel) {
    auto& d = dataSet();
    { vexo::io::Ruv2Sql r(d.dir, {}, {}); }  // the cache exists before timing
    std::int64_t spectra = 0, peaks = 0;
    for (auto _ : state) {
        // The reader is built inside the timed loop because it can be read through only once, so
        // opening it is part of the figure.
        vexo::io::SequentialPeaklistReaderRUV<Table> reader(d.dir, {}, scanMode, msLevel);
        Table t;
        for (; !reader.eof(); reader.next()) {
            reader.getCurrentPeaklist(t);
            if (msLevel != 0) benchmark::DoNotOptimize(reader.getPrecursorInfo());
            ++spectra;
            peaks += static_cast<std::int64_t>(t.size());
        }
    }
    state.counters["spectra/s"] = benchmark::Counter(double(spectra), benchmark::Counter::kIsRate);
    state.counters["peaks/s"] = benchmark::Counter(double(peaks), benchmark::Counter::kIsRate);
}

void BM_ReadMs1(benchmark::State& state) {
    readAll<TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, double>, Attribute<tags::Intensity, float>>>(
        state, 0, 0);
}
BENCHMARK(BM_ReadMs1)->Unit(benchmark::kMillisecond);

void BM_ReadMsms(benchmark::State& state) {
    readAll<TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>,
                   Attribute<tags::FWHM<tags::MZ>, double>>>(state, 2, 1);
}
BENCHMARK(BM_ReadMsms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
