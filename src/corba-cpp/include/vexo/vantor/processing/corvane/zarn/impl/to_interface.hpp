#pragma once
// Conversion of the transfer values into the result service's interface structs, done
// completely before each call. Absent records become structs flagged `isNull` with zero, empty
// or null members; absent numbers become null boxes (or 0 where the interface has a plain
// number).

#include "vexo/vantor/processing/corvane/common/calibration/calibration_result.hpp"
#include "vexo/vantor/processing/corvane/zarn/transfer_types.hpp"

#include "zarn_lcms_result_service.hh"

#include <cstddef>

namespace vexo::vantor::processing::corvane::zarn::impl {

namespace idl_features = ::vexo::vantor::processing::corvane::common::features::corba;
namespace idl_calibration = ::vexo::vantor::processing::corvane::common::calibration::corba;
namespace idl_zarn = ::vexo::vantor::processing::corvane::zarn::corba;

/// A list length as a CORBA sequence length. Throws boost::numeric::positive_overflow
/// ("bad numeric conversion: positive overflow") above 4294967295.
CORBA::ULong sequenceLength(std::size_t size);

/// Each throws the std::runtime_error of an invalid string enumeration, or
/// boost::numeric::positive_overflow for a list longer than a sequence can be.
idl_features::Feature toInterface(const common::features::Feature& feature);
idl_zarn::FeaturesChunk toInterface(const FeaturesChunk& chunk);
idl_zarn::MsNSpectrum toInterface(const MsNSpectrum& spectrum);
idl_zarn::MsNChunk toInterface(const MsNChunk& chunk);
idl_zarn::FeatureAssignment toInterface(const FeatureAssignment& assignment);
idl_zarn::LcmsAssignments toInterface(const LcmsAssignments& assignments);
idl_calibration::CalibrationResult toInterface(const common::calibration::CalibrationResult& result);

}  // namespace vexo::vantor::processing::corvane::zarn::impl
