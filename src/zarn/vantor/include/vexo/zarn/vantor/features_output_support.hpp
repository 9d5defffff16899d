#pragma once
// The non-template parts of the features sink: inverting the precursor assignments and the
// 32-bit checks of the numbers that the result service carries.

#include "vexo/vantor/processing/corvane/zarn/transfer_types.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace vexo::zarn {

/// Feature id -> MS/MS spectrum numbers, in ascending feature id.
using InvertedAssignments = std::map<std::int32_t, std::vector<std::int32_t>>;

/// Inverts "spectrum number -> feature ids": spectra in ascending number, each spectrum's
/// features in list order; a pair held twice is listed twice. Throws std::runtime_error when a
/// number does not fit the service's signed 32-bit fields.
InvertedAssignments invertAssignments(const std::map<std::uint64_t, std::vector<std::uint64_t>>& assignments);

/// One FeatureAssignment per entry, in ascending feature id.
vantor::processing::corvane::zarn::LcmsAssignments toLcmsAssignments(const InvertedAssignments& inverted);

/// `value` as int32; throws std::runtime_error "<what> <value> does not fit the result
/// service's 32-bit field" otherwise.
std::int32_t checkedInt32(std::uint64_t value, const char* what);

}  // namespace vexo::zarn
