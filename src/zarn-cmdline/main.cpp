// The program zarn: finds the molecular features of one LC-MS or ion-mobility acquisition.
// Every option is described by "zarn --help".

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"
#include "vexo/zarn/zarn-cmdline/interruption.hpp"
#include "vexo/zarn/zarn-cmdline/program_entry.hpp"

#include <malloc.h>
#include <omp.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // glibc gives each new thread a malloc arena of 64 MB address space: with the dataflow graph's
    // threads over 1 GB, which batch schedulers refuse. Two arenas run as fast (measured).
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 2);
    // Before any thread starts: SIGINT and SIGTERM cancel the run, which removes its temporaries.
    vexo::zarn::interruption::install();
    // The calibration conversions would start OpenMP threads beside the dataflow graph's own.
    omp_set_num_threads(1);
    const int code = vexo::zarn::runProgram(argc, const_cast<const char**>(argv), [](bool is4d) {
        auto workflow = std::make_unique<vexo::zarn::TopLevelZarnWorkflow>(false, is4d ? 1 : 0);
        vexo::zarn::TopLevelZarnWorkflow* top = workflow.get();
        return vexo::zarn::ProgramWorkflow{std::move(workflow), [top] { top->finishOutputs(); },
                                           [top] { top->commitOutputs(); }, [top] { top->discardOutputs(); }};
    });
    vexo::zarn::interruption::endLikeTheSignal();
    return code;
}
