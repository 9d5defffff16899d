// The MGF sink: its file, its blocks and their peak lines, the fill strategies, the precursor
// intensities of the features, and its failures.

#include "compounds.hpp"

#include "vexo/zarn/algos/mgf_output.hpp"
#include "vexo/zarn/algos/testing/mgf_reader.hpp"

#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/log_capture.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace {

using namespace vexo::zarn;
using namespace vexo::zarn::testing;
using vexo::nupf::ParameterSet;

using Settings = std::map<std::string, boost::any>;

/// A configured body; "mgfMode" may be any text (declared first, without its constraint: the
/// sink's own declaration of the key is then dropped).
template <class FF = FeatureFinder4d>
std::unique_ptr<MGFOutput<FF>> sink(const Settings& settings = {}) {
    ParameterSet set("");
    set.addParameter("mgfMode", "", boost::any(std::string("pelorin")), false);
    MGFOutput<FF>::declareParameters(set);
    // Values are set after the declarations, so that each key exists by then and a test's choice
    // replaces the default.
    for (const auto& [key, value] : settings) set.setParameterValue(key, value);
    auto body = std::make_unique<MGFOutput<FF>>();
    body->setParameters(set);
    return body;
}

// Calls the peak writers of a sink directly, so no file is opened and no header is written. An
// empty limit means that no component is cut for its mass; the raw variant takes no limit.
std::string peakLines(const MgfOutputBase& body, const ZarnCompound& c, std::optional<double> limit = std::nullopt,
                      bool deconvoluted = true) {
    std::ostringstream os;
    if (deconvoluted) {
        body.writeDeconvolutedPeaks(os, c, c.precursorInfo, limit);
    } else {
        body.writeNonDeconvolutedPeaks(os, c);
    }
    return os.str();
}

const vexo::nupf::DummyMetaData meta;

TEST(MgfOutput, WorkedExampleBlockByteForByte) {
    vexo::testing::ScratchDirectory dir("mgf");
    boost::filesystem::create_directory(dir / "Sample_A.d");
    const auto info = exampleInput(dir.path().string());
    auto body = sink();
    body->consume(info, exampleCompound(true), meta);
    body->finish();
    const std::string text = vexo::testing::readFile(dir.file("Sample_A.d/Sample_A.mgf"));
    // The 9 is the length of 'END IONS' with its line break, so the first block is compared with
    // its closing line.
    const std::string first = text.substr(0, text.find("END IONS\n") + 9);
    // The 2+ component is moved to charge 1 with the adduct m/z of the spectrum: 2 * 488.2451 -
    // 1.007825 = 975.482375. Two blanks before '1+' mark such a converted line, one blank a charge
    // that was found as it stands. The free peaks follow the components, and the one at 90.0 is
    // absent because its intensity 8 is not above 10.
    EXPECT_EQ(first,
              "BEGIN IONS\n"
              "TITLE=Cmpd 17, +MS2(722.350000), 35.000000eV, 20.576000 min #1234\n"
              "RTINSECONDS=1234.560000\n"
              "SCANS=MS: Y  MSMS: 1234 candidate 1\n"
              "PEPMASS=722.338700 100000\n"
              "CHARGE=2+\n"
              "175.118952 2104 1+\n"
              "975.482375 15320  1+\n"
              "301.141600 950 0\n"
              "244.165300 812 \n"
              "129.102400 377 \n"
              "END IONS\n");
    // The dereferenced pointer gives the non-const stream reference that readMgf needs; the
    // temporary lives until the call has returned.
    const auto blocks = readMgf(*std::make_unique<std::istringstream>(text));
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].value("SCANS"), "MS: Y  MSMS: 1234 candidate 2");
    EXPECT_EQ(blocks[1].peaks.size(), 5u);  // the same peak lines without cutting
}

TEST(MgfOutput, FileNamingAndReplacement) {
    vexo::testing::ScratchDirectory dir("mgf");
    boost::filesystem::create_directory(dir / "Run7.d");
    vexo::io::MsInputInfo info;
    info.fileName = dir.file("Run7.d/analysis.ruv");
    info.analysisName = "Run7.d";
    EXPECT_EQ(MgfOutputBase::mgfFileName(info), dir.file("Run7.d/Run7.mgf"));
    info.analysisName = "Run7";
    // The file name comes from the analysis name, with its '.d' removed if there is one, and the
    // directory from the input file's path.
    EXPECT_EQ(MgfOutputBase::mgfFileName(info), dir.file("Run7.d/Run7.mgf"));
    info.analysisName = "Run7.d";
    // The unnamed stream is closed at the end of the statement, so the old content is on disk
    // before the sink looks for the file.
    std::ofstream(dir.file("Run7.d/Run7.mgf")) << "old content\n";
    vexo::testing::LogCapture log;
    // No PendingOutputs scope is active here, so the sink's own finish leaves the new file under
    // its final name; the commit test covers the other route.
    auto body = sink<FeatureFinder3d>();
    body->consume(info, exampleCompound(false), meta);
    body->finish();
    EXPECT_TRUE(log.has("INFO", "Overwriting existing mgf file '" + dir.file("Run7.d/Run7.mgf") + "'"));
    EXPECT_EQ(vexo::testing::readFile(dir.file("Run7.d/Run7.mgf")).substr(0, 11), "BEGIN IONS\n");
    // A bare file name leaves no directory to put the MGF file in, and the sink refuses it instead
    // of writing to the working directory.
    info.fileName = "analysis.ruv";
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { MgfOutputBase::mgfFileName(info); }),
              "Couldn't open output file: the input file path 'analysis.ruv' names no directory");
}

/// The precursor numbers of the blocks in the MGF text, one per precursor (its candidates follow
/// each other).
std::vector<std::uint64_t> precursorsOfBlocks(const std::string& file) {
    std::vector<std::uint64_t> numbers;
    for (const auto& block : readMgfFile(file)) {
        const auto title = block.value("TITLE");
        // In the Pelorin title the precursor number stands last, as in '... 20.576000 min #1234',
        // so the last '#' is the one to read from.
        const std::uint64_t n = std::stoull(title.substr(title.rfind('#') + 1));
        // Merges neighbours only. A precursor whose blocks were torn apart by another one would
        // show up twice and fail the comparison.
        if (numbers.empty() || numbers.back() != n) numbers.push_back(n);
    }
    return numbers;
}

TEST(MgfOutput, BlocksInPrecursorOrderPutInPlaceByTheRunsCommit) {
    // Precursors arrive in any order. Those a reader numbered follow its reading order, and a
    // precursor number the reader skipped holds nothing back; the others follow their numbers.
    struct Arrival {
        // A readingOrder of 0 stands for a precursor that no reader numbered.
        std::uint64_t precursor, readingOrder;
        std::vector<std::uint64_t> writtenAfter;  // the precursors in the temporary after it came
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        std::vector<std::uint64_t> file;
    };
    // In the first case 9 waits for reading orders 1 and 2: 2 is written at once, and 5 then
    // releases 9. 14 has order 5 and waits until 11 arrives with order 4, although the numbers 10,
    // 12 and 13 do not exist. In the second case 3 waits for 2, and 5 for 4. In the third, number
    // 1 does not arrive, so nothing is written until finish lets the waiting blocks out in rising
    // order.
    const std::vector<Case> cases = {
        {"numbered by a reader",
         {{9, 3, {}}, {2, 1, {2}}, {5, 2, {2, 5, 9}}, {14, 5, {2, 5, 9}}, {11, 4, {2, 5, 9, 11, 14}}},
         {2, 5, 9, 11, 14}},
        {"by precursor number",
         {{3, 0, {}}, {1, 0, {1}}, {5, 0, {1}}, {2, 0, {1, 2, 3}}, {4, 0, {1, 2, 3, 4, 5}}},
         {1, 2, 3, 4, 5}},
        {"a precursor number missing", {{3, 0, {}}, {2, 0, {}}, {5, 0, {}}}, {2, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("mgf");
        boost::filesystem::create_directory(dir / "Sample_A.d");
        const std::string file = dir.file("Sample_A.d/Sample_A.mgf");
        std::ofstream(file) << "earlier file\n";
        vexo::zarn::PendingOutputs outputs;
        // While the scope is active the sink writes to a temporary that outputs keeps track of,
        // and the file under the final name is left alone until commit.
        vexo::zarn::PendingOutputs::Scope scope(outputs);
        vexo::testing::LogCapture log;
        auto body = sink<FeatureFinder3d>();
        for (const auto& a : c.arrivals) {
            auto compound = exampleCompound(false);
            compound.precursorInfo.precursorId = a.precursor;
            compound.precursorInfo.readingOrder = a.readingOrder;
            body->consume(exampleInput(dir.path().string()), compound, meta);
            const auto temporary = outputs.temporaryOf(file);
            ASSERT_TRUE(temporary.has_value());
            // The temporary is read while the sink still has it open, so blocks that are due must
            // have reached the file when consume returns, not first at finish.
            EXPECT_EQ(precursorsOfBlocks(temporary->string()), a.writtenAfter) << "after #" << a.precursor;
        }
        body->finish();
        // finish completes the temporary but does not replace the file; both the replacement and
        // its log line belong to commit.
        EXPECT_EQ(vexo::testing::readFile(file), "earlier file\n");
        EXPECT_FALSE(log.has("INFO", "Overwriting existing mgf file"));
        outputs.commit();
        EXPECT_TRUE(log.has("INFO", "Overwriting existing mgf file '" + file + "'"));
        EXPECT_EQ(readMgfFile(file).size(), 2 * c.file.size());  // two candidate features per precursor
        EXPECT_EQ(precursorsOfBlocks(file), c.file);
    }
}

TEST(MgfOutput, BlocksPerPrecursorByMode) {
    struct Case {
        const char* name;
        Settings settings;
        std::size_t features;
        std::size_t blocks;
        std::string firstTitleStart;
    };
    // Two features give one block each, or a single one with multi-peptide entries, and no
    // features still give one block. The row with an unknown mode can be set because sink declares
    // mgfMode without its constraint.
    const std::vector<Case> cases = {
        {"candidates", {}, 2, 2, "Cmpd 17, "},
        {"multi-peptide", {{"enableMultiPeptideEntries", true}}, 2, 1, "2 Cmpds, "},
        {"no feature", {}, 0, 1, "Cmpd X, "},
        {"tamber is kestrel", {{"mgfMode", std::string("tamber")}}, 2, 2, "+MS2(722.350000, 2+), 0.9876 1/k0"},
        {"unknown mode stays pelorin", {{"mgfMode", std::string("other")}}, 2, 2, "Cmpd 17, "},
        {"tolvane", {{"mgfMode", std::string("tolvane")}}, 2, 2, "RawFile: Sample_A Index: 1234 Precursor: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("mgf");
        boost::filesystem::create_directory(dir / "Sample_A.d");
        auto compound = exampleCompound(true);
        // The example has two rows, so this keeps both of them or drops them to reach the
        // no-feature path.
        compound.assignedFeatures4d.resize(c.features);
        auto body = sink(c.settings);
        body->consume(exampleInput(dir.path().string()), compound, meta);
        body->finish();
        const auto blocks = readMgfFile(dir.file("Sample_A.d/Sample_A.mgf"));
        ASSERT_EQ(blocks.size(), c.blocks);
        EXPECT_EQ(blocks[0].value("TITLE").substr(0, c.firstTitleStart.size()), c.firstTitleStart);
    }
}

TEST(MgfOutput, DisabledSinkAndEmptyChunkWriteNothing) {
    vexo::testing::ScratchDirectory dir("mgf");
    boost::filesystem::create_directory(dir / "Sample_A.d");
    auto disabled = sink({{"enable", false}});
    disabled->consume(exampleInput(dir.path().string()), exampleCompound(true), meta);
    auto enabled = sink();
    enabled->consume(exampleInput(dir.path().string()), emptyChunk(), meta);
    enabled->finish();
    // The file is made when the first precursor is to be written, so neither a disabled sink nor
    // the reader's placeholder may leave an empty file behind.
    EXPECT_TRUE(boost::filesystem::is_empty(dir / "Sample_A.d"));
}

TEST(MgfOutput, PrecursorWithoutPeaksStillGetsItsBlock) {
    vexo::testing::ScratchDirectory dir("mgf");
    boost::filesystem::create_directory(dir / "Sample_A.d");
    // No spectrum is set, so the precursor has neither components nor free peaks. It must still
    // appear in the file with its header, and the log notes the missing peaks.
    ZarnCompound c;
    c.precursorInfo = examplePrecursor(false);
    vexo::testing::LogCapture log;
    auto body = sink();
    body->consume(exampleInput(dir.path().string()), c, meta);
    body->finish();
    EXPECT_TRUE(log.has("DEBUG", "precursor #1234 does not contain fragment peaks."));
    const auto blocks = readMgfFile(dir.file("Sample_A.d/Sample_A.mgf"));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].peaks.empty());
}

TEST(MgfOutput, ComponentWithoutMainPeakWritesNothingOfTheBlock) {
    vexo::testing::ScratchDirectory dir("mgf");
    boost::filesystem::create_directory(dir / "Sample_A.d");
    SpectrumBuilder b;
    const auto p = b.peak(300.0, 100.0f);
    // The main peak index -1 makes the component's main peak unavailable, and asking for it throws
    // while the peak lines are being written.
    b.component(2, {p}, -1, 100.0f);
    ZarnCompound c;
    c.compounds = b.build();
    c.precursorInfo = examplePrecursor(false);
    auto body = sink();
    const auto message = vexo::testing::messageOf<std::runtime_error>(
        [&] { body->consume(exampleInput(dir.path().string()), c, meta); });
    // rfind with position 0 tests for a prefix; the rest of the message describes the component
    // and is not compared.
    EXPECT_EQ(message.rfind("Can't get main peak because it has not been designated. Use 'hasMainPeak' to check "
                            "first. This component: ",
                            0),
              0u)
        << message;
    body->finish();
    // The header comes before the peak lines in a block, so an empty file shows that the block is
    // put together in full before any of it goes to the file.
    EXPECT_EQ(vexo::testing::readFile(dir.file("Sample_A.d/Sample_A.mgf")), "");
}

TEST(MgfOutput, NonFiniteValuesAreRefusedAndNothingOfTheBlockIsWritten) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::string mode;
        std::size_t features;
        std::function<void(ZarnCompound&)> damage;
        std::string reason;
    };
    // The feature count picks the header that meets the bad value: 0 leads to the no-feature
    // header, 1 or 2 to the candidate header. The reason names the field that is met first, so
    // Pelorin reports the minutes of its title before it gets to RTINSECONDS.
    const std::vector<Case> cases = {
        {"time without feature", "pelorin", 0, [&](auto& c) { c.precursorInfo.retentionTime = -inf; },
         "retention time (min) -inf"},
        {"time of a feature block", "kestrel", 2, [&](auto& c) { c.precursorInfo.retentionTime = -inf; },
         "retention time -inf"},
        {"isolation m/z", "pelorin", 2, [&](auto& c) { c.precursorInfo.isolationMz = inf; }, "isolation m/z inf"},
        {"precursor m/z", "tolvane", 0,
         [&](auto& c) { c.precursorInfo.monoisotopicMz = c.precursorInfo.isolationMz = inf; }, "precursor m/z inf"},
        {"precursor mobility", "kestrel", 0, [&](auto& c) { c.precursorInfo.dorixInfo->peakMobility = -inf; },
         "precursor mobility -inf"},
        {"feature m/z", "pelorin", 1,
         [&](auto& c) { c.assignedFeatures4d[0].template get<vexo::algorithm::tags::MZ>() = inf; }, "feature m/z inf"},
        {"peak m/z", "pelorin", 0,
         [&](auto& c) {
             // The peaks sit in a table shared by their handles, so the case builds a new spectrum
             // with one infinite m/z instead of changing the example.
             c.compounds = [&] {
                 SpectrumBuilder b;
                 b.peak(inf, 100.0f);
                 return b.build();
             }();
         },
         "peak m/z inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexo::testing::ScratchDirectory dir("mgf");
        boost::filesystem::create_directory(dir / "Sample_A.d");
        auto compound = exampleCompound(true);
        compound.assignedFeatures4d.resize(c.features);
        // Has to follow the resize, because the feature m/z case changes row 0 of the rows that
        // are left.
        c.damage(compound);
        auto body = sink({{"mgfMode", c.mode}});
        const auto message = vexo::testing::messageOf<NonFiniteMgfValue>(
            [&] { body->consume(exampleInput(dir.path().string()), compound, meta); });
        EXPECT_EQ(message, "Refusing to write precursor #1234 to '" + dir.file("Sample_A.d/Sample_A.mgf") +
                               "': " + c.reason + " is not a finite number.");
        body->finish();
        // The file was opened but holds nothing, not even a BEGIN IONS: the exception leaves
        // consume before text of the block is written.
        EXPECT_EQ(vexo::testing::readFile(dir.file("Sample_A.d/Sample_A.mgf")), "");
    }
}

TEST(MgfOutput, DeconvolutedPeakLines) {
    SpectrumBuilder b;
    const auto a = b.peak(488.2451, 100.0f);
    const auto n = b.peak(301.1416, 50.0f);
    b.component(2, {a}, 0, 1234.0f).component(std::nullopt, {n}, 0, 50.0f);
    ZarnCompound c;
    c.compounds = b.build();
    // With conversion, the default, 2 * 488.2451 - 1.007825 = 975.482375 is written, with two
    // blanks before '1+'. Without it the measured m/z stays with its charge 2+. The uncharged
    // component gives the same line both ways, with charge 0.
    EXPECT_EQ(peakLines(*sink(), c), "975.482375 1234  1+\n301.141600 50 0\n");
    EXPECT_EQ(peakLines(*sink({{"convertToSingleCharge", false}}), c), "488.245100 1234 2+\n301.141600 50 0\n");
}

TEST(MgfOutput, TooHighMassesAreCutWithTheirRecord) {
    SpectrumBuilder b;
    const auto a = b.peak(400.0, 100.0f);
    const auto d = b.peak(900.0, 80.0f);
    // The precursor, m/z 500 with charge 2, allows 2 * 500 - 2 * 1.007276 = 997.985. A main peak
    // at 400 with charge 3 means about 1196.98 and is too heavy; the one at 900 with charge 1
    // means about 899 and stays.
    b.component(3, {a}, 0, 100.0f).component(1, {d}, 0, 80.0f);
    ZarnCompound c;
    c.compounds = b.build();
    c.precursorInfo = vexo::algorithm::PrecursorInfo(7, 60.0, 30.0, 2, 500.0, 500.0, 0.0, {499.0, 501.0}, 1);
    std::ostringstream header;
    const auto limit =
        MgfFormatterPelorin<FeatureFinder3d>().writeNoFeatureHeader(header, true, c.precursorInfo, exampleInput("/x"));
    ASSERT_TRUE(limit);
    EXPECT_EQ(fixed(*limit, 6), "997.985447");
    vexo::testing::LogCapture log;
    // The peak at 400 must not come back as a free peak once its component has been skipped.
    EXPECT_EQ(peakLines(*sink(), c, limit), "900.000000 80 1+\n");
    EXPECT_TRUE(log.has("INFO",
                        "#7: mainMz = 400,z=3 would result in neutralMass = 1196.98, not possible based on "
                        "precursor mass (997.985), skipping."))
        << log.text();
}

/// A spectrum with `states` singly charged components of intensity 1000 and free peaks.
ZarnCompound spectrum(std::size_t states, const std::vector<float>& free) {
    // Components start at m/z 1000 and free peaks at 100, one unit apart, so the m/z on a line
    // tells which entry of free it came from.
    SpectrumBuilder b;
    for (std::size_t i = 0; i < states; ++i) {
        const auto p = b.peak(1000.0 + static_cast<double>(i), 1000.0f);
        b.component(1, {p}, 0, 1000.0f);
    }
    for (std::size_t i = 0; i < free.size(); ++i) b.peak(100.0 + static_cast<double>(i), free[i]);
    ZarnCompound c;
    c.compounds = b.build();
    return c;
}

std::size_t lineCount(const std::string& text) {
    // Each peak line ends with a line break, so the number of breaks is the number of peaks
    // written.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(MgfOutput, FillStrategies) {
    const std::vector<float> forty(40, 5.0f);
    std::vector<float> ramp;
    // Gives 190 values above 10, more than topN 150 may write, so the count and not the intensity
    // floor sets the limit.
    for (int i = 1; i <= 200; ++i) ramp.push_back(static_cast<float>(i));
    struct Case {
        const char* name;
        std::string strategy;
        double value;
        ZarnCompound compound;
        bool deconvoluted;
        std::size_t lines;
    };
    // For deconvoluted output the value counts free peaks on top of the component lines; for raw
    // output it counts the peaks themselves. The first case writes its 3 components and 12 of the
    // 40 free peaks. A topN of 2.6 acts as 3 when filling (1 + 3 = 4 lines) and as 2 for raw
    // peaks. At 0, topN writes no raw peaks while threshold writes the 3 there are. 1e300 is
    // beyond any integer type and must still come out as 'no limit', and a negative value as none.
    const std::vector<Case> cases = {
        {"threshold keeps 15 lines", "threshold", 0.5, spectrum(3, forty), true, 15},
        {"topN 150 skips 10 and less", "topN", 150, spectrum(0, ramp), true, 150},
        {"topN 2.6 fills 3", "topN", 2.6, spectrum(1, {50, 40, 30, 20}), true, 4},
        {"topN 2.6 writes 2", "topN", 2.6, spectrum(0, {50, 40, 30, 20}), false, 2},
        {"value 0: no fill", "topN", 0, spectrum(1, {50, 40}), true, 1},
        {"value 0: threshold writes all", "threshold", 0, spectrum(1, {50, 40}), false, 3},
        {"value 0: topN writes none", "topN", 0, spectrum(1, {50, 40}), false, 0},
        {"huge value", "topN", 1e300, spectrum(0, {50, 40}), true, 2},
        {"huge value, raw", "topN", 1e300, spectrum(0, {50, 40}), false, 2},
        {"negative value", "topN", -5, spectrum(0, {50, 40}), true, 0},
        {"negative value, raw", "topN", -5, spectrum(0, {50, 40}), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // boost::any keeps the exact type it is given, so the strategy is held as std::string and
        // the value as double in the case struct.
        auto body = sink({{"fillStrategy", c.strategy}, {"fillNonDeconvolutedValue", c.value}});
        const auto text = peakLines(*body, c.compound, std::nullopt, c.deconvoluted);
        EXPECT_EQ(lineCount(text), c.lines) << text;
    }
    // topN 150 writes the most intense first and none at or below 10.
    const auto text = peakLines(*sink(), spectrum(0, ramp));
    // The ramp gives the free peak at index 199 the intensity 200, and its m/z is 100 + 199 = 299.
    EXPECT_EQ(text.substr(0, text.find('\n')), "299.000000 200 ");
    EXPECT_EQ(text.find(" 10 \n"), std::string::npos);
    // Raw peaks come by rising m/z.
    EXPECT_EQ(peakLines(*sink({{"fillStrategy", std::string("topN")}, {"fillNonDeconvolutedValue", 2.0}}),
                        spectrum(0, {10, 50, 40}), std::nullopt, false),
              "101.000000 50 \n102.000000 40 \n");
}

TEST(MgfOutput, FeaturePrecursorIntensities) {
    const auto logger = vexo::logging::Logger::getLogger("vexo.zarn.MGFOutput");
    const auto p = examplePrecursor(false);
    auto rows = exampleFeatures3d();
    auto pifs = computeFeaturePrecursorIntensities(p, rows, logger);
    ASSERT_EQ(pifs.size(), 2u);
    // Each feature's share is its profile intensity at the precursor's time over the sum for the
    // features: 46000 / 56000 and 10000 / 56000.
    EXPECT_EQ(fixed(pifs[0], 6), "0.821429");
    EXPECT_EQ(fixed(pifs[1], 6), "0.178571");

    auto outside = rows;
    // 800 lies outside the isolation window from 721.35 to 723.35. A feature that is alone still
    // gets the full share, but next to one inside the window it gets 0 and the other gets 1.
    outside[0].get<vexo::algorithm::tags::MZ>() = 800.0;
    EXPECT_EQ(computeFeaturePrecursorIntensities(p, std::vector{outside[0]}, logger), std::vector<double>{1.0});
    pifs = computeFeaturePrecursorIntensities(p, outside, logger);
    EXPECT_EQ(pifs, (std::vector<double>{0.0, 1.0}));

    auto noProfile = rows;
    // A missing profile gives NaN for that feature alone. It is left out of the sum, so the
    // remaining feature has a share of 1 instead of becoming NaN too.
    noProfile[0].get<FeatureInfoTag>().monoisotopicPeaks.reset();
    pifs = computeFeaturePrecursorIntensities(p, noProfile, logger);
    EXPECT_TRUE(std::isnan(pifs[0]));
    EXPECT_EQ(pifs[1], 1.0);

    auto empty = rows;
    // These profiles exist but have no points, unlike the reset one above; with no intensity for
    // either feature both shares are unknown. NaN does not compare equal to itself, hence isnan.
    for (auto& r : empty) r.get<FeatureInfoTag>().monoisotopicPeaks = ElutionProfile();
    pifs = computeFeaturePrecursorIntensities(p, empty, logger);
    EXPECT_TRUE(std::isnan(pifs[0]) && std::isnan(pifs[1]));
    // The sign of a NaN can differ between platforms and would print as '-nan', so fixed must drop
    // it to keep the file text the same everywhere.
    EXPECT_EQ(fixed(-std::nan(""), 6), "nan");
    EXPECT_EQ(fixed(0.0 / std::nan(""), 6), "nan");
}

TEST(MgfOutput, FailedWritesThrow) {
    // On Linux this device opens normally and fails each write with ENOSPC, which gives a full
    // disk without filling one.
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full.good());
    // The 65536 characters are meant to exceed the stream's buffer, so that the failure shows
    // while writeText runs and not first when the stream is closed.
    std::string block = "BEGIN IONS\n" + std::string(1 << 16, 'x') + "\nEND IONS\n";
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { MgfOutputBase::writeText(full, block, "S.mgf"); }),
              std::string("Error writing mgf file 'S.mgf': ") + std::strerror(ENOSPC));
}

}  // namespace

namespace {

TEST(MgfOutput, IsWrittenIntoTheFileMadeForItAndAReplacedOneIsNotPutInPlace) {
    // Another user who may write the directory puts a link at the temporary's name once the file
    // is open: the blocks still go into the run's own file, the link's target stays as it was,
    // and the commit refuses to put what stands at the name in place.
    vexo::testing::ScratchDirectory dir("mgf");
    boost::filesystem::create_directory(dir / "Sample_A.d");
    const std::string file = dir.file("Sample_A.d/Sample_A.mgf");
    const std::string outside = dir.file("outside");
    std::ofstream(file) << "earlier file\n";
    std::ofstream(outside) << "not the run's\n";
    vexo::zarn::PendingOutputs outputs;
    vexo::zarn::PendingOutputs::Scope scope(outputs);
    auto body = sink<FeatureFinder3d>();
    auto compound = exampleCompound(false);
    // Number 1 is written at once, as in the order test above, so the temporary already has a
    // block when its name is taken over below.
    compound.precursorInfo.precursorId = 1;
    body->consume(exampleInput(dir.path().string()), compound, meta);
    const auto temporary = outputs.temporaryOf(file);
    ASSERT_TRUE(temporary.has_value());
    const std::string made = dir.file("made");
    // A rename does not disturb an open stream: the sink goes on writing to the same file, which
    // is now called 'made'.
    std::filesystem::rename(*temporary, made);
    std::filesystem::create_symlink(outside, *temporary);
    compound.precursorInfo.precursorId = 2;
    // Would end up in 'outside' if the sink opened the temporary again by its name.
    body->consume(exampleInput(dir.path().string()), compound, meta);
    body->finish();
    // Both precursors are in the moved file, the second one written after the link was put at the
    // old name.
    EXPECT_EQ(precursorsOfBlocks(made), (std::vector<std::uint64_t>{1, 2}));
    // The message has the directory in canonical form but the temporary's own name as it is;
    // resolving the whole path would follow the link and name its target.
    EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { outputs.commit(); }),
              "Cannot put the output file '" + file + "' in place: its temporary '" +
                  (std::filesystem::canonical(temporary->parent_path()) / temporary->filename()).string() +
                  "' was replaced by another file");
    // A refused commit leaves the earlier result in place, and the link's target has not been
    // written through either.
    EXPECT_EQ(vexo::testing::readFile(file), "earlier file\n");
    EXPECT_EQ(vexo::testing::readFile(outside), "not the run's\n");
}

}  // namespace
