/*
 * Describes a frequency axis by its low end, its width and the number of points, and offers it
 * through the linear interface as a0 and a1. No field holds a0 or a1. Two private helpers supply
 * the start and the number of steps, and both depend on a mode field, so changing a mode changes
 * the axis without touching the frequencies.
 */
#pragma once
// Physical constants of FTMS spectra: the linear frequency grid over the spectrum index.

#include <vexo/calibration/interfaces/constants.hpp>

namespace vexo::calibration::Constants {

class CalibrationConstantsPhysicalFTMS : public virtual ICalibrationConstantsPhysicalFTMS,
                                         public virtual ICalibrationConstantsPhysicalLinear,
                                         public virtual ICalibrationSerializationConstants,
                                         public virtual ICalibrationDeserializationConstants {
public:
    CalibrationConstantsPhysicalFTMS() = default;
    // Both modes stay 0 here, which means size - 1 steps and a start at freqLow until the mode
    // setters are called.
    CalibrationConstantsPhysicalFTMS(double freqLow, double freqWidth, int size)
        : freqLow_(freqLow), freqWidth_(freqWidth), size_(size) {}
    CalibrationConstantsPhysicalFTMS(const CalibrationConstantsPhysicalFTMS&) = default;

    std::unique_ptr<ICloneable> Clone() const override;

    bool IsEqual(ICalibrationConstantsPhysicalPtr other) const override;
    // Takes the smaller of the two ends, so a descending axis works too: 900 and 100 give 100.
    // Width and size keep their values.
    void SetRawStart(double raw, double rawEnd, double) override { freqLow_ = raw > rawEnd ? rawEnd : raw; }
    void AssimilateIndexOffset(double indexOffset) override;
    std::string ToString() const override;

    int GetCalibMode() const override { return calibMode_; }
    void SetCalibMode(const int& v) override { calibMode_ = v; }
    int GetFtmsRawMode() const override { return ftmsRawMode_; }
    void SetFtmsRawMode(const int& v) override { ftmsRawMode_ = v; }
    double GetFreqLow() const override { return freqLow_; }
    void SetFreqLow(const double& v) override { freqLow_ = v; }
    double GetFreqWidth() const override { return freqWidth_; }
    void SetFreqWidth(const double& v) override { freqWidth_ = v; }
    int GetSize() const override { return size_; }
    void SetSize(const int& v) override { size_ = v; }

    double GetA0() const override;
    double GetA1() const override;

    void SerializeToString(std::string& text) const override;
    std::string DeserializeFromString(std::string text) override;

private:
    // In raw mode 1 the axis starts at 0 and freqLow_ is left out, though it stays stored and
    // counts again once the mode changes.
    double base() const { return ftmsRawMode_ == 1 ? 0.0 : freqLow_; }
    /// Indexes per frequency width: size in modes 4 to 6, size - 1 otherwise (formed as a real, so no size overflows).
    double divisor() const { return calibMode_ >= 4 ? static_cast<double>(size_) : static_cast<double>(size_) - 1; }

    // Selects the divisor: with size 1024, mode 0 gives 1023 and mode 4 gives 1024.
    int calibMode_ = 0;
    int ftmsRawMode_ = 0;
    double freqLow_ = 0.0;
    double freqWidth_ = 0.0;
    int size_ = 0;
};

}  // namespace vexo::calibration::Constants
