#pragma once
// Calibrators: fit new functional constants of a time-of-flight calibration from calibrants and
// build the transformator, or refit an existing transformator from new calibrant lists.

#include <vexo/calibration/calibration/CalibrationData.hpp>
#include <vexo/calibration/interfaces/factory.hpp>

#include <cstdint>
#include <vector>

namespace vexo::calibration {

class ICalibrator {
public:
    virtual boost::shared_ptr<ICalibrationTransformator> Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                                   boost::shared_ptr<ICalibrationMode> mode) const = 0;
    /// Refits `transformator` from the calibrants; not supported by default.
    virtual boost::shared_ptr<ICalibrationTransformator> Recalibrate(const ICalibrationTransformator& transformator,
                                                                     const std::vector<double>& referenceMasses,
                                                                     const std::vector<double>& rawValues,
                                                                     ICalibrationMode::ModeId mode) const;
    /// From how many calibrants `Recalibrate` in this mode refits every coefficient; not supported by default.
    virtual std::uint64_t getMinNumCalibrantsForFullRecal(ICalibrationMode::ModeId mode) const;
    virtual ~ICalibrator() = default;
};
using ICalibratorPtr = boost::shared_ptr<ICalibrator>;

namespace Calibration {

/// First-generation TOF model: raw = c0 + s sqrt(m) + c2 m, with the stored c1 = 1e12 / s^2.
class CalibratorTOF : public ICalibrator {
public:
    CalibratorTOF();
    boost::shared_ptr<ICalibrationTransformator> Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                           boost::shared_ptr<ICalibrationMode> mode) const override;
    boost::shared_ptr<ICalibrationTransformator> Recalibrate(const ICalibrationTransformator& transformator,
                                                             const std::vector<double>& referenceMasses,
                                                             const std::vector<double>& rawValues,
                                                             ICalibrationMode::ModeId mode) const override;
    std::uint64_t getMinNumCalibrantsForFullRecal(ICalibrationMode::ModeId mode) const override;
    ICalibrationConstantsFunctionalPtr ComputeFunctionalCoefficients(boost::shared_ptr<ICalibrationDataTOF> data,
                                                                     boost::shared_ptr<ICalibrationMode> mode) const;

private:
    ICalibrationTransformatorFactoryPtr factory_;
};

/// Second-generation TOF model: raw = c0 + s x + c2 x^2 + c3 x^3 with x = sqrt(m + c4).
class CalibratorTOF2 : public ICalibrator {
public:
    CalibratorTOF2();
    boost::shared_ptr<ICalibrationTransformator> Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                           boost::shared_ptr<ICalibrationMode> mode) const override;
    boost::shared_ptr<ICalibrationTransformator> Recalibrate(const ICalibrationTransformator& transformator,
                                                             const std::vector<double>& referenceMasses,
                                                             const std::vector<double>& rawValues,
                                                             ICalibrationMode::ModeId mode) const override;
    std::uint64_t getMinNumCalibrantsForFullRecal(ICalibrationMode::ModeId mode) const override;
    ICalibrationConstantsFunctionalPtr ComputeFunctionalCoefficients(boost::shared_ptr<ICalibrationDataTOF> data,
                                                                     boost::shared_ptr<ICalibrationMode> mode) const;

private:
    ICalibrationTransformatorFactoryPtr factory_;
};

/// A TOF1 fit with a high-precision correction polynomial on top.
class CalibratorHPC : public ICalibrator {
public:
    CalibratorHPC();
    /// The mode is not used; the data must be HPC calibrant data.
    boost::shared_ptr<ICalibrationTransformator> Calibrate(boost::shared_ptr<ICalibrationData> data,
                                                           boost::shared_ptr<ICalibrationMode> mode) const override;

private:
    ICalibrationTransformatorFactoryPtr factory_;
};

}  // namespace Calibration

boost::shared_ptr<ICalibrator> makeCalibratorTOF();
boost::shared_ptr<ICalibrator> makeCalibratorTOF2();
boost::shared_ptr<ICalibrator> makeCalibratorHPC();
/// The calibrator for the kind of `transformator`: 1 TOF1, 12 TOF2; other kinds are not implemented.
boost::shared_ptr<ICalibrator> createCalibrator(const ICalibrationTransformator& transformator);

}  // namespace vexo::calibration
