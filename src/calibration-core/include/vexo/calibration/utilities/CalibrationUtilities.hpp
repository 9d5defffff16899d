/*
 * Declares a calibration helper that holds no data of its own: each call works on the
 * transformator passed in, and all methods are const. The statistics compare raw values, converted
 * through that transformator, with reference values. The bounds methods come as a raw group and an
 * index group, and those that set or remove bounds return a transformator. The pointer is passed
 * by value, so a caller's own variable is not replaced and the caller has to go on with the
 * returned one.
 */
#pragma once
// Calibration statistics, bounds checkers in a decorator chain, and the HPC lookup.

#include <vexo/calibration/interfaces/utilities.hpp>

namespace vexo::calibration::Utilities {

class CalibrationUtilities : public virtual ICalibrationUtilities {
public:
    void computeErrorsPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                          const std::vector<double>& refs, std::vector<double>& out) const override;
    double computeErrorPpm(ICalibrationTransformatorPtr t, double raw, double ref) const override;
    double computeStandardDeviationDa(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                      const std::vector<double>& refs, unsigned numParameters) const override;
    double computeStandardDeviationDa(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                      const std::vector<double>& refs) const override;
    double computeStandardDeviationPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                       const std::vector<double>& refs, unsigned numParameters) const override;
    double computeStandardDeviationPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                       const std::vector<double>& refs) const override;
    ICalibrationTransformatorPtr setRawBounds(ICalibrationTransformatorPtr t, double low, double high) const override;
    ICalibrationTransformatorPtr removeRawBounds(ICalibrationTransformatorPtr t) const override;
    bool getRawBounds(ICalibrationTransformatorPtr t, double& low, double& high) const override;
    bool hasRawBounds(ICalibrationTransformatorPtr t) const override;
    ICalibrationTransformatorRawBoundsCheckerPtr getRawBoundsChecker(ICalibrationTransformatorPtr t) const override;
    ICalibrationTransformatorPtr setIndexBounds(ICalibrationTransformatorPtr t, int low, int high) const override;
    // The argument types pick the overload. Two ints take the int form and two doubles this one,
    // while a mixed call such as (t, 0, 10.5) is ambiguous and does not compile.
    ICalibrationTransformatorPtr setIndexBounds(ICalibrationTransformatorPtr t, double low, double high) const override;
    bool getIndexBounds(ICalibrationTransformatorPtr t, int& low, int& high) const override;
    // The bounds come back through references, so both variables must have exactly the type of one
    // overload: two ints or two doubles.
    bool getIndexBounds(ICalibrationTransformatorPtr t, double& low, double& high) const override;
    ICalibrationTransformatorPtr removeIndexBounds(ICalibrationTransformatorPtr t) const override;
    bool hasIndexBounds(ICalibrationTransformatorPtr t) const override;
    ICalibrationTransformatorIndexBoundsCheckerPtr getIndexBoundsChecker(ICalibrationTransformatorPtr t) const override;
    bool hasHPC(const ICalibrationTransformator* t) const override;
    const ICalibrationTransformatorHPC* getHPC(const ICalibrationTransformator* t) const override;
    // Chosen for a pointer to a non-const transformator and gives modifiable access. The result is
    // a raw pointer, which does not keep the transformator alive.
    ICalibrationTransformatorHPC* getHPC(ICalibrationTransformator* t) const override;
};

}  // namespace vexo::calibration::Utilities
