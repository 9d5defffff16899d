/*
 * Converts linear-voltage-ramp transformators to and from the 'TCA' byte form. Writing picks the
 * path by strategy id and emits type 2; reading checks the signature, lets the fourth header byte
 * choose the layout, and builds a transformator through the usual factory. Both directions depend
 * on the same field order and widths, so a change to one needs the same change in the other.
 */
#include "vexo/calibration/tims/blob.hpp"

#include <vexo/binaryio/heap_binary.hpp>
#include <vexo/binaryio/scalars.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <cstdint>
#include <string>

namespace vexo::calibration::tims {

namespace {

constexpr unsigned char SignatureT = 'T';
constexpr unsigned char SignatureC = 'C';
constexpr unsigned char SignatureA = 'A';

std::vector<unsigned char> serializeLinearVoltageRamp(const ILinearVoltageRampBasedTransformator& trafo) {
    binaryio::OHeapBinary out;
    out << SignatureT << SignatureC << SignatureA << static_cast<std::uint8_t>(2);
    if (trafo.getDegree() != 1) VEXO_THROW(std::runtime_error("LVR: Can't serialize degrees other than 1."));
    const LinearVoltageRamp ramp = trafo.getVoltageRamp();
    // The ramp holds 32-bit integers but the blob has 16-bit fields, so 70000 must throw here; the
    // casts below would wrap it to 4464.
    if (ramp.ndelay < 0 || ramp.ndelay > 65535 || ramp.ncycles > 65535) {
        VEXO_THROW(std::runtime_error("Range overflow."));
    }
    out << static_cast<std::uint16_t>(ramp.ndelay) << static_cast<std::uint16_t>(ramp.ncycles) << ramp.vstart
        << ramp.vend << trafo.getTransitTime() << static_cast<std::uint16_t>(1);
    for (double c : trafo.getCoefficients()) out << c;
    return out.buffer();
}

std::unique_ptr<ITransformator> readBlob(const std::vector<unsigned char>& blob) {
    binaryio::IHeapBinary in(blob.data(), blob.size());
    unsigned char header[4];
    in.read(header, 4);
    if (header[0] != SignatureT || header[1] != SignatureC || header[2] != SignatureA) {
        VEXO_THROW(CantInterpretBlobError("Missing signature 'TCA'."));
    }
    std::uint16_t ndelay = 0, ncycles = 0, degree = 0;
    double vstart = 0, vend = 0, transitTime = 0;
    if (header[3] == 1) {
        // Type 1 stores the voltages as offsets from a: with a = 250, b = 50, c = 210 the ramp
        // becomes 200 V to 40 V.
        double a = 0, b = 0, c = 0;
        in >> ndelay >> ncycles >> a >> b >> c >> transitTime >> degree;
        vstart = a - b;
        vend = a - c;
    } else if (header[3] == 2) {
        in >> ndelay >> ncycles >> vstart >> vend >> transitTime >> degree;
    } else {
        VEXO_THROW(
            CantInterpretBlobError("Unknown transformator type " + std::string(1, static_cast<char>(header[3]))));
    }
    // Tested before the coefficients are read, because the four doubles that follow are the layout
    // of degree 1 only.
    if (degree != 1) VEXO_THROW(CantInterpretBlobError("LVR: unsupported degree != 1."));
    double c0 = 0, c1 = 0, vmin = 0, vmax = 0;
    in >> c0 >> c1 >> vmin >> vmax;
    // The ramp and the factory report bad values as std::invalid_argument, which the handler in
    // deserializeFromBlob lets through.
    const LinearVoltageRamp ramp(ndelay, ncycles, vstart, vend);
    return makeLinearVoltageRampBasedTransformator(ramp, transitTime, c0, c1, vmin, vmax);
}

}  // namespace

std::vector<unsigned char> serializeToBlob(const ITransformator& transformator) {
    switch (transformator.getStrategy()) {
        case 1: VEXO_THROW(std::invalid_argument("No serialization support for this transformator type."));
        case LinearVoltageRampStrategy:
            return serializeLinearVoltageRamp(dynamic_cast<const ILinearVoltageRampBasedTransformator&>(transformator));
        default: VEXO_THROW(std::invalid_argument("Unknown transformator type."));
    }
}

std::unique_ptr<ITransformator> deserializeFromBlob(const std::vector<unsigned char>& blob) {
    if (blob.empty()) VEXO_THROW(CantInterpretBlobError("Empty blob."));
    try {
        return readBlob(blob);
    } catch (const binaryio::BinaryFailure& e) {
        // Only stream failures, such as a blob that ends early, are translated; errors raised by
        // readBlob itself keep their text.
        VEXO_THROW(CantInterpretBlobError(std::string("binaryio error: ") + e.what()));
    }
}

}  // namespace vexo::calibration::tims
