/*
 * Pairs detected features with a list of known compounds and derives recall, precision and m/z
 * error statistics from the pairs. The compounds come from a tab-separated file and the features
 * from an SQLite table, and both are checked value by value, with errors that name the file and
 * the place. Pairing is one to one and starts with the smallest m/z error. Matches refer to
 * positions in the two input lists, so neither list may be reordered while matches are in use. The
 * truth has to be read first when scoring files, since its mobility column decides which feature
 * columns are needed.
 */
#include "vexo/feature-scoring/feature_scoring.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <tuple>

namespace vexo::scoring {

namespace {

// Stands for a statistic that is undefined, such as a median of no errors or a recall without
// evaluable compounds, and so stays distinct from a real 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Being declared noreturn, it lets callers go on to use a value after a failed check without a
// dummy return.
[[noreturn]] void fail(const std::string& message) { VEXO_THROW(ScoringError(message)); }

// Empty fields are kept, so positions stay aligned with the header: "a", two tabs and "b" give
// three fields, a trailing tab adds an empty last one, and an empty line gives one empty field.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// The whole field must be the number: locale-independent, no leading blanks.
template <class T>
T parseField(const std::string& text, const std::string& path, std::size_t lineNumber, const std::string& column) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The end pointer test rejects trailing characters, for example "2.0" where an int is wanted.
    // A leading plus sign and values outside the type's range fail as well.
    if (ec != std::errc() || ptr != end || text.empty()) {
        fail(path + ": line " + std::to_string(lineNumber) + ": column \"" + column + "\" holds \"" + text +
             "\", not a number");
    }
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars accepts "inf" and "nan" as valid floating-point text, so they have to be
        // refused separately.
        if (!std::isfinite(value)) {
            fail(path + ": line " + std::to_string(lineNumber) + ": column \"" + column + "\" is not finite");
        }
    }
    return value;
}

// Maps header names to field positions, so columns may come in any order and unknown ones are
// ignored.
struct TruthColumns {
    std::map<std::string, std::size_t> index;

    std::optional<std::size_t> find(const std::string& name) const {
        const auto it = index.find(name);
        return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    std::size_t require(const std::string& name, const std::string& path) const {
        const auto column = find(name);
        if (!column) fail(path + ": missing column \"" + name + "\"");
        return *column;
    }
};

// Quantile q of sorted values, linear between neighbours (position q * (n - 1)).
double quantile(const std::vector<double>& sorted, double q) {
    // Must come first, because size() - 1 would wrap around for an empty list. For {1, 2, 4, 8}
    // and q = 0.95 the position is 2.85, so the result lies 0.85 of the way from 4 to 8, at 7.4.
    if (sorted.empty()) return kNaN;
    const double position = q * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(position));
    // The clamp keeps the upper neighbour inside the list when the position is the last element,
    // as with a single value or q = 1.
    const std::size_t above = std::min(below + 1, sorted.size() - 1);
    const double fraction = position - static_cast<double>(below);
    return sorted[below] + fraction * (sorted[above] - sorted[below]);
}

std::set<std::string> columnsOf(CppSQLite3DB& db, const char* table) {
    std::set<std::string> names;
    auto query = db.execQuery(std::string("PRAGMA table_info(") + table + ")");
    for (; !query.eof(); query.nextRow()) names.insert(query.getStringField(1));
    return names;
}

double realField(const CppSQLite3Query& query, int n, const std::string& path, std::int64_t id) {
    // SQLite stores a type with each value, not just with the column, so the test is made per row.
    // Integers pass because they are numbers too; NULL and text are refused before a conversion
    // could hide them.
    const int type = query.fieldDataType(n);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
        fail(path + ": LcTimsMsFeature row Id " + std::to_string(id) + ": column \"" + query.fieldName(n) +
             "\" is not a number");
    }
    const double value = query.getFloatField(n);
    if (!std::isfinite(value)) {
        fail(path + ": LcTimsMsFeature row Id " + std::to_string(id) + ": column \"" + query.fieldName(n) +
             "\" is not finite");
    }
    return value;
}

bool isCandidate(const TruthRow& row, const Feature& feature, const Tolerances& t, bool withMobility,
                 double& ppmError) {
    // A charge of 0 never matches, not even another 0. The sign is ignored, so -2 fits 2.
    if (row.charge == 0 || feature.charge == 0 || std::abs(row.charge) != std::abs(feature.charge)) return false;
    // The error is signed and relative to the true value: 500.005 against 500 gives +10 ppm. It is
    // written even if a later test rejects the pair, so callers may use it only when the result is
    // true.
    ppmError = (feature.mz - row.mz) / row.mz * 1e6;
    // Written as a negated comparison so that a NaN error is rejected as well.
    if (!(std::abs(ppmError) <= t.ppm)) return false;
    if (row.rt < feature.rtLower - t.rtWindow || row.rt > feature.rtUpper + t.rtWindow) return false;
    // Dereferences the row's optional mobility, so withMobility may be true only if all rows carry
    // one. readTruth ensures this when the file has the column.
    if (withMobility && (*row.mobility < feature.mobilityLower - t.mobilityWindow ||
                         *row.mobility > feature.mobilityUpper + t.mobilityWindow)) {
        return false;
    }
    return true;
}

}  // namespace

Truth readTruth(const std::string& path, bool needIsotopes) {
    // Binary mode keeps carriage returns on every platform; they are stripped by hand from the
    // header and from each row, so both line-ending styles read alike.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path + ": cannot read the file");
    std::string line;
    if (!std::getline(in, line)) fail(path + ": no header line");
    if (!line.empty() && line.back() == '\r') line.pop_back();

    TruthColumns columns;
    const auto names = splitTabs(line);
    // emplace keeps the first position if a column name occurs twice.
    for (std::size_t i = 0; i < names.size(); ++i) columns.index.emplace(names[i], i);
    const std::size_t mz = columns.require("mz", path);
    const std::size_t charge = columns.require("charge", path);
    const std::size_t rt = columns.require("rt", path);
    const std::size_t intensity = columns.require("intensity", path);
    const auto mobility = columns.find("mobility");
    const auto isotopes = needIsotopes ? std::optional(columns.require("isotopes", path)) : columns.find("isotopes");

    Truth truth;
    truth.hasMobility = mobility.has_value();
    truth.hasIsotopes = isotopes.has_value();
    for (std::size_t lineNumber = 2; std::getline(in, line); ++lineNumber) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const auto fields = splitTabs(line);
        // The field accesses below use header positions without a bounds check and rely on this
        // equality.
        if (fields.size() != names.size()) {
            fail(path + ": line " + std::to_string(lineNumber) + ": " + std::to_string(fields.size()) +
                 " fields, the header has " + std::to_string(names.size()));
        }
        TruthRow row;
        row.mz = parseField<double>(fields[mz], path, lineNumber, "mz");
        row.charge = parseField<int>(fields[charge], path, lineNumber, "charge");
        row.rt = parseField<double>(fields[rt], path, lineNumber, "rt");
        row.intensity = parseField<double>(fields[intensity], path, lineNumber, "intensity");
        if (mobility) row.mobility = parseField<double>(fields[*mobility], path, lineNumber, "mobility");
        if (isotopes) row.isotopes = parseField<int>(fields[*isotopes], path, lineNumber, "isotopes");
        // The m/z is the divisor of the ppm error, so zero must not get through.
        if (!(row.mz > 0)) fail(path + ": line " + std::to_string(lineNumber) + ": column \"mz\" is not positive");
        truth.rows.push_back(row);
    }
    // The loop ends in the same way at the end of the file and on a read error; without this test
    // a partly read file would pass as a shorter truth.
    if (in.bad()) fail(path + ": cannot read the file");
    return truth;
}

std::vector<Feature> readFeatures(const std::string& path, bool withMobility) {
    std::vector<Feature> features;
    try {
        // Scoring reads a finished file and must not change the directory it lies in (it may
        // be read-only, or another user's): opened as immutable, SQLite creates no -wal or
        // -shm beside a write-ahead-log file. A file whose write-ahead log still holds
        // pages (its writer has not closed it) is read through that log instead.
        CppSQLite3DB db;
        std::error_code walError;
        // file_size returns the largest possible value on failure, which would pass the first
        // test, so the error code is needed as well. A missing or empty log therefore leads to the
        // immutable mode.
        if (std::filesystem::file_size(path + "-wal", walError) > 0 && !walError) db.openReadOnly(path);
        else db.openReadOnlyImmutable(path);
        const auto present = columnsOf(db, "LcTimsMsFeature");
        if (present.empty()) fail(path + ": missing table \"LcTimsMsFeature\"");
        // The order of this list is the order of the SELECT, and the field numbers 0 to 6 used
        // below depend on it. New columns belong at the end or need those numbers changed.
        std::vector<std::string> needed{"Id", "MZ", "Charge", "RT_lower", "RT_upper"};
        if (withMobility) needed.insert(needed.end(), {"Mobility_lower", "Mobility_upper"});
        std::string select;
        for (const auto& name : needed) {
            if (present.count(name) == 0) fail(path + ": missing column \"LcTimsMsFeature." + name + "\"");
            select += (select.empty() ? "" : ", ") + name;
        }
        auto query = db.execQuery("SELECT " + select + " FROM LcTimsMsFeature ORDER BY Id");
        for (; !query.eof(); query.nextRow()) {
            Feature f;
            f.id = query.getInt64Field(0);
            f.mz = realField(query, 1, path, f.id);
            // A charge stored as a real number, text or NULL is refused here and not converted
            // silently.
            if (query.fieldDataType(2) != SQLITE_INTEGER) {
                fail(path + ": LcTimsMsFeature row Id " + std::to_string(f.id) +
                     ": column \"Charge\" is not an integer");
            }
            const std::int64_t charge = query.getInt64Field(2);
            // Checked in 64 bits before the cast, which could otherwise turn a huge value into a
            // plausible small charge.
            if (charge < std::numeric_limits<int>::min() || charge > std::numeric_limits<int>::max()) {
                fail(path + ": LcTimsMsFeature row Id " + std::to_string(f.id) + ": column \"Charge\" is out of range");
            }
            f.charge = static_cast<int>(charge);
            f.rtLower = realField(query, 3, path, f.id);
            f.rtUpper = realField(query, 4, path, f.id);
            if (withMobility) {
                f.mobilityLower = realField(query, 5, path, f.id);
                f.mobilityUpper = realField(query, 6, path, f.id);
            }
            features.push_back(f);
        }
    } catch (const CppSQLite3Exception& e) {
        fail(path + ": " + e.what());
    }
    return features;
}

std::vector<Match> matchFeatures(const Truth& truth, const std::vector<Feature>& features,
                                 const Tolerances& tolerances) {
    // Features by m/z, so that each compound looks only at its m/z window.
    std::vector<std::size_t> byMz(features.size());
    for (std::size_t i = 0; i < byMz.size(); ++i) byMz[i] = i;
    // Sorts positions and leaves the features where they are, since the matches must refer to the
    // caller's order. The comparison needs m/z values that are not NaN.
    std::sort(byMz.begin(), byMz.end(), [&](std::size_t a, std::size_t b) { return features[a].mz < features[b].mz; });

    // The absolute error ranks the candidates while the signed one goes into the match; feature is
    // a position in the list, featureId only breaks ties.
    struct Candidate {
        double absPpm;
        std::size_t row;
        std::int64_t featureId;
        std::size_t feature;
        double ppm;
    };
    std::vector<Candidate> candidates;
    const bool withMobility = truth.hasMobility;
    for (std::size_t r = 0; r < truth.rows.size(); ++r) {
        const TruthRow& row = truth.rows[r];
        // A little wider than the tolerance: the exact test below decides.
        const double halfWidth = row.mz * tolerances.ppm * 1e-6 * (1 + 1e-9) + 1e-12;
        // Jumps to the first feature inside the window and then walks up to its far end. For m/z
        // 500 and 20 ppm the window runs from about 499.99 to 500.01.
        auto it = std::lower_bound(byMz.begin(), byMz.end(), row.mz - halfWidth,
                                   [&](std::size_t f, double mz) { return features[f].mz < mz; });
        for (; it != byMz.end() && features[*it].mz <= row.mz + halfWidth; ++it) {
            double ppm = 0;
            if (isCandidate(row, features[*it], tolerances, withMobility, ppm)) {
                candidates.push_back({std::abs(ppm), r, features[*it].id, *it, ppm});
            }
        }
    }
    // The further keys give candidates with equal errors a fixed order, so the result is the same
    // on each run.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.absPpm, a.row, a.featureId, a.feature) < std::tie(b.absPpm, b.row, b.featureId, b.feature);
    });

    std::vector<bool> rowTaken(truth.rows.size(), false);
    std::vector<bool> featureTaken(features.size(), false);
    std::vector<Match> matches;
    // Greedy choice: if feature X lies 1 ppm from compound A and 2 ppm from B, A takes X and B
    // must do with another candidate or stays unmatched. Pairs already made are not revised to
    // gain more matches.
    for (const auto& c : candidates) {
        if (rowTaken[c.row] || featureTaken[c.feature]) continue;
        rowTaken[c.row] = true;
        featureTaken[c.feature] = true;
        matches.push_back({c.row, c.feature, c.ppm});
    }
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.truthRow < b.truthRow; });
    return matches;
}

Scores score(const Truth& truth, const std::vector<Feature>& features, const Tolerances& tolerances,
             const Evaluability& evaluability) {
    if (evaluability.minIsotopes > 0 && !truth.hasIsotopes) fail("the truth has no column \"isotopes\"");
    Scores s;
    s.truth = truth.rows.size();
    s.features = features.size();
    // Matching covers all compounds, even those not evaluable, so that a feature belonging to a
    // weak compound is not given to another row for lack of its own and still counts towards
    // precision.
    s.matches = matchFeatures(truth, features, tolerances);

    double largest = 0;
    for (const auto& row : truth.rows) largest = std::max(largest, row.intensity);
    std::vector<bool> evaluable(truth.rows.size(), false);
    for (std::size_t r = 0; r < truth.rows.size(); ++r) {
        const TruthRow& row = truth.rows[r];
        // The intensity threshold is relative to the largest row of this truth. An isotope minimum
        // of 0 or less switches that condition off, and a row without a count is treated as having
        // none.
        evaluable[r] = row.intensity >= evaluability.minRelIntensity * largest &&
                       (evaluability.minIsotopes <= 0 || row.isotopes.value_or(0) >= evaluability.minIsotopes);
        if (evaluable[r]) ++s.evaluable;
    }

    std::vector<bool> matched(truth.rows.size(), false);
    std::vector<double> errors;
    std::vector<double> absErrors;
    for (const auto& m : s.matches) {
        matched[m.truthRow] = true;
        if (!evaluable[m.truthRow]) continue;
        errors.push_back(m.ppmError);
        absErrors.push_back(std::abs(m.ppmError));
    }
    // Recall counts evaluable compounds only, precision counts all matches. With 10 evaluable
    // compounds, 8 of them matched, 2 weak ones matched too and 20 features, recall is 0.8 and
    // precision 0.5.
    s.matched = errors.size();
    s.recall = s.evaluable == 0 ? kNaN : static_cast<double>(s.matched) / static_cast<double>(s.evaluable);
    s.precision = s.features == 0 ? kNaN : static_cast<double>(s.matches.size()) / static_cast<double>(s.features);
    // quantile expects sorted input, and the absolute errors need their own order: for -4, 1 and 3
    // the signed median is 1, the absolute one 3.
    std::sort(errors.begin(), errors.end());
    std::sort(absErrors.begin(), absErrors.end());
    s.medianPpm = quantile(errors, 0.5);
    s.medianAbsPpm = quantile(absErrors, 0.5);
    s.p95AbsPpm = quantile(absErrors, 0.95);

    for (std::size_t r = 0; r < truth.rows.size(); ++r) {
        if (evaluable[r] && !matched[r]) s.unmatched.push_back(r);
    }
    // Puts the most intense misses first; the stable sort keeps rows of equal intensity in truth
    // order.
    std::stable_sort(s.unmatched.begin(), s.unmatched.end(),
                     [&](std::size_t a, std::size_t b) { return truth.rows[a].intensity > truth.rows[b].intensity; });
    return s;
}

Scores scoreFiles(const std::string& featuresPath, const std::string& truthPath, const Tolerances& tolerances,
                  const Evaluability& evaluability) {
    // The isotope column is required only if the evaluability rule uses it. The truth is loaded
    // before the features because hasMobility tells readFeatures whether to demand the mobility
    // columns.
    const Truth truth = readTruth(truthPath, evaluability.minIsotopes > 0);
    return score(truth, readFeatures(featuresPath, truth.hasMobility), tolerances, evaluability);
}

}  // namespace vexo::scoring
