// The calibration workflows' result as the parts the host suite is told about.

#include "vexo/zarn/vantor/calibration_result_parts.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vexo;
using io::calibration::CalibrationStateSelector;

// Takes a workflow result through both steps: first to the parts, then directly to the type sent
// to the host suite.
TEST(CalibrationResultParts, FlagsStateAndOptionalPartsOfTheWorkflowsResult) {
    struct Case {
        const char* what;
        boost::optional<CalibrationStateSelector> state;
        bool withDiagnostics;
        // Empty also for the state chosen as the last one, since that selector carries no UUID. An
        // empty text therefore does not mean that no state was used; the flag tells that.
        std::string uuid;  // what the host suite is sent
    };
    const std::vector<Case> cases = {
        {"instrument calibration", boost::none, false, ""},
        {"state chosen by uuid", CalibrationStateSelector::byUuid("3f2a-\xc3\xbc"), true, "3f2a-\xc3\xbc"},
        {"state chosen as the last", CalibrationStateSelector::last(std::string("acq")), true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nupf_calibration::CalibrationResult result;
        // The two flags are opposites in this table: without a state the instrument calibration is
        // used, with one the existing state is.
        result.usedInstrumentCalibration = !c.state;
        result.recalibrationRequested = c.withDiagnostics;
        result.usedExistingCalibrationState = c.state.has_value();
        result.calibrationState = c.state;
        if (c.withDiagnostics) {
            // Default contents are enough, because the checks below compare addresses and not
            // values.
            result.lcmsDiagnostics.emplace();
            result.mobilityCharacteristics.emplace();
        }
        // The parts point into the result, so it must outlive them and its optional members must
        // not be reset meanwhile.
        const auto parts = nupf_calibration::calibrationResultParts(result);
        EXPECT_EQ(parts.usedInstrumentCalibration, !c.state);
        EXPECT_EQ(parts.recalibrationRequested, c.withDiagnostics);
        EXPECT_EQ(parts.usedExistingCalibrationState, c.state.has_value());
        EXPECT_EQ(parts.calibrationStateUuid, c.uuid);
        // Views into the result, not copies.
        EXPECT_EQ(parts.lcms, c.withDiagnostics ? &*result.lcmsDiagnostics : nullptr);
        EXPECT_EQ(parts.mobility, c.withDiagnostics ? &*result.mobilityCharacteristics : nullptr);

        const auto sent = zarn::convertCalibrationResultToAdapterType(result);
        EXPECT_EQ(sent.usedExistingCalibrationState, c.state.has_value());
        // The expected text is fixed to the one non-empty UUID in the table; a case with another
        // UUID needs this line changed as well.
        EXPECT_EQ(sent.calibrationStateUuid, c.uuid.empty() ? std::wstring() : std::wstring(L"3f2a-\u00fc"));
    }
}

}  // namespace
