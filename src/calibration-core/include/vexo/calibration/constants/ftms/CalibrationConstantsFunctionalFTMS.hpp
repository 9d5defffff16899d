/*
 * Maps the named FTMS coefficients onto the a0, a1 and a2 slots of inherited polynomial storage,
 * so that code reading the polynomial and code using the FTMS names work on the same numbers. The
 * calibration mode and the raw mode are kept beside that storage as plain fields. The two classes
 * cover disjoint sets of modes, and they differ in the sign with which beta is stored.
 */
#pragma once
// Functional constants of FTMS calibrations: modes 0 and 4 (two coefficients) and 1, 3, 5, 6 (three).

#include <vexo/calibration/constants/CalibrationConstantsFunctionalLinear.hpp>

namespace vexo::calibration::Constants {

/// alpha, beta and freq high (a2, a0, a1 of the storage); the quadratic flag is on for modes 3 and 6.
class CalibrationConstantsFunctionalFTMS1356 : public virtual ICalibrationConstantsFunctionalFTMS1356,
                                               public virtual ICalibrationSerializationConstants,
                                               public virtual ICalibrationDeserializationConstants,
                                               public virtual QuadraticFunctionalConstants {
public:
    CalibrationConstantsFunctionalFTMS1356();
    CalibrationConstantsFunctionalFTMS1356(double alpha, double beta, double freqHigh, int calibMode);
    // calibMode comes before ftmsRawMode; both are ints, so a swapped pair still compiles.
    CalibrationConstantsFunctionalFTMS1356(double alpha, double beta, double freqHigh, int calibMode, int ftmsRawMode);
    // The most derived class constructs the virtual bases, and one missing from this list would be
    // default-constructed. Naming the storage base is therefore what carries the coefficients into
    // the copy; a new field must be added here by hand as well.
    CalibrationConstantsFunctionalFTMS1356(const CalibrationConstantsFunctionalFTMS1356& other)
        : ICloneable(other),
          QuadraticFunctionalConstants(other),
          ftmsRawMode_(other.ftmsRawMode_),
          calibMode_(other.calibMode_) {}

    std::unique_ptr<ICloneable> Clone() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& mode) override;
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    // The FTMS04 class below returns 3 too, so telling the two apart takes the calibration mode or
    // a cast.
    int GetType() const override { return 3; }
    // The offset itself is not used: the coefficients stay as they are and only the raw mode falls
    // back to 0.
    void AssimilateIndexOffset(double) override { ftmsRawMode_ = 0; }
    std::string ToString() const override;

    int GetFtmsRawMode() const override { return ftmsRawMode_; }
    void SetFtmsRawMode(const int& mode) override { ftmsRawMode_ = mode; }
    bool IsFtmsFlagSet() const override { return false; }

    double GetAlpha() const override { return GetA2(); }
    void SetAlpha(const double& v) override { SetA2(v); }
    double GetBeta() const override { return GetA0(); }
    void SetBeta(const double& v) override { SetA0(v); }
    double GetFreqHigh() const override { return GetA1(); }
    void SetFreqHigh(const double& v) override { SetA1(v); }
    // The qualified name calls the storage's version; without it the method would call itself
    // without end. The calibration mode is left unchanged.
    void SetQuadraticFlag(bool flag) override { QuadraticFunctionalConstants::SetQuadraticFlag(flag); }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

    // 0x6A has bits 1, 3, 5 and 6 set, one for each accepted mode. Mode 5 shifts it to 3, whose
    // low bit is 1; mode 4 shifts it to 6, whose low bit is 0. The range test must come first,
    // because shifting by a negative count is undefined.
    static bool isValidMode(int mode) { return mode >= 0 && mode <= 6 && ((0x6A >> mode) & 1) != 0; }

private:
    int ftmsRawMode_ = 0;
    // The initial value has to be a mode that isValidMode accepts; 0 would belong to the other
    // class.
    int calibMode_ = 1;
};

/// beta (stored negated as a0) and freq high (a1).
class CalibrationConstantsFunctionalFTMS04 : public virtual ICalibrationConstantsFunctionalFTMS04,
                                             public virtual ICalibrationSerializationConstants,
                                             public virtual ICalibrationDeserializationConstants,
                                             public virtual LinearFunctionalConstants {
public:
    CalibrationConstantsFunctionalFTMS04();
    CalibrationConstantsFunctionalFTMS04(double beta, double freqHigh);
    CalibrationConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode);
    CalibrationConstantsFunctionalFTMS04(double beta, double freqHigh, int calibMode, int ftmsRawMode);
    // As in the class above, the storage base must be named here, or the copy would start with
    // default coefficients.
    CalibrationConstantsFunctionalFTMS04(const CalibrationConstantsFunctionalFTMS04& other)
        : ICloneable(other),
          LinearFunctionalConstants(other),
          ftmsRawMode_(other.ftmsRawMode_),
          calibMode_(other.calibMode_) {}

    std::unique_ptr<ICloneable> Clone() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& mode) override;
    bool IsEqual(ICalibrationConstantsFunctionalPtr other) const override;
    int GetType() const override { return 3; }
    void AssimilateIndexOffset(double) override { ftmsRawMode_ = 0; }
    std::string ToString() const override;

    int GetFtmsRawMode() const override { return ftmsRawMode_; }
    void SetFtmsRawMode(const int& mode) override { ftmsRawMode_ = mode; }
    bool IsFtmsFlagSet() const override { return false; }

    // The sign is turned on both ways: SetBeta(2.5) stores a0 = -2.5 and GetBeta returns 2.5. Code
    // that reads a0 directly sees the negated value, unlike in the class for modes 1, 3, 5 and 6.
    double GetBeta() const override { return -GetA0(); }
    void SetBeta(const double& v) override { SetA0(-v); }
    double GetFreqHigh() const override { return GetA1(); }
    void SetFreqHigh(const double& v) override { SetA1(v); }

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

    // Clearing bit 2 leaves 0 only for 0 and 4; mode 5 leaves 1 and a negative mode leaves its
    // high bits, so both are refused.
    static bool isValidMode(int mode) { return (mode & ~4) == 0; }

private:
    int ftmsRawMode_ = 0;
    int calibMode_ = 0;
};

}  // namespace vexo::calibration::Constants
