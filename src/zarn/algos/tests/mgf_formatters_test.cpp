// The dialects' header lines on the worked example and on the charge and m/z edge cases.

#include "compounds.hpp"

#include "vexo/zarn/algos/mgf_formatters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

using namespace vexo::zarn;
using namespace vexo::zarn::testing;

// Calls the dialects' formatters directly, without a sink or a file, and compares the header text
// they write with fixed strings. featureHeader and noFeatureHeader wrap the two single-block calls
// and return the text, the second one together with the mass limit that the formatter hands back
// for cutting peaks. The multi-peptide call is made in its own test. The tests share this input
// and the compound and precursor of the worked example, and the last one varies the charge and the
// precursor m/z.
const auto input = exampleInput("/data");
const std::string kDescription4d =
    "+MS2(722.350000, 2+), 0.9876 1/k0, 35.00eV, 1234.56 s, DORIXPrec./ScanNo 1234, MS frame #100, "
    "MSMSframes <101/102>";

// Writes the header of row i as the sink would for one candidate: the candidate number counts from
// 1, and the id of the first row goes along as the best feature, which Kestrel prints as
// 'candidate 1 of 2, best Feature #17'.
template <class FF>
std::string featureHeader(const IMgfFormatter<FF>& f, const ZarnCompound& c, std::size_t i, double pif) {
    std::ostringstream os;
    const auto& rows = assignedFeatures<FF>(c);
    f.writeFeatureHeader(os, rows[i], c, input, i + 1, rows[0].template get<vexo::algorithm::tags::ID>(), pif);
    return os.str();
}

// The second member is the neutral mass limit, empty when cut is false or when the charge is 0.
template <class FF>
std::pair<std::string, std::optional<double>> noFeatureHeader(const IMgfFormatter<FF>& f,
                                                              const vexo::algorithm::PrecursorInfo& p, bool cut) {
    std::ostringstream os;
    const auto limit = f.writeNoFeatureHeader(os, cut, p, input);
    return {os.str(), limit};
}

TEST(MgfFormatters, WorkedExampleFeatureHeaders) {
    const auto c4 = exampleCompound(true);
    const auto c3 = exampleCompound(false);
    // The title gives the time in minutes, 1234.56 / 60 = 20.576, while RTINSECONDS keeps the
    // seconds. The intensity 100000.25 is written without decimals.
    EXPECT_EQ(featureHeader(MgfFormatterPelorin<FeatureFinder4d>(), c4, 0, 0.821429),
              "TITLE=Cmpd 17, +MS2(722.350000), 35.000000eV, 20.576000 min #1234\n"
              "RTINSECONDS=1234.560000\n"
              "SCANS=MS: Y  MSMS: 1234 candidate 1\n"
              "PEPMASS=722.338700 100000\n"
              "CHARGE=2+\n");
    // Pelorin prints no mobility of the feature, so the rows of both feature finders must give the
    // same text.
    EXPECT_EQ(featureHeader(MgfFormatterPelorin<FeatureFinder3d>(), c3, 0, 0.821429),
              featureHeader(MgfFormatterPelorin<FeatureFinder4d>(), c4, 0, 0.821429));
    // Feature 17 has no area intensity, so its peak intensity is shown and labelled 'peak';
    // feature 42 has one and appears as 'area' in the multi-peptide title.
    EXPECT_EQ(featureHeader(MgfFormatterKestrel<FeatureFinder4d>(), c4, 0, 0.821429),
              "TITLE=" + kDescription4d +
                  ", Feature #17 {mz 722.338700 Da | rt 1233.75 [1228.25,1241.50], FWHM rt 5.25 | mobility 0.9871 "
                  "[0.9705,1.0125] | z 2 | I (peak) 100000}, candidate 1 of 2, best Feature #17\n"
                  "RTINSECONDS=1234.56\n"
                  "SCANS=1234\n"
                  "PEPMASS=722.338700 100000\n"
                  "CHARGE=2+\n");
    // A 3d row has no mobility columns, and the description fills their places with nan instead of
    // dropping the part.
    std::ostringstream feature3d;
    describeKestrelFeature(feature3d, c3.assignedFeatures3d[0]);
    EXPECT_EQ(feature3d.str(),
              "Feature #17 {mz 722.338700 Da | rt 1233.75 [1228.25,1241.50], FWHM rt 5.25 | mobility nan [nan,nan] | "
              "z 2 | I (peak) 100000}");
    // Tolvane numbers features from 1, so id 42 becomes Feature# 43. FeatureIntensity is the area
    // 61234.25 rather than the peak value 40211.75, Nip is the count of the two isotopes, and
    // 0.178571 is 10000 / (10000 + 46000).
    EXPECT_EQ(featureHeader(MgfFormatterTolvane<FeatureFinder3d>(), c3, 1, 0.178571),
              "TITLE=RawFile: Sample_A Index: 1234 Silind: 18 Charge: 2 FeatureIntensity: 61234.250000 Feature#: 43 "
              "RtApex: 1236.250000 FeaturePif: 0.178571 MS2Pif: 0 Ndp: 0 Ns: 0 Nip: 2 Seq: NaN Score: NaN #MS2: 1 "
              "Mob: NaN\n"
              "INSTRUMENT=ESI-QUAD-TOF\n"
              "RTINSECONDS=1234.560000\n"
              "SCANS=1234\n");
    const auto tolvane4d = featureHeader(MgfFormatterTolvane<FeatureFinder4d>(), c4, 0, 0.821429);
    EXPECT_NE(tolvane4d.find(" Precursor: 0 _multi_ Charge: 2 FeatureIntensity: 100000.250000 Feature#: 18 "),
              std::string::npos)
        << tolvane4d;
    EXPECT_NE(tolvane4d.find("Nip: 3 Seq: NaN Score: NaN #MS2: 1 Mob: 0.987100\n"), std::string::npos) << tolvane4d;
    // An intensity share that could not be computed arrives as NaN and must still give a readable
    // field.
    EXPECT_NE(featureHeader(MgfFormatterTolvane<FeatureFinder3d>(), c3, 0, std::nan("")).find("FeaturePif: nan "),
              std::string::npos);
}

TEST(MgfFormatters, WorkedExampleWithoutFeatures) {
    const auto p = examplePrecursor(true);
    const auto [pelorin, limit] = noFeatureHeader(MgfFormatterPelorin<FeatureFinder4d>(), p, true);
    EXPECT_EQ(pelorin,
              "TITLE=Cmpd X, +MS2(722.350000, 2+), 35.000000eV, 20.576000 min #1234\n"
              "RTINSECONDS=1234.560000\n"
              "PEPMASS=722.339100\n"
              "SCANS=1234\n"
              "CHARGE=2+\n");
    ASSERT_TRUE(limit);
    // The limit is the neutral mass of the precursor, charge times m/z less one proton mass per
    // charge: 2 * 722.3391 - 2 * 1.007276 = 1442.663647.
    EXPECT_EQ(fixed(*limit, 6), "1442.663647");
    EXPECT_FALSE(noFeatureHeader(MgfFormatterPelorin<FeatureFinder4d>(), p, false).second);
    EXPECT_EQ(noFeatureHeader(MgfFormatterKestrel<FeatureFinder4d>(), p, false).first, "TITLE=No Feature, " +
                                                                                           kDescription4d +
                                                                                           "\n"
                                                                                           "PEPMASS=722.339100\n"
                                                                                           "SCANS=1234\n"
                                                                                           "RTINSECONDS=1234.56\n"
                                                                                           "CHARGE=2+\n");
    // With no feature at hand, RtApex takes the precursor's time and Mob its mobility 0.9876,
    // whereas a feature block carries the feature's own 0.9871.
    EXPECT_EQ(noFeatureHeader(MgfFormatterTolvane<FeatureFinder4d>(), p, false).first,
              "TITLE=RawFile: Sample_A Index: 1234 NoPrecursor Charge: 2 FeatureIntensity: 0 Feature#: NaN RtApex: "
              "1234.560000 FeaturePif: NaN MS2Pif: 0 Ndp: 0 Ns: 0 Nip: 0 Seq: NaN Score: NaN #MS2: 1 Mob: 0.987600\n"
              "RTINSECONDS=1234.560000\n"
              "PEPMASS=722.339100\n"
              "SCANS=1234\n"
              "CHARGE=2+\n");
}

TEST(MgfFormatters, MultiPeptideHeaders) {
    const auto c4 = exampleCompound(true);
    std::ostringstream kestrel;
    MgfFormatterKestrel<FeatureFinder4d>().writeMultiPeptideHeader(kestrel, c4, input, {0.8, 0.2});
    const std::string k = kestrel.str();
    // The title is checked apart from the rest because it ends in a blank: each feature
    // description is followed by one.
    EXPECT_EQ(k.substr(0, k.find('\n')),
              "TITLE=2 Features, " + kDescription4d +
                  ", Feature #17 {mz 722.338700 Da | rt 1233.75 [1228.25,1241.50], FWHM rt 5.25 | mobility 0.9871 "
                  "[0.9705,1.0125] | z 2 | I (peak) 100000} Feature #42 {mz 722.840300 Da | rt 1236.25 "
                  "[1230.00,1242.50], FWHM rt 4.75 | mobility 0.9900 [0.9800,1.0000] | z 2 | I (area) 61234} ");
    // Kestrel repeats PEPMASS once per feature and puts the charge on that line, so the block has
    // no CHARGE line.
    EXPECT_EQ(k.substr(k.find('\n') + 1),
              "PEPMASS=722.338700 100000 2+\nPEPMASS=722.840300 61234 2+\nRTINSECONDS=1234.56\nSCANS=1234\n");
    std::ostringstream pelorin;
    MgfFormatterPelorin<FeatureFinder4d>().writeMultiPeptideHeader(pelorin, c4, input, {0.8, 0.2});
    EXPECT_EQ(pelorin.str(),
              "TITLE=2 Cmpds, +MS2(722.350000), 35.000000eV, 20.576000 min #1234Cmpd 42 \n"
              "RTINSECONDS=1234.560000\n"
              "SCANS=MS: Y  MSMS: 1234\n");
    std::ostringstream tolvane;
    MgfFormatterTolvane<FeatureFinder4d>().writeMultiPeptideHeader(tolvane, c4, input, {0.8, 0.2});
    // The note has no '=', so the test reader keeps it as free text of the block.
    EXPECT_EQ(tolvane.str(),
              "Multi-peptide mode not supported for tolvane format. Let me know how you want it formatted.\n");
}

TEST(MgfFormatters, ChargeAndPrecursorMzCases) {
    struct Case {
        std::int32_t charge;
        double precursorMz;
        std::string pelorinTitle, kestrelStart, pelorinPepmass, kestrelPepmass;
        bool chargeLine;
    };
    // An m/z of 0 makes both dialects fall back to the isolation m/z 722.35. At 0.5 they part:
    // Pelorin writes 0.500000, Kestrel already takes the isolation m/z.
    const std::vector<Case> cases = {
        {0, 722.3391, "TITLE=Cmpd X, -MS2(722.350000, 0-), ", "TITLE=No Feature, ?MS2(722.350000, 0?), ---, ",
         "PEPMASS=722.339100", "PEPMASS=722.339100", false},
        {-2, 722.3391, "TITLE=Cmpd X, -MS2(722.350000, -2-), ", "TITLE=No Feature, -MS2(722.350000, 2-), ---, ",
         "PEPMASS=722.339100", "PEPMASS=722.339100", true},
        {2, 0.5, "TITLE=Cmpd X, +MS2(722.350000, 2+), ", "TITLE=No Feature, +MS2(722.350000, 2+), ---, ",
         "PEPMASS=0.500000", "PEPMASS=722.350000", true},
        {2, 0.0, "TITLE=Cmpd X, +MS2(722.350000, 2+), ", "TITLE=No Feature, +MS2(722.350000, 2+), ---, ",
         "PEPMASS=722.350000", "PEPMASS=722.350000", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charge);
        // Without mobility the Kestrel title shows '---' in its place, which the expected starts
        // include.
        auto p = examplePrecursor(false);
        p.charge = c.charge;
        p.monoisotopicMz = c.precursorMz;
        const auto pelorin = noFeatureHeader(MgfFormatterPelorin<FeatureFinder3d>(), p, true);
        const auto kestrel = noFeatureHeader(MgfFormatterKestrel<FeatureFinder3d>(), p, false).first;
        EXPECT_EQ(pelorin.first.substr(0, c.pelorinTitle.size()), c.pelorinTitle);
        EXPECT_EQ(kestrel.substr(0, c.kestrelStart.size()), c.kestrelStart);
        // The line breaks on both sides make this match a whole line, not the start of a longer
        // one.
        EXPECT_NE(pelorin.first.find("\n" + c.pelorinPepmass + "\n"), std::string::npos) << pelorin.first;
        EXPECT_NE(kestrel.find("\n" + c.kestrelPepmass + "\n"), std::string::npos) << kestrel;
        EXPECT_EQ(pelorin.first.find("CHARGE=") != std::string::npos, c.chargeLine);
        // A neutral mass cannot be worked out without a charge, so even with cut set there is no
        // limit for charge 0.
        EXPECT_EQ(pelorin.second.has_value(), c.charge != 0);
        if (c.charge == -2) {
            EXPECT_NE(pelorin.first.find("CHARGE=2-\n"), std::string::npos);
        }
    }
}

}  // namespace
