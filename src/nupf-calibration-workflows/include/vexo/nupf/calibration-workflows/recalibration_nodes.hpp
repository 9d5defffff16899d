/*
 * Binds the algorithm, router and join bodies of the graph to concrete node types through aliases,
 * then offers one factory per type. A factory builds its node with the top-level workflow it is
 * given and returns it in a unique_ptr, so the caller owns the node and decides how long it lives.
 * Nothing is connected here: edges are left to the code that assembles the graph. The five
 * algorithm nodes share their cache and numeric template arguments and differ only in the body.
 */
#pragma once
// The node kinds of the mass-recalibration sub-workflow, one creation function per kind:
// algorithm nodes over the recalibration, lock-mass, extraction and packaging bodies (concurrent
// body pools), the lock-mass router, the splits of map items and the diagnostics join.

#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/lcms_calibration_diagnostics.hpp"
#include "vexo/algorithm/lcms-calibration/single_lock_mass.hpp"
#include "vexo/nupf/nodes/algorithm_node.hpp"
#include "vexo/nupf/nodes/router_node.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <memory>
#include <string>

namespace vexo::nupf_calibration {

using LcmsCalibrationBody =
    algorithm::LCMSCalibration<algorithm::LCMSMap, algorithm::LCMSMap, algorithm::CalibrationCharacteristicsLCMS>;
using LockMassCalibrationBody = algorithm::SingleLockMassCalibration<algorithm::LCMSMap, algorithm::LCMSMap>;

using CalibrationNode = nupf::AlgorithmNode<LcmsCalibrationBody, nupf::detail::NoCacheMaker, 0>;
using LockMassCalibrationNode = nupf::AlgorithmNode<LockMassCalibrationBody, nupf::detail::NoCacheMaker, 0>;
using WrapTrafosNode = nupf::AlgorithmNode<algorithm::ExtractTrafos, nupf::detail::NoCacheMaker, 0>;
using PackageDiagnosticsNode = nupf::AlgorithmNode<PackageCalibrationDiagnostics, nupf::detail::NoCacheMaker, 0>;
using PackageDiagnosticsWithLockMassNode =
    nupf::AlgorithmNode<PackageCalibrationDiagnosticsWithLockMass, nupf::detail::NoCacheMaker, 0>;
using LockMassSwitchNode = nupf::RouterNode<algorithm::LockMassCalibrationSwitch, 2>;
/// Characteristics (port 0) and lock-mass diagnostics (port 1), matched by item number.
using DiagnosticsJoinNode = nupf::JoinNode<nupf::keyMatching, nupf::TypeList<algorithm::CalibrationCharacteristicsLCMS>,
                                           nupf::TypeList<algorithm::LockMassDiagnostics>>;

// The node receives the name unchanged; a caller that wants a prefix or a unique name must build
// it beforehand.
inline std::unique_ptr<CalibrationNode> createCalibrationNode(nupf::ITopLevelWorkflow& top, const std::string& name) {
    return std::make_unique<CalibrationNode>(top, name);
}
inline std::unique_ptr<LockMassCalibrationNode> createLockMassCalibrationNode(nupf::ITopLevelWorkflow& top,
                                                                              const std::string& name) {
    return std::make_unique<LockMassCalibrationNode>(top, name);
}
inline std::unique_ptr<WrapTrafosNode> createWrapTrafosNode(nupf::ITopLevelWorkflow& top, const std::string& name) {
    return std::make_unique<WrapTrafosNode>(top, name);
}
inline std::unique_ptr<PackageDiagnosticsNode> createPackageDiagnosticsNode(nupf::ITopLevelWorkflow& top,
                                                                            const std::string& name) {
    return std::make_unique<PackageDiagnosticsNode>(top, name);
}
// Separate from createPackageDiagnosticsNode because the body is a template argument, fixed at
// compile time; the graph has to choose between the two factories.
inline std::unique_ptr<PackageDiagnosticsWithLockMassNode> createPackageDiagnosticsWithLockMassNode(
    nupf::ITopLevelWorkflow& top, const std::string& name) {
    return std::make_unique<PackageDiagnosticsWithLockMassNode>(top, name);
}
// The 2 in the alias fixes the number of outputs at compile time, so routing to a further path
// means changing the alias as well as the body.
inline std::unique_ptr<LockMassSwitchNode> createLockMassSwitchNode(nupf::ITopLevelWorkflow& top,
                                                                    const std::string& name) {
    return std::make_unique<LockMassSwitchNode>(top, name);
}
/// The numberer (the sub-workflow's own) must outlive the join.
inline std::unique_ptr<DiagnosticsJoinNode> createDiagnosticsJoinNode(nupf::ITopLevelWorkflow& top,
                                                                      const nupf::ItemNumberer& numberer) {
    // Takes the numberer where the other factories take a name, since matching by item number
    // depends on the source of those numbers.
    return std::make_unique<DiagnosticsJoinNode>(top, numberer);
}

}  // namespace vexo::nupf_calibration
