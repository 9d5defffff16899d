#pragma once
// The fields of one MS/MS precursor as the older-format reader fills them. The
// reader fills any record type with these public members (the precursor record of
// the MS/MS branches among them); this one serves where no other is at hand.

#include <cstdint>
#include <utility>

namespace vexo::io {

struct RuvPrecursorRecord {
    std::uint64_t precursorId = 0;
    double retentionTime = 0.0;
    double collisionEnergy = 0.0;
    std::int32_t charge = 0;
    double monoisotopicMz = 0.0;
    double isolationMz = 0.0;
    double isolationIndex = 0.0;
    std::pair<double, double> isolationWindow{0.0, 0.0};
    std::int32_t fragmentationMode = 0;
};

}  // namespace vexo::io
