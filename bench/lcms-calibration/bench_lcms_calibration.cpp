// Mass recalibration on a 3,600-spectrum LC-MS map with 12 calibrants in a block of 100
// spectra and 50 other peaks for each spectrum: the calibrant search and the whole recalibration
// (search, fits, per-spectrum temperature compensation, new peak m/z), in spectra per second.

#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/testing/map_builder.hpp"

#include <benchmark/benchmark.h>

#include <limits>

namespace {

using namespace vexo::algorithm;
namespace nupf = vexo::nupf;
namespace logging = vexo::logging;

constexpr std::size_t kSpectra = 3600;
const std::vector<double> kCalibrants{212.07, 301.14, 390.22, 482.3,   571.37,  622.03,
                                      711.1,  802.19, 922.01, 1021.08, 1221.99, 1521.97};

// Input shared by both benchmarks. The peaks are placed with the default constants, while the map
// is read with constants shifted by 4 ppm, so there is a known mass error to find and remove. The
// reference transformator carries the same shift.
struct Fixture {
    TrafoPtr reference = testing::makeTof2Transformator(testing::shiftedByPpm({}, 4.0));
    LCMSMap map;
    nupf::ParameterSet set{""};

    Fixture() {
        const testing::Tof2Constants read = testing::shiftedByPpm({}, 4.0);
        std::vector<TrafoPtr> reads, truths;
        for (std::size_t s = 0; s < kSpectra; ++s) {
            // The two temperatures drift in opposite directions over the map, from 25.0 to about
            // 28.6 and from 28.0 to about 26.2. Both transformators of a spectrum get the same
            // pair, so they differ only in the shift.
            const std::vector<double> temperatures{25.0 + 1e-3 * double(s), 28.0 - 5e-4 * double(s)};
            reads.push_back(testing::makeTof2Transformator(read, temperatures));
            truths.push_back(testing::makeTof2Transformator({}, temperatures));
        }
        // The lambdas refer to the local vectors, so build() has to run before this constructor
        // returns. The calibrants are in spectra 1000 to 1099, both ends included, which makes the
        // block of 100.
        map = testing::LcmsMapBuilder(
                  kSpectra, [&](std::size_t s) { return reads[s]; }, [&](std::size_t s) { return truths[s]; })
                  .peaks(kCalibrants, 2e5f, 1000, 1099)
                  .noise(50, 100.0f, 20000.0f)
                  .build();
        LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>::declareParameters(set);
        // The tolerance has to stay above the 4 ppm shift, or the shifted calibrants would fall
        // outside the search window.
        set.setParameterValue("rawMassTolerance", 10.0);
        set.setParameterValue("rawMassToleranceUnit", std::string("ppm"));
        // The parameter is a list of calibrant lists; here it holds a single list with all 12
        // masses.
        set.setParameterValue("refMZ", std::vector<std::vector<double>>{kCalibrants});
    }
};

const Fixture& fixture() {
    // Built once, on first use, and const, so neither benchmark can change the input of the other.
    static const Fixture f;
    return f;
}

void BM_CalibrantSearch(benchmark::State& state) {
    const Fixture& f = fixture();
    const auto logger = logging::Logger::getLogger("vexo.algorithm.LcmsCalibration");
    CalibrantSearchSettings settings;
    // Well below the calibrant intensity of 2e5, so the calibrants pass.
    settings.intensityThreshold = 5000.0;
    // With the largest double as limit, no finite intensity lies above saturation.
    settings.saturationIntensity = std::numeric_limits<double>::max();
    settings.minimalNumberOfCalibrants = 5;
    settings.minimalFrequencyOfCalibrants = 4;
    settings.minimalNumberOfMatchingSpectra = 5;
    for (auto _ : state) {
        // The outputs are fresh in each iteration so that no search starts from the results of the
        // one before.
        SelectedCalibrants selected;
        std::vector<std::size_t> indices;
        int step = 0;
        // The spectrum range names its last index, 3599, not the count.
        benchmark::DoNotOptimize(lcms_calibration::checkRefMZListsForPrimaryCalibration(
            logger, f.map, {0, kSpectra - 1}, {kCalibrants}, selected, indices, settings, {ToleranceUnit::ppm, 10.0},
            step));
    }
    state.counters["spectra/s"] =
        benchmark::Counter(double(kSpectra) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CalibrantSearch)->Unit(benchmark::kMillisecond);

void BM_Process(benchmark::State& state) {
    const Fixture& f = fixture();
    // Set up once; only process() is repeated, always from the unchanged fixture map into a new
    // output map.
    LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS> body;
    body.setParameters(f.set);
    for (auto _ : state) {
        LCMSMap out;
        CalibrationCharacteristicsLCMS characteristics;
        body.process(f.map, f.reference, out, characteristics);
        // A recalibration that gives up early would look fast, so both the success flag and the
        // temperature compensation are checked. SkipWithError does not leave the loop by itself,
        // hence the break.
        if (!characteristics.successfulCalibration || !characteristics.temperatureCompensation) {
            state.SkipWithError("recalibration failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.counters["spectra/s"] =
        benchmark::Counter(double(kSpectra) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Process)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
