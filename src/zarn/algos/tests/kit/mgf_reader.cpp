// A strict MGF reader for tests.

#include "vexo/zarn/algos/testing/mgf_reader.hpp"

#include "vexo/sys/parse_number.hpp"

#include <fstream>
#include <optional>
#include <stdexcept>

namespace vexo::zarn::testing {

// Turns MGF text into blocks one line at a time and throws, through fail, at the first line that
// breaks the format. readMgfFile opens the file and hands it to readMgf, which keeps at most one
// block open and moves it to the result at its END IONS; readPeak splits the peak lines. The
// lookups go through the headers in file order, so for a repeated key value returns the first
// entry and values returns the whole list.
const std::string& MgfBlock::value(const std::string& key) const {
    for (const auto& [k, v] : headers) {
        if (k == key) return v;
    }
    throw std::out_of_range("MGF block without " + key);
}

std::vector<std::string> MgfBlock::values(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (k == key) out.push_back(v);
    }
    return out;
}

bool MgfBlock::has(const std::string& key) const { return !values(key).empty(); }

namespace {

[[noreturn]] void fail(std::size_t line, const std::string& what) {
    throw std::runtime_error("MGF line " + std::to_string(line) + ": " + what);
}

bool startsNumber(const std::string& line) {
    return !line.empty() && ((line[0] >= '0' && line[0] <= '9') || line[0] == '-' || line[0] == '.');
}

MgfPeak readPeak(const std::string& line, std::size_t number) {
    const auto first = line.find(' ');
    if (first == std::string::npos) fail(number, "peak line without intensity: " + line);
    const auto second = line.find(' ', first + 1);
    MgfPeak peak;
    const auto mz = sys::parseNumber<double>(line.substr(0, first));
    // Without a second blank, second is npos and the count becomes huge; substr cuts it at the end
    // of the line, so '90.0 8' still gives '8'.
    const auto intensity = sys::parseNumber<double>(line.substr(first + 1, second - first - 1));
    if (!mz || !intensity) fail(number, "unreadable peak line '" + line + "'");
    peak.mz = *mz;
    peak.intensity = *intensity;
    if (second != std::string::npos) peak.annotation = line.substr(second + 1);
    return peak;
}

}  // namespace

std::vector<MgfBlock> readMgf(std::istream& in) {
    std::vector<MgfBlock> blocks;
    std::optional<MgfBlock> open;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find('\r') != std::string::npos) fail(number, "carriage return");
        if (line == "BEGIN IONS") {
            if (open) fail(number, "BEGIN IONS inside a block");
            open.emplace();
        } else if (line == "END IONS") {
            if (!open) fail(number, "END IONS outside a block");
            blocks.push_back(std::move(*open));
            // A moved-from optional still holds a value, so the reset is what closes the block.
            open.reset();
        } else if (!open) {
            if (!line.empty()) fail(number, "text outside a block: " + line);
        } else if (startsNumber(line)) {
            open->peaks.push_back(readPeak(line, number));
        } else if (const auto eq = line.find('='); eq != std::string::npos && line.find(' ') > eq) {
            // The '=' must come before the first blank: 'TITLE=Cmpd 17' has them at 5 and 10 and
            // is a header.
            open->headers.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        } else {
            open->freeText.push_back(line);
        }
    }
    if (open) fail(number, "block not closed");
    return blocks;
}

std::vector<MgfBlock> readMgfFile(const std::string& path) {
    // Binary mode keeps carriage returns in the text, so that readMgf can refuse them on platforms
    // that translate line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return readMgf(in);
}

}  // namespace vexo::zarn::testing
