// calibration-fixture <dir>: writes an example "calibration.sqlite" (a state of
// five frames with time-of-flight and mobility calibrations, and a state with
// reference calibrations) and an example "Calibrator.ovu" (reference calibrators
// for both polarities and lock-mass calibrations for four spectra) into <dir>.

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/testing/CalibrationBlobBuilder.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/io/calibration/testing/ovu_builder.hpp>
#include <vexo/io/calibration/testing/store_builder.hpp>

#include <boost/filesystem.hpp>

#include <exception>
#include <iostream>

namespace cal = vexo::calibration;
using namespace vexo::io::calibration::testing;

namespace {

// The old file is removed first, so that a second run on the same directory does not add its
// states to those of the first. addState returns the handle that ties the later rows to their
// state.
void writeStore(const boost::filesystem::path& dir) {
    boost::filesystem::remove(dir / "calibration.sqlite");
    CalibrationStoreBuilder store(dir);
    const auto frames =
        store.addState({"6f1c2a3e-0b4d-4e5f-8a9b-0c1d2e3f4a5b", "nupf", "2024-03-01T10:00:00.000+01:00", {}, {}, true});
    store.setDigitizerConstants(frames, 0.2, 150.0);
    store.addFrameMzRow(frames, 1, 1, {120.5, 2.5e7, 1e-6, 0.0, 0.0});
    store.addFrameMzRow(frames, 4, 1, {120.7, 2.5e7, 1e-6, 0.0, 0.0});
    // The last argument names the calibration row added above: frames 1 to 3 use row 1 and frames
    // 4 to 5 use row 4, which covers all five frames without gap or overlap. The mobility row
    // further down serves all five.
    store.mapFrameMzRange(frames, 1, 3, 1);
    store.mapFrameMzRange(frames, 4, 5, 4);
    store.addTimsRow(
        frames, 1, 2,
        {std::int64_t{10}, std::int64_t{900}, 250.0, 30.0, 1.5, std::int64_t{1}, 0.05, 160.0, 20.0, 400.0});
    store.mapTimsRange(frames, 1, 5, 1);
    store.addCalibrationInfoText(frames, '+', "CalibrationUser", "calibration-fixture");
    store.addCalibrationInfoBlob(frames, '+', "ReferencePeakMasses", realsBlob({118.086255, 322.048121, 622.028960}));

    const auto references =
        store.addState({"0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d", "ext", "2024-03-02T10:00:00.000+01:00", 1, 2, false});
    store.setDigitizerConstants(references, 0.2, 150.0);
    // The two reference rows repeat the leading coefficients 120.5 and 118.0 that writeOvu uses
    // for the positive and negative calibrators, so both example files describe matching
    // calibrations.
    store.addRefMzRow(references, 1, 1, 30.0, 25.0, 0.5, 0.0, {120.5, 2.5e7, 1e-6, 0.0, 0.0});
    store.addRefMzRow(references, 2, 1, 30.0, 25.0, 0.0, 0.0, {118.0, 2.5e7, 1e-6, 0.0, 0.0});
    store.close();
}

void writeOvu(const boost::filesystem::path& dir) {
    // One set of physical constants serves all transformators below. The values are those given to
    // setDigitizerConstants, but in the opposite order: 150.0 comes first here and 0.2 second.
    const auto physical = cal::makeConstantsPhysicalTOF(150.0, 0.2);
    const auto positive =
        cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(120.5, 2.5e7, 1e-6), physical);
    const auto negative =
        cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(118.0, 2.5e7, 1e-6), physical);
    using cal::testing::CalibrationBlobBuilder;

    // The message is built from the inside out: a transformator becomes a blob, the blob a
    // payload, and the payload an entry of the enclosing list. Index 0 holds the positive
    // calibrator and index 1 the negative one.
    OvuStream references;
    references.referenceCalibrators(
        3,
        {OvuStream().referenceCalibrator(3, 0, 0, OvuStream().payloadBlob(CalibrationBlobBuilder::build(*positive))),
         OvuStream().referenceCalibrator(3, 1, 0, OvuStream().payloadBlob(CalibrationBlobBuilder::build(*negative)))},
        OvuStream().calibrationContainer(1, {OvuStream().calibrationStatus(1, 3)}));
    std::vector<OvuStream> entries;
    // The first coefficient grows by 0.01 with each spectrum, from 120.50 to 120.53, so the four
    // lock-mass calibrations differ and a mix-up between spectra can be noticed.
    for (int spectrum = 0; spectrum < 4; ++spectrum) {
        const auto lockMass = cal::makeTransformatorTOFQuadratic(
            cal::makeConstantsFunctionalTOF1(120.5 + 0.01 * spectrum, 2.5e7, 1e-6), physical);
        entries.push_back(OvuStream().lockMassEntry(3, CalibrationBlobBuilder::build(*lockMass)));
    }
    OvuStream organizer;
    organizer.organizer(1, 2, references, OvuStream().lockMassMgr(1, entries, true), true);
    writeOvuFile(dir / "Calibrator.ovu", ovuFile(organizer));
}

}  // namespace

// Returns 0 on success, 1 when writing fails and 2 for a wrong number of arguments. If writeOvu
// throws, the store written before it stays on disk.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: calibration-fixture <dir>\n";
        return 2;
    }
    try {
        const boost::filesystem::path dir(argv[1]);
        // Creates missing parent directories too and accepts a directory that already exists. It
        // must come first, as both writers expect the directory to be there.
        boost::filesystem::create_directories(dir);
        writeStore(dir);
        writeOvu(dir);
        std::cout << "wrote " << (dir / "calibration.sqlite").string() << " and " << (dir / "Calibrator.ovu").string()
                  << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "calibration-fixture: " << e.what() << "\n";
        return 1;
    }
}
