// Parameters of the deconvolution: declaration, setParameters, the per-spectrum
// record and its text form.
#include "deconv_fixtures.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace deconv_test;
using vexo::nupf::ParameterSet;

// The text checks look for fragments, so they do not depend on the rest of the record's text.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MsDeconvolutionParameters, DeclarationOrderDefaultsAndRequiredKeys) {
    ParameterSet set("");
    MakeMsDeconvolutionParameters::declareParameters(set);
    const std::vector<std::string> keys = {"massLowerBound",
                                           "massUpperBound",
                                           "chargeMin",
                                           "chargeMax",
                                           "relativeAbundanceThreshold",
                                           "absoluteIntensityFilter",
                                           "envelopeCutoff",
                                           "autoWindow",
                                           "instrumentType",
                                           "proteomics",
                                           "maxComponents",
                                           "massAgreement",
                                           "exclusionMassesStart",
                                           "exclusionMassesEnd",
                                           "reporterIons",
                                           "maxInputPeaks"};
    // Equal size together with every key being found means the set holds exactly these names. A
    // newly declared parameter therefore has to be added to the list.
    EXPECT_EQ(set.parameters().size(), keys.size());
    for (const auto& key : keys) EXPECT_NE(set.findParameter(key), nullptr) << key;
    // Required keys must be given explicitly; the others read their defaults.
    EXPECT_THROW(set.getParameterValue<int>("chargeMax"), std::exception);
    // The default is the largest int, so the number of components is in effect unlimited unless
    // the user sets it.
    EXPECT_EQ(set.getParameterValue<int>("maxComponents"), std::numeric_limits<int>::max());
    EXPECT_EQ(set.getParameterValue<std::string>("reporterIons"), "None");
    // Constraints: chargeMax 0 ("determine automatically" in its help) is refused.
    EXPECT_THROW(set.setParameterValue("chargeMax", boost::any(0)), std::exception);
    // Both values are refused by setParameterValue itself, before a body reads the set. Other
    // cases here set massAgreement to 0.0 and 0.5, so its upper limit lies below 1.5.
    EXPECT_THROW(set.setParameterValue("reporterIons", boost::any(std::string("TMT10"))), std::exception);
    EXPECT_THROW(set.setParameterValue("massAgreement", boost::any(1.5)), std::exception);
}

// The keys take their defaults from the key record, so the keys read from a freshly declared set
// are a default-made record.
TEST(MsDeconvolutionParameters, DefaultMadeKeysEqualTheKeysReadFromAFreshlyDeclaredSet) {
    ParameterSet set("");
    MakeMsDeconvolutionParameters::declareParameters(set);
    for (const auto& [key, parameter] : set.parameters()) {
        // A required key cannot be read until it is set explicitly, so each one is given its own
        // declared value. This leaves the values as declared and only lifts the restriction on
        // reading.
        if (parameter.isRequired()) set.setParameterValue(key, parameter.getValue());
    }
    MakeMsDeconvolutionParameters body;
    body.setParameters(set);
    EXPECT_TRUE(body.keys() == MsDeconvolutionKeys());
    set.setParameterValue("autoWindow", false);  // reads massAgreement too
    // The same body is configured a second time, so the new keys must fully replace the earlier
    // ones.
    body.setParameters(set);
    MsDeconvolutionKeys expected;
    // Only this field differs. The massAgreement now read from the set is the declared default and
    // must equal the one a default-made record already has.
    expected.autoWindow = false;
    EXPECT_TRUE(body.keys() == expected);
}

// Each case changes a set through adjust, and check then inspects the record that configured
// builds from it. The name goes into the failure trace.
TEST(MsDeconvolutionParameters, SetParametersTable) {
    struct Case {
        const char* name;
        std::function<void(ParameterSet&)> adjust;
        std::function<void(const MsDeconvolutionParameters&)> check;
    };
    const std::vector<Case> cases = {
        {"autoWindow true ignores massAgreement",
         [](ParameterSet& s) { s.setParameterValue("massAgreement", boost::any(0.5)); },
         [](const MsDeconvolutionParameters& p) { EXPECT_FALSE(p.massAgreement.has_value()); }},
        {"autoWindow false sets even 0.0",
         [](ParameterSet& s) {
             // With the automatic window off, a massAgreement of 0.0 is a real setting. The
             // optional must hold a value, so code that tests the number instead of the optional
             // would confuse it with the automatic mode.
             s.setParameterValue("autoWindow", boost::any(false));
             s.setParameterValue("massAgreement", boost::any(0.0));
         },
         [](const MsDeconvolutionParameters& p) {
             ASSERT_TRUE(p.massAgreement.has_value());
             EXPECT_EQ(*p.massAgreement, 0.0);
             // The comma after the 0 belongs to the check: without it a value such as 0.5 would
             // match as well.
             EXPECT_TRUE(contains(toString(p), ", massAgreement: 0,"));
         }},
        {"empty exclusion pair adds nothing",
         [](ParameterSet& s) {
             // Intervals are half-open, so [100,100) contains nothing and the interval set stays
             // empty.
             s.setParameterValue("exclusionMassesStart", boost::any(std::vector<double>{100.0}));
             s.setParameterValue("exclusionMassesEnd", boost::any(std::vector<double>{100.0}));
         },
         [](const MsDeconvolutionParameters& p) { EXPECT_TRUE(p.exclusionMasses.empty()); }},
        {"overlapping exclusions merge, reversed pairs dropped",
         [](ParameterSet& s) {
             // Starts and ends are paired by position: 300 to 400, 100 to 200, 150 to 250 and 900
             // to 800. The second and third overlap and become [100,250), and the last is reversed
             // and vanishes. The set orders what is left, whatever the input order.
             s.setParameterValue("exclusionMassesStart", boost::any(std::vector<double>{300.0, 100.0, 150.0, 900.0}));
             s.setParameterValue("exclusionMassesEnd", boost::any(std::vector<double>{400.0, 200.0, 250.0, 800.0}));
         },
         [](const MsDeconvolutionParameters& p) {
             // In Boost ICL iterative_size counts the stored intervals, while size would measure
             // what they contain.
             EXPECT_EQ(p.exclusionMasses.iterative_size(), 2u);
             EXPECT_TRUE(contains(toString(p), ", exclusion masses: {{[100,250)[300,400)}}"));
         }},
        {"charge range 1..1 is empty as an interval",
         [](ParameterSet& s) {
             // The half-open interval [1,1) holds no charge and prints as "[)", yet both bounds
             // must remain readable from the record as 1.
             s.setParameterValue("chargeMin", boost::any(1));
             s.setParameterValue("chargeMax", boost::any(1));
         },
         [](const MsDeconvolutionParameters& p) {
             EXPECT_EQ(p.chargeRange.lower(), 1);
             EXPECT_EQ(p.chargeRange.upper(), 1);
             EXPECT_TRUE(contains(toString(p), "Charge range: [)"));
         }},
        {"mass range",
         [](ParameterSet& s) {
             // Only the mass bounds are changed, so the charge range in the expected text is the
             // one configured gives without adjustment.
             s.setParameterValue("massLowerBound", boost::any(500.0));
             s.setParameterValue("massUpperBound", boost::any(4000.0));
         },
         [](const MsDeconvolutionParameters& p) {
             EXPECT_EQ(p.massRange.lower(), 500.0);
             EXPECT_EQ(p.massRange.upper(), 4000.0);
             EXPECT_TRUE(contains(toString(p), "Mass range: [500,4000), Charge range: [1,3)"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(configured(c.adjust));
    }
}

TEST(MsDeconvolutionParameters, ExclusionSizeMismatchThrows) {
    // The lists have two entries and one. The exception leaves configured, so the mismatch is
    // found when the parameters are set and not when a spectrum is processed.
    const auto message = vexo::testing::messageOf<std::invalid_argument>([] {
        configured([](ParameterSet& s) {
            s.setParameterValue("exclusionMassesStart", boost::any(std::vector<double>{100.0, 200.0}));
            s.setParameterValue("exclusionMassesEnd", boost::any(std::vector<double>{150.0}));
        });
    });
    // The message is compared as a whole, so its wording and spacing must match character for
    // character.
    EXPECT_EQ(message,
              "Exclusion mass range vector sizes must match! exclusionMassesStart has 2entries, exclusionMassesEnd has "
              "1 entries.");
}

// Each kit is checked by name, number of ions and lowest m/z. TMT2 and TMT6 start with the same
// 126.127726, so only the count and the kit value tell them apart.
TEST(MsDeconvolutionParameters, ReporterKits) {
    struct Case {
        const char* text;
        ReporterIonKit kit;
        std::size_t count;
        double first;
    };
    for (const Case& c :
         {Case{"TMT2", ReporterIonKit::TMT2, 2, 126.127726}, Case{"TMT6", ReporterIonKit::TMT6, 6, 126.127726},
          Case{"iTRAQ4", ReporterIonKit::iTRAQ4, 4, 114.110679},
          Case{"iTRAQ8", ReporterIonKit::iTRAQ8, 8, 113.107324}}) {
        SCOPED_TRACE(c.text);
        const auto p =
            configured([&](ParameterSet& s) { s.setParameterValue("reporterIons", boost::any(std::string(c.text))); });
        ASSERT_TRUE(p.reporterIons.has_value());
        EXPECT_EQ(p.reporterIons->kit, c.kit);
        ASSERT_EQ(p.reporterIons->mzs.size(), c.count);
        // The comparison is exact, which works because the masses are constants and not computed.
        // The check for sorted order below makes the first entry the lowest one.
        EXPECT_EQ(p.reporterIons->mzs.front(), c.first);
        EXPECT_TRUE(std::is_sorted(p.reporterIons->mzs.begin(), p.reporterIons->mzs.end()));
        EXPECT_TRUE(contains(toString(p), std::string(", reporter ion list: ") + c.text + ","));
    }
    // Without adjustment the key reads "None", which leaves the optional empty instead of holding
    // a kit with no ions.
    EXPECT_FALSE(configured().reporterIons.has_value());
    EXPECT_EQ(reporterIonMzs(ReporterIonKit::iTRAQ8).back(), 121.121523);
    // An unknown kit gives an empty list and does not throw.
    EXPECT_TRUE(reporterIonMzs(ReporterIonKit::Unknown).empty());
}

// The instrument type decides two further fields, the score offset and the resolution flag.
// IonTrap is the only type in the table that is not high resolution.
TEST(MsDeconvolutionParameters, InstrumentTable) {
    struct Case {
        const char* text;
        InstrumentType type;
        double offset;
        bool highResolution;
    };
    for (const Case& c :
         {Case{"FTMS", InstrumentType::FTMS, 0.001, true}, Case{"oTOF", InstrumentType::oTOF, 0.002, true},
          Case{"aTOF", InstrumentType::aTOF, 0.01, true}, Case{"IonTrap", InstrumentType::IonTrap, 0.02, false}}) {
        SCOPED_TRACE(c.text);
        const auto p = configured(
            [&](ParameterSet& s) { s.setParameterValue("instrumentType", boost::any(std::string(c.text))); });
        EXPECT_EQ(p.instrumentType, c.type);
        EXPECT_EQ(p.scoreOffset, c.offset);
        EXPECT_EQ(p.highResolution, c.highResolution);
        // Converting back to text must give the name that was parsed, so both directions of the
        // mapping have to change together.
        EXPECT_EQ(toString(p.instrumentType), c.text);
    }
    // A name outside the table maps to Unknown and does not throw.
    EXPECT_EQ(instrumentTypeFromString("Orbitrap"), InstrumentType::Unknown);
    MsDeconvolutionParameters p;
    // IonTrap comes first because it sets 0.02 and low resolution. Unknown must then bring back
    // 0.0 and high resolution, which shows that it resets both fields instead of leaving them as
    // they were.
    p.setInstrumentType(InstrumentType::IonTrap);
    p.setInstrumentType(InstrumentType::Unknown);
    EXPECT_EQ(p.scoreOffset, 0.0);
    EXPECT_TRUE(p.highResolution);
}

TEST(MsDeconvolutionParameters, DefaultRecordTextForm) {
    // The fragments are searched one by one, so a failure names the missing one along with the
    // whole text. Most begin with the separating comma, which ties a label to the start of its
    // field.
    const std::string text = toString(configured());
    for (const char* part :
         {"MsDeconvolutionParameters: {Adduct: (mz=0), Mass range: [0,1.79769e+308), Charge range: [1,3)",
          ", massAgreement: automatic", ", relativeAbundanceThreshold: 0.01", ", absoluteIntensityFilter: 10",
          ", envelopeCutoff: 0.75", ", peak width behavior: constantWidth", ", exclusion masses: {{}}",
          ", no reporter ions", ", maxInputPeaks: 10000", ", proteomics: yes", ", instrument type: oTOF", ", maldi: no",
          ", minNumPeaks: 3", ", maxComponents: 2147483647", ", instrument-dependent score offset: 0.002",
          ", high resolution: yes", ", precursorIsolationMass: 0", ", spectrum #:-1}"}) {
        EXPECT_TRUE(contains(text, part)) << part << "\n in " << text;
    }
    MsDeconvolutionParameters broken;
    // The cast produces a behaviour that toString has no text for. It must throw then, not print a
    // misleading record.
    broken.peakWidth.behavior = static_cast<PeakWidthBehavior::type>(9);
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { toString(broken); }), "Unexpected PeakWidthBehavior.");
}

TEST(MakeMsDeconvolutionParameters, PolarityAndSpectrumFields) {
    struct Case {
        int polarity;
        const char* adduct;
        double mz;
        bool warns;
    };
    // One configured body handles all the cases, as it would handle a series of spectra, so
    // process must not carry anything over from the previous spectrum.
    MakeMsDeconvolutionParameters body;
    body.setParameters(declaredParameters());
    // Polarity 1 and -1 select "+H" and "-H" with m/z values of opposite sign. Anything else, here
    // 0 and 7, is treated as positive and logged.
    for (const Case& c : {Case{1, "+H", 1.00782503207, false}, Case{-1, "-H", -1.00782503207, false},
                          Case{0, "+H", 1.00782503207, true}, Case{7, "+H", 1.00782503207, true}}) {
        SCOPED_TRACE(c.polarity);
        // A new capture in each pass keeps the warning check to the process call of that pass.
        vexo::testing::LogCapture log;
        PeaklistInfo info;
        info.polarity = c.polarity;
        info.spectrumNumber = 42;
        info.isolationMz = 650.5;
        info.peakWidth = {PeakWidthBehavior::ftmw, 1e-7};
        MsDeconvolutionParameters out;
        body.process(info, out);
        EXPECT_EQ(out.adductName, c.adduct);
        EXPECT_EQ(out.adductMz, c.mz);
        EXPECT_EQ(out.spectrumNumber, 42);
        EXPECT_EQ(out.precursorIsolationMass, 650.5);
        EXPECT_EQ(out.peakWidth.behavior, PeakWidthBehavior::ftmw);
        // The charge range does not come from the spectrum's information; it is carried over from
        // the record built by setParameters.
        EXPECT_EQ(out.chargeRange, body.record().chargeRange);
        const std::string warning = "PeaklistInfo has polarity = " + std::to_string(c.polarity) +
                                    " which is not a known state (1: positive, -1: negative). Assuming positive.";
        // The comparison works both ways: a known polarity must not produce the warning.
        EXPECT_EQ(log.has("WARN", warning), c.warns);
    }
}

TEST(MakeMsDeconvolutionParameters, SetParametersLogsTheRecord) {
    // The capture must be in place before configured runs, because the record is logged while the
    // parameters are set. The expected text names the type twice, once from the log message and
    // once from the start of the record's own text.
    vexo::testing::LogCapture log;
    configured();
    EXPECT_TRUE(log.has("DEBUG",
                        "vexo.algorithm.MakeMsDeconvolutionParameters: MsDeconvolutionParameters: "
                        "MsDeconvolutionParameters: {"));
}

}  // namespace
