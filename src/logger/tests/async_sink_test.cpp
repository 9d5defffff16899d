/*
 * Checks that an asynchronous sink hands queued events to its target sinks from a worker thread,
 * and that bad configurations or a lack of threads fail at construction. Tests build a Fixture
 * from XML, whose context resolves the names first, second and null, and create the sink from that
 * context. Tests that compare recorded events write them, call stop() and then look at the
 * snapshots; stop() has to come first, because until then the worker may still be writing.
 */
#include "test_support.hpp"
#include "vexo/logging/impl/async_sink.hpp"
#include "vexo/testing/child_process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace vexo::logging;
using namespace vexo::logging::impl;
using logging_test::CapturedDiagnostics;
using logging_test::parseXml;

class RecordingSink : public ISink {
public:
    void write(const LogEvent& event) override {
        std::lock_guard lock(mutex);
        // Throws before recording, so a failed text is missing from the snapshot.
        if (throwOnText == event.text) throw std::runtime_error("target failed");
        texts.push_back(event.text);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return texts;
    }
    std::mutex mutex;
    std::vector<std::string> texts;
    // Set before the sink under test exists, since the tests assign it without taking the mutex.
    std::string throwOnText;
};

// A configuration context over a fixed table of named sinks.
class TestContext : public SinkContext {
public:
    TestContext(const boost::property_tree::ptree& element, std::map<std::string, SinkInfo> sinks)
        : SinkContext(element), sinks_(std::move(sinks)) {}
    SinkInfo get_sink_info(const std::string& name) const override {
        auto it = sinks_.find(name);
        if (it == sinks_.end()) throw std::runtime_error("Unknown <sink> reference '" + name + "'");
        return it->second;
    }

private:
    std::map<std::string, SinkInfo> sinks_;
};

struct Fixture {
    Fixture(const std::string& xml, Level::type secondLevel = Level::TRACE)
        : doc(parseXml(xml)),
          first(std::make_shared<RecordingSink>()),
          second(std::make_shared<RecordingSink>()),
          context(doc.get_child("sink"), {{"first", {first, Level::TRACE}},
                                          {"second", {second, secondLevel}},
                                          {"null", {nullptr, Level::TRACE}}}) {}
    boost::property_tree::ptree doc;
    std::shared_ptr<RecordingSink> first;
    std::shared_ptr<RecordingSink> second;
    // Declared last because members are initialized in declaration order and this one uses doc,
    // first and second.
    TestContext context;
};

// The <other/> element between the references shows that unrelated children are ignored.
const char* const twoTargets = "<sink name=\"a\"><sink ref=\"first\"/><other/><sink ref=\"second\"/></sink>";

TEST(AsyncSink, EventsReachTargetsInQueueOrderAndByLevel) {
    Fixture f(twoTargets, Level::WARN);
    AsyncSink sink(f.context);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 250; ++i) {
                sink.write({std::to_string(t) + ":" + std::to_string(i), i % 2 == 0 ? Level::INFO : Level::ERROR});
            }
        });
    }
    for (auto& th : threads) th.join();
    sink.stop();  // everything queued before stop is written
    const auto first = f.first->snapshot();
    const auto second = f.second->snapshot();
    ASSERT_EQ(first.size(), 1000u);
    // Each of the 4 threads writes 250 events, 1000 in all. Odd indexes are ERROR, 125 per thread,
    // so 500 pass the WARN level of the second target.
    ASSERT_EQ(second.size(), 500u);  // only the ERROR events pass the second target's level
    // Per producer, events keep their order.
    std::map<int, int> last;
    for (const auto& text : first) {
        const int t = std::stoi(text.substr(0, 1));
        const int i = std::stoi(text.substr(2));
        // The -1 lets index 0 pass as a thread's first event. Events of different threads may
        // interleave freely, so they are not compared.
        EXPECT_GT(i, last.count(t) ? last[t] : -1);
        last[t] = i;
    }
    // Events written after stop stay queued and are never written.
    sink.write({"late", Level::FATAL});
    EXPECT_EQ(sink.size(), 1u);
    sink.stop();
    EXPECT_EQ(f.first->snapshot().size(), 1000u);
}

TEST(AsyncSink, ConstructionErrors) {
    {
        // The context has no sink named a, so a lookup would report an unknown reference. The
        // message expected below therefore also shows that the self-reference is detected before
        // the lookup.
        Fixture f("<sink name=\"a\"><sink ref=\"a\"/></sink>");
        try {
            AsyncSink sink(f.context);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid self-reference within <sink> reference of sink 'a'");
        }
    }
    {
        Fixture f("<sink name=\"a\"><layout/></sink>");
        try {
            AsyncSink sink(f.context);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "No <sink> reference within sink 'a' element");
        }
    }
    {
        Fixture f("<sink name=\"a\"><sink ref=\"nowhere\"/></sink>");
        EXPECT_THROW(AsyncSink sink(f.context), std::runtime_error);
    }
    {
        Fixture f("<sink name=\"a\"><sink/></sink>");
        // A reference without its ref attribute surfaces as the property tree's own exception, not
        // as a message of the sink.
        EXPECT_THROW(AsyncSink sink(f.context), boost::property_tree::ptree_bad_path);
    }
}

// Without room for the worker's stack (an address-space or thread limit) the sink is not made,
// with an error that says so, instead of std::thread's bare "Resource temporarily unavailable".
TEST(AsyncSink, NoWorkerThreadIsAConstructionErrorNamingTheSink) {
    if (vexo::testing::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves more address space";
    if (vexo::testing::kThreadSanitizer) GTEST_SKIP() << "the thread sanitizer's runtime needs the address space";
    Fixture f(twoTargets);
    vexo::testing::ChildLimits limits;
    // Leaves 2 MiB above what is already mapped, less than the 8 MiB that a thread stack commonly
    // reserves on Linux. The limit applies to a child process, so the other tests keep their
    // address space.
    limits.addressSpace = vexo::testing::currentAddressSpace() + (std::uint64_t{2} << 20);
    const auto result = vexo::testing::runInChild(
        [&](std::string& text) {
            // The stacks of threads that ended earlier in this process are kept for new ones
            // (without new address space): threads that wait take them up first.
            std::atomic<bool> release{false};
            std::vector<std::thread> holders;
            try {
                // Running out of threads before 64 is expected here and simply ends the loop; the
                // holders made so far keep waiting while the sink is constructed.
                for (int i = 0; i < 64; ++i)
                    holders.emplace_back([&release] {
                        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    });
            } catch (const std::system_error&) {
            }
            try {
                AsyncSink sink(f.context);
                text = "made";
            } catch (const std::runtime_error& e) {
                text = e.what();
            }
            // Has to precede the joins, which would otherwise wait forever for the sleeping
            // holders.
            release = true;
            for (auto& holder : holders) holder.join();
            return 0;
        },
        limits);
    ASSERT_TRUE(result.finished);
    // Searching from position 0 for a match at 0 tests the prefix; the system's reason after it is
    // not compared.
    EXPECT_EQ(result.text.rfind("Cannot start the worker thread of the asynchronous sink 'a': ", 0), 0u) << result.text;
}

TEST(AsyncSink, NullTargetOnlyWritesNothing) {
    Fixture f("<sink name=\"a\"><sink ref=\"null\"/></sink>");
    CapturedDiagnostics captured;
    {
        // The inner scope destroys the sink before the diagnostics are read, so anything reported
        // during shutdown would be seen as well.
        AsyncSink sink(f.context);
        sink.write({"x", Level::INFO});
    }
    EXPECT_EQ(captured.text(), "");
}

TEST(AsyncSink, AFailingTargetDoesNotStopTheWorker) {
    Fixture f(twoTargets);
    f.first->throwOnText = "bad";
    CapturedDiagnostics captured;
    AsyncSink sink(f.context);
    sink.write({"bad", Level::INFO});
    sink.write({"one", Level::INFO});
    sink.write({"two", Level::INFO});
    sink.write({"three", Level::INFO});
    sink.stop();
    EXPECT_EQ(f.first->snapshot(), (std::vector<std::string>{"one", "two", "three"}));
    // The second target still receives "bad", so an exception from one target neither skips the
    // others for that event nor ends the worker.
    EXPECT_EQ(f.second->snapshot(), (std::vector<std::string>{"bad", "one", "two", "three"}));
    const std::string text = captured.text();
    EXPECT_NE(text.find("] Worker thread exception\n:\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[tid="), std::string::npos);
    EXPECT_NE(text.find("target failed"), std::string::npos);
    EXPECT_EQ(text.find("remaining events"), std::string::npos);
    sink.stop();  // a second stop does nothing
}

}  // namespace
