#include "vexo/algorithm/lcms-clustering/clustering3d_param.hpp"

#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <sstream>
#include <stdexcept>

using namespace vexo::algorithm::timsclustering;
using vexo::nupf::ParameterSet;
using vexo::testing::messageOf;

namespace {

const char* const kAllKeys[] = {"parallel",
                                "seed",
                                "numGenerations",
                                "iterationsMultiplier",
                                "samplingFactor",
                                "samplingFactorMultiplier",
                                "minQuality",
                                "minSumg",
                                "sumgyPow",
                                "initRtSd",
                                "initMobSd",
                                "initMzSd",
                                "minRtSd",
                                "minMobSd",
                                "minMzSd",
                                "maxMzSd",
                                "convergeDelta",
                                "initConflictScaleSd",
                                "conflictScaleSd",
                                "scaleSd",
                                "scaleSdWide",
                                "qualityScale1",
                                "qualityScale2",
                                "qualityScaleMax",
                                "aggregateScale1",
                                "aggregateScale2",
                                "maxDeltaFactor",
                                "buckSizeRt",
                                "buckSizeMob",
                                "buckSizeMz",
                                "mergeBuckSizeRt",
                                "mergeBuckSizeMob",
                                "mergeBuckSizeMz",
                                "resolveBuckSizeRt",
                                "resolveBuckSizeMob",
                                "resolveBuckSizeMz",
                                "allToOut",
                                "doPlotting",
                                "plotSampling",
                                "plotRt0",
                                "plotRt1",
                                "plotMob0",
                                "plotMob1",
                                "plotMz0",
                                "plotMz1",
                                "plotJitterRt",
                                "plotJitterMob",
                                "plotJitterMz",
                                "doTraceRect",
                                "traceId",
                                "traceRt0",
                                "traceRt1",
                                "traceMob0",
                                "traceMob1",
                                "traceMz0",
                                "traceMz1"};

/// A complete file: every key 2 (numbers), with the given lines appended (later lines win).
std::string completeFile(const std::string& extra = "") {
    std::ostringstream os;
    os << "# traced clustering\n";
    for (const char* k : kAllKeys) os << k << "=2\n";
    os << extra;
    return os.str();
}

ParameterSet declared() {
    ParameterSet set("");
    Clustering3DParam::declareParameters(set);
    return set;
}

}  // namespace

TEST(Clustering3DParam, TwentySixNodeKeysWithTheRecordsDefaults) {
    const ParameterSet set = declared();
    EXPECT_EQ(set.parameters().size(), 26u);
    for (const auto& [key, p] : set.parameters()) {
        EXPECT_EQ(key.rfind("C3D", 0), 0u) << key;
        EXPECT_FALSE(p.isRequired()) << key;
        EXPECT_EQ(p.getDescription(), "") << key;
        EXPECT_FALSE(p.getConstraint()) << key;
    }
    EXPECT_EQ(set.getParameterValue<bool>("C3Dparallel"), true);
    EXPECT_EQ(set.getParameterValue<int>("C3DnumGenerations"), 5);
    EXPECT_EQ(set.getParameterValue<int>("C3DsamplingFactor"), 12);
    EXPECT_EQ(set.getParameterValue<double>("C3DiterationsMultiplier"), 1.0);
    EXPECT_EQ(set.getParameterValue<double>("C3DmaxDeltaFactor"), 3.5);
    EXPECT_EQ(set.getParameterValue<std::string>("C3DparamFile"), "");
    EXPECT_EQ(set.findParameter("C3Dseed"), nullptr);  // file-only setting
}

TEST(Clustering3DParam, NodeKeysAreReadAndFileOnlySettingsKeepTheirDefaults) {
    ParameterSet set = declared();
    set.setParameterValue("C3DnumGenerations", 7);
    set.setParameterValue("C3DscaleSdWide", 2.0);
    Clustering3DParam p;
    p.readParameters(set);
    EXPECT_EQ(p.numGenerations, 7);
    EXPECT_EQ(p.scaleSdWideSquared, 4.0);
    EXPECT_EQ(p.seed, 1);
    EXPECT_EQ(p.buckSizeMz, 0.05);
    EXPECT_FALSE(p.allToOut);
    EXPECT_FALSE(p.isTracing());
    EXPECT_ANY_THROW(set.setParameterValue("C3DnumGenerations", 1.5));  // wrong type: refused by the set
    EXPECT_EQ(set.getParameterValue<int>("C3DnumGenerations"), 7);
}

TEST(Clustering3DParam, ParameterFileEdgeCases) {
    vexo::testing::ScratchDirectory dir("c3d");
    struct Case {
        std::string text;
        std::string expectedError;  // empty: reads
    };
    const Case cases[] = {
        {completeFile(), ""},
        {"parallel=1\nseed=3\n", "VariableReader: key not found: numGenerations"},
        {completeFile("numGenerations = 9\n"), ""},  // stored as "numGenerations " -> the earlier value stays
        {completeFile().substr(0, completeFile().size() - 1), ""},  // last line without a line break
        {completeFile(" # not a comment=4\n"), ""},
    };
    for (const auto& c : cases) {
        const auto path = dir.write("params.txt", c.text);
        Clustering3DParam p;
        const std::string err = messageOf<std::runtime_error>([&] { p.readFile(path.string()); });
        if (c.expectedError.empty()) {
            EXPECT_EQ(err, "<no exception>");
            EXPECT_EQ(p.numGenerations, 2);
            EXPECT_EQ(p.traceMz1, 2.0);  // the last key of the file
        } else {
            EXPECT_EQ(err, c.expectedError);
            EXPECT_EQ(p.seed, 3);  // keys before the missing one were taken
        }
    }
    const VariableReader reader(dir.write("r.txt", " # not a comment=4\nk=v=w\nnoequals\n#c=1\nk2=5").string());
    EXPECT_EQ(reader.values().at(" # not a comment"), "4");
    EXPECT_EQ(reader.values().at("k"), "v=w");
    EXPECT_EQ(reader.getInt("k2"), 5);
    EXPECT_EQ(reader.values().count("#c"), 0u);
    EXPECT_EQ(reader.values().size(), 3u);
}

TEST(Clustering3DParam, ValuesReadLikeAtoiAndAtof) {
    vexo::testing::ScratchDirectory dir("c3d");
    Clustering3DParam p;
    p.readFile(
        dir.write("a.txt", completeFile("parallel=true\nscaleSdWide=2\nbuckSizeMz=0.5abc\nplotRt0=0.1\n")).string());
    EXPECT_FALSE(p.parallel);  // "true" reads as 0
    EXPECT_EQ(p.scaleSdWideSquared, 4.0);
    EXPECT_EQ(p.buckSizeMz, 0.5);
    EXPECT_EQ(p.plotRt0, 0.1f);
    p.readFile(dir.write("b.txt", completeFile("parallel=1\nparallel=0\n")).string());
    EXPECT_FALSE(p.parallel);  // the later line wins
    p.readFile(dir.write("c.txt", completeFile("parallel=1\ntraceId=-1\ndoTraceRect=0\n")).string());
    EXPECT_TRUE(p.parallel);
    EXPECT_FALSE(p.isTracing());
    EXPECT_EQ(messageOf<std::runtime_error>([&] { p.readFile(dir.file("missing.txt")); }),
              "Clustering3DParam: parameter file not found: " + dir.file("missing.txt"));
}

TEST(Clustering3DParam, LongLines) {
    vexo::testing::ScratchDirectory dir("c3d");
    const std::string key = "numGenerations=";
    // 99,998 characters plus the line break: warned about and still used
    const std::string fits = key + "4" + std::string(99998 - key.size() - 1, ' ');
    ::testing::internal::CaptureStdout();
    Clustering3DParam p;
    p.readFile(dir.write("fits.txt", completeFile(fits + "\n")).string());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "buffer too small !!!\n");
    EXPECT_EQ(p.numGenerations, 4);
    // a longer line ends the reading: the keys after it are missing
    ::testing::internal::CaptureStdout();
    const std::string tooLong = std::string(100000, 'x') + "\n";
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { p.readFile(dir.write("long.txt", "parallel=1\n" + tooLong + completeFile()).string()); }),
              "VariableReader: key not found: seed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "buffer too small !!!\n");
}

TEST(Clustering3DParam, ViolationsOfTheTracedSettings) {
    struct Case {
        void (*change)(Clustering3DParam&);
        std::string expected;
    };
    const Case cases[] = {
        {[](Clustering3DParam&) {}, ""},
        {[](Clustering3DParam& p) { p.buckSizeMz = 0; }, "buckSizeMz must be positive and finite (buckSizeMz = 0)"},
        {[](Clustering3DParam& p) { p.initRtSd = -1; }, "C3DinitRtSd must be positive and finite (C3DinitRtSd = -1)"},
        {[](Clustering3DParam& p) { p.minQuality = std::numeric_limits<double>::infinity(); },
         "C3DminQuality must be finite (C3DminQuality = inf)"},
        {[](Clustering3DParam& p) { p.numGenerations = -1; },
         "C3DnumGenerations must be at least 0 (C3DnumGenerations = -1)"},
        {[](Clustering3DParam& p) { p.samplingFactorMultiplier = 0.5; }, ""},  // 12 * 0.5^4 = 0.75
        {[](Clustering3DParam& p) { p.plotJitterMz = std::numeric_limits<double>::quiet_NaN(); }, ""},  // unused
    };
    for (const auto& c : cases) {
        Clustering3DParam p;
        c.change(p);
        const std::string v = p.firstViolation();
        if (c.expected.empty() && p.samplingFactorMultiplier == 0.5) {
            EXPECT_EQ(v.rfind("C3DsamplingFactor must be such that every generation's divisor", 0), 0u) << v;
            EXPECT_NE(v.find("(C3DsamplingFactor = 12)"), std::string::npos) << v;
        } else {
            EXPECT_EQ(v, c.expected);
        }
    }
}

TEST(Clustering3DParam, PrintWritesEveryValueInOrder) {
    // print needs an enabled logger; the record is checked through its text in the driver tests
    Clustering3DParam p;
    const auto logger = vexo::logging::Logger::getLogger("vexo.algorithm.clustering.tims");
    vexo::testing::LogCapture log;
    p.print(logger);
    ASSERT_EQ(log.count("TimsClustering3D parameters: parallel: 1, seed: 1, numGenerations: 5, "), 1u);
    EXPECT_EQ(log.count("maxDeltaFactor: 3.5, buckSizeRt: 1e+06, buckSizeMob: 1e+06, buckSizeMz: 0.05, "
                        "resolveBuckSizeRt: 20, resolveBuckSizeMob: 0.2, resolveBuckSizeMz: 0.1, mergeBuckSizeRt: 160"),
              1u);
    EXPECT_EQ(log.count("traceId: -1, traceRt0: 0, traceRt1: 0, traceMob0: 0, traceMob1: 0, traceMz0: 0, traceMz1: 0"),
              1u);
}

TEST(Clustering3DParam, DecimalCommaLocaleReadsTheSameValues) {
    vexo::testing::ScratchDirectory dir("c3d-locale");
    const std::string path = dir.write("a.txt", completeFile("buckSizeMz=0.25\nminQuality=2.5e-1\n")).string();
    struct RestoreLocale {
        std::string name = std::setlocale(LC_ALL, nullptr);
        ~RestoreLocale() { std::setlocale(LC_ALL, name.c_str()); }
    } restore;
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    Clustering3DParam p;
    p.readFile(path);
    EXPECT_EQ(p.buckSizeMz, 0.25);
    EXPECT_EQ(p.minQuality, 0.25);
}
