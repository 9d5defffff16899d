// Precursor assignments of the features sink.

#include "vexo/zarn/vantor/features_output_support.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace vexo::zarn {

// The limit is widened to 64-bit unsigned before the comparison, so no bits of `value` are lost:
// 2147483647 passes and 2147483648 throws.
std::int32_t checkedInt32(std::uint64_t value, const char* what) {
    // The service's fields are signed 32-bit: a larger number would arrive as another number.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        VEXO_THROW(
            std::runtime_error(fmt::format("{} {} does not fit the result service's 32-bit field", what, value)));
    }
    return static_cast<std::int32_t>(value);
}

// For example, {7: [2, 0], 9: [2]} becomes {0: [7], 2: [7, 9]}. The spectrum number is checked
// before its list is read, so a spectrum without features can still throw, though it adds no
// entry.
InvertedAssignments invertAssignments(const std::map<std::uint64_t, std::vector<std::uint64_t>>& assignments) {
    InvertedAssignments inverted;
    for (const auto& [spectrum, featureIds] : assignments) {
        const auto spectrumNumber = checkedInt32(spectrum, "MS/MS spectrum number");
        for (const auto featureId : featureIds) {
            // The entry is created together with its first spectrum, so no list in the result is
            // empty; the features sink relies on this when it calls front().
            inverted[checkedInt32(featureId, "Feature id")].push_back(spectrumNumber);
        }
    }
    return inverted;
}

vantor::processing::corvane::zarn::LcmsAssignments toLcmsAssignments(const InvertedAssignments& inverted) {
    vantor::processing::corvane::zarn::LcmsAssignments out;
    out.assignments.reserve(inverted.size());
    for (const auto& [featureId, spectra] : inverted) out.assignments.push_back({featureId, spectra});
    return out;
}

}  // namespace vexo::zarn
