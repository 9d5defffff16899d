#pragma once
// Peaks of a mobilogram (intensity over mobility scan number).

#include "vexo/algorithm/utils/curve_discussion.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace vexo::algorithm {

template <class X, class Y>
struct MobilogramPeak {
    X begin;          ///< x of the peak's first point
    X end;            ///< x of its last point
    X apexPosition;   ///< x at the highest point
    Y apexIntensity;  ///< y there

    bool operator==(const MobilogramPeak&) const = default;
};

class MobilogramAnalysis {
public:
    /// The valley split of a curve: given its characteristic points, the first and
    /// the last point to consider, a split factor, a minimum depth and a minimum
    /// width, appends the positions of the valleys at which it splits, ascending.
    using ValleySplitter = std::function<void(const std::vector<utils::CharacteristicPoint>& points, std::size_t first,
                                              std::size_t last, double splitFactor, double minDepth,
                                              std::size_t minWidth, std::vector<std::size_t>& valleys)>;

    /// Throws std::invalid_argument when no splitter is given.
    explicit MobilogramAnalysis(ValleySplitter splitter);

    /// Overwrites `peaks` with the accepted peaks of (x, y), at most one per
    /// stretch between valleys, each at least `minWidth` points wide (the last
    /// stretch more than `minWidth`). Throws std::invalid_argument
    /// "x.size() must be y.size()".
    void analyzeMobilogram(const std::vector<int>& x, const std::vector<int>& y, std::size_t minWidth,
                           std::vector<MobilogramPeak<int, int>>& peaks) const;

    /// The valleys of y as analyzeMobilogram uses them (after moving each valley
    /// towards its lower neighbour's opposite side).
    std::vector<std::size_t> valleys(const std::vector<int>& y, std::size_t minWidth) const;

private:
    ValleySplitter splitter_;
};

}  // namespace vexo::algorithm
