// ruv-synth: writes a synthetic older-format acquisition and its ground truth.

#include <ruv_synth/ruv_synth.hpp>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

namespace {

int usage(const std::string& problem) {
    std::cerr << "ruv-synth: " << problem << "\n"
              << "usage: ruv-synth --out DIR.d [--seed N] [--spectra N] [--compounds N | --compounds-tsv FILE]\n"
              << "                 [--codec none|vlc|vli2|zlib|plain] [--profiles] [--msms N] [--line-kind 1|2|3]\n"
              << "                 [--family N] [--width SIGMA] [--charge Z] [--no-noise] [--wrap]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ruvsynth::Scenario sc;
    std::string out;
    std::optional<double> width;
    std::optional<int> charge;
    std::string tsv;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::invalid_argument("option " + a + " needs a value");
                return argv[++i];
            };
            if (a == "--out") out = value();
            else if (a == "--seed") sc.seed = std::stoull(value());
            else if (a == "--spectra") sc.ms1Spectra = std::stoi(value());
            else if (a == "--compounds") sc.drawnCompounds = std::stoi(value());
            else if (a == "--compounds-tsv") tsv = value();
            else if (a == "--msms") sc.msmsTopN = std::stoi(value());
            else if (a == "--line-kind") sc.lineKind = std::stoi(value());
            else if (a == "--family") sc.family = static_cast<std::uint16_t>(std::stoi(value()));
            else if (a == "--width") width = std::stod(value());
            else if (a == "--charge") charge = std::stoi(value());
            else if (a == "--profiles") sc.profiles = true;
            else if (a == "--no-noise") sc.noise = false;
            else if (a == "--wrap") sc.wrapInContainers = true;
            else if (a == "--codec") {
                static const std::map<std::string, ruvsynth::Codec> codecs = {
                    {"none", ruvsynth::Codec::None}, {"vlc", ruvsynth::Codec::Vlc}, {"vli2", ruvsynth::Codec::Vli2},
                    {"zlib", ruvsynth::Codec::Zlib}, {"plain", ruvsynth::Codec::PlainUnsupported}};
                const std::string c = value();
                auto it = codecs.find(c);
                if (it == codecs.end()) return usage("unknown codec '" + c + "'");
                sc.codec = it->second;
                if (sc.codec != ruvsynth::Codec::None) sc.profiles = true;
            } else {
                return usage("unknown option '" + a + "'");
            }
        }
    } catch (const std::invalid_argument& e) {
        return usage(e.what());
    } catch (const std::out_of_range& e) {
        return usage("a number is out of range");
    }
    if (out.empty()) return usage("--out is required");
    if (width && !(*width > 0)) return usage("--width must be positive");
    if (charge && *charge == 0) return usage("--charge must not be 0");
    if (sc.drawnCompounds <= 0 && tsv.empty()) return usage("--compounds must be positive");
    try {
        if (!tsv.empty()) sc.compounds = ruvsynth::readCompounds(tsv);
        ruvsynth::validate(sc);
    } catch (const std::invalid_argument& e) {
        return usage(e.what());
    }
    sc.fixedWidth = width;
    sc.fixedCharge = charge;
    try {
        const auto manifest = ruvsynth::generate(sc, out);
        std::cout << "wrote " << manifest.spectra.size() << " spectra and " << manifest.compounds.size()
                  << " compounds to " << out << "\n";
    } catch (const std::exception& e) {
        std::cerr << "ruv-synth: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
