// The program zarn: finds the molecular features of one LC-MS or ion-mobility acquisition.
// Every option is described by "zarn --help".

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/interruption.hpp"
#include "vexo/zarn/zarn-cmdline/program_entry.hpp"
#include "vexo/zarn/zarn-cmdline/resource_limits.hpp"

#include <malloc.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

namespace {

/// glibc gives each thread a malloc arena that reserves 64 MB of address space: the dataflow
/// graph's threads reserve more than an address-space limit of 1 GB (as batch schedulers set)
/// allows. Under such a limit the arenas are capped, one per 128 MiB of it, 2 to 8. Without a
/// limit the default stays: with fewer arenas the threads wait for each other (measured: two
/// arenas cost the LC-MS example three to four times its CPU time).
void capMallocArenasUnderAddressLimit() {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    constexpr rlim_t kPerArena = rlim_t{128} << 20;
    if (limit.rlim_cur >= 128 * kPerArena) return;
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / kPerArena, 2, 8)));
}

}  // namespace

int main(int argc, char** argv) {
    // An exception that leaves a thread (TBB's workers when no further thread can be made) ends
    // the run with exit status 1 and its message, not with an abort.
    vexo::zarn::resources::installFatalErrorHandler();
    // Before any thread starts: SIGINT and SIGTERM cancel the run, which removes its temporaries.
    vexo::zarn::interruption::install();
    capMallocArenasUnderAddressLimit();
    vexo::zarn::resources::limitThreadsToAddressSpace();
    // The calibration conversions would start OpenMP threads beside the dataflow graph's own.
    omp_set_num_threads(1);
    const int code = vexo::zarn::runProgram(argc, const_cast<const char**>(argv), [](bool is4d) {
        auto workflow = std::make_unique<vexo::zarn::TopLevelZarnWorkflow>(false, is4d ? 1 : 0);
        vexo::zarn::TopLevelZarnWorkflow* top = workflow.get();
        return vexo::zarn::ProgramWorkflow{
            std::move(workflow),
            [top] { top->finishOutputs(); },
            [top] { top->commitOutputs(); },
            [top] { top->discardOutputs(); },
            [top](const std::function<bool()>& cancelled) { return top->lockOutputs(cancelled); },
            [top]() -> std::optional<vexo::zarn::MzRange> {
                const auto& range = top->acquiredMzRange();
                if (!range) return std::nullopt;
                return vexo::zarn::MzRange{range->first, range->second};
            }};
    });
    vexo::zarn::interruption::endLikeTheSignal();
    return code;
}
