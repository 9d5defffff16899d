#pragma once
// What travels into a calibration fit: the calibration mode, the calibrant data and the checks that
// every fit runs on its input and on its result.

#include <vexo/calibration/interfaces/constants.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::calibration {

class ICalibrationMode : public virtual ICloneable {
public:
    /// The numbers are the interface; what a mode does inside a calibrator is the calibrator's business.
    enum ModeId : int {};

    virtual int GetModeID() const = 0;
    /// Sets the id and refills the other fields; an unknown id leaves the object as it was and throws.
    virtual void SetModeID(int id) = 0;
    /// 1 linear, 3 time of flight, 4 ICR.
    virtual int GetCalibrationKind() const = 0;
    virtual std::string GetName() const = 0;
    virtual std::string GetText1() const = 0;
    virtual std::string GetText2() const = 0;
    virtual int GetLowerCalibrantCount() const = 0;
    virtual int GetUpperCalibrantCount() const = 0;
};
using ICalibrationModePtr = boost::shared_ptr<ICalibrationMode>;

/// Calibrants: index-aligned reference masses (m/z) and raw values (flight times), with the physical constants.
class ICalibrationData : public virtual ICloneable {
public:
    virtual std::vector<double> GetRawValues() const = 0;
    virtual void SetRawValues(const std::vector<double>& values) = 0;
    virtual std::vector<double> GetReferenceMasses() const = 0;
    virtual void SetReferenceMasses(const std::vector<double>& masses) = 0;
    /// The shared constants object (not a copy).
    virtual ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const = 0;
    virtual void SetPhysicalConstants(ICalibrationConstantsPhysicalPtr constants) = 0;
};
using ICalibrationDataPtr = boost::shared_ptr<ICalibrationData>;

class ICalibrationDataTOF : public virtual ICalibrationData {
public:
    /// Time delay and time base live in the (shared) physical TOF constants.
    virtual double GetTimeDelay() const = 0;
    virtual void SetTimeDelay(double value) = 0;
    virtual double GetTimeBase() const = 0;
    virtual void SetTimeBase(double value) = 0;
    /// Start values of a fit; they also supply the coefficients a mode does not refit.
    virtual ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const = 0;
    virtual void SetFunctionalConstants(ICalibrationConstantsFunctionalPtr constants) = 0;
    /// Read by the second-generation fits only; empty means equal weights.
    virtual std::vector<double> GetWeights() const = 0;
    virtual void SetWeights(const std::vector<double>& weights) = 0;
};
using ICalibrationDataTOFPtr = boost::shared_ptr<ICalibrationDataTOF>;

class ICalibrationDataHPC : public virtual ICalibrationData {
public:
    virtual double GetTimeDelay() const = 0;
    virtual void SetTimeDelay(double value) = 0;
    virtual double GetTimeBase() const = 0;
    virtual void SetTimeBase(double value) = 0;
    /// 0 means: the generator's default order.
    virtual std::uint64_t GetPolynomialOrder() const = 0;
    virtual void SetPolynomialOrder(std::uint64_t order) = 0;
};
using ICalibrationDataHPCPtr = boost::shared_ptr<ICalibrationDataHPC>;

/// The fitted calibration curve does not rise strictly over the calibrant range.
class NonMonotonicCalibrationError : public std::runtime_error {
public:
    NonMonotonicCalibrationError();
};

namespace Calibration {

class CalibrationMode : public virtual ICalibrationMode {
public:
    explicit CalibrationMode(int id);

    std::unique_ptr<ICloneable> Clone() const override;
    int GetModeID() const override { return modeId_; }
    void SetModeID(int id) override;
    int GetCalibrationKind() const override { return kind_; }
    std::string GetName() const override { return name_; }
    std::string GetText1() const override { return text1_; }
    std::string GetText2() const override { return text2_; }
    int GetLowerCalibrantCount() const override { return lowerCount_; }
    int GetUpperCalibrantCount() const override { return upperCount_; }

    /// Fills kind, name and counts from the id; "Unknown calibration mode" for ids outside the table.
    void SetDataFromModeID();

private:
    int modeId_ = 0;
    int kind_ = 0;
    std::string name_;
    std::string text1_;
    std::string text2_;
    int lowerCount_ = 0;
    int upperCount_ = 0;
};

class CalibrationDataTOF : public virtual ICalibrationDataTOF {
public:
    CalibrationDataTOF();

    std::unique_ptr<ICloneable> Clone() const override;
    std::vector<double> GetRawValues() const override { return rawValues_; }
    void SetRawValues(const std::vector<double>& values) override { rawValues_ = values; }
    std::vector<double> GetReferenceMasses() const override { return referenceMasses_; }
    void SetReferenceMasses(const std::vector<double>& masses) override { referenceMasses_ = masses; }
    ICalibrationConstantsPhysicalPtr GetPhysicalConstants() const override { return physical_; }
    void SetPhysicalConstants(ICalibrationConstantsPhysicalPtr constants) override { physical_ = constants; }

    double GetTimeDelay() const override;
    void SetTimeDelay(double value) override;
    double GetTimeBase() const override;
    void SetTimeBase(double value) override;
    ICalibrationConstantsFunctionalPtr GetFunctionalConstants() const override { return functional_; }
    void SetFunctionalConstants(ICalibrationConstantsFunctionalPtr constants) override { functional_ = constants; }
    std::vector<double> GetWeights() const override { return weights_; }
    void SetWeights(const std::vector<double>& weights) override { weights_ = weights; }

protected:
    ICalibrationConstantsPhysicalTOFPtr physicalTof() const;

    ICalibrationConstantsFunctionalPtr functional_;
    std::vector<double> weights_;
    std::vector<double> rawValues_;
    std::vector<double> referenceMasses_;
    ICalibrationConstantsPhysicalPtr physical_;
};

/// TOF data with the order of the correction polynomial; accepted wherever TOF data is expected.
class CalibrationDataHPC : public CalibrationDataTOF, public virtual ICalibrationDataHPC {
public:
    CalibrationDataHPC() = default;

    std::unique_ptr<ICloneable> Clone() const override;
    // The calibrant lists and physical constants come from CalibrationDataTOF; the time accessors are
    // declared by both interfaces and need one overrider here.
    double GetTimeDelay() const override { return CalibrationDataTOF::GetTimeDelay(); }
    void SetTimeDelay(double value) override { CalibrationDataTOF::SetTimeDelay(value); }
    double GetTimeBase() const override { return CalibrationDataTOF::GetTimeBase(); }
    void SetTimeBase(double value) override { CalibrationDataTOF::SetTimeBase(value); }
    std::uint64_t GetPolynomialOrder() const override { return order_; }
    void SetPolynomialOrder(std::uint64_t order) override { order_ = order; }

private:
    std::uint64_t order_ = 0;
};

/// Checks one calibrant set: not empty, no negative and not all equal values in either list, equal lengths.
void ValidateData(const std::vector<double>& referenceMasses, const std::vector<double>& rawValues,
                  boost::shared_ptr<ICalibrationMode> mode);
/// Throws when any value is below zero (zero passes).
void CheckPositiveness(const std::vector<double>& values);
/// Throws when a list of two or more values holds only one distinct value.
void CheckDiversity(const std::vector<double>& values);

/// `transformator` when its curve rises strictly over the open calibrant range; NonMonotonicCalibrationError otherwise.
boost::shared_ptr<ICalibrationTransformator> returnTrafoIfMonotonic(
    const boost::shared_ptr<ICalibrationTransformator>& transformator, const std::vector<double>& referenceMasses);

}  // namespace Calibration

boost::shared_ptr<ICalibrationMode> makeCalibrationMode(int id);
boost::shared_ptr<ICalibrationDataTOF> makeCalibrationDataTOF();
boost::shared_ptr<ICalibrationDataHPC> makeCalibrationDataHPC();

}  // namespace vexo::calibration

#include <vexo/diag/stack_trace.hpp>

namespace vexo::math {
/// References to the smallest (first of equals) and the largest (last of equals) element of a non-empty range.
template <class Container>
std::pair<const typename Container::value_type&, const typename Container::value_type&> range(const Container& values) {
    if (values.empty()) {
        VEXO_THROW(std::invalid_argument("vexo::math::range(): expected non-empty range."));
    }
    auto lo = values.begin();
    auto hi = values.begin();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (*it < *lo) lo = it;
        if (!(*it < *hi)) hi = it;
    }
    return {*lo, *hi};
}
}  // namespace vexo::math
