#pragma once
// The canonical text of what the test servant received: every member of every struct in
// declaration order, so a test can compare exactly what crossed the wire.

#include "zarn_lcms_result_service.hh"

#include <string>

namespace vexo::testing::servant {

/// UTF-8 text of a wide string (UTF-16 code units), in double quotes.
std::string quoted(const CORBA::WChar* text);

std::string canonical(const ::vexo::vantor::processing::corvane::zarn::corba::FeaturesChunk& chunk);
std::string canonical(const ::vexo::vantor::processing::corvane::zarn::corba::MsNChunk& chunk);
std::string canonical(const ::vexo::vantor::processing::corvane::zarn::corba::LcmsAssignments& assignments);
std::string canonical(const ::vexo::vantor::processing::corvane::common::calibration::corba::CalibrationResult& result);

}  // namespace vexo::testing::servant
