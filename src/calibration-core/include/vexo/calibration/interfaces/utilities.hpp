/*
 * Declares two stateless-looking toolboxes that act on transformators handed in by the caller. One
 * reads and writes the main TOF coefficients, the other computes calibration errors and adds,
 * finds or removes the bounds and HPC layers in a decorator chain. Functions that change the
 * layering return a transformator pointer, and the caller has to go on with that pointer.
 */
#pragma once
// Toolboxes around transformators: TOF main constants, calibration statistics, bounds and HPC lookup.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <vector>

namespace vexo::calibration {

class ICalibrationTOFUtilities : public virtual ICloneable {
public:
    virtual double convertA1ToC1(double x) const = 0;
    virtual double convertC1ToA1(double x) const = 0;
    // The results come back through the reference arguments; the shorter overload leaves out c3
    // and dm.
    virtual void GetMainCalibConstants(ICalibrationTransformatorPtr transformer, double& c0, double& c1, double& c2,
                                       double& c3, double& dm) const = 0;
    virtual void GetMainCalibConstants(ICalibrationTransformatorPtr transformer, double& c0, double& c1,
                                       double& c2) const = 0;
    virtual void SetMainCalibConstants(ICalibrationTransformatorPtr transformer, double c0, double c1, double c2,
                                       double c3, double dm) const = 0;
    virtual void SetMainCalibConstants(ICalibrationTransformatorPtr transformer, double c0, double c1,
                                       double c2) const = 0;
};
using ICalibrationTOFUtilitiesPtr = boost::shared_ptr<ICalibrationTOFUtilities>;

// Not cloneable, unlike the TOF toolbox, and therefore declares its own virtual destructor,
// without which deleting through this interface would be undefined.
class ICalibrationUtilities {
public:
    // The entries of raws and refs belong together by position, so both vectors must have the same
    // length and order. As a scale for the result, a mass of 500.001 against a reference of 500 is
    // 2 ppm off.
    virtual void computeErrorsPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                  const std::vector<double>& refs, std::vector<double>& out) const = 0;
    virtual double computeErrorPpm(ICalibrationTransformatorPtr t, double raw, double ref) const = 0;
    virtual double computeStandardDeviationDa(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                              const std::vector<double>& refs, unsigned numParameters) const = 0;
    virtual double computeStandardDeviationDa(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                              const std::vector<double>& refs) const = 0;
    // Relative counterpart of the Da version: a deviation of 0.001 counts as 2 ppm at mass 500 but
    // 1 ppm at mass 1000, while in Da both weigh the same.
    virtual double computeStandardDeviationPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                               const std::vector<double>& refs, unsigned numParameters) const = 0;
    virtual double computeStandardDeviationPpm(ICalibrationTransformatorPtr t, const std::vector<double>& raws,
                                               const std::vector<double>& refs) const = 0;
    // `t` is passed by value, so the caller's own pointer cannot be redirected to a new wrapper;
    // use the returned pointer from here on.
    virtual ICalibrationTransformatorPtr setRawBounds(ICalibrationTransformatorPtr t, double low,
                                                      double high) const = 0;
    virtual ICalibrationTransformatorPtr removeRawBounds(ICalibrationTransformatorPtr t) const = 0;
    // Check the returned bool before using low and high.
    virtual bool getRawBounds(ICalibrationTransformatorPtr t, double& low, double& high) const = 0;
    virtual bool hasRawBounds(ICalibrationTransformatorPtr t) const = 0;
    virtual ICalibrationTransformatorRawBoundsCheckerPtr getRawBoundsChecker(ICalibrationTransformatorPtr t) const = 0;
    // The int and double overloads need both limits of one type: a call with one int and one
    // double is ambiguous and does not compile.
    virtual ICalibrationTransformatorPtr setIndexBounds(ICalibrationTransformatorPtr t, int low, int high) const = 0;
    virtual ICalibrationTransformatorPtr setIndexBounds(ICalibrationTransformatorPtr t, double low,
                                                        double high) const = 0;
    // The type of the caller's variables picks the overload, since a non-const reference allows no
    // conversion between int and double.
    virtual bool getIndexBounds(ICalibrationTransformatorPtr t, int& low, int& high) const = 0;
    virtual bool getIndexBounds(ICalibrationTransformatorPtr t, double& low, double& high) const = 0;
    virtual ICalibrationTransformatorPtr removeIndexBounds(ICalibrationTransformatorPtr t) const = 0;
    virtual bool hasIndexBounds(ICalibrationTransformatorPtr t) const = 0;
    virtual ICalibrationTransformatorIndexBoundsCheckerPtr getIndexBoundsChecker(
        ICalibrationTransformatorPtr t) const = 0;
    virtual bool hasHPC(const ICalibrationTransformator* t) const = 0;
    // Gives a raw pointer into the chain without ownership, so `t` must outlive its use. Constness
    // of the argument carries over to the result.
    virtual const ICalibrationTransformatorHPC* getHPC(const ICalibrationTransformator* t) const = 0;
    virtual ICalibrationTransformatorHPC* getHPC(ICalibrationTransformator* t) const = 0;
    virtual ~ICalibrationUtilities() = default;
};
using ICalibrationUtilitiesPtr = boost::shared_ptr<ICalibrationUtilities>;

}  // namespace vexo::calibration
