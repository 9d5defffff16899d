/*
 * Converts between literal scan lists and frames, so that a test can write its input inline and
 * compare a result with plain equality.
 */
#pragma once
// Small frames for the tests: one {indices, intensities} pair per scan.

#include "vexo/datastructures/dataframe/dataframe.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace frames_test {

using Scan = std::pair<std::vector<int>, std::vector<int>>;
using vexo::algorithm::DataFrame;

inline DataFrame<int, int> makeFrame(const std::vector<Scan>& scans) {
    DataFrame<int, int> f;
    for (const auto& [idx, val] : scans) {
        auto [wi, wv] = f.startWriteScan(idx.size());
        std::copy(idx.begin(), idx.end(), wi);
        std::copy(val.begin(), val.end(), wv);
        // The scan's length comes from idx alone, so val must hold the same number of values.
        f.finishWriteScan(idx.size());
    }
    return f;
}

inline std::vector<Scan> scansOf(const DataFrame<int, int>& f) {
    std::vector<Scan> out;
    for (std::size_t s = 0; s < f.numScans(); ++s) {
        const auto [idx, val] = f.scan(s);
        out.emplace_back(std::vector<int>(idx.begin(), idx.end()), std::vector<int>(val.begin(), val.end()));
    }
    return out;
}

}  // namespace frames_test
