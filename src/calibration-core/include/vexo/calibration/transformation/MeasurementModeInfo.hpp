/*
 * Holds four byte codes that describe how a measurement was taken, with a getter and a setter for
 * each. The value 255 marks a code as not set, and IsValid holds only when none of the four has
 * it. Transformators keep their own clone of such an object.
 */
#pragma once
// The measurement mode a calibration was acquired in.

#include <vexo/calibration/interfaces/transformator.hpp>

namespace vexo::calibration::Transformation {

class MeasurementModeInfo : public virtual IMeasurementModeInfo {
public:
    /// Note the order: acquisition mode first, then polarity.
    MeasurementModeInfo(std::uint8_t acquisitionMode, std::uint8_t polarity, std::uint8_t scanMode,
                        std::uint8_t msmsLevel)
        : polarity_(polarity), acquisitionMode_(acquisitionMode), scanMode_(scanMode), msmsLevel_(msmsLevel) {}
    MeasurementModeInfo(const MeasurementModeInfo&) = default;

    // Copies the four bytes, so later changes to either object leave the other alone.
    std::unique_ptr<ICloneable> Clone() const override { return std::make_unique<MeasurementModeInfo>(*this); }

    std::uint8_t GetPolarity() const override { return polarity_; }
    void SetPolarity(const std::uint8_t& v) override { polarity_ = v; }
    std::uint8_t GetAcquisitionMode() const override { return acquisitionMode_; }
    void SetAcquisitionMode(const std::uint8_t& v) override { acquisitionMode_ = v; }
    std::uint8_t GetScanMode() const override { return scanMode_; }
    void SetScanMode(const std::uint8_t& v) override { scanMode_ = v; }
    std::uint8_t GetMSMSLevel() const override { return msmsLevel_; }
    void SetMSMSLevel(const std::uint8_t& v) override { msmsLevel_ = v; }
    // One unset code is enough to fail: arguments (1, 0, 2, 255) give acquisition mode 1, polarity
    // 0, scan mode 2 and an invalid object.
    bool IsValid() const override {
        return polarity_ != 255 && acquisitionMode_ != 255 && scanMode_ != 255 && msmsLevel_ != 255;
    }
    std::string Print() const override;

private:
    // Declared before acquisitionMode_, the reverse of the constructor's arguments; the
    // initialiser list follows this declaration order.
    std::uint8_t polarity_;
    std::uint8_t acquisitionMode_;
    std::uint8_t scanMode_;
    std::uint8_t msmsLevel_;
};

}  // namespace vexo::calibration::Transformation

namespace vexo::calibration {
// Same argument order as the constructor; as all four are bytes, swapped values compile.
IMeasurementModeInfoPtr makeMeasurementModeInfo(std::uint8_t acquisitionMode, std::uint8_t polarity,
                                                std::uint8_t scanMode, std::uint8_t msmsLevel);
}  // namespace vexo::calibration
