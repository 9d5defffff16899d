/*
 * Checks the defaults of the calibration record and the text form of the current local time. The
 * time test matches the whole string against a pattern, then switches the process time zone to
 * check the offset at its end, and finally puts the zone back.
 */
#include "vexo/io/calibration/essential_calibration_information.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace {

using vexo::io::calibration::currentLocalTimeIsoString;
using vexo::io::calibration::EssentialCalibrationInformation;

// These defaults are what the store writes for unset fields, so changing one changes the written
// output. The two date defaults differ from each other.
TEST(EssentialCalibrationInformation, Defaults) {
    const EssentialCalibrationInformation r;
    EXPECT_EQ(r.CalibrationDateTime, "1999-01-01T00:00:00.000+02:00");
    EXPECT_EQ(r.MobilityCalibrationDateTime, "1999-02-02T00:00:00.000+02:00");
    const std::string massTexts[] = {r.CalibrationUser, r.CalibrationSoftware, r.CalibrationSoftwareVersion,
                                     r.ReferenceMassList, r.MzCalibrationSpectrumDescription};
    for (const auto& s : massTexts) EXPECT_EQ(s, "<unknown>");
    const std::string mobilityTexts[] = {r.MobilityCalibrationUser, r.ReferenceMobilityList,
                                         r.CalibrationMobilogramDescription};
    for (const auto& s : mobilityTexts) EXPECT_EQ(s, "<unknown>");
    EXPECT_EQ(r.MzCalibrationMode, 0);
    EXPECT_EQ(r.MzStandardDeviationPPM, 0.0);
    EXPECT_EQ(r.MobilityStandardDeviationPercent, 0.0);
    const std::size_t listSizes[] = {r.ReferenceMassPeakNames.size(),        r.ReferencePeakMasses.size(),
                                     r.MeasuredTimesOfFlight.size(),         r.MeasuredMassPeakIntensities.size(),
                                     r.MassesPreviousCalibration.size(),     r.MassesCorrectedCalibration.size(),
                                     r.ReferenceMobilityPeakNames.size(),    r.ReferencePeakMobilities.size(),
                                     r.MeasuredTimsVoltages.size(),          r.MeasuredMobilityPeakIntensities.size(),
                                     r.MobilitiesPreviousCalibration.size(), r.MobilitiesCorrectedCalibration.size()};
    for (auto n : listSizes) EXPECT_EQ(n, 0u);
}

TEST(CurrentLocalTimeIsoString, ShapeAndZoneOffset) {
    const std::regex shape(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)");
    EXPECT_TRUE(std::regex_match(currentLocalTimeIsoString(), shape)) << currentLocalTimeIsoString();

    // The text is copied because setenv may invalidate the pointer from getenv. The pointer itself
    // serves afterwards only to tell whether TZ was set.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    // POSIX zone strings count hours west of UTC as positive, so "<-0330>3:30" means -03:30 and
    // "<+0545>-5:45" means +05:45. The two odd zones test the sign and the minutes of the offset.
    struct Zone {
        const char* tz;
        const char* suffix;
    } zones[] = {{"UTC", "+00:00"}, {"<-0330>3:30", "-03:30"}, {"<+0545>-5:45", "+05:45"}};
    for (const auto& z : zones) {
        setenv("TZ", z.tz, 1);
        // Makes the C library take over the changed TZ value.
        tzset();
        const std::string s = currentLocalTimeIsoString();
        EXPECT_TRUE(std::regex_match(s, shape)) << s;
        EXPECT_EQ(s.substr(s.size() - 6), z.suffix) << s;
    }
    // An unset TZ must be removed again, since an empty value is not the same as none. The
    // environment is shared by the whole process, so later tests would otherwise run in the last
    // zone.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
