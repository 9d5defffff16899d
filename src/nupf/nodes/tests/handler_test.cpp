/*
 * Checks how the serial and the concurrent body handler build, configure, lend and drop bodies.
 * CountingBody counts its constructions and can be made to fail once, so the tests tell from its
 * counter and flags when a handler made a new object. The typed tests put the same expectations to
 * both handlers; the others cover the single kept body of the serial handler and the pool of the
 * concurrent one. The counter is static and shared by the tests, so it is compared with a value
 * read beforehand.
 */
#include "vexo/nupf/nodes/internal/parameterized_body_handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace vexo::nupf;

namespace {

struct CountingBody {
    static void declareParameters(ParameterSet& set) {
        set.addParameter("limit", "values above are rejected", boost::any(10), false);
    }
    void setParameters(const IParameterSet& set) {
        limit = set.getParameterValue<int>("limit");
        // The limit is assigned before the checks, so a throw leaves a body with the new limit but
        // configured still false; the tests recognise a half-configured body by that flag.
        if (limit < 0) throw std::invalid_argument("negative limit");
        // exchange clears the flag while reading it, so one armed failure hits a single
        // configuration and the next one passes.
        if (failNext.exchange(false)) throw std::runtime_error("configuration failed once");
        configured = true;
    }
    CountingBody() : id(++created) {}
    int id;
    int limit = 0;
    bool configured = false;
    int uses = 0;
    static std::atomic<int> created;
    static std::atomic<bool> failNext;
};
std::atomic<int> CountingBody::created{0};
std::atomic<bool> CountingBody::failNext{false};

struct PlainBody {
    int value = 7;
};

std::shared_ptr<const ParameterSet> withLimit(int limit) {
    auto set = std::make_shared<ParameterSet>("");
    CountingBody::declareParameters(*set);
    set->setParameterValue("limit", boost::any(limit));
    return set;
}

template <class Handler>
class HandlerTest : public ::testing::Test {};
using Handlers =
    ::testing::Types<SerialParameterizedBodyHandler<CountingBody>, ConcurrentParameterizedBodyHandler<CountingBody>>;
TYPED_TEST_SUITE(HandlerTest, Handlers);

}  // namespace

TYPED_TEST(HandlerTest, NoBodyWithoutParameters) {
    TypeParam handler;
    // Asked twice, because a failed first request must not leave anything behind that lets the
    // second succeed.
    for (int i = 0; i < 2; ++i) {
        try {
            handler.getBody();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Programming error.");
        }
    }
    // The unchanged counter shows that the declared parameters are obtained without constructing a
    // body.
    const int before = CountingBody::created;
    ParameterSet declared = handler.getParameters();
    EXPECT_EQ(declared.getName(), "");
    EXPECT_EQ(declared.parameters().size(), 1u);
    EXPECT_EQ(CountingBody::created, before);
}

TYPED_TEST(HandlerTest, RejectedSetThrowsAndNoFailedBodyIsLent) {
    TypeParam handler;
    EXPECT_THROW(handler.setParameters(withLimit(-1)), std::invalid_argument);
    for (int i = 0; i < 2; ++i) {
        EXPECT_THROW(handler.getBody(), std::invalid_argument);  // the stored set still fails
    }
    handler.setParameters(withLimit(3));
    auto body = handler.getBody();
    EXPECT_TRUE(body->body->configured);
    EXPECT_EQ(body->body->limit, 3);
    body.reset();

    // A body whose configuration fails during the run is never handed out afterwards.
    TypeParam fresh;
    fresh.setParameters(withLimit(4));
    // Armed after setParameters, so the trial body has already passed and the failure hits the
    // body built for getBody.
    CountingBody::failNext = true;
    EXPECT_THROW(fresh.getBody(), std::runtime_error);
    for (int i = 0; i < 2; ++i) {
        auto next = fresh.getBody();
        EXPECT_TRUE(next->body->configured);
        EXPECT_EQ(next->body->limit, 4);
    }
}

TEST(SerialHandler, OneBodyForTheRun) {
    SerialParameterizedBodyHandler<CountingBody> handler;
    const int before = CountingBody::created;
    handler.setParameters(withLimit(5));
    EXPECT_EQ(CountingBody::created, before + 1);  // the trial body
    // The trial body is not kept for lending, so the first loan constructs another one and the
    // counter reaches before + 2.
    EXPECT_FALSE(handler.hasBody());
    CountingBody* first = handler.getBody()->body;
    // The handle from the previous loan was a temporary and is already given back, so the same
    // object can be lent again.
    EXPECT_EQ(handler.getBody()->body, first);
    EXPECT_EQ(CountingBody::created, before + 2);
    // Discarding drops the body but not the stored parameters: the next loan builds a third object
    // and configures it with limit 5 again.
    handler.discardBody();
    EXPECT_EQ(handler.getBody()->body->limit, 5);
    EXPECT_EQ(CountingBody::created, before + 3);
}

TEST(ConcurrentHandler, PoolGrowsToOverlapAndReusesInReturnOrder) {
    ConcurrentParameterizedBodyHandler<CountingBody> handler;
    handler.setParameters(withLimit(5));
    EXPECT_EQ(handler.poolSize(), 0u);
    auto a = handler.getBody();
    // The first handle is still held, so the pool has to build a second body.
    auto b = handler.getBody();
    EXPECT_NE(a->body, b->body);
    CountingBody* second = b->body;
    CountingBody* first = a->body;
    b->body->uses = 4;
    // The handles go back in the reverse of the borrowing order; a pool that lends by creation
    // order would hand out first instead of second below.
    b.reset();
    a.reset();
    auto c = handler.getBody();
    EXPECT_EQ(c->body, second);   // returned first, lent first
    EXPECT_EQ(c->body->uses, 4);  // keeps its state
    auto d = handler.getBody();
    EXPECT_EQ(d->body, first);
    // Both bodies are out at this point, so the size counts lent bodies too.
    EXPECT_EQ(handler.poolSize(), 2u);
    c.reset();
    d.reset();
    // A new set empties the pool, so that no body configured with 5 is lent under limit 6.
    handler.setParameters(withLimit(6));
    EXPECT_EQ(handler.poolSize(), 0u);
    EXPECT_EQ(handler.getBody()->body->limit, 6);
}

TEST(ConcurrentHandler, BodiesWithoutParameterFunctions) {
    ConcurrentParameterizedBodyHandler<PlainBody> handler;
    EXPECT_TRUE(handler.getParameters().isEmpty());
    handler.setParameters(std::make_shared<const ParameterSet>(""));
    EXPECT_EQ(handler.getBody()->body->value, 7);
}

TEST(ConcurrentHandler, BorrowersOnManyThreadsNeverShareABody) {
    ConcurrentParameterizedBodyHandler<CountingBody> handler;
    handler.setParameters(withLimit(5));
    std::vector<std::thread> threads;
    std::atomic<int> shared{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto handle = handler.getBody();
                // A sole borrower turns 0 into 1 and restores 0 before the handle is destroyed at
                // the end of the iteration. The field is a plain int, so this also relies on the
                // handler ordering a return before the next loan.
                if (++handle->body->uses != 1) ++shared;  // someone else holds it too
                --handle->body->uses;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.load(), 0);
    // Each of the 8 threads holds one handle at a time, so at most 8 bodies are needed; if the
    // threads happen not to overlap, 1 is enough.
    EXPECT_LE(handler.poolSize(), 8u);
    EXPECT_GE(handler.poolSize(), 1u);
}
