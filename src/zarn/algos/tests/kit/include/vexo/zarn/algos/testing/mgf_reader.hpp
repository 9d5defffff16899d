#pragma once
// Reads MGF text back into blocks for tests: every dialect and mode of the MGF sink.
//
//   #include "vexo/zarn/algos/testing/mgf_reader.hpp"   // target: mgf-test-reader
//
//   const auto blocks = vexo::zarn::testing::readMgfFile(path);
//   blocks[0].value("PEPMASS");           // the first PEPMASS value
//   blocks[0].values("PEPMASS");          // all of them (Kestrel multi-peptide blocks)
//   blocks[0].peaks[0].mz;
//
// A block runs from "BEGIN IONS" to "END IONS". Inside, "KEY=value" lines are headers (in
// order, keys may repeat), lines that start with a number are peaks ("<m/z> <intensity>" and an
// optional annotation), any other line is kept as free text (the Tolvane multi-peptide note).
// Throws std::runtime_error with the line number for text outside blocks, nested or unclosed
// blocks, a carriage return, and a peak line whose numbers do not read.

#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace vexo::zarn::testing {

struct MgfPeak {
    double mz = 0;
    double intensity = 0;
    std::string annotation;  ///< the text after the intensity, without the separating blank
};

struct MgfBlock {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> freeText;
    std::vector<MgfPeak> peaks;

    /// The first value of the key; throws std::out_of_range when the block has none.
    const std::string& value(const std::string& key) const;
    std::vector<std::string> values(const std::string& key) const;
    bool has(const std::string& key) const;
};

std::vector<MgfBlock> readMgf(std::istream& in);
std::vector<MgfBlock> readMgfFile(const std::string& path);

}  // namespace vexo::zarn::testing
