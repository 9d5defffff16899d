// The plausibility of what a run of the program wrote: the m/z, retention time, mobility and
// isolation values of its feature file and its MGF file.
#include "program.hpp"

#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/sys/parse_number.hpp"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace vexo::damage {

namespace fs = std::filesystem;

namespace {

// What a checked number must satisfy. Every rule also demands a finite value, so Finite is the
// weakest of the three and lets zero and negative numbers pass.
enum class Rule {
    Positive,     ///< m/z, mobility, isolation values
    NonNegative,  ///< retention times
    Finite,       ///< interval ends that may reach 0, intensities, energies
};

// Finiteness is tested first because the comparisons below would let positive infinity through,
// and Finite has no test of its own. A value of 0 passes NonNegative and Finite but fails
// Positive.
bool holds(Rule rule, double v) {
    if (!std::isfinite(v)) return false;
    if (rule == Rule::Positive) return v > 0.0;
    if (rule == Rule::NonNegative) return v >= 0.0;
    return true;
}

// One check of the feature file. Both names are pasted unquoted into the SELECT of
// implausibleFeatureFile, so they must be plain SQL identifiers that exist in the schema; a name
// the file lacks makes the query fail instead of being skipped.
struct Column {
    const char* table;
    const char* name;
    Rule rule;
};

/// The checked columns of the feature file. Features without mobility (3d) carry the
/// placeholder mobility 0.05 in [0, 0.1]; precursors without a DORIX part leave their mobility
/// columns NULL, which is not checked.
const Column kColumns[] = {
    {"LcTimsMsFeature", "MZ", Rule::Positive},
    {"LcTimsMsFeature", "MZ_lower", Rule::Positive},
    {"LcTimsMsFeature", "MZ_upper", Rule::Positive},
    {"LcTimsMsFeature", "RT", Rule::NonNegative},
    {"LcTimsMsFeature", "RT_lower", Rule::NonNegative},
    {"LcTimsMsFeature", "RT_upper", Rule::NonNegative},
    {"LcTimsMsFeature", "Mobility", Rule::Positive},
    {"LcTimsMsFeature", "Mobility_lower", Rule::Finite},
    {"LcTimsMsFeature", "Mobility_upper", Rule::Finite},
    {"LcTimsMsFeature", "Intensity", Rule::Finite},
    {"LcTimsMsCluster", "MZ", Rule::Positive},
    {"LcTimsMsCluster", "MZ_lower", Rule::Positive},
    {"LcTimsMsCluster", "MZ_upper", Rule::Positive},
    {"LcTimsMsCluster", "RT", Rule::NonNegative},
    {"LcTimsMsCluster", "RT_lower", Rule::NonNegative},
    {"LcTimsMsCluster", "RT_upper", Rule::NonNegative},
    {"LcTimsMsCluster", "Mobility", Rule::Positive},
    {"LcTimsMsCluster", "Mobility_lower", Rule::Finite},
    {"LcTimsMsCluster", "Mobility_upper", Rule::Finite},
    {"LcTimsMsCluster", "Intensity", Rule::Finite},
    {"FeatureClusterMapping", "Intensity", Rule::Finite},
    {"RawPeaks", "MZ", Rule::Positive},
    {"RawPeaks", "RT", Rule::NonNegative},
    {"RawPeaks", "Mobility", Rule::Finite},
    {"RawPeaks", "Intensity", Rule::Finite},
    {"Precursor", "CollisionEnergyEv", Rule::Finite},
    {"Precursor", "RT", Rule::NonNegative},
    {"Precursor", "MonoisotopicMz", Rule::Positive},
    {"Precursor", "IsolationMZ", Rule::Positive},
    {"Precursor", "IsolationIndex", Rule::Positive},
    {"Precursor", "IsolationWindow_lower", Rule::Finite},
    {"Precursor", "IsolationWindow_upper", Rule::Finite},
    {"Precursor", "PrecursorPeakMobility", Rule::Positive},
    {"Precursor", "Mobility_lower", Rule::Finite},
    {"Precursor", "Mobility_upper", Rule::Finite},
    {"MsmsPeak", "MZ", Rule::Positive},
    {"MsmsPeak", "Intensity", Rule::Finite},
    {"DeisotopedChargeState", "MZ", Rule::Positive},
    {"DeisotopedChargeState", "Intensity", Rule::Finite},
};

// Runs one query per entry of kColumns and stops at the first bad value, so the order of that
// table decides which problem is reported when there are several.
std::string implausibleFeatureFile(const fs::path& file) {
    try {
        CppSQLite3DB db;
        db.openReadOnly(file.string());
        for (const auto& c : kColumns) {
            // The rowid comes first only so that a message can name the row; the checked value is
            // field 1.
            CppSQLite3Query q = db.execQuery(fmt::format("SELECT rowid, {} FROM {}", c.name, c.table));
            for (; !q.eof(); q.nextRow()) {
                // NULL means that no value was recorded, so it is passed over before the field is
                // read as a number; even a Positive column may hold it.
                if (q.fieldIsNull(1)) continue;
                const double v = q.getFloatField(1);
                if (!holds(c.rule, v))
                    return fmt::format("{}: {}.{} = {} (row {})", file.filename().string(), c.table, c.name, v,
                                       q.getInt64Field(0));
            }
        }
    } catch (const std::exception& e) {
        // Failures to open, query or step all end here, so a damaged database becomes a finding
        // about the run and does not stop the caller.
        return fmt::format("{}: unreadable feature file: {}", file.filename().string(), e.what());
    }
    return "";
}

/// The blank-separated fields of a text.
std::vector<std::string> fieldsOf(const std::string& text) {
    // Extraction with >> skips runs of blanks and tabs, so an empty or blank text gives no fields,
    // which checkNumbers reports as a missing value.
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
}

/// "" when the fields hold at least `required` numbers and the first obeys `first`, the second
/// (when present) is finite; else what is wrong.
std::string checkNumbers(const std::vector<std::string>& fields, std::size_t required, Rule first) {
    if (fields.size() < required) return "missing value";
    // Only the first two fields are read. With `required` 1, "500.25 1200 x" passes because the
    // third field is ignored, while "0 1200" under Positive gives "value 0".
    for (std::size_t i = 0; i < fields.size() && i < 2; ++i) {
        const auto v = sys::parseNumber<double>(fields[i]);
        if (!v) return "unreadable number '" + fields[i] + "'";
        if (!holds(i == 0 ? first : Rule::Finite, *v)) return "value " + fields[i];
    }
    return "";
}

// Scans line by line, with `open` telling whether the current line lies inside a block. Lines
// outside blocks are not checked, and the first problem ends the scan.
std::string implausibleMgf(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return file.filename().string() + ": unreadable";
    bool open = false;
    int block = 0;
    std::size_t lineNumber = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        // Without this, a file with CRLF line ends would never match "BEGIN IONS" exactly, and no
        // block would be checked.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string problem;
        if (line == "BEGIN IONS") {
            open = true;
            ++block;
        } else if (line == "END IONS") {
            open = false;
        } else if (!open || line.empty()) {
            continue;
        } else if (line.rfind("PEPMASS=", 0) == 0) {
            problem = checkNumbers(fieldsOf(line.substr(8)), 1, Rule::Positive);
        } else if (line.rfind("RTINSECONDS=", 0) == 0) {
            problem = checkNumbers(fieldsOf(line.substr(12)), 1, Rule::NonNegative);
        } else if (line.find('=') == std::string::npos) {
            // Other headers contain '=' and are left unchecked, so whatever remains in a block
            // must be a peak: "500.2 10" passes, "500.2" alone is a missing value.
            problem = checkNumbers(fieldsOf(line), 2, Rule::Positive);  // a peak: m/z and intensity
        }
        if (!problem.empty())
            return fmt::format("{} line {} (block {}): {}: '{}'", file.filename().string(), lineNumber, block, problem,
                               line.substr(0, 200));
    }
    return "";
}

}  // namespace

// A missing feature file is itself a problem, a missing MGF is not. The MGF is read only once the
// feature file has passed.
std::string implausibleOutput(const ProgramOutputs& outputs) {
    if (outputs.features.empty()) return "no feature file";
    std::string problem = implausibleFeatureFile(outputs.features);
    if (problem.empty() && !outputs.mgf.empty()) problem = implausibleMgf(outputs.mgf);
    return problem;
}

// Doubt about the feature file counts as holding the precursor: firstUnacceptedErrorRecord excuses
// a record only on false, so true keeps the error visible.
bool outputsHoldPrecursor(const ProgramOutputs& outputs, long long precursorId) {
    if (!outputs.features.empty()) {
        try {
            CppSQLite3DB db;
            db.openReadOnly(outputs.features.string());
            CppSQLite3Query q =
                db.execQuery(fmt::format("SELECT COUNT(*) FROM Precursor WHERE PrecursorId = {}", precursorId));
            // A count of 0 does not settle the answer; the MGF is still searched.
            if (!q.eof() && q.getInt64Field(0) != 0) return true;
        } catch (const std::exception&) {
            return true;  // an unreadable file may hold it
        }
    }
    if (outputs.mgf.empty()) return false;
    std::ifstream in(outputs.mgf);
    // "SCANS=<id>", or the dialect's "SCANS=MS: Y  MSMS: <id>[ candidate <n>]".
    static const std::string kScans = "SCANS=", kMsms = "MSMS: ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(kScans, 0) != 0) continue;
        std::string rest = line.substr(kScans.size());
        // For "SCANS=MS: 12  MSMS: 37 candidate 2" this leaves "37 candidate 2", whose first field
        // is the id; a plain "SCANS=37" is left as "37".
        if (const auto at = rest.find(kMsms); at != std::string::npos) rest = rest.substr(at + kMsms.size());
        const auto fields = fieldsOf(rest);
        // The whole field is compared as a number, so id 3 does not match "37", and a field that
        // does not parse matches nothing.
        if (!fields.empty() && sys::parseNumber<long long>(fields[0]) == precursorId) return true;
    }
    return false;
}

// A missing, unreadable or empty feature file all give 0. classifyProgramRun calls this only after
// implausibleOutput has read the same file without a finding, so there 0 means no features.
long long featureCount(const fs::path& features) {
    if (features.empty()) return 0;
    try {
        CppSQLite3DB db;
        db.openReadOnly(features.string());
        CppSQLite3Query q = db.execQuery("SELECT COUNT(*) FROM LcTimsMsFeature");
        return q.eof() ? 0 : q.getInt64Field(0);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace vexo::damage
