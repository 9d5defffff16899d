// make-tims-dataset: writes a synthetic ion-mobility acquisition.
#include "timsgen/generator.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

void usage(std::ostream& os) {
    os << "usage: make-tims-dataset --out NAME [options]\n"
          "  writes NAME.d/analysis.wmx, NAME.d/analysis.wmx_bin and NAME.truth.tsv\n"
          "  --compounds N       simulated compounds (200)\n"
          "  --minutes M         acquisition length (2)\n"
          "  --seed S            random seed (1)\n"
          "  --compression 1|2   1 LZF scan blocks, 2 Zstandard frame blocks (2)\n"
          "  --schema 1|2|3      schema major version (3)\n"
          "  --msms none|auto|dorix  MS/MS frames (none)\n"
          "  --polarity +|-      ion polarity (+)\n"
          "  --accumulation MS   accumulation time (100)\n"
          "  --ramp MS           ramp time (90)\n"
          "  --scans N           scans per frame (200)\n"
          "  --period S          seconds between MS1 frames (1)\n"
          "  --noise N           mean noise peaks per scan (2)\n"
          "  --no-icc            no IMSICC_Active property\n"
          "  --precursors-table  AutoMsms sets also get a Precursors table\n"
          "  --corrupt KIND      faulty variant, one of:";
    for (const auto& n : timsgen::corruptionNames()) os << ' ' << n;
    os << "\n  --corrupt-frame ID  frame damaged by --corrupt (5)\n";
}

/// A finite number.
double number(const std::string& opt, const std::string& v) {
    double d = 0.0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) {
        throw std::invalid_argument("option " + opt + " needs a number, got '" + v + "'");
    }
    return d;
}

/// A whole number in [lo, hi].
template <class T>
T whole(const std::string& opt, const std::string& v, T lo = std::numeric_limits<T>::min(),
        T hi = std::numeric_limits<T>::max()) {
    T n{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < lo || n > hi) {
        throw std::invalid_argument("option " + opt + " needs a whole number from " + std::to_string(lo) + " to " +
                                    std::to_string(hi) + ", got '" + v + "'");
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    timsgen::Options o;
    bool haveOut = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--help" || a == "-h") {
                usage(std::cout);
                return 0;
            }
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument("option " + a + " needs a value");
                return argv[++i];
            };
            if (a == "--out") {
                o.outBase = value();
                haveOut = true;
            } else if (a == "--compounds") o.compounds = whole<unsigned>(a, value());
            else if (a == "--minutes") o.minutes = number(a, value());
            else if (a == "--seed") o.seed = whole<std::uint64_t>(a, value());
            else if (a == "--compression") o.compression = whole<int>(a, value());
            else if (a == "--schema") o.schemaMajor = whole<int>(a, value());
            else if (a == "--msms") {
                const std::string v = value();
                if (v == "none") o.msms = timsgen::MsMsKind::None;
                else if (v == "auto") o.msms = timsgen::MsMsKind::AutoMsms;
                else if (v == "dorix") o.msms = timsgen::MsMsKind::Dorix;
                else throw std::invalid_argument("--msms takes none, auto or dorix");
            } else if (a == "--polarity") {
                const std::string v = value();
                if (v != "+" && v != "-") throw std::invalid_argument("--polarity takes + or -");
                o.polarity = v[0];
            } else if (a == "--accumulation") o.accumulationTime = number(a, value());
            else if (a == "--ramp") o.rampTime = number(a, value());
            else if (a == "--scans") o.numScans = whole<unsigned>(a, value());
            else if (a == "--period") o.framePeriod = number(a, value());
            else if (a == "--noise") o.noisePerScan = number(a, value());
            else if (a == "--no-icc") o.iccProperty = false;
            else if (a == "--precursors-table") o.autoMsmsPrecursorsTable = true;
            else if (a == "--corrupt") o.corruption = timsgen::corruptionFromName(value());
            else if (a == "--corrupt-frame") o.corruptFrame = whole<std::int64_t>(a, value());
            else throw std::invalid_argument("unknown option " + a);
        }
        if (!haveOut) throw std::invalid_argument("--out is required");
    } catch (const std::exception& e) {
        std::cerr << "make-tims-dataset: " << e.what() << "\n";
        usage(std::cerr);
        return 2;
    }
    o.keepPairs = false;
    try {
        const auto start = std::chrono::steady_clock::now();
        const timsgen::Dataset d = timsgen::generate(o);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "wrote " << d.directory << " (" << d.frames.size() << " frames, " << d.totalPairs
                  << " peaks, " << d.precursors.size() << " precursors) and " << d.truthFile << " in " << s
                  << " s\n";
    } catch (const std::exception& e) {
        std::cerr << "make-tims-dataset: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
