#pragma once
// What the MS/MS sinks read of a deconvoluted spectrum: component intensities, the peaks no
// component explains, the fill counts, the empty chunk, and number texts.

#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexo::zarn {

/// The intensity of a deisotoped charge state: the summed intensity of its peaks.
float componentIntensity(const algorithm::MsDeconvolutionComponent& component);

/// The peaks, in peak-table order, whose peak index belongs to no component.
std::vector<algorithm::MsDeconvolutionPeak> nonDeconvolutedPeaks(const algorithm::MsDeconvolutionCompoundList& list);

/// Peaks sorted by intensity, highest first (equal intensities keep their order).
void sortByFallingIntensity(std::vector<algorithm::MsDeconvolutionPeak>& peaks);

/// True when the spectrum has no peaks at all: no compound and no other peak.
bool hasNoFragmentPeaks(const algorithm::MsDeconvolutionCompoundList& list);

/// The placeholder the MS/MS reader emits when its walk ends without a spectrum: precursor
/// number 0 (no real precursor has it) and no peaks. The sinks write nothing for it.
bool isEmptyChunk(const ZarnCompound& compound);

/// How many of `available` peaks a fill value asks for: the value (plus 0.5 when rounded)
/// truncated, computed in double so that any value is safe; 0 for a value not above 0.
std::size_t fillCount(double value, bool roundHalfUp, std::size_t available);

/// The place of a precursor's results in the MS/MS outputs: its reading order, which the readers
/// give without gaps in the order of the precursor numbers; the precursor number for a result
/// that no reader numbered.
std::uint64_t outputOrder(const algorithm::PrecursorInfo& precursor);

/// Puts the results of precursors, which arrive in any order, into the order of their numbers
/// (outputOrder()): a result is handed on as soon as every number from 1 up to it has been handed
/// on (a number below those, such as 0, at once), the rest by rising number at flush(). A number
/// that never comes holds every larger one until flush(). The sinks thus write the same file
/// whatever the number of threads. Equal numbers keep their arrival order.
template <class T>
class PrecursorOrder {
public:
    /// Adds the result of precursor `id`; calls write(id, value) for every result now due.
    template <class Write>
    void add(std::uint64_t id, T value, Write&& write) {
        waiting_.emplace(id, std::move(value));
        while (!waiting_.empty() && waiting_.begin()->first <= next_) {
            auto node = waiting_.extract(waiting_.begin());
            if (node.key() == next_) ++next_;
            write(node.key(), node.mapped());
        }
    }
    /// Hands on every waiting result by rising number.
    template <class Write>
    void flush(Write&& write) {
        while (!waiting_.empty()) {
            auto node = waiting_.extract(waiting_.begin());
            write(node.key(), node.mapped());
        }
    }
    /// Forgets the waiting results.
    void clear() { waiting_.clear(); }
    bool empty() const { return waiting_.empty(); }

private:
    std::uint64_t next_ = 1;
    std::multimap<std::uint64_t, T> waiting_;
};

/// Fixed-point text with `decimals` decimals; not-a-number is "nan" whatever its sign bit.
std::string fixed(double value, int decimals);

/// A value that an MGF line never holds: not a finite number where the line needs one.
class NonFiniteMgfValue : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// As fixed(), for a value that must be finite (an m/z, time, mobility, isolation value, energy
/// or intensity); throws NonFiniteMgfValue "<what> <value> is not a finite number." otherwise.
std::string finiteFixed(double value, int decimals, const char* what);

}  // namespace vexo::zarn
