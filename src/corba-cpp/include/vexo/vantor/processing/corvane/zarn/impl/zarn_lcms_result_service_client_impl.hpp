#pragma once
// The CORBA client of the host suite's result service.

#include "vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp"

#include "zarn_lcms_result_service.hh"

namespace vexo::vantor::processing::corvane::zarn::impl {

/// Looks the service up on construction (see createZarnLcmsResultServiceClient for the
/// failures) and makes each operation a blocking remote call, bounded by the process-wide call
/// timeout. A failed call leaves the client usable.
class ZarnLcmsResultServiceClientImpl : public ZarnLcmsResultServiceIF {
public:
    ZarnLcmsResultServiceClientImpl();
    ~ZarnLcmsResultServiceClientImpl() override;
    ZarnLcmsResultServiceClientImpl(const ZarnLcmsResultServiceClientImpl&) = delete;
    ZarnLcmsResultServiceClientImpl& operator=(const ZarnLcmsResultServiceClientImpl&) = delete;

    void announceResult(const std::wstring& taskId) override;
    void addFeaturesChunk(const std::wstring& taskId, const FeaturesChunk& chunk) override;
    void addMsNChunk(const std::wstring& taskId, const MsNChunk& chunk) override;
    void addAssignments(const std::wstring& taskId, const LcmsAssignments& assignments) override;
    void addCalibrationInformation(const std::wstring& taskId,
                                   const common::calibration::CalibrationResult& result) override;

private:
    corba::ZarnLcmsResultService_var service_;
};

}  // namespace vexo::vantor::processing::corvane::zarn::impl
