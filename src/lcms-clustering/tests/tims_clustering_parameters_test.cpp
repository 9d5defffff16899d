/*
 * Checks how a clustering body turns a ParameterSet into two records: the node's own settings,
 * read through nodeParameters(), and the settings of the clustering step, read through
 * clusteringParameters(). Most tests start from unconstrained(), overwrite a few keys, pass the
 * set to setParameters and compare both records and the captured log with expected values. Refused
 * input shows up either as an InvalidParameters event, which eventDetail turns into text, or as a
 * standard exception for the mass-tolerance unit. A body carries state from one setParameters call
 * to the next, so cases that must not influence each other get a body of their own.
 */
#include "vexo/algorithm/lcms-clustering/tims_clustering_impl.hpp"

#include "vexo/nupf/core/events.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using namespace vexo::algorithm;
using namespace vexo::algorithm::timsclustering;
using vexo::nupf::ParameterSet;
using vexo::nupf::ProcessingEvent;
using vexo::testing::messageOf;
using Body = TimsClustering<TimsFrameTable>;

namespace {

/// The declared keys with their defaults, without constraints (so any text can be tried).
ParameterSet unconstrained() {
    // Two sets are needed because the constraint belongs to the declared parameter: the first set
    // receives the real declaration, the second gets the same keys with nullptr in the
    // constraint's place.
    ParameterSet declared("");
    Body::declareParameters(declared);
    ParameterSet set("");
    for (const auto& [key, p] : declared.parameters()) {
        set.addParameter(key, p.getDescription(), p.getValue(), p.isRequired(), nullptr);
        // Required keys are also given a value explicitly, their own declared default, so a test
        // has to set just the keys it is about.
        if (p.isRequired()) set.setParameterValue(key, p.getValue());
    }
    return set;
}

// The key must be declared, since the lookup result is dereferenced directly. The any_cast also
// pins the stored type: a default held as int and asked for as double throws instead of
// converting.
template <class T>
T declaredDefault(const ParameterSet& set, const std::string& key) {
    return boost::any_cast<T>(set.findParameter(key)->getValue());
}

// Returns the detail text when setParameters refuses the set with a ProcessingEvent, and the
// marker "<no event>" when it accepts it. Exceptions of other types pass through and fail the
// calling test.
std::string eventDetail(Body& body, const ParameterSet& set) {
    try {
        body.setParameters(set);
    } catch (const ProcessingEvent& e) {
        EXPECT_EQ(e.name, "InvalidParameters");
        return e.detail;
    }
    return "<no event>";
}

}  // namespace

TEST(TimsClusteringParameters, DeclaredKeys) {
    ParameterSet set("");
    Body::declareParameters(set);
    std::size_t traced = 0, node = 0;
    // rfind with start position 0 can match nowhere but at the beginning, so this is a prefix
    // test. The conditional yields the chosen counter itself, which ++ then increments.
    for (const auto& [key, p] : set.parameters()) (key.rfind("C3D", 0) == 0 ? traced : node)++;
    EXPECT_EQ(traced, 26u);
    EXPECT_EQ(node, 25u);
    struct Expect {
        const char* key;
        bool required;
    };
    for (const Expect e :
         {Expect{"mzToleranceUnit", true}, Expect{"minClusterSize", true}, Expect{"mzTolerance", true},
          Expect{"mobilityDistance", true}, Expect{"rtDistanceInFrames", true}, Expect{"minClusterLength", false},
          Expect{"doSplitting", false}, Expect{"writeClusters", false}}) {
        // An ASSERT rather than an EXPECT, because the next line dereferences the pointer and a
        // missing key has to end the test here.
        ASSERT_NE(set.findParameter(e.key), nullptr) << e.key;
        EXPECT_EQ(set.findParameter(e.key)->isRequired(), e.required) << e.key;
    }
    // The unit is the single key with a constraint. Ranges of the numeric keys are therefore not
    // checked when a value is set but later, inside setParameters.
    for (const auto& [key, p] : set.parameters()) EXPECT_EQ(bool(p.getConstraint()), key == "mzToleranceUnit") << key;
    EXPECT_EQ(declaredDefault<std::string>(set, "mzToleranceUnit"), "Da");
    EXPECT_EQ(declaredDefault<int>(set, "minClusterSize"), 20);
    EXPECT_EQ(declaredDefault<double>(set, "mzTolerance"), 0.03);
    EXPECT_EQ(declaredDefault<double>(set, "mzDistance"), 0.006);
    EXPECT_EQ(declaredDefault<double>(set, "mobDbscanEps"), 3.0);
    EXPECT_EQ(declaredDefault<int>(set, "clusteringHeuristic"), 0);
    EXPECT_EQ(set.findParameter("mzTolerance")->getDescription(), "mz distance to avgMz in a cluster");
    EXPECT_EQ(set.findParameter("writeClusters")->getDescription(),
              "write all raw peaks and their cluster id into a file. The file names are output into the log file.");
    EXPECT_NE(set.findParameter("clusteringHeuristic")->getDescription().find("7"), std::string::npos);
    // the constraint refuses the other units when the value is set
    EXPECT_ANY_THROW(set.setParameterValue("mzToleranceUnit", std::string("points")));
    std::set<std::string> events;
    Body::declareEvents(events);
    EXPECT_EQ(events, std::set<std::string>{"InvalidParameters"});
}

// With both switches off, the splitting fields of the node record stay 0 although their keys
// declare other defaults, such as 1.3 for minMaxSplitFactor.
TEST(TimsClusteringParameters, DefaultsGiveTheDefaultHeuristicAndNoSplittingValues) {
    Body body;
    // The capture is created before setParameters so that the messages logged during that call
    // land in it.
    vexo::testing::LogCapture log;
    body.setParameters(unconstrained());
    const auto& p = *body.nodeParameters();
    EXPECT_FALSE(p.clustering3d);
    EXPECT_FALSE(p.doSplitting);
    EXPECT_FALSE(p.dbscanSegmentation);
    EXPECT_EQ(p.minClusterSizeSplitting, 0);
    EXPECT_EQ(p.minMaxSplitFactor, 0.0);  // not read without splitting
    EXPECT_FALSE(p.writeClusters);
    EXPECT_TRUE(log.has("INFO", "TimsClustering<Map>::setClusteringParameters(): set default clustering heuristic"));
    EXPECT_TRUE(log.has("DEBUG",
                        "TimsClustering::setParameters: {clustering3d=0, minClusterSize=20, minClusterLength=1, "
                        "mzTolerance=0.03, mzToleranceUnit=Da,mzDistance=0.006, mobilityDistance=2, "
                        "rtDistanceInFrames=2, clusteringHeuristic=0, doSplitting=false, dbscanSegmentation=false, "
                        "writeClusters=false}"));
    // The clustering record repeats the tolerance and the minimum size of the node record, here as
    // an unsigned number; the selection type and the two window modes are what heuristic 0 leaves
    // in place.
    const auto& q = body.clusteringParameters();
    EXPECT_EQ(q.mzTolerance, 0.03);
    EXPECT_EQ(q.minClusterSize, 20u);
    EXPECT_EQ(q.clusterSelectionType, ClusterSelectionType::MaxSumIntensity);
    EXPECT_EQ(q.mzWindowMode, 0);
    EXPECT_EQ(q.mobilityWindowMode, 3);
}

// The keys take their defaults from the record, so the record read from a freshly declared set
// is a default-made one. The fields of splitting and DBSCAN are the exceptions: they stay 0 while
// their switch is off, and their keys give the values used once it is on.
TEST(TimsClusteringParameters, DefaultMadeRecordEqualsTheRecordReadFromAFreshlyDeclaredSet) {
    Body body;
    vexo::testing::LogCapture log;
    body.setParameters(unconstrained());
    EXPECT_TRUE(*body.nodeParameters() == TimsClusteringNodeParameters());

    // The second half turns both switches on, compares the fields that then differ from a
    // default-made record, resets them and compares the rest as a whole. A key of these groups
    // that is not listed, such as useIntensities, must therefore agree with the record without a
    // reset.
    ParameterSet on = unconstrained();
    on.setParameterValue("doSplitting", true);
    on.setParameterValue("dbscanSegmentation", true);
    body.setParameters(on);
    TimsClusteringNodeParameters read = *body.nodeParameters();
    const TimsClusteringNodeParameters record;
    struct Exception {
        const char* key;
        double keyDefault;
        // A reference into the record read above, so the loop can check a field and then zero it
        // in place. The const on the loop variable does not extend to the double it refers to.
        double& field;
    };
    // These two fields are integers and cannot bind to the double reference, so they are copied
    // here and checked after the loop.
    std::int32_t dbscanMinSize = read.dbscanMinSize, minClusterSizeSplitting = read.minClusterSizeSplitting;
    for (const Exception& e :
         {Exception{"minMaxSplitFactor", 1.3, read.minMaxSplitFactor},
          Exception{"minMaxSplitDeltaFactor", 2.0, read.minMaxSplitDeltaFactor},
          Exception{"mzDbscanEps", 0.006, read.mzDbscanEps}, Exception{"mobDbscanEps", 3.0, read.mobDbscanEps},
          Exception{"rtDbscanEps", 2.0, read.rtDbscanEps}}) {
        EXPECT_EQ(e.field, e.keyDefault) << e.key;
        e.field = 0.0;
    }
    EXPECT_EQ(dbscanMinSize, 3);
    EXPECT_EQ(minClusterSizeSplitting, 20);
    read.dbscanMinSize = read.minClusterSizeSplitting = 0;
    // The switches were turned on for this test and differ from the default record too; left on,
    // they would make the comparison below fail.
    read.doSplitting = read.dbscanSegmentation = false;
    EXPECT_TRUE(read == record);
}

TEST(TimsClusteringParameters, Heuristics) {
    using T = ClusterSelectionType;
    struct Case {
        int heuristic;
        T selection;
        int mzWindowMode, mobilityWindowMode;
        double mzDistance, mobilityTolerance, mzSigma, mobilitySigma;
    };
    // Fields that a heuristic leaves alone are expected to equal those of a default-made record,
    // so the table takes them from here instead of repeating numbers.
    const ImsClusteringParameters d;
    // The columns follow the order of Case. Heuristics 5 and 7 combine the selection and sigmas of
    // 2 and 3 with the window mode and mzDistance of 4, and 8 is 4 with 0.03 in place of 0.006.
    // The values 2.0, 0.006 and 0.03 equal the defaults of the keys mobilityDistance, mzDistance
    // and mzTolerance. The last two rows, 13 and -1, lie outside the known range and must behave
    // like 0.
    const Case cases[] = {
        {0, d.clusterSelectionType, 0, 3, d.mzDistance, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {1, d.clusterSelectionType, 0, 0, d.mzDistance, 2.0, d.mzSigma, d.mobilitySigma},
        {2, T::GaussianMz, 0, 3, d.mzDistance, d.mobilityTolerance, 0.005, 5.0},
        {3, T::GaussianIntensityMatch, 0, 3, d.mzDistance, d.mobilityTolerance, 0.005, 5.0},
        {4, d.clusterSelectionType, 4, 3, 0.006, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {5, T::GaussianMz, 4, 3, 0.006, d.mobilityTolerance, 0.005, 5.0},
        {6, T::GaussianMzMobility, 4, 3, 0.006, d.mobilityTolerance, 0.005, 5.0},
        {7, T::GaussianIntensityMatch, 4, 3, 0.006, d.mobilityTolerance, 0.005, 5.0},
        {8, d.clusterSelectionType, 4, 3, 0.03, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {9, T::MaxMeanIntensity, 4, 3, 0.006, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {10, T::NormalizedDistance, 4, 3, 0.006, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {11, T::NormalizedDistanceGaussian, 4, 3, 0.006, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {12, T::NormalizedDistanceMaxIntensity, 4, 3, 0.006, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {13, d.clusterSelectionType, 0, 3, d.mzDistance, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
        {-1, d.clusterSelectionType, 0, 3, d.mzDistance, d.mobilityTolerance, d.mzSigma, d.mobilitySigma},
    };
    for (const auto& c : cases) {
        Body body;  // a fresh body: earlier heuristics' settings persist in a used one
        auto set = unconstrained();
        set.setParameterValue("clusteringHeuristic", c.heuristic);
        vexo::testing::LogCapture log;
        body.setParameters(set);
        const auto& q = body.clusteringParameters();
        EXPECT_EQ(q.clusterSelectionType, c.selection) << c.heuristic;
        EXPECT_EQ(q.mzWindowMode, c.mzWindowMode) << c.heuristic;
        EXPECT_EQ(q.mobilityWindowMode, c.mobilityWindowMode) << c.heuristic;
        EXPECT_EQ(q.mzDistance, c.mzDistance) << c.heuristic;
        EXPECT_EQ(q.mobilityTolerance, c.mobilityTolerance) << c.heuristic;
        EXPECT_EQ(q.mzSigma, c.mzSigma) << c.heuristic;
        EXPECT_EQ(q.mobilitySigma, c.mobilitySigma) << c.heuristic;
        // Numbers 1 to 12 are confirmed at DEBUG level with their number; 0 and the unknown ones
        // report the default at INFO level.
        if (c.heuristic >= 1 && c.heuristic <= 12) {
            EXPECT_TRUE(log.has("DEBUG", "TimsClustering<Map>::setClusteringParameters(): set heuristic " +
                                             std::to_string(c.heuristic)));
        } else {
            EXPECT_TRUE(log.has("INFO", "set default clustering heuristic")) << c.heuristic;
        }
    }
    // earlier heuristics' settings persist: 2 then 4 keeps selection 5
    Body body;
    auto set = unconstrained();
    set.setParameterValue("clusteringHeuristic", 2);
    body.setParameters(set);
    // Heuristic 4 changes the m/z window mode but does not touch the selection type, so the second
    // call keeps GaussianMz from the first while the mode goes from 0 to 4.
    set.setParameterValue("clusteringHeuristic", 4);
    body.setParameters(set);
    EXPECT_EQ(body.clusteringParameters().clusterSelectionType, T::GaussianMz);
    EXPECT_EQ(body.clusteringParameters().mzWindowMode, 4);
}

TEST(TimsClusteringParameters, MassToleranceUnits) {
    Body body;
    auto set = unconstrained();
    // The set has to be an unconstrained one, as the declared constraint would already refuse
    // "points" here. The text is a known unit that setParameters does not accept, whereas "da"
    // below fails earlier, in the conversion from text, because the spelling is case-sensitive.
    // Hence the two exception types.
    set.setParameterValue("mzToleranceUnit", std::string("points"));
    vexo::testing::LogCapture log;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { body.setParameters(set); }), "Unexpected mass-tolerance unit.");
    EXPECT_TRUE(log.has("ERROR", "Unexpected mass-tolerance unit."));
    set.setParameterValue("mzToleranceUnit", std::string("da"));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { body.setParameters(set); }),
              "ToleranceUnit::fromString: There is no tolerance unit da");
    // Neither of the two refused calls may leave a node record behind on a body that had none.
    EXPECT_FALSE(body.nodeParameters());
    set.setParameterValue("mzToleranceUnit", std::string("ppm"));
    body.setParameters(set);
    EXPECT_EQ(body.clusteringParameters().mzTolerance, 0.03);  // an absolute m/z difference all the same
}

TEST(TimsClusteringParameters, SplittingAndDbscanGroupsAreReadOnlyWhenSwitchedOn) {
    // without the switches the keys of the groups need not exist at all
    auto set = unconstrained();
    // Rebuilds the set without the keys of both groups, so that reading one of them while its
    // switch is off would fail on a missing key.
    ParameterSet reduced("");
    for (const auto& [key, p] : set.parameters()) {
        static const std::set<std::string> group{"minMaxSplitFactor",
                                                 "minMaxSplitDelta",
                                                 "minMaxSplitDeltaFactor",
                                                 "calculateSplitDelta",
                                                 "dbscanEps",
                                                 "dbscanMinSize",
                                                 "mzDbscanEps",
                                                 "mobDbscanEps",
                                                 "rtDbscanEps",
                                                 "useIntensities",
                                                 "minClusterSizeSplitting"};
        if (group.count(key) != 0) continue;
        reduced.addParameter(key, p.getDescription(), p.getValue(), p.isRequired(), nullptr);
        if (p.isRequired()) reduced.setParameterValue(key, p.getValue());
    }
    Body body;
    EXPECT_NO_THROW(body.setParameters(reduced));
    // Turning on the switch makes the missing keys matter. The exception type is left open; what
    // counts is that the set is refused.
    reduced.setParameterValue("doSplitting", true);
    EXPECT_ANY_THROW(body.setParameters(reduced));

    struct Case {
        int minClusterSize, minClusterSizeSplitting, expected;
    };
    // The effective splitting minimum is the smaller of the two sizes: 20 and 30 give 20, 25 and
    // 10 give 10.
    for (const Case c : {Case{20, 30, 20}, Case{25, 10, 10}}) {
        auto s = unconstrained();
        s.setParameterValue("doSplitting", true);
        s.setParameterValue("minClusterSize", c.minClusterSize);
        s.setParameterValue("minClusterSizeSplitting", c.minClusterSizeSplitting);
        Body b;
        b.setParameters(s);
        EXPECT_EQ(b.nodeParameters()->minClusterSizeSplitting, c.expected);
        EXPECT_EQ(b.nodeParameters()->minMaxSplitFactor, 1.3);
    }
}

TEST(TimsClusteringParameters, UncheckedValuesAreRefusedAndTheOldSettingsKept) {
    struct Case {
        const char* key;
        double value;
        std::string detail;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is listed beside the plain range violations because comparisons with it are false: a
    // test of the form "value <= 0" would let it through.
    const Case cases[] = {
        {"mzTolerance", 0.0, "mzTolerance must be positive and finite (mzTolerance = 0)"},
        {"mzTolerance", -0.1, "mzTolerance must be positive and finite (mzTolerance = -0.1)"},
        {"mzTolerance", inf, "mzTolerance must be positive and finite (mzTolerance = inf)"},
        {"mzTolerance", nan, "mzTolerance must be positive and finite (mzTolerance = nan)"},
        {"rtDistanceInFrames", -1.0, "rtDistanceInFrames must be between 0 and 1e9 (rtDistanceInFrames = -1)"},
        {"rtDistanceInFrames", 2e9, "rtDistanceInFrames must be between 0 and 1e9 (rtDistanceInFrames = 2e+09)"},
        {"rtDistanceInFrames", nan, "rtDistanceInFrames must be between 0 and 1e9 (rtDistanceInFrames = nan)"},
    };
    for (const auto& c : cases) {
        Body body;
        auto good = unconstrained();
        // 0.05 differs from the default 0.03 that the bad set carries, which makes the old value
        // recognisable afterwards.
        good.setParameterValue("mzTolerance", 0.05);
        body.setParameters(good);
        auto bad = unconstrained();
        bad.setParameterValue(c.key, c.value);
        // A valid change travels with the invalid one. If the settings were taken over key by key
        // before the check, 99 would show up in one of the records below.
        bad.setParameterValue("minClusterSize", 99);
        EXPECT_EQ(eventDetail(body, bad), c.detail);
        EXPECT_EQ(body.nodeParameters()->mzTolerance, 0.05);
        EXPECT_EQ(body.nodeParameters()->minClusterSize, 20);
        EXPECT_EQ(body.clusteringParameters().minClusterSize, 20u);
    }
    // the traced clustering's settings count only when it is chosen
    struct Traced {
        const char* key;
        // Holds an int or a double depending on the key, as the stored type has to match the one
        // the key is read with.
        boost::any value;
        std::string detail;
    };
    const Traced traced[] = {
        {"C3DscaleSd", boost::any(0.0), "C3DscaleSd must be positive and finite (C3DscaleSd = 0)"},
        {"C3DminMzSd", boost::any(-1.0), "C3DminMzSd must be positive and finite (C3DminMzSd = -1)"},
        {"C3DnumGenerations", boost::any(-2), "C3DnumGenerations must be at least 0 (C3DnumGenerations = -2)"},
        {"C3DsumgyPow", boost::any(nan), "C3DsumgyPow must be finite (C3DsumgyPow = nan)"},
    };
    for (const auto& t : traced) {
        auto set = unconstrained();
        set.setParameterValue(t.key, t.value);
        Body body;
        // The same bad value is first accepted with clustering3d off and then refused with it on.
        // The second body is new, so its missing node record shows that the refused call stored
        // nothing.
        EXPECT_NO_THROW(body.setParameters(set));
        set.setParameterValue("clustering3d", true);
        Body body3d;
        EXPECT_EQ(eventDetail(body3d, set), t.detail);
        EXPECT_FALSE(body3d.nodeParameters());
    }
    auto set = unconstrained();
    set.setParameterValue("clustering3d", true);
    set.setParameterValue("C3DsamplingFactor", 0);
    Body body;
    // Compares just the beginning of the message, since its remaining text is not pinned by this
    // test.
    EXPECT_EQ(eventDetail(body, set).rfind("C3DsamplingFactor must be such that", 0), 0u);
    set.setParameterValue("C3DnumGenerations", 0);  // no generation, no divisor
    EXPECT_EQ(eventDetail(body, set), "<no event>");
}
