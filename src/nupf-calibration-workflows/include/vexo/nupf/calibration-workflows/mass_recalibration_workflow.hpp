#pragma once
// The mass-recalibration sub-workflow "MassRecalibration" of both calibration graphs: the mass
// recalibration of an LC-MS map, optionally followed by the lock-mass calibration, with the
// diagnostics of both and the new transformators by retention time.
//
//   auto& recalibration = parent.addChild(
//       std::make_unique<LcmsCalibrationWorkflow<LCMSMap, LCMSMap>>(top, "MassRecalibration"));
//   // keys: "MassRecalibration.Calibration.refMZ", "MassRecalibration.LockMassSwitch.enable", ...
//
// One output item per input item, carrying the input's tags. The failures of the recalibration
// that leave the data usable (no calibrants, window outside the data, ...) go on with the old
// calibration; "ReferenceMZListsGroupIDMismatch" cancels the run. On either branch some pieces
// stay in the joins of the other branch; joins hold them silently until the graph is reset.

#include "vexo/nupf/calibration-workflows/recalibration_nodes.hpp"
#include "vexo/nupf/nodes/ports.hpp"
#include "vexo/nupf/nodes/simple_workflow.hpp"
#include "vexo/nupf/nodes/split_join_nodes.hpp"

#include <memory>
#include <string>

namespace vexo::nupf_calibration::lcms {

template <class InMap, class OutMap>
class LcmsCalibrationWorkflow
    : public nupf::SimpleWorkflow<nupf::TypeList<InMap, algorithm::TrafoPtr>,
                                  nupf::TypeList<OutMap, LcmsCalibrationDiagnostics, algorithm::TrafoByRtMap>> {
    using Base = nupf::SimpleWorkflow<nupf::TypeList<InMap, algorithm::TrafoPtr>,
                                      nupf::TypeList<OutMap, LcmsCalibrationDiagnostics, algorithm::TrafoByRtMap>>;

public:
    LcmsCalibrationWorkflow(nupf::ITopLevelWorkflow& top, const std::string& name) : Base(top, name) { build(top); }
    ~LcmsCalibrationWorkflow() override = default;

private:
    void build(nupf::ITopLevelWorkflow& top) {
        using algorithm::CalibrationCharacteristicsLCMS;
        using algorithm::LockMassDiagnostics;
        using algorithm::TrafoByRtMap;
        using nupf::makeEdge;
        using nupf::TypeList;
        using OutputJoin = nupf::JoinNode<nupf::keyMatching, TypeList<OutMap>, TypeList<LcmsCalibrationDiagnostics>,
                                          TypeList<TrafoByRtMap>>;

        auto& calibration = this->addChild(createCalibrationNode(top, "Calibration"));
        makeEdge<0, 0>(&this->entryRecorder(), &calibration);
        using algorithm::LcmsCalibrationError;
        for (LcmsCalibrationError code :
             {LcmsCalibrationError::NoReferenceMZLists, LcmsCalibrationError::CalibrantSpectraRTWindowInvalid,
              LcmsCalibrationError::NotEnoughCalibrants,
              LcmsCalibrationError::CalibrationNotPossibleForNumericalReasons,
              LcmsCalibrationError::TemperatureCompensationNotPossible}) {
            calibration.setEventPolicy(algorithm::lcmsCalibrationErrorToString(code), nupf::EventPolicy::Continue);
        }
        this->addProgressNode(calibration, 1.0, "0");
        auto& calibrationSplit = this->addChild(
            std::make_unique<nupf::SplitNode<TypeList<OutMap>, TypeList<CalibrationCharacteristicsLCMS>>>(top));
        makeEdge<0, 0>(&calibration, &calibrationSplit);
        auto& lockMassSwitch = this->addChild(createLockMassSwitchNode(top, "LockMassSwitch"));
        makeEdge<0, 0>(&calibrationSplit, &lockMassSwitch);
        auto& lockMass = this->addChild(createLockMassCalibrationNode(top, "LockMassCalibration"));
        makeEdge<1, 0>(&lockMassSwitch, &lockMass);
        auto& lockMassSplit =
            this->addChild(std::make_unique<nupf::SplitNode<TypeList<OutMap>, TypeList<LockMassDiagnostics>>>(top));
        makeEdge<0, 0>(&lockMass, &lockMassSplit);
        auto& wrapTrafos = this->addChild(createWrapTrafosNode(top, "WrapTrafos"));
        makeEdge<0, 0>(&lockMassSplit, &wrapTrafos);
        makeEdge<0, 0>(&lockMassSwitch, &wrapTrafos);
        auto& package = this->addChild(createPackageDiagnosticsNode(top, "PackageDiagnostics"));
        makeEdge<1, 0>(&calibrationSplit, &package);

        // The calibration split numbers every item: its number pairs the pieces in all joins.
        auto diagnosticsJoin = createDiagnosticsJoinNode(top, calibrationSplit);
        makeEdge<1, 0>(&calibrationSplit, diagnosticsJoin.get());
        makeEdge<1, 1>(&lockMassSplit, diagnosticsJoin.get());
        auto& joinedDiagnostics = this->addChild(std::move(diagnosticsJoin));
        auto& packageWithLockMass =
            this->addChild(createPackageDiagnosticsWithLockMassNode(top, "PackageDiagnosticsWithLockMass"));
        makeEdge<0, 0>(&joinedDiagnostics, &packageWithLockMass);

        auto lockMassOutput = std::make_unique<OutputJoin>(top, calibrationSplit);
        makeEdge<0, 0>(&lockMassSplit, lockMassOutput.get());
        makeEdge<0, 1>(&packageWithLockMass, lockMassOutput.get());
        makeEdge<0, 2>(&wrapTrafos, lockMassOutput.get());
        auto& lockMassJoin = this->addChild(std::move(lockMassOutput));
        auto plainOutput = std::make_unique<OutputJoin>(top, calibrationSplit);
        makeEdge<0, 0>(&lockMassSwitch, plainOutput.get());
        makeEdge<0, 1>(&package, plainOutput.get());
        makeEdge<0, 2>(&wrapTrafos, plainOutput.get());
        auto& plainJoin = this->addChild(std::move(plainOutput));

        makeEdge<0, 0>(&lockMassJoin, &this->exitRecorder());
        makeEdge<0, 0>(&plainJoin, &this->exitRecorder());
    }
};

}  // namespace vexo::nupf_calibration::lcms
