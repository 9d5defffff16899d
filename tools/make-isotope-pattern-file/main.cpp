// make-isotope-pattern-file: writes the isotope pattern file of the small-molecule
// substance class. A fixed, seeded list of protonated small-molecule formulas (C, H,
// N, O with some S, Cl and Br; about 100 to 1000 Da) is simulated with the chemistry
// library's emass at charge 0, so the masses are on the pattern key scale (the
// protonated molecule's m/z plus one electron mass). Each line holds the first six
// peaks' masses and relative intensities, zero-padded. A rerun reproduces the file.
//
//   make-isotope-pattern-file <output file> [--count 600]

#include "vexo/chemicaltools/isotopepatterns/isotope_distribution.hpp"
#include "vexo/chemicaltools/perio_tab.hpp"
#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"

#include <fmt/core.h>
#include <fmt/os.h>

#include <cstdint>
#include <exception>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace vexo::algorithm;

constexpr std::size_t kPeaks = 6;
constexpr double kThreshold = 0.0001;
constexpr double kResolution = 15000.0;  // as the averagine patterns

/// Draws in [lo, hi] from the raw engine output: the engine's sequence is fixed by the
/// standard, unlike the distributions', so every platform writes the same file.
int draw(std::mt19937& engine, int lo, int hi) {
    return lo + static_cast<int>(engine() % static_cast<std::uint32_t>(hi - lo + 1));
}

/// A plausible small molecule plus one proton's hydrogen: carbon count drawn first,
/// the others scaled to it.
std::string drawFormula(std::mt19937& engine) {
    const int c = draw(engine, 5, 55);
    const int n = draw(engine, 0, 1 + c / 5);
    const int o = draw(engine, 0, 1 + c / 3);
    int s = 0, cl = 0, br = 0;
    const int kind = draw(engine, 0, 9);
    if (kind == 7) s = draw(engine, 1, 2);
    if (kind == 8) cl = draw(engine, 1, 3);
    if (kind == 9) br = draw(engine, 1, 2);
    const int halogens = cl + br;
    const int h = std::max(1, draw(engine, c / 2, 2 * c + n + 2 - halogens)) + 1;
    std::string f = "C" + std::to_string(c) + "H" + std::to_string(h);
    if (n > 0) f += "N" + std::to_string(n);
    if (o > 0) f += "O" + std::to_string(o);
    if (s > 0) f += "S" + std::to_string(s);
    if (cl > 0) f += "Cl" + std::to_string(cl);
    if (br > 0) f += "Br" + std::to_string(br);
    return f;
}

int run(const std::string& out, int count) {
    const PerioTab& table = *PerioTab::instance();
    std::mt19937 engine(20261218);
    auto file = fmt::output_file(out);
    int written = 0;
    while (written < count) {
        const std::string formula = drawFormula(engine);
        std::vector<double> masses, intensities;
        SimulateIsotopePatternFunctor::doCalculatePattern(masses, intensities,
                                                          compositionFromSumFormula(formula, table), 0, kThreshold,
                                                          kResolution, PatternCalculation::Emass);
        if (masses.empty() || masses.front() < 100 || masses.front() > 1000) continue;
        std::string line;
        for (std::size_t i = 0; i < kPeaks; ++i) line += fmt::format("{:.6f} ", i < masses.size() ? masses[i] : 0.0);
        for (std::size_t i = 0; i < kPeaks; ++i) {
            line += fmt::format("{:.6f}", i < intensities.size() ? intensities[i] : 0.0);
            if (i + 1 < kPeaks) line += ' ';
        }
        file.print("{}\n", line);
        ++written;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--count")) {
        fmt::print(stderr, "usage: make-isotope-pattern-file <output file> [--count 600]\n");
        return 2;
    }
    try {
        const int count = argc == 4 ? std::stoi(argv[3]) : 600;
        return run(argv[1], count);
    } catch (const std::exception& e) {
        fmt::print(stderr, "make-isotope-pattern-file: {}\n", e.what());
        return 1;
    }
}
