// tims-dump: prints the scans of one frame with index, intensity, m/z and 1/K0.
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

void usage(std::ostream& os) {
    os << "usage: tims-dump --frame ID [--raw] ANALYSIS.d\n"
          "  prints every scan of the frame: scan number, 1/K0, then one line per peak\n"
          "  with index, intensity and m/z (intensities normalised as the reader's\n"
          "  default unless --raw is given)\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vexo::io::tims;
    std::string dir;
    long long frameId = -1;
    bool raw = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(std::cout);
            return 0;
        } else if (a == "--frame" && i + 1 < argc) {
            try {
                std::size_t used = 0;
                frameId = std::stoll(argv[++i], &used);
                if (used != std::string(argv[i]).size()) throw std::invalid_argument("frame");
            } catch (const std::exception&) {
                std::cerr << "tims-dump: --frame needs an integer frame id\n";
                return 2;
            }
        } else if (a == "--raw") {
            raw = true;
        } else if (!a.empty() && a[0] != '-' && dir.empty()) {
            dir = a;
        } else {
            std::cerr << "tims-dump: unexpected argument '" << a << "'\n";
            usage(std::cerr);
            return 2;
        }
    }
    if (dir.empty() || frameId < 0) {
        usage(std::cerr);
        return 2;
    }
    try {
        WmxReader reader(dir, boost::none);
        auto db = reader.getDatabase();
        CppSQLite3Query q = db->execQuery("SELECT NumScans, Time, MsMsType FROM Frames WHERE Id=" + std::to_string(frameId));
        if (q.eof()) {
            std::cerr << "tims-dump: frame " << frameId << " does not exist\n";
            return 1;
        }
        const unsigned numScans = static_cast<unsigned>(q.getInt64Field(0, 0));
        std::printf("frame %lld time %.4f s msmstype %d scans %u\n", frameId, q.getFloatField(1, 0.0),
                    q.getIntField(2, 0), numScans);
        vexo::algorithm::DataFrame<int, int> frame;
        ScanSink sink;
        reader.decodeScanRange(frameId, 0, numScans, sink, frame,
                               raw ? NormalizationType::Raw : NormalizationType::ReaderDefault);
        const auto mz = reader.getMzTrafo(frameId, true);
        const auto mob = reader.getMobTrafo(frameId);
        for (std::size_t s = 0; s < frame.numScans(); ++s) {
            auto [idx, val] = frame.scan(s);
            if (idx.empty()) continue;
            std::printf("scan %zu 1/K0 %.6f peaks %zu\n", s, mob ? mob->scanNumberToOneOverK0(static_cast<double>(s)) : 0.0,
                        idx.size());
            for (std::size_t i = 0; i < idx.size(); ++i) {
                std::printf("  %d\t%d\t%.6f\n", idx[i], val[i], mz ? mz->DIndexToMass(idx[i]) : 0.0);
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "tims-dump: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
