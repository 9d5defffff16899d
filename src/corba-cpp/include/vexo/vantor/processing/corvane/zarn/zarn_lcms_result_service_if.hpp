#pragma once
// The host suite's result service as the result sinks see it, and the factory of its CORBA
// client. The client neither authenticates the naming service nor the service (plain IIOP, as
// the host suite speaks it): trusted networks only.

#include "vexo/vantor/processing/corvane/common/calibration/calibration_result.hpp"
#include "vexo/vantor/processing/corvane/zarn/transfer_types.hpp"

#include <boost/exception/error_info.hpp>

#include <memory>
#include <string>

namespace vexo::sys {

/// Error information of a failure that the host suite reported: its message, source and
/// remote stack trace, as wide strings.
struct VantorMessageTag {};
struct VantorSourceTag {};
struct VantorStackTraceTag {};
using VantorMessageInfo = boost::error_info<VantorMessageTag, std::wstring>;
using VantorSourceInfo = boost::error_info<VantorSourceTag, std::wstring>;
using VantorStackTraceInfo = boost::error_info<VantorStackTraceTag, std::wstring>;

}  // namespace vexo::sys

namespace vexo::vantor::processing::corvane::zarn {

/// Blocking calls to the result service under a task id (UTF-16 code units, one per wchar_t).
/// Every failure is a std::runtime_error naming the CORBA exception and the operation, or the
/// message of a failure the service reported (with the three Vantor tags attached); invalid
/// string enumerations and lists too long for a CORBA sequence fail before anything is sent.
/// One client per thread at a time.
class ZarnLcmsResultServiceIF {
public:
    virtual ~ZarnLcmsResultServiceIF() = default;
    virtual void announceResult(const std::wstring& taskId) = 0;
    virtual void addFeaturesChunk(const std::wstring& taskId, const FeaturesChunk& chunk) = 0;
    virtual void addMsNChunk(const std::wstring& taskId, const MsNChunk& chunk) = 0;
    virtual void addAssignments(const std::wstring& taskId, const LcmsAssignments& assignments) = 0;
    virtual void addCalibrationInformation(const std::wstring& taskId,
                                           const common::calibration::CalibrationResult& result) = 0;
};

/// A new client, looked up under "sablo/ZarnLcmsResultService" with the ORB of the process's
/// ORB holder. Throws std::runtime_error "ORB has not yet been initialized" when the holder
/// is empty and "Error during service retrieval: sablo/ZarnLcmsResultService" when the lookup
/// fails. Thread-safe.
std::shared_ptr<ZarnLcmsResultServiceIF> createZarnLcmsResultServiceClient();

}  // namespace vexo::vantor::processing::corvane::zarn
