/*
 * Turns the small integer codes of a measurement mode into readable text and provides the factory
 * for the info object. A code without a name prints as a question mark, so Print does not fail on
 * unexpected values.
 */
#include <vexo/calibration/transformation/MeasurementModeInfo.hpp>

#include <sstream>

namespace vexo::calibration::Transformation {

namespace {
// 255 gives a bare "?", while 7 gives "? (7)".
std::string unknown(std::uint8_t v) {
    if (v == 255) return "?";
    return "? (" + std::to_string(static_cast<unsigned>(v)) + ")";
}
std::string polarityText(std::uint8_t v) {
    switch (v) {
        case 0: return "+";
        case 1: return "-";
        default: return unknown(v);
    }
}
std::string acquisitionText(std::uint8_t v) {
    switch (v) {
        case 1: return "TOF linear";
        case 2: return "TOF reflector";
        default: return unknown(v);
    }
}
std::string scanText(std::uint8_t v) {
    switch (v) {
        case 0: return "MS";
        case 1: return "MS-HiRes";
        case 2: return "MSMS";
        case 3: return "MSMS-HiRes";
        default: return unknown(v);
    }
}
}  // namespace

std::string MeasurementModeInfo::Print() const {
    std::ostringstream os;
    // The cast on msmsLevel_ matters: a uint8_t streamed directly would come out as a character.
    os << "\tMeasurementModeInfo[ Polarity = " << polarityText(polarity_)
       << ", AcquisitionMode = " << acquisitionText(acquisitionMode_) << ", ScanMode = " << scanText(scanMode_)
       << ", MSMSLevel = " << static_cast<unsigned>(msmsLevel_) << "] " << std::endl;
    return os.str();
}

}  // namespace vexo::calibration::Transformation

namespace vexo::calibration {
// The four parameters have the same type, so swapped arguments compile silently; acquisition mode
// comes before polarity here, the reverse of the printed order.
IMeasurementModeInfoPtr makeMeasurementModeInfo(std::uint8_t acquisitionMode, std::uint8_t polarity,
                                                std::uint8_t scanMode, std::uint8_t msmsLevel) {
    return IMeasurementModeInfoPtr(
        new Transformation::MeasurementModeInfo(acquisitionMode, polarity, scanMode, msmsLevel));
}
}  // namespace vexo::calibration
