/*
 * Checks the begin and end records that nodes and ScopeTracer write at trace level. Each test
 * opens a LogCapture first, then runs a source, algorithm and sink chain or a bare tracer and
 * counts the captured lines. The name of the top level decides whether tracing is on, so the same
 * chain serves for the traced and the quiet case.
 */
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/scope_tracer.hpp"
#include "vexo/nupf/nodes/sink_node.hpp"
#include "vexo/nupf/nodes/source_node.hpp"
#include "vexo/nupf/testkit/testkit.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace vexo::nupf;
using namespace vexo::nupf::testkit;

// The "TraceTop" loggers write into the log capture.
const bool logsCaptured = captureLogs();
using vexo::logging::Level;
using vexo::logging::Logger;

TEST(ScopeTracer, LabelBuiltOnlyWhenEnabledAndEndWrittenOnThrow) {
    LogCapture capture;
    int built = 0;
    // Counts its own calls, which shows whether the tracer asked for the text at all.
    auto label = [&] {
        ++built;
        return std::string("L");
    };
    { ScopeTracer quiet(Logger::getLogger("vexo.quiet.Tracer"), Level::TRACE, label); }
    EXPECT_EQ(built, 0);
    try {
        ScopeTracer loud(Logger::getLogger("TraceTop.Tracer"), Level::TRACE, label);
        // Leaving the block by an exception destroys the tracer during unwinding, and its
        // destructor writes the end record.
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    // One call for two records: the text built for the begin record is used again for the end.
    EXPECT_EQ(built, 1);
    EXPECT_EQ(capture.count("TraceTop.Tracer: begin: L"), 1u);
    EXPECT_EQ(capture.count("TraceTop.Tracer:   end: L"), 1u);
}

namespace {
using Source = SourceNode<ListSource>;
using Scale = AlgorithmNode<ScaleAlgorithm, detail::NoCacheMaker, 0>;
using Sink = SinkNode<RecordingSink, 1>;

// The nodes are direct children of the top level, so parameter names such as "Src.values" have no
// workflow prefix.
struct Chain {
    explicit Chain(const std::string& name) : top(name) {
        source = &top.addChild(std::make_unique<Source>(top, "Src"));
        scale = &top.addChild(std::make_unique<Scale>(top, "Scale"));
        sink = &top.addChild(std::make_unique<Sink>(top, "Out"));
        makeEdge<0, 0>(source, scale);
        makeEdge<0, 0>(scale, sink);
    }
    // The default -1 matches none of the values 1, 2 and 3, so a plain run() does not throw.
    void run(int throwOn = -1) {
        top.configureAndRun([&](ParameterSet& set) {
            set.setParameterValue("Src.values", boost::any(std::vector<int>{1, 2, 3}));
            set.setParameterValue("Scale.throwOn", boost::any(throwOn));
            set.setParameterValue("Scale.throwKind", boost::any(std::string("error")));
        });
    }
    TestTopLevel top;
    Source* source;
    Scale* scale;
    Sink* sink;
};
}  // namespace

TEST(NodeTraces, OneBeginAndEndPerInvocation) {
    LogCapture capture;
    Chain chain(traceTopName);
    chain.run();
    // Three items and the call that finds no more.
    EXPECT_EQ(capture.count("begin: Node 'Src', Item 0x"), 4u);
    EXPECT_EQ(capture.count("  end: Node 'Src', Item 0x"), 4u);
    EXPECT_EQ(capture.count("begin: Node 'Out', Item 0x"), 3u);
    EXPECT_EQ(capture.count("  end: Node 'Out', Item 0x"), 3u);
    // The closing $ requires the algorithm address to end the line. Item ids are matched as a
    // hexadecimal part, a dot and a decimal part.
    const std::regex algorithm(
        "begin: Node 'Scale', Input Item 0x[0-9a-f]+\\.[0-9]+, Item addr=0x[0-9a-f]+, Output Item "
        "0x[0-9a-f]+\\.[0-9]+, Algorithm addr=0x[0-9a-f]+$");
    int matches = 0;
    // Lines are matched one by one because the ids and addresses change from run to run and cannot
    // be compared as fixed text.
    for (const auto& line : capture.lines()) {
        if (std::regex_search(line, algorithm)) ++matches;
    }
    EXPECT_EQ(matches, 3);
    EXPECT_EQ(capture.count("  end: Node 'Scale', Input Item"), 3u);
    EXPECT_EQ(capture.count("begin: Asynchronous execution thread."), 1u);
}

TEST(NodeTraces, EndRecordAlsoWhenTheBodyThrows) {
    LogCapture capture;
    Chain chain(traceTopName);
    EXPECT_THROW(chain.run(1), std::domain_error);
    // Bodies run concurrently, so how many start before the failure ends the run is not fixed. At
    // least one does, and each that began must also have ended.
    EXPECT_GE(capture.count("begin: Node 'Scale'"), 1u);
    EXPECT_EQ(capture.count("begin: Node 'Scale'"), capture.count("  end: Node 'Scale'"));
}

TEST(NodeTraces, NothingWithTraceOff) {
    LogCapture capture;
    Chain chain("QuietTop");
    chain.run();
    // The bare prefix would match a begin record of any node, so zero covers the whole chain.
    EXPECT_EQ(capture.count("begin: "), 0u);
    EXPECT_EQ(capture.count("  end: "), 0u);
}
