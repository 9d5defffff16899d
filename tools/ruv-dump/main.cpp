// ruv-dump: prints every line spectrum of an older-format data set as the sequential
// reader delivers it, so that a data set can be checked from outside.
//
//   ruv-dump [--peaks] <data set directory or analysis.ruv>
//
// One line for each spectrum: id, retention time (s), MS level, number of peaks, summed
// intensity, and for MS/MS spectra precursor m/z and charge. With --peaks each
// spectrum is followed by its m/z and intensity pairs.

#include <vexo/io/sequential-peaklist-reader/ruv.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

// Standard output carries the dump only: the library's records go to standard error,
// from WARN on.
extern "C" __attribute__((visibility("default"))) void vexo_logging_get_logconf(std::string& text) {
    text =
        "<vexo-logconf><sink name=\"err\" class=\"vexo.logging.StdErrSink\"/>"
        "<root level=\"WARN\"><sink ref=\"err\"/></root>"
        "</vexo-logconf>";
}

namespace {

namespace tags = vexo::algorithm::tags;
using Peaks = vexo::algorithm::TableC<vexo::algorithm::Attribute<tags::MZ, double>,
                                      vexo::algorithm::Attribute<tags::Intensity, float>>;

void usage() { std::fprintf(stderr, "usage: ruv-dump [--peaks] <data set directory or analysis.ruv>\n"); }

void dump(const std::string& path, int msLevel, bool peaks) {
    vexo::io::SequentialPeaklistReaderRUV<Peaks> reader(path, {}, msLevel == 1 ? 0 : 2,
                                                        static_cast<std::uint8_t>(msLevel - 1));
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
    bool peaks = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--peaks") == 0) {
            peaks = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage();
            return 0;
        } else if (argv[i][0] == '-' || !path.empty()) {
            usage();
            return 2;
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) {
        usage();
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
