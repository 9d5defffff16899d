#pragma once
// The calibration blob of the older analysis format and the calibrator file: reading a whole blob
// into a transformator, and the block writers behind each transformator's SerializeToBlob.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <vector>

namespace vexo::calibration {

class ICalibrationTransformatorPSD;
class ICalibrationTransformatorVORP;

/// The transformator of a blob (HPC decorator and extension applied); empty for an empty blob or a
/// type code without calibration.
ICalibrationTransformatorPtr deserializeFromRuvBlob(const std::vector<unsigned char>& blob);

namespace CCOConversionUtil {
/// Legacy compensation mode of types 2, 3 and 12: stored 0 -> 2, 1 -> 1, other -> 0.
int legacyToCompensationMode(std::int32_t stored);
/// 1 and 3 -> 1, 2 -> 0, other -> 255.
std::int32_t compensationModeToLegacy(int mode);

/// Blocks of a TOF1 transformator (types 1 to 4, by mode information and compensation).
void appendTof1Block(const ICalibrationTransformator& t, std::vector<unsigned char>& blob);
/// Blocks of a TOF2 transformator (types 9 to 12).
void appendTof2Block(const ICalibrationTransformator& t, std::vector<unsigned char>& blob);
/// The 56-byte FTMS block.
void appendFtmsBlock(const ICalibrationTransformatorFTMS& t, std::vector<unsigned char>& blob);
/// The 40-byte ion-trap block.
void appendIonTrapBlock(const ICalibrationTransformator& t, std::vector<unsigned char>& blob);
/// The 16-byte linear block.
void appendLinearBlock(const ICalibrationTransformator& t, std::vector<unsigned char>& blob);
/// The 104-byte PSD block (type 6) and its SPC and OCP coefficients; only the PSDZELB mode (2) is written.
void appendPsdBlock(const ICalibrationTransformatorPSD& t, std::vector<unsigned char>& blob);
/// The 104-byte first-generation fragment-mode block (type 7) and its VORP coefficients.
void appendVorp1Block(const ICalibrationTransformatorVORP& t, std::vector<unsigned char>& blob);
/// The 100-byte second-generation fragment-mode block (type 8), its polynomial records and VC0 values.
void appendVorp2Block(const ICalibrationTransformatorVORP& t, std::vector<unsigned char>& blob);
/// The HPC block and its coefficients.
void appendHpcBlock(const ICalibrationTransformatorHPC& t, std::vector<unsigned char>& blob);
}  // namespace CCOConversionUtil

}  // namespace vexo::calibration
