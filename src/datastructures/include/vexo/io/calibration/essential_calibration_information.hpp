#pragma once
// The descriptive record written next to a new calibration state, and the time
// stamp text used in it.

#include <string>
#include <vector>

namespace vexo::io::calibration {

/// Each field is named by the key under which the calibration store writes it;
/// the defaults are what the store writes for a field left unset.
struct EssentialCalibrationInformation {
    // Mass (m/z) calibration.
    std::string CalibrationDateTime = "1999-01-01T00:00:00.000+02:00";
    std::string CalibrationUser = "<unknown>";
    std::string CalibrationSoftware = "<unknown>";
    std::string CalibrationSoftwareVersion = "<unknown>";
    int MzCalibrationMode = 0;
    double MzStandardDeviationPPM = 0.0;
    std::string ReferenceMassList = "<unknown>";
    std::string MzCalibrationSpectrumDescription = "<unknown>";
    std::vector<std::string> ReferenceMassPeakNames;
    std::vector<double> ReferencePeakMasses;
    std::vector<double> MeasuredTimesOfFlight;
    std::vector<double> MeasuredMassPeakIntensities;
    std::vector<double> MassesPreviousCalibration;
    std::vector<double> MassesCorrectedCalibration;
    // Mobility calibration.
    std::string MobilityCalibrationDateTime = "1999-02-02T00:00:00.000+02:00";
    std::string MobilityCalibrationUser = "<unknown>";
    double MobilityStandardDeviationPercent = 0.0;
    std::string ReferenceMobilityList = "<unknown>";
    std::string CalibrationMobilogramDescription = "<unknown>";
    std::vector<std::string> ReferenceMobilityPeakNames;
    std::vector<double> ReferencePeakMobilities;
    std::vector<double> MeasuredTimsVoltages;
    std::vector<double> MeasuredMobilityPeakIntensities;
    std::vector<double> MobilitiesPreviousCalibration;
    std::vector<double> MobilitiesCorrectedCalibration;
};

/// The current local date and time with the machine's current UTC offset, as
/// "YYYY-MM-DDThh:mm:ss.mmm+hh:mm".
std::string currentLocalTimeIsoString();

}  // namespace vexo::io::calibration
