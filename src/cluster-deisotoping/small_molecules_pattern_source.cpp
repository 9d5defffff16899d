// The small-molecule pattern source over the isotope pattern file.

#include "vexo/algorithm/cluster-deisotoping/small_molecules_pattern_source.hpp"

#include "vexo/algorithm/cluster-deisotoping/deisotoping_events.hpp"
#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/sys/system.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace events = deisotoping_events;

namespace bgi = boost::geometry::index;

namespace {

// Serves isotope patterns of small molecules from a pattern file. Construction reads and sorts the
// patterns by first mass, widens their peak offsets with those of similar neighbours, and slides
// windows over the masses to build intensity trees and tables of peak distances. getPattern picks
// the tree nearest in mass and returns the stored pattern closest in shape to the observed
// intensities. getPredictor wraps the nearest table in a predictor, whose searchInterval gives the
// m/z range for an isotope position. The sort must come first, since the offset and window steps
// use binary search.
constexpr std::size_t kPeaks = 6;
// The limit counts the line break: 1021 characters and an LF make 1022 and pass, while 1022 and an
// LF make 1023 and are refused.
constexpr std::streamsize kLineBuffer = 1024;

std::string lineText(std::size_t n) { return "line " + std::to_string(n); }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

/// The leading numbers of a line; reading stops at the first text that is no finite number.
std::vector<double> parseNumbers(const char* begin, const char* end) {
    std::vector<double> row;
    const char* p = begin;
    while (true) {
        while (p < end && isSpace(*p)) ++p;
        if (p == end) break;
        const char* start = p;
        // from_chars takes no leading plus, so one is skipped: +1.5 reads as 1.5. A second sign is
        // left in place, so +-1.5 ends the row.
        if (*start == '+' && start + 1 < end && *(start + 1) != '-' && *(start + 1) != '+') ++start;
        double value = 0;
        const auto [next, ec] = std::from_chars(start, end, value);
        // Infinite or NaN values would break the sort and the trees: they end the row.
        if (ec != std::errc() || !std::isfinite(value)) break;
        row.push_back(value);
        p = next;
    }
    return row;
}

}  // namespace

// Reads rows of exactly n numbers until the stream ends. With n = 2, "1 2 x" passes because
// trailing text is ignored, while "1,2" stops at the comma with one number and throws. A blank
// line has none and throws too.
std::vector<std::vector<double>> readcsv(std::istream& in, std::size_t n) {
    std::vector<std::vector<double>> rows;
    char buffer[kLineBuffer];
    for (std::size_t line = 1;; ++line) {
        in.getline(buffer, kLineBuffer);
        std::streamsize taken = in.gcount();
        const bool full = in.fail() && taken == kLineBuffer - 1;
        std::size_t length = std::char_traits<char>::length(buffer);
        // A CR before the LF belongs to the line break, as a text-mode read would see it.
        if (length > 0 && buffer[length - 1] == '\r' && !full) {
            --length;
            --taken;
        }
        // Checked before the plain fail test, because an overlong line also sets failbit and would
        // otherwise look like the end of the file.
        if (full || taken >= kLineBuffer - 1) throwProcessingEvent(events::kReadcsvBufferTooSmall, lineText(line));
        if (in.fail()) break;
        std::vector<double> row = parseNumbers(buffer, buffer + length);
        if (row.size() != n) throwProcessingEvent(events::kReadcsvWrongRowSize, lineText(line));
        rows.push_back(std::move(row));
    }
    return rows;
}

// An absolute path is returned unchecked; readIsotopePatternFile notices a missing file when it
// opens it. A relative path is tried from the working directory first, then beside the program.
std::filesystem::path findIsotopePatternFile(const std::string& path) {
    const std::filesystem::path given(path);
    std::error_code ec;
    if (given.is_absolute() || std::filesystem::is_regular_file(given, ec)) return given;
    const std::filesystem::path beside = std::filesystem::path(sys::executablePath().string()).parent_path() / given;
    if (std::filesystem::is_regular_file(beside, ec)) return beside;
    VEXO_LOG_ERROR(logging::Logger::getLogger("vexo.algorithm.LcmsClusterDeisotoping"))
        << "isotope pattern file '" << path << "' found neither in the working directory ("
        << std::filesystem::current_path(ec).string() << ") nor beside the program (" << beside.parent_path().string()
        << ")";
    throwProcessingEvent(events::kIsotopePatternFileNotFound, path);
}

std::vector<IsotpPattern> readIsotopePatternFile(const std::string& path) {
    const std::filesystem::path found = findIsotopePatternFile(path);
    std::ifstream in(found, std::ios::in);
    if (!in) throwProcessingEvent(events::kIsotopePatternFileNotFound, path);
    const auto rows = readcsv(in, 2 * kPeaks);
    std::vector<IsotpPattern> patterns;
    patterns.reserve(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& row = rows[r];
        // The first six numbers are masses, the last six intensities. d counts the masses before
        // the first zero: 100 101 0 0 0 0 gives 2, while 100 0 102 0 0 0 gives 1 and is refused
        // for the gap.
        std::size_t d = 0;
        while (d < kPeaks && row[d] != 0) ++d;
        bool positive = false;
        for (std::size_t i = 0; i < d; ++i) positive = positive || row[kPeaks + i] > 0;
        const bool gap = std::any_of(row.begin() + static_cast<std::ptrdiff_t>(d), row.begin() + kPeaks,
                                     [](double v) { return v != 0; });
        // A line without peaks, or whose peaks have no intensity, has no shape to compare.
        if (gap || d == 0 || !positive) throwProcessingEvent(events::kGapInInputData, lineText(r + 1));
        patterns.emplace_back(std::span<const double>(row.data(), d), std::span<const double>(row.data() + kPeaks, d),
                              true, r);
    }
    // The binary searches over first masses need this order; patterns with equal first mass keep
    // their file order. mzs[0] exists because d = 0 was refused.
    std::stable_sort(patterns.begin(), patterns.end(),
                     [](const IsotpPattern& a, const IsotpPattern& b) { return a.mzs[0] < b.mzs[0]; });
    return patterns;
}

// Divides the stored distances by the charge, widens them by the tolerance and mirrors them below
// the seed for negative positions. With seed 500, charge 2, tolerance 0.01 and distances 2.000 to
// 2.010, position 2 gives 500.99 to 501.015 and position -2 gives 498.985 to 499.01. The absolute
// position must be a valid index into differences_.
ClosedInterval<double> SmallMoleculesMzPredictor::searchInterval(double, int position) const {
    const auto& d = differences_[static_cast<std::size_t>(std::abs(position))];
    const auto z = static_cast<float>(std::abs(charge_));
    const double lo = static_cast<double>(d.lower / z) - tolerance_;
    const double hi = static_cast<double>(d.upper / z) + tolerance_;
    if (position >= 1) return {seedMz_ + lo, seedMz_ + hi};
    return {seedMz_ - hi, seedMz_ - lo};
}

// Expects ascending, non-empty centres. Keys outside the range get the first or last one, and a
// tie goes to the lower: with centres 100 and 110, key 105 gives index 0 and key 106 index 1.
std::size_t nearestCentre(const std::vector<double>& centres, double key) {
    const auto it = std::lower_bound(centres.begin(), centres.end(), key);
    if (it == centres.end()) return centres.size() - 1;
    const auto i = static_cast<std::size_t>(it - centres.begin());
    if (i == 0) return 0;
    return key - centres[i - 1] > centres[i] - key ? i : i - 1;
}

namespace {

// Padding with zeros lets patterns of different length share one six-dimensional tree.
SmallMoleculesPatternSource::Point pointOf(const std::vector<float>& v) {
    SmallMoleculesPatternSource::Point p;
    const auto at = [&v](std::size_t i) { return i < v.size() ? v[i] : 0.0f; };
    p.set<0>(at(0));
    p.set<1>(at(1));
    p.set<2>(at(2));
    p.set<3>(at(3));
    p.set<4>(at(4));
    p.set<5>(at(5));
    return p;
}

// Both patterns are measured from the position of r's strongest peak, even if s is strongest
// elsewhere; without a peak of s there, nothing is widened. An offset of 1.003 in r and 0.998 in s
// gives the range 0.998 to 1.003.
void widenPeakOffsets(IsotpPattern& r, const IsotpPattern& s) {
    const auto m = static_cast<std::size_t>(r.maxIndex);
    if (m >= s.mzs.size()) return;
    const double a = s.mzs[m];
    for (std::size_t i = 0; i < std::min(s.mzs.size(), r.mzs.size()); ++i) {
        const auto d = static_cast<float>(s.mzs[i] - a);
        r.peakOffsets[i].lower = std::min(r.peakOffsets[i].lower, d);
        r.peakOffsets[i].upper = std::max(r.peakOffsets[i].upper, d);
    }
}

void computePeakOffsets(std::vector<IsotpPattern>& patterns, float window, double angle) {
    // b is the chord between two unit vectors at this angle, and the limit is the square of twice
    // that: an angle of pi/3 gives b = 1 and a limit of 4.
    const double b = std::sqrt(2 - 2 * std::cos(angle));
    const double limit = 4 * b * b;
    for (auto& r : patterns) {
        r.maxIndex = static_cast<std::int32_t>(std::max_element(r.intensities.begin(), r.intensities.end()) -
                                               r.intensities.begin());
        r.peakOffsets.clear();
        for (double m : r.mzs) {
            const auto d = static_cast<float>(m - r.mzs[static_cast<std::size_t>(r.maxIndex)]);
            r.peakOffsets.push_back({d, d});
        }
    }
    const float half = window / 2;
    const auto firstMz = [](const IsotpPattern& p, double v) { return p.mzs[0] < v; };
    for (auto& r : patterns) {
        const auto from = std::lower_bound(patterns.begin(), patterns.end(), r.mzs[0] - half, firstMz);
        for (auto s = from; s != patterns.end() && s->mzs[0] <= r.mzs[0] + half; ++s) {
            if (patternDistance(r, *s) <= limit) widenPeakOffsets(r, *s);
        }
    }
}

/// Calls `visit(lo, hi, first, last)` for every window [lo, hi) of width `window`,
/// stepped by `step` from `start` - window/2, that holds patterns.
template <class Visit>
void forEachWindow(const std::vector<IsotpPattern>& patterns, float start, float window, float step, Visit visit) {
    if (!(step > 0)) throwLogic("in SmallMoleculesPatternSource: window step must be positive");
    const auto firstMz = [](const IsotpPattern& p, double v) { return p.mzs[0] < v; };
    // The file's m/z values are not bounded: a long run of empty windows before the next
    // pattern is skipped at once, and a step too small to move the window at this m/z
    // ends the walk, so neither becomes an endless loop.
    constexpr double kLongGap = 1 << 20;
    const auto stride = static_cast<double>(step);
    double lo = static_cast<double>(start) - static_cast<double>(window / 2);
    double hi = lo + window;
    while (true) {
        const auto p = std::lower_bound(patterns.begin(), patterns.end(), lo, firstMz);
        if (p == patterns.end()) return;
        const auto q = std::lower_bound(p, patterns.end(), hi, firstMz);
        if (p != q) {
            visit(lo, hi, p, q);
        } else if (const double gap = (p->mzs[0] - hi) / stride; gap > kLongGap) {
            // Whole steps keep the windows on their grid. With hi = 100, stride 1 and the next
            // pattern at 1100000, the skip is 1099900 and hi lands on 1100000; since hi is
            // exclusive, no window holding the pattern is passed over.
            const double skipped = std::floor(gap) * stride;
            lo += skipped;
            hi += skipped;
        }
        if (lo + stride == lo || hi + stride == hi) return;
        lo += stride;
        hi += stride;
    }
}

}  // namespace

SmallMoleculesPatternSource::SmallMoleculesPatternSource(const DeisotopingParameters& params) {
    std::vector<IsotpPattern> patterns = readIsotopePatternFile(params.isotopePatternsFile);
    computePeakOffsets(patterns, params.mzRangesWindowSize, params.maxIsotopePatternError);
    using It = std::vector<IsotpPattern>::const_iterator;
    forEachWindow(patterns, params.mzRangesStart, params.mzRangesWindowSize, params.mzRangesTreeStep,
                  [this](double lo, double hi, It p, It q) {
                      PatternTree t;
                      t.centre = (lo + hi) / 2;
                      for (auto it = p; it != q; ++it) {
                          // The tree stores the index that the entry is about to get, so the
                          // insert must come before the push_back.
                          t.tree.insert({pointOf(it->intensities), t.entries.size()});
                          t.entries.push_back({it->mzs, it->peakOffsets, it->maxIndex});
                      }
                      // Windows come in rising order, which gives the ascending centres that
                      // nearestCentre needs.
                      m_patternTrees.push_back(std::move(t));
                  });
    forEachWindow(patterns, params.mzRangesStart, params.mzRangesWindowSize, params.mzRangesIntervalsStep,
                  [this](double lo, double hi, It p, It q) {
                      DifferenceTable table;
                      for (auto it = p; it != q; ++it) addToDifferenceTable(it->mzs, table);
                      SearchIntervals s;
                      s.centre = (lo + hi) / 2;
                      // A zero distance at index 0 makes the index equal the isotope position. The
                      // loop stops at the first missing k, so with keys 1, 2 and 4 the list ends
                      // at 2.
                      s.differences.push_back({0, 0});
                      for (std::uint32_t k = 1;; ++k) {
                          const auto found = table.find(k);
                          if (found == table.end()) break;
                          s.differences.push_back(
                              {static_cast<float>(found->second.first), static_cast<float>(found->second.second)});
                      }
                      m_searchIntervals.push_back(std::move(s));
                  });
}

// Searches by shape among the patterns of one mass window. Intensities without signal give an
// empty pattern, so callers must allow for that.
IsotpPattern SmallMoleculesPatternSource::getPattern(double mz, int charge, const std::vector<float>* intensities,
                                                     bool) {
    if (intensities == nullptr) throwLogic("in getPattern: intensities ptr is null");
    const double key = patternKey(mz, charge);
    if (m_patternTrees.empty()) throwProcessingEvent(events::kNoPatternTrees, "");
    std::vector<double> centres;
    centres.reserve(m_patternTrees.size());
    for (const auto& t : m_patternTrees) centres.push_back(t.centre);
    const PatternTree& tree = m_patternTrees[nearestCentre(centres, key)];
    std::vector<float> observed(intensities->begin(), intensities->begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                 kPeaks, intensities->size())));
    double length = 0;
    for (float v : observed) length += static_cast<double>(v) * v;
    // Observed intensities without any signal have no shape to compare.
    if (!(length > 0)) return {};
    // Scaling to unit length leaves just the shape: 3, 4 has length 5 and becomes 0.6, 0.8.
    const auto scale = static_cast<float>(1.0 / std::sqrt(length));
    for (float& v : observed) v *= scale;
    std::vector<std::pair<Point, std::size_t>> found;
    tree.tree.query(bgi::nearest(pointOf(observed), 1), std::back_inserter(found));
    if (found.empty()) throwProcessingEvent(events::kEmptyPatternTree, "");
    const Entry& e = tree.entries[found.front().second];
    IsotpPattern p;
    const Point& q = found.front().first;
    p.intensities = {q.get<0>(), q.get<1>(), q.get<2>(), q.get<3>(), q.get<4>(), q.get<5>()};
    p.mzs = e.mzs;
    p.peakOffsets = e.peakOffsets;
    p.maxIndex = e.maxIndex;
    // Cuts off the zeros that pointOf added, so intensities and mzs have equal length again.
    p.intensities.resize(p.mzs.size(), 0.0f);
    p.convertToMz(charge);
    return p;
}

// The distances are passed on undivided, because searchInterval applies the charge itself; mz
// becomes the seed that its ranges are built around.
std::shared_ptr<MzPredictor> SmallMoleculesPatternSource::getPredictor(double mz, int charge, double tolerance) {
    if (m_searchIntervals.empty()) throwLogic("in getPredictor: m_searchIntervals empty");
    std::vector<double> centres;
    centres.reserve(m_searchIntervals.size());
    for (const auto& s : m_searchIntervals) centres.push_back(s.centre);
    const auto& entry = m_searchIntervals[nearestCentre(centres, patternKey(mz, charge))];
    return std::make_shared<SmallMoleculesMzPredictor>(mz, tolerance, std::abs(charge), entry.differences);
}

// Copies the finished trees and tables, so a clone does not read the pattern file again.
std::shared_ptr<PatternSource> SmallMoleculesPatternSource::clone() const {
    return std::shared_ptr<SmallMoleculesPatternSource>(new SmallMoleculesPatternSource(*this));
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
