// ruv-dump: prints every line spectrum of an older-format data set as the sequential
// reader delivers it, so that a data set can be checked from outside.
//
//   ruv-dump [--peaks] <data set directory or analysis.ruv>
//
// One line for each spectrum: id, retention time (s), MS level, number of peaks, summed
// intensity, and for MS/MS spectra precursor m/z and charge. With --peaks each
// spectrum is followed by its m/z and intensity pairs.

#include <vexo/cli/log_to_stderr.hpp>
#include <vexo/cli/options.hpp>
#include <vexo/io/sequential-peaklist-reader/ruv.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace tags = vexo::algorithm::tags;
using Peaks = vexo::algorithm::TableC<vexo::algorithm::Attribute<tags::MZ, double>,
                                      vexo::algorithm::Attribute<tags::Intensity, float>>;

void dump(const std::string& path, int msLevel, bool peaks) {
    // The variables the program's own sources ask the cache for: the fragmentation mode
    // of MS/MS spectra and the broadband settings of FTMS data.
    vexo::io::Ruv2Sql::VariablesPrefs variables{1, {"MSMS_FragmentationMode_Act", "MW_low", "TD", "DM"}};
    vexo::io::SequentialPeaklistReaderRUV<Peaks> reader(vexo::io::Ruv2Sql(path, {}, std::move(variables)),
                                                        msLevel == 1 ? 0 : 2, static_cast<std::uint8_t>(msLevel - 1));
    for (; !reader.eof(); reader.next()) {
        Peaks p;
        reader.getCurrentPeaklist(p);
        double sum = 0;
        for (float v : p.getColumn<tags::Intensity>()) sum += v;
        std::printf("%lld\t%.4f\t%d\t%zu\t%.6g", static_cast<long long>(reader.getSpectrumId()),
                    reader.getRetentionTime(), msLevel, p.size(), sum);
        if (msLevel == 2) {
            const auto info = reader.getPrecursorInfo();
            std::printf("\t%.6f\t%d", info.isolationMz, info.charge);
        }
        std::printf("\n");
        if (peaks) {
            const auto& mz = p.getColumn<tags::MZ>();
            const auto& in = p.getColumn<tags::Intensity>();
            for (std::size_t i = 0; i < p.size(); ++i) std::printf("  %.6f\t%.6g\n", mz[i], double(in[i]));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    vexo::cli::logWarningsToStandardError();
    namespace po = boost::program_options;
    po::options_description options(
        "usage: ruv-dump [--peaks] <data set directory or analysis.ruv>\n"
        "prints one line for each spectrum (id, retention time, MS level, peaks, summed intensity, and for\n"
        "MS/MS spectra precursor m/z and charge)\n\noptions");
    options.add_options()("help,h", "print this help and exit")("peaks",
                                                                "print each spectrum's m/z and intensity pairs");
    po::options_description all;
    all.add(options).add_options()("dataset", po::value<std::vector<std::string>>(), "data set");
    po::positional_options_description positional;
    positional.add("dataset", -1);
    bool peaks = false;
    std::string path;
    try {
        const auto vm = vexo::cli::parse(argc, argv, all, positional);
        if (vm.count("help")) {
            std::cout << options << "\n";
            return 0;
        }
        peaks = vm.count("peaks") != 0;
        const auto sets =
            vm.count("dataset") ? vm["dataset"].as<std::vector<std::string>>() : std::vector<std::string>{};
        if (sets.size() != 1) throw vexo::cli::UsageError("exactly one data set is needed");
        path = sets.front();
    } catch (const vexo::cli::UsageError& e) {
        std::fprintf(stderr, "ruv-dump: %s\n", e.what());
        return 2;
    }
    try {
        std::printf("# id\trt\tms_level\tpeaks\tsum_intensity\tprecursor_mz\tcharge\n");
        dump(path, 1, peaks);
        dump(path, 2, peaks);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ruv-dump: %s\n", e.what());
        return 1;
    }
    return 0;
}
