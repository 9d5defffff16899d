/*
 * Renders the results of a scoring run as strings, either as plain lines or as one JSON object,
 * and leaves the printing to the caller. Rates and mass errors pass through one rounding helper,
 * so both forms show the same digits and differ in how they write NaN. The listings of unmatched
 * rows use the indices in Scores to look up rows in Truth, so the two arguments must come from the
 * same run. Mobility and isotope values are written according to the flags of Truth, which must
 * agree with what its rows hold.
 */
#include "vexo/feature-scoring/feature_scoring.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace vexo::scoring {

namespace {

// Fixed decimals, "nan" for NaN, and no "-0.000" for a value that rounds to zero.
std::string fixed(double value, int decimals) {
    // Tested first because a NaN with its sign bit set could otherwise come out as "-nan".
    if (std::isnan(value)) return "nan";
    std::string text = fmt::format("{:.{}f}", value, decimals);
    // With 3 decimals, -0.0004 becomes "-0.000", which has no other digit than 0 and loses its
    // sign; -0.0006 becomes "-0.001" and keeps it.
    if (text.front() == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

// JSON has no literal for NaN, so null stands in for it.
std::string jsonNumber(double value, int decimals) { return std::isnan(value) ? "null" : fixed(value, decimals); }

}  // namespace

std::string formatText(const Scores& s) {
    std::string out;
    auto line = std::back_inserter(out);
    fmt::format_to(line, "truth: {}\nevaluable: {}\nfeatures: {}\nmatched: {}\n", s.truth, s.evaluable, s.features,
                   s.matched);
    fmt::format_to(line, "recall: {}\nprecision: {}\n", fixed(s.recall, 4), fixed(s.precision, 4));
    fmt::format_to(line, "median mass error ppm: {}\nmedian abs mass error ppm: {}\np95 abs mass error ppm: {}\n",
                   fixed(s.medianPpm, 3), fixed(s.medianAbsPpm, 3), fixed(s.p95AbsPpm, 3));
    return out;
}

std::string formatUnmatched(const Scores& s, const Truth& truth) {
    std::string out;
    // The iterator appends to the string and holds no position, so writing through it can be mixed
    // freely with out += below.
    auto line = std::back_inserter(out);
    fmt::format_to(line, "unmatched: {}\nrow\tmz\tcharge\trt{}\tintensity{}\n", s.unmatched.size(),
                   truth.hasMobility ? "\tmobility" : "", truth.hasIsotopes ? "\tisotopes" : "");
    for (const std::size_t r : s.unmatched) {
        const TruthRow& row = truth.rows[r];
        // Plain {} prints the shortest digits that read back as the same double, so 600.0 appears
        // as 600. The row number is the 0-based index into truth.rows.
        fmt::format_to(line, "{}\t{}\t{}\t{}", r, row.mz, row.charge, row.rt);
        // Dereferencing an empty optional is undefined, so hasMobility may be true just when every
        // listed row has a value; the same holds for hasIsotopes.
        if (truth.hasMobility) fmt::format_to(line, "\t{}", *row.mobility);
        fmt::format_to(line, "\t{}", row.intensity);
        if (truth.hasIsotopes) fmt::format_to(line, "\t{}", *row.isotopes);
        out += '\n';
    }
    return out;
}

std::string formatJson(const Scores& s, const Truth& truth, bool withUnmatched) {
    std::string out;
    auto to = std::back_inserter(out);
    // Doubled braces are fmt's escape for a literal one. The closing braces further down are
    // appended without fmt and stay single.
    fmt::format_to(to, "{{\"truth\": {}, \"evaluable\": {}, \"features\": {}, \"matched\": {}, ", s.truth, s.evaluable,
                   s.features, s.matched);
    fmt::format_to(to, "\"recall\": {}, \"precision\": {}, ", jsonNumber(s.recall, 4), jsonNumber(s.precision, 4));
    fmt::format_to(to,
                   "\"median_mass_error_ppm\": {}, \"median_abs_mass_error_ppm\": {}, \"p95_abs_mass_error_ppm\": {}",
                   jsonNumber(s.medianPpm, 3), jsonNumber(s.medianAbsPpm, 3), jsonNumber(s.p95AbsPpm, 3));
    if (withUnmatched) {
        out += ", \"unmatched\": [";
        for (std::size_t i = 0; i < s.unmatched.size(); ++i) {
            const std::size_t r = s.unmatched[i];
            const TruthRow& row = truth.rows[r];
            fmt::format_to(to, "{}{{\"row\": {}, \"mz\": {}, \"charge\": {}, \"rt\": {}", i == 0 ? "" : ", ", r, row.mz,
                           row.charge, row.rt);
            if (truth.hasMobility) fmt::format_to(to, ", \"mobility\": {}", *row.mobility);
            fmt::format_to(to, ", \"intensity\": {}", row.intensity);
            if (truth.hasIsotopes) fmt::format_to(to, ", \"isotopes\": {}", *row.isotopes);
            out += '}';
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

}  // namespace vexo::scoring
