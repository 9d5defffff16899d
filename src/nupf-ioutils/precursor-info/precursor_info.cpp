/*
 * Builds, copies, moves and prints the record of one MS/MS precursor and its optional ion-mobility
 * part. Copying is left to the members, while both move operations are written out by hand and
 * share one helper for the frame-id list. A field added to the class must therefore be added to
 * both moves as well, or it is silently dropped there. The text forms print numbers through one
 * formatter, and the precursor's text embeds that of its ion-mobility part.
 */
#include "vexo/algorithm/precursor_info.hpp"

#include <cstdio>

namespace vexo::algorithm {
namespace {

std::string f6(double v) {
    // The largest double needs 309 digits before the point, so sign, point and six decimals still
    // fit; NaN prints as a word.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

/// The values of `from` with its frame-id list taken over; `from` keeps an empty list.
DorixInfo takeOver(DorixInfo& from) {
    DorixInfo to(from.parentFrameId, from.peakMobility, from.mobilityWindow);
    to.msmsFrameIds = std::move(from.msmsFrameIds);
    // A moved-from vector has unspecified contents, so clearing it is what guarantees the empty
    // list.
    from.msmsFrameIds.clear();
    return to;
}

}  // namespace

// The MS/MS frame ids are not part of the text.
std::string DorixInfo::toString() const {
    return "DorixInfo { parent frame id = " + std::to_string(parentFrameId) + ", peak mobility = " + f6(peakMobility) +
           ", mobility window = [" + f6(mobilityWindow.first) + "," + f6(mobilityWindow.second) + "]}";
}

// Leaves readingOrder at 0 and dorixInfo empty; callers set them afterwards.
PrecursorInfo::PrecursorInfo(std::uint64_t precursorId, double retentionTime, double collisionEnergy,
                             std::int32_t charge, double monoisotopicMz, double isolationMz, double isolationIndex,
                             std::pair<double, double> isolationWindow, std::int32_t fragmentationMode)
    : precursorId(precursorId),
      retentionTime(retentionTime),
      collisionEnergy(collisionEnergy),
      charge(charge),
      monoisotopicMz(monoisotopicMz),
      isolationMz(isolationMz),
      isolationIndex(isolationIndex),
      isolationWindow(isolationWindow),
      fragmentationMode(fragmentationMode) {}

PrecursorInfo::PrecursorInfo(const PrecursorInfo& other) = default;

PrecursorInfo::PrecursorInfo(PrecursorInfo&& other) noexcept
    : precursorId(other.precursorId),
      readingOrder(other.readingOrder),
      retentionTime(other.retentionTime),
      collisionEnergy(other.collisionEnergy),
      charge(other.charge),
      monoisotopicMz(other.monoisotopicMz),
      isolationMz(other.isolationMz),
      isolationIndex(other.isolationIndex),
      isolationWindow(other.isolationWindow),
      fragmentationMode(other.fragmentationMode) {
    // The source keeps its dorixInfo engaged with the scalar values; only its frame list is
    // emptied.
    if (other.dorixInfo) dorixInfo = takeOver(*other.dorixInfo);
}

PrecursorInfo& PrecursorInfo::operator=(const PrecursorInfo& other) = default;

PrecursorInfo& PrecursorInfo::operator=(PrecursorInfo&& other) noexcept {
    if (this == &other) return *this;
    precursorId = other.precursorId;
    readingOrder = other.readingOrder;
    retentionTime = other.retentionTime;
    collisionEnergy = other.collisionEnergy;
    charge = other.charge;
    monoisotopicMz = other.monoisotopicMz;
    isolationMz = other.isolationMz;
    isolationIndex = other.isolationIndex;
    isolationWindow = other.isolationWindow;
    fragmentationMode = other.fragmentationMode;
    if (other.dorixInfo) {
        dorixInfo = takeOver(*other.dorixInfo);
    } else {
        // Without the reset the target would keep the ion-mobility part of its previous precursor.
        dorixInfo.reset();
    }
    return *this;
}

// Monoisotopic m/z, isolation index and reading order are not printed.
std::string PrecursorInfo::toString() const {
    std::string s = "PrecursorInfo { Spectrum/Precursor #" + std::to_string(precursorId) +
                    ", RT = " + f6(retentionTime) + ", Collision Energy = " + f6(collisionEnergy) +
                    " [eV], charge = " + std::to_string(charge) + ", isolation mz = " + f6(isolationMz) +
                    ", isolation window = [" + f6(isolationWindow.first) + "," + f6(isolationWindow.second) +
                    "], fragmentation mode = " + std::to_string(fragmentationMode);
    if (dorixInfo) s += ", " + dorixInfo->toString();
    return s + "}";
}

}  // namespace vexo::algorithm
