#pragma once
// The versioned text form of a transformator: envelope, HPC block and strategy block.

#include <vexo/calibration/interfaces/transformator.hpp>

#include <iosfwd>
#include <sstream>
#include <string>

namespace vexo::calibration {

/// Reads one HPC block; an empty pointer for order 0. The use flag read goes to `use`.
ICalibrationPolynomialHPCPtr deserializeFromStringHPC(std::istringstream& stream, bool& use);

void SerializePolynomialSimple(boost::shared_ptr<ICalibrationPolynomialSimple> polynomial, std::ostream& os);

namespace Transformation {

/// The whole text form of `transformator` replaces `text`.
void SerializeTransformatorTemplate(const ICalibrationTransformator& transformator, std::string& text);
/// Tag, blank, physical and functional constants' texts of `transformator`.
void SerializePraefixAndConstants(ICalibrationTransformatorPtr transformator, std::ostringstream& os);
/// Writes the HPC block of the chain; returns the transformator whose strategy block follows.
const ICalibrationTransformator& SerializeHPCData(const ICalibrationTransformator& transformator, std::ostream& os);
/// " V1.0CHPCData  Order ... bUse <use> endCHPCData " (order 0 when there are no coefficients).
void writeHpcBlock(std::ostream& os, const ICalibrationPolynomialHPC& polynomial, bool use);
ICalibrationPolynomialSimplePtr DeserializePolynomialSimple(std::istringstream& stream);
using calibration::SerializePolynomialSimple;

}  // namespace Transformation
}  // namespace vexo::calibration
