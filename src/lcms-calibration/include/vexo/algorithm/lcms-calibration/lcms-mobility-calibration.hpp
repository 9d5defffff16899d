#pragma once
// The mobility recalibration of an ion-mobility acquisition: the choice of the block of frames in
// which the mobility calibrants are present, and the refit of the frames' 1/K0 calibration
// against calibrants of known collision cross section (CCS) found in the sum of that block.
//
//   const ClosedInterval<int> block = determineBestMobilityCalibrantRange(calibrantMap, settings);
//   ... sum the frames block.lower..block.upper of the metadata list into `summed` ...
//   LcmsMobilityCalibration calibration;        // logger "vexo.algorithm.LcmsMobilityCalibration"
//   calibration.setParameters(set);             // keys of LcmsMobilityCalibration::declareParameters
//   calibration.callback = &nodeCallback;       // failures are reported through it
//   calibration.process(summed, block, metadata, metadata, characteristics);
//
// The new transformator of the linear voltage-ramp model is shared by every frame's metadata.
// Failures are recorded in the characteristics and reported as processing events through the
// callback ("NotEnoughCalibrants", "UnsupportedCalibrationStrategy"); the metadata then keeps the
// old transformators. Exceptions are left to programming errors and unusable settings.

#include "vexo/algorithm/lcms-calibration/characteristics.hpp"
#include "vexo/algorithm/lcms-calibration/tolerance_unit.hpp"
#include "vexo/calibration/tims/transformator.hpp"
#include "vexo/datastructures/dataframe/dataframe.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/scan_metadata.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vexo::nupf {
class IAlgorithmCallback;
}

namespace vexo::algorithm {

/// The settings of the calibrant reading that steer the choice of the calibrant block.
struct MobilityCalibrantRangeSettings {
    double rawMassTolerance = 0.05;
    std::string rawMassToleranceUnit = ToleranceUnit::kDaText;
    std::vector<double> referenceMobilityMassList;
    double mobilityIntensityThreshold = 0.0;
    double rtMinMobilityCalibrantsInSeconds = 0.0;
    double rtMaxMobilityCalibrantsInSeconds = 1e11;
};

/// The block (first, last; both inclusive, positions of the map's rows) of the frames in which
/// the calibrant search of the mass recalibration finds the mobility reference masses, searched
/// with the model "Linear Minimal Peaks" and every other search setting at its default. Throws
/// nupf::ProcessingEvent "NoReferenceMZLists", "CalibrantSpectraRTWindowInvalid" or
/// "NotEnoughCalibrants" (empty detail), and std::runtime_error for an unknown unit text.
/// Thread-safe.
ClosedInterval<int> determineBestMobilityCalibrantRange(const LCMSMap& mobilityCalibrantMap,
                                                        const MobilityCalibrantRangeSettings& settings);

/// The mobility peak of one calibrant in the summed frame.
struct MobilityPeak {
    double height = 0.0;     ///< mobilogram value at the apex
    double centroid = 0.0;   ///< scan position
    double oneOverK0 = 0.0;  ///< at the centroid under the old transformator, V·s/cm²
};

/// Accepted peaks by calibrant position.
using MobilityPeaks = std::map<std::uint64_t, MobilityPeak>;

using MobilityTransformatorPtr = boost::shared_ptr<calibration::tims::ITransformator>;

/// Calibrant search and linear voltage-ramp fit on one summed frame. Lives for one call of
/// LcmsMobilityCalibration::process; not shared between threads.
class MobilityCalibration {
public:
    MobilityCalibration();

    static void declareParameters(nupf::ParameterSet& set);
    /// Reads the keys of declareParameters; the minimal number of calibrants becomes 2. Throws
    /// std::runtime_error for a unit text other than "ppm", "Da" and "points".
    void setParameters(const nupf::IParameterSet& set);

    /// Fits a new transformator into `newTransformator` and fills `characteristics`. Without
    /// enough calibrants or with an old transformator of another strategy, records the code and
    /// reports the event through `callback` (when set) and leaves `newTransformator` empty; when
    /// the fit rejects its input, `newTransformator` is an unchanged copy of the old one.
    void process(const DataFrame<int, int>& summed, const TrafoPtr& massTransformator,
                 const calibration::tims::ITransformator& oldTransformator,
                 CalibrationCharacteristicsMobility& characteristics, MobilityTransformatorPtr& newTransformator);

    /// The accepted calibrant peaks of the summed frame. Throws std::runtime_error for the unit
    /// "points".
    MobilityPeaks findMobilogramPeaks(const DataFrame<int, int>& summed,
                                      const calibration::tims::ITransformator& oldTransformator,
                                      const TrafoPtr& massTransformator) const;

    /// One reference 1/K0 (V·s/cm²) per reference CCS value (Å²); NaN or not positive for a
    /// charge of 0 or a CCS that is not positive.
    std::vector<double> referenceOneOverK0() const;

    /// Fills the record after a successful fit: one calibrant per reference, measurements for
    /// the accepted ones, and the standard deviation of their relative 1/K0 errors when defined.
    void fillCharacteristics(CalibrationCharacteristicsMobility& characteristics, const MobilityPeaks& peaks,
                             const calibration::tims::ITransformator& oldTransformator,
                             const calibration::tims::ITransformator& newTransformator,
                             const std::vector<double>& referenceOneOverK0) const;

    nupf::IAlgorithmCallback* callback = nullptr;  ///< not owned

private:
    void fail(MobilityCalibrationErrorCode code, CalibrationCharacteristicsMobility& characteristics) const;
    /// One window list per calibrant: [lower, upper) raw index of m/z ± tolerance.
    std::vector<IndexWindowList> calibrantWindows(const TrafoPtr& massTransformator) const;
    /// The calibrant's peak in its mobilogram, when it passes height, width and 1/K0 checks.
    bool acceptPeak(std::size_t calibrant, const std::vector<int>& mobilogram, double reference,
                    const calibration::tims::ITransformator& oldTransformator, MobilityPeak& peak) const;

    ToleranceUnit unit_ = ToleranceUnit::Da;
    double massTolerance_;
    std::vector<double> refMZ_;
    std::vector<double> refCCS_;
    std::vector<std::int32_t> refCharge_;
    double relativeOneOverK0Tolerance_ = 0.1;
    double intensityThreshold_ = 0.0;
    std::uint64_t minimalNumberOfCalibrants_ = 2;
    double temperature_ = 305.0;
    double molWeightOfGas_ = 28.0134;
    logging::Logger logger_;
};

/// The mobility recalibration of the frames of one acquisition. Configured once, called once;
/// one object per run and thread.
class LcmsMobilityCalibration {
public:
    LcmsMobilityCalibration();

    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);

    /// Refits the mobility transformator of the block's middle frame on `summed` (the sum of the
    /// block's frames) and, on success, gives it to every frame of `out` (which may be `in`).
    /// Frames with different mobility transformators (code 8) or a block shorter than the
    /// minimal number of consecutive frames (code 4) are recorded only. Throws
    /// std::invalid_argument "Empty calibrant range!" for first == last, "FrameMetaData input
    /// object too small: <n> frames." when the middle frame lies beyond `in`, and for a chosen
    /// frame without transformators.
    void process(const DataFrame<int, int>& summed, const ClosedInterval<int>& block,
                 const std::vector<io::nupf::ScanMetaData>& in, std::vector<io::nupf::ScanMetaData>& out,
                 CalibrationCharacteristicsMobility& characteristics);

    nupf::IAlgorithmCallback* callback = nullptr;  ///< not owned; set after setParameters

private:
    bool sameMobilityTransformators(const std::vector<io::nupf::ScanMetaData>& frames) const;
    /// The settings of the MobilityCalibration, taken from this object's.
    void configure(MobilityCalibration& calibration) const;

    double massTolerance_ = 5.0;
    std::string massToleranceUnit_ = "ppm";
    std::vector<double> refMZ_;
    std::vector<double> refCCS_;
    double relativeOneOverK0Tolerance_ = 0.1;
    std::vector<std::int32_t> refCharge_;
    double intensityThreshold_ = 0.0;
    std::uint64_t minNumConsecutiveFrames_ = 2;
    double temperature_ = 305.0;
    double molWeightOfGas_ = 28.0134;
    logging::Logger logger_;
};

}  // namespace vexo::algorithm
