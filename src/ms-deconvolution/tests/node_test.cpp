// Both deconvolution bodies in their algorithm nodes, run by a test workflow.
#include "deconv_fixtures.hpp"

#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/internal/body_traits.hpp"
#include "vexo/nupf/testkit/flow_helpers.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace deconv_test;
using namespace vexo::nupf;
using namespace vexo::nupf::testkit;
namespace gen = vexo::algorithm::testing;

using Deconvolution = MsDeconvolution<MsmsPeaklist>;
using DeconvolutionInput = TypeList<MsmsPeaklist, MsDeconvolutionParameters>;
using DeconvolutionOutput = TypeList<MsDeconvolutionCompoundList>;

// The initialiser runs during static initialisation, so the logger is captured before a test body
// starts.
const bool logsCaptured = captureLogs({"vexo.algorithm"});

// Node runs leave the engine without progress reports and cancellation polls.
static_assert(!internal::has_callback_member<Deconvolution>::value);
static_assert(!internal::has_callback_member<MakeMsDeconvolutionParameters>::value);

// Keys carry the node's name as prefix because one set serves the whole workflow. Text is wrapped
// in std::string since boost::any keeps the exact type, and a bare literal would be stored as a
// const char pointer.
void setRequired(ParameterSet& set, const std::string& node) {
    set.setParameterValue(node + ".chargeMax", boost::any(4));
    set.setParameterValue(node + ".relativeAbundanceThreshold", boost::any(0.01));
    set.setParameterValue(node + ".instrumentType", boost::any(std::string("oTOF")));
    set.setParameterValue(node + ".proteomics", boost::any(true));
}

TEST(MsDeconvolutionNodes, ParametersNodeCompletesEachSpectrum) {
    using Input = TypeList<PeaklistInfo>;
    std::vector<typelist::item_t<Input>> items;
    for (int i = 0; i < 6; ++i) {
        // Even i gives positive polarity and odd i negative, and the isolation m/z is 400 + i. The
        // tag n carries i through the node, so each result can be traced back to its input.
        items.push_back(makeItem<typelist::item_t<Input>>(
            {{"n", std::uint64_t(i)}},
            std::make_shared<PeaklistInfo>(PeaklistInfo{i, i % 2 == 0 ? 1 : -1, 400.0 + i, {}})));
    }
    TestTopLevel top;
    auto& source = top.addChild(std::make_unique<ItemListSource<Input>>(top, "Infos", items));
    auto& node = top.addChild(
        std::make_unique<AlgorithmNode<MakeMsDeconvolutionParameters, vexo::nupf::detail::NoCacheMaker, 0>>(
            top, "MSMSDeisotoping"));
    auto& out = top.addChild(std::make_unique<ItemCollector<TypeList<MsDeconvolutionParameters>>>(top, "Out"));
    makeEdge<0, 0>(&source, &node);
    makeEdge<0, 0>(&node, &out);
    top.configureAndRun([](ParameterSet& set) {
        setRequired(set, "MSMSDeisotoping");
        set.setParameterValue("MSMSDeisotoping.reporterIons", boost::any(std::string("iTRAQ4")));
    });
    EXPECT_TRUE(top.drainEvents().empty());
    ASSERT_EQ(out.items().size(), 6u);
    // Expectations are computed from the tag and not from the position, so the order of arrival
    // does not matter. For n = 3 the polarity was -1, which gives adduct "-H" and an isolation
    // mass of 403.
    for (const auto& item : out.items()) {
        const auto& p = *std::get<0>(item.getData());
        const auto n = boost::any_cast<std::uint64_t>(item.getTagAny("n"));
        EXPECT_EQ(p.spectrumNumber, static_cast<int>(n));
        EXPECT_EQ(p.adductName, n % 2 == 0 ? "+H" : "-H");
        EXPECT_EQ(p.precursorIsolationMass, 400.0 + static_cast<double>(n));
        // The upper bound is the chargeMax of 4 from setRequired, so the setting reached the node
        // under its prefixed key.
        EXPECT_EQ(p.chargeRange.upper(), 4);
        ASSERT_TRUE(p.reporterIons.has_value());
        EXPECT_EQ(p.reporterIons->kit, ReporterIonKit::iTRAQ4);
    }
}

TEST(MsDeconvolutionNodes, EverySpectrumGetsItsOutputIncludingDuplicatesAndEmptyChunks) {
    std::vector<typelist::item_t<DeconvolutionInput>> items;
    // Appends one spectrum with its own parameter record. The tag n is the size of items before
    // the insertion, hence the index of the new item, and the checks below use it to look up the
    // input again.
    auto add = [&](MsmsPeaklist peaks, PeaklistInfo info) {
        auto p = std::make_shared<MsDeconvolutionParameters>(forSpectrum({}, info));
        items.push_back(makeItem<typelist::item_t<DeconvolutionInput>>(
            {{"n", std::uint64_t(items.size())}}, std::make_shared<MsmsPeaklist>(std::move(peaks)), p));
    };
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        gen::RandomSpectrumOptions o;
        o.noisePeaks = 20;
        add(gen::generateSpectrum(gen::randomSpectrumSpec(o, seed)).peaks,
            {int(seed), 1, 0.0, {PeakWidthBehavior::constantResolution, 20000.0}});
    }
    // Two peaks share m/z 500.0 and differ only in intensity. The peaks at 500.50143 and 501.00286
    // follow in steps of 0.50143, about half an isotope spacing, which fits charge 2. The peak at
    // 499.0 lies outside that series.
    add(lines({{499.0, 50.0f}, {500.0, 400.0f}, {500.0, 1000.0f}, {500.50143, 600.0f}, {501.00286, 250.0f}}),
        {100, 1, 0.0, {PeakWidthBehavior::constantResolution, 20000.0}});
    add(MsmsPeaklist{}, PeaklistInfo{0, 0, 0.0, {}});  // the empty last chunk of a reader
    // The six seeded spectra take indexes 0 to 5, so the spectrum with the doubled m/z gets 6.
    // Adding a spectrum ahead of it means changing this number.
    const std::size_t duplicate = 6;

    TestTopLevel top;
    // The capture has to exist before the run, because the warning about the empty peak list is
    // logged while the node works.
    vexo::testing::LogCapture log;
    auto& source = top.addChild(std::make_unique<ItemListSource<DeconvolutionInput>>(top, "Spectra", items));
    auto& node = top.addChild(std::make_unique<AlgorithmNode<Deconvolution, vexo::nupf::detail::NoCacheMaker, 0>>(
        top, "MSMSDeisotopingAlgo"));
    auto& out = top.addChild(std::make_unique<ItemCollector<DeconvolutionOutput>>(top, "Out"));
    makeEdge<0, 0>(&source, &node);
    makeEdge<0, 0>(&node, &out);
    // No values are set here, since the settings of the deconvolution arrive with each item as its
    // second element.
    top.configureAndRun();
    // The empty spectrum may only cause a log warning; an event would fail the test here.
    EXPECT_TRUE(top.drainEvents().empty());
    EXPECT_TRUE(log.has("WARN", "vexo.algorithm.MsDeconvolution: Input peaklist is empty for spectrum #0."));
    // This has to hold before the loop, because one output per input is the point of the test and
    // a short list would pass the loop unnoticed.
    ASSERT_EQ(out.items().size(), items.size());
    for (const auto& item : out.items()) {
        const auto n = boost::any_cast<std::uint64_t>(item.getTagAny("n"));
        const auto& list = *std::get<0>(item.getData());
        const auto& input = *std::get<0>(items[n].getData());
        EXPECT_EQ(list.peaks.size() <= input.size(), true);
        if (n == duplicate) {
            // All five peaks come back, so neither of the two at 500.0 is dropped or merged, and
            // they still yield a single compound.
            EXPECT_EQ(list.peaks.size(), 5u);
            EXPECT_EQ(list.compounds.size(), 1u);
        }
        if (input.empty()) {
            // An empty input still produces an output item, only one without compounds and peaks.
            EXPECT_TRUE(list.compounds.empty() && list.peaks.empty());
        }
    }
}

}  // namespace
