/*
 * Forwards the workflow's overrides to the optional test hooks and then to the base class. A run
 * copies the default parameters, lets the caller adjust the copy, sets it, starts execution and
 * joins. The hooks must be assigned before the run, since they are read while it is under way.
 */
#include "vexo/testing/test_top_level.hpp"

namespace vexo::testing {

TestTopLevel::TestTopLevel(const std::string& name) : TopLevelWorkflow(name) {}
TestTopLevel::~TestTopLevel() = default;

void TestTopLevel::determineDependentParameters(nupf::ParameterSet& parameters) {
    if (derive) derive(parameters);
}

void TestTopLevel::activate() {
    if (beforeActivate) beforeActivate();
    TopLevelWorkflow::activate();
}

void TestTopLevel::cancel() {
    ++cancelCalls;
    TopLevelWorkflow::cancel();
}

void TestTopLevel::configureAndRun(const std::function<void(nupf::ParameterSet&)>& adjust) {
    nupf::ParameterSet set = getParameters();
    if (adjust) adjust(set);
    setParameters(set);
    run();
}

void TestTopLevel::run() {
    startExecution();
    joinAndMaybeRethrow();
}

std::vector<nupf::CoreEvent> TestTopLevel::drainEvents() {
    std::vector<nupf::CoreEvent> events;
    while (auto event = tryPopEvent()) events.push_back(*event);
    return events;
}

}  // namespace vexo::testing
