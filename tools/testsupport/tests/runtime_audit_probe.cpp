// Uses oneTBB and OpenMP in the way its argument names and prints "done", for the test of the audit
// module testsupport-runtime-audit: "calling-thread" only as the cases a thread build judges do
// (queries and settings, an arena's functor, a graph made and never run, its own std::threads),
// the other modes hand the runtimes' threads work or wait inside a runtime. A second argument names
// a file that the probe first puts at its standard error, as gtest's CaptureStderr does.

#include <fcntl.h>
#include <omp.h>
#include <oneapi/tbb/concurrent_queue.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

void onTheCallingThread() {
    omp_set_num_threads(2);
    std::atomic<int> sum{omp_get_max_threads() + tbb::info::default_concurrency()};
    tbb::task_arena arena;
    arena.initialize();
    tbb::task_group_context context;
    std::unique_ptr<tbb::flow::graph> graph;
    arena.execute([&] { graph = std::make_unique<tbb::flow::graph>(context); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&sum, t] { sum += t; });
    for (auto& thread : threads) thread.join();
    arena.execute([&] { graph.reset(); });
    if (sum.load() < 0) std::printf("never\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    const std::string mode = argv[1];
    if (argc == 3) {
        const int capture = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (capture < 0 || ::dup2(capture, STDERR_FILENO) < 0) return 2;
        ::close(capture);
    }
    std::vector<int> values(10000);
    if (mode == "calling-thread") {
        onTheCallingThread();
    } else if (mode == "parallel-for") {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, values.size(), 1), [&](const auto& range) {
            for (std::size_t i = range.begin(); i != range.end(); ++i) values[i] = static_cast<int>(i);
        });
    } else if (mode == "graph") {
        tbb::flow::graph graph;
        tbb::flow::function_node<int> node(graph, tbb::flow::unlimited, [&](int i) { values[i] = i; });
        node.try_put(1);
        graph.wait_for_all();
    } else if (mode == "openmp") {
#pragma omp parallel for
        for (int i = 0; i < static_cast<int>(values.size()); ++i) values[i] = i;
    } else if (mode == "bounded-queue") {
        tbb::concurrent_bounded_queue<int> queue;
        std::thread producer([&queue] { queue.push(1); });
        int value = 0;
        queue.pop(value);
        producer.join();
    } else {
        return 2;
    }
    std::printf("done\n");
    return 0;
}
