/*
 * Supplies the current local date and time as extended ISO text with a T separator and
 * milliseconds, for the calibration data structures.
 */
#include "vexo/io/calibration/essential_calibration_information.hpp"

#include "vexo/sys/time_text.hpp"

namespace vexo::io::calibration {

std::string currentLocalTimeIsoString() {
    return vexo::sys::local_time::toIsoExtendedString(vexo::sys::local_time::currentLocalDateTime(),
                                                      vexo::sys::local_time::FormatOption::TSeparatedMilliseconds);
}

}  // namespace vexo::io::calibration
