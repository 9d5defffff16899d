/*
 * Holds the results of the deconvolution: components with the peaks of one charge state, compounds
 * made of components, and the list that maps each assigned peak to its component. Components point
 * back to their compound and the map points at components, both through raw pointers, so much of
 * the copy, move, add and remove code serves to keep these pointers right. The map identifies a
 * peak by its Index value, and when compounds share a peak, the one later in the list owns it.
 */
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_component.hpp"

#include "peak_fields.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm {

using detail::mzOf;

std::string peakText(const MsDeconvolutionPeak& p) {
    std::ostringstream os;
    os << "Deconvoluted Peak: {mz = " << p.get<tags::MZ>() << ", idx = " << p.get<tags::Index>()
       << ", I = " << p.get<tags::Intensity>() << ", fwhm = " << p.get<tags::FWHM<tags::MZ>>()
       << ", predicted mz = " << p.get<PredictedMz>() << ", predicted neutral mass = " << p.get<NeutralMass>() << "}";
    return os.str();
}

std::ostream& operator<<(std::ostream& os, const MsDeconvolutionComponentStatistics& s) {
    os << "<MsDeconvolutionComponentStatistics>" << std::endl
       << "Average MZ = " << s.averageMz << std::endl
       << "Centroid MZ = " << s.centroidMz << std::endl
       << "Sum Intensity = " << s.sumIntensity << std::endl
       << "</MsDeconvolutionComponentStatistics>" << std::endl;
    return os;
}

const MsDeconvolutionPeak& MsDeconvolutionComponent::getMainPeak() const {
    if (!hasMainPeak()) {
        VEXO_THROW(std::runtime_error(
            "Can't get main peak because it has not been designated. Use 'hasMainPeak' to check first. This "
            "component: " +
            toString(*this)));
    }
    return peaks.getRow(static_cast<std::size_t>(mainPeakIdx));
}

void MsDeconvolutionComponent::setMainPeakIdx(int idx) {
    if (idx < 0 || static_cast<std::size_t>(idx) >= peaks.size()) {
        VEXO_THROW(std::invalid_argument(
            "MsDeconvolutionComponent::setMainPeakIdx: idx must fulfill 0 <= idx < peaks.size(). idx given is '" +
            std::to_string(idx) + "'"));
    }
    mainPeakIdx = idx;
}

void MsDeconvolutionComponent::setMainPeak(const MsDeconvolutionPeak& peak) {
    const auto it = std::find(peaks.begin(), peaks.end(), peak);
    if (it == peaks.end()) {
        VEXO_THROW(std::invalid_argument(
            "MsDeconvolutionComponent::setMainPeak: main peak must be contained in the peaklist of this component"));
    }
    mainPeakIdx = static_cast<int>(it - peaks.begin());
}

// Keeps the peaks in ascending m/z, which the binary search itself depends on; a peak whose m/z is
// already present goes behind its equals. mainPeakIdx is a position and is not shifted here, so
// designate the main peak after the last insertion.
void MsDeconvolutionComponent::insertPeak(const MsDeconvolutionPeak& peak) {
    const double mz = mzOf(peak);
    const auto at = std::upper_bound(peaks.begin(), peaks.end(), mz,
                                     [](double value, const MsDeconvolutionPeak& p) { return value < mzOf(p); });
    // The handle table only appends; components are short, so rebuilding is cheap.
    MsDeconvolutionPeaks rebuilt;
    rebuilt.reserve(peaks.size() + 1);
    for (auto it = peaks.begin(); it != at; ++it) rebuilt.push_back(*it);
    rebuilt.push_back(peak);
    for (auto it = at; it != peaks.end(); ++it) rebuilt.push_back(*it);
    peaks = std::move(rebuilt);
}

// averageMz weights m/z by intensity, centroidMz by the square root of it, which gives weak peaks
// more say: m/z 500 at intensity 100 and 501 at 400 give 500.8 and 500.667. Without peaks both are
// 0/0, that is NaN.
MsDeconvolutionComponentStatistics MsDeconvolutionComponent::calculateStatistics() const {
    float sum = 0.0f;
    double weighted = 0.0;
    double sqrtSum = 0.0;
    double sqrtWeighted = 0.0;
    for (const auto& p : peaks) {
        const float intensity = p.get<tags::Intensity>();
        const float root = std::sqrt(intensity);
        sum += intensity;
        weighted += static_cast<double>(intensity) * mzOf(p);
        sqrtSum += root;
        sqrtWeighted += static_cast<double>(root) * mzOf(p);
    }
    MsDeconvolutionComponentStatistics s;
    s.sumIntensity = sum;
    s.averageMz = weighted / static_cast<double>(sum);
    s.centroidMz = sqrtWeighted / sqrtSum;
    return s;
}

const MsDeconvolutionCompound& MsDeconvolutionComponent::getParent() const {
    if (parent == nullptr) {
        VEXO_THROW(std::runtime_error("Trying to get parent of a component, but it is a nullptr!"));
    }
    return *parent;
}

std::ostream& operator<<(std::ostream& os, const MsDeconvolutionComponent& c) {
    os << "<MsDeconvolutionComponent>" << std::endl;
    if (c.charge) {
        os << "Charge = " << *c.charge << std::endl;
    } else {
        os << "unknown charge" << std::endl;
    }
    os << "<Peaks>" << std::endl << "    MZ Idx Intensity FWHM<MZ> PredictedMz" << std::endl;
    // Checks the index itself instead of calling getMainPeak, whose error text is made by this
    // operator and would lead back here. The 0 used as mainIndex without a main peak is never
    // compared, because hasMain is tested first.
    const bool hasMain = c.hasMainPeak() && static_cast<std::size_t>(c.mainPeakIdx) < c.peaks.size();
    const std::uint64_t mainIndex =
        hasMain ? c.peaks.getRow(static_cast<std::size_t>(c.mainPeakIdx)).get<tags::Index>() : 0;
    for (const auto& p : c.peaks) {
        os << (hasMain && p.get<tags::Index>() == mainIndex ? "[x] " : "    ") << p.get<tags::MZ>() << " "
           << p.get<tags::Index>() << " " << p.get<tags::Intensity>() << " " << p.get<tags::FWHM<tags::MZ>>() << " "
           << p.get<PredictedMz>() << std::endl;
    }
    os << "</Peaks>" << std::endl;
    if (c.statistics) os << *c.statistics;
    os << "</MsDeconvolutionComponent>" << std::endl;
    return os;
}

std::string toString(const MsDeconvolutionComponent& component) {
    std::ostringstream os;
    os << component;
    return os.str();
}

// NaN marks mass and score as not yet computed. Ordered comparisons with NaN are false, so test
// for it with std::isnan before ranking compounds.
MsDeconvolutionCompound::MsDeconvolutionCompound()
    : neutralMass(std::numeric_limits<double>::quiet_NaN()), score(std::numeric_limits<double>::quiet_NaN()) {}

// The copied components still point at the source compound; without the reset getParent would
// return the source, or dangle once that is gone.
MsDeconvolutionCompound::MsDeconvolutionCompound(const MsDeconvolutionCompound& other)
    : neutralMass(other.neutralMass), score(other.score), components(other.components) {
    resetParents();
}

// Has to stay noexcept: a growing std::vector then moves compounds instead of copying them, and
// the component vector hands over its elements without relocating them.
// MsDeconvolutionCompoundList::add needs this, as its map holds component addresses.
MsDeconvolutionCompound::MsDeconvolutionCompound(MsDeconvolutionCompound&& other) noexcept
    : neutralMass(other.neutralMass), score(other.score), components(std::move(other.components)) {
    resetParents();
}

MsDeconvolutionCompound& MsDeconvolutionCompound::operator=(const MsDeconvolutionCompound& other) {
    if (this != &other) {
        neutralMass = other.neutralMass;
        score = other.score;
        components = other.components;
        resetParents();
    }
    return *this;
}

MsDeconvolutionCompound& MsDeconvolutionCompound::operator=(MsDeconvolutionCompound&& other) noexcept {
    if (this != &other) {
        neutralMass = other.neutralMass;
        score = other.score;
        components = std::move(other.components);
        resetParents();
    }
    return *this;
}

void MsDeconvolutionCompound::resetParents() {
    for (auto& c : components) c.parent = this;
}

// Writes through the peak handles into the peak table, which is why a const method can do it; a
// later call for another compound with the same table row overwrites the values. The neutralMass
// parameter hides the member, so the mass passed in counts, not the stored one.
void MsDeconvolutionCompound::calculatePredictedPeakMzs(double adductMz, double neutralMass) const {
    constexpr double kIsotopeSpacing = 1.003344;
    for (const auto& c : components) {
        if (!c.hasMainPeak()) {
            const auto logger =
                vexo::logging::Logger::getLogger("algorithm.MsDeconvolutionComponent.calculatePredictedPeakMzs");
            VEXO_LOG_ERROR(logger) << "Trying to calculate predicted mzs for component without main peak! Skipping "
                                      "that component. (in Compound at M = "
                                   << neutralMass << ")";
            continue;
        }
        // The magnitude is enough because adductMz already carries the sign.
        const int z = std::abs(c.charge.value_or(0));
        for (const auto& p : c.peaks) {
            const double mass = (mzOf(p) - adductMz) * z;
            // k counts the isotope steps above the neutral mass. With neutralMass 1000, z 2 and
            // adductMz 1.007825, m/z 501.51 gives mass 1001.00435, k = trunc(1.50435) = 1 and a
            // predicted m/z of 1001.003344 / 2 + 1.007825 = 501.509497.
            const double k = std::trunc(mass - neutralMass + 0.5);
            auto& table = *p.table();
            const auto row = static_cast<std::size_t>(p.index());
            table.value<NeutralMass>(row) = mass;
            table.value<PredictedMz>(row) = (neutralMass + k * kIsotopeSpacing) / z + adductMz;
        }
    }
}

std::size_t MsDeconvolutionCompound::peakCount() const {
    std::size_t n = 0;
    for (const auto& c : components) n += c.peaks.size();
    return n;
}

// Compares only the peaks, component by component in their order; neutral mass, score and charge
// play no part. remove finds its compound this way, so a copy with a different score still
// matches.
bool operator==(const MsDeconvolutionCompound& a, const MsDeconvolutionCompound& b) {
    if (a.components.size() != b.components.size()) return false;
    for (std::size_t i = 0; i < a.components.size(); ++i) {
        const auto& pa = a.components[i].peaks;
        const auto& pb = b.components[i].peaks;
        if (pa.size() != pb.size() || !std::equal(pa.begin(), pa.end(), pb.begin())) return false;
    }
    return true;
}

// The map is not copied, because its pointers lead to the components of other; it is built anew
// over this list's own.
MsDeconvolutionCompoundList::MsDeconvolutionCompoundList(const MsDeconvolutionCompoundList& other)
    : peaks(other.peaks), compounds(other.compounds), adductName(other.adductName), adductMz(other.adductMz) {
    rebuildAssigned();
}

MsDeconvolutionCompoundList::MsDeconvolutionCompoundList(MsDeconvolutionCompoundList&& other) noexcept
    : peaks(std::move(other.peaks)),
      compounds(std::move(other.compounds)),
      assigned(std::move(other.assigned)),
      adductName(std::move(other.adductName)),
      adductMz(other.adductMz) {
    // A moved-from map may still hold entries, and they would point at components that now belong
    // to this list.
    other.assigned.clear();
}

MsDeconvolutionCompoundList& MsDeconvolutionCompoundList::operator=(const MsDeconvolutionCompoundList& other) {
    if (this != &other) {
        peaks = other.peaks;
        compounds = other.compounds;
        adductName = other.adductName;
        adductMz = other.adductMz;
        rebuildAssigned();
    }
    return *this;
}

MsDeconvolutionCompoundList& MsDeconvolutionCompoundList::operator=(MsDeconvolutionCompoundList&& other) noexcept {
    if (this != &other) {
        peaks = std::move(other.peaks);
        compounds = std::move(other.compounds);
        // Component addresses survive a move of the compound vector, so the map stays valid.
        assigned = std::move(other.assigned);
        adductName = std::move(other.adductName);
        adductMz = other.adductMz;
        other.assigned.clear();
    }
    return *this;
}

void MsDeconvolutionCompoundList::add(const MsDeconvolutionCompound& compound) {
    compounds.push_back(compound);
    // Same result as a full rebuild: the new compound is the last, so its peaks win, and
    // growing the vector moves compounds without moving their components.
    auto& added = compounds.back();
    for (auto& component : added.components) {
        component.parent = &added;
        for (const auto& p : component.peaks) assigned[p.get<tags::Index>()] = &component;
    }
}

void MsDeconvolutionCompoundList::remove(const MsDeconvolutionCompound& compound) {
    const auto it = std::find(compounds.begin(), compounds.end(), compound);
    if (it == compounds.end()) {
        VEXO_THROW(std::runtime_error("Tried to remove non-existing compound from list."));
    }
    // Deleting just the removed peaks' entries would not do: if compounds A and B share a peak and
    // B owns it, removing B must hand the peak back to A, which the rebuild does. The argument may
    // be an element of this very list, so it is not used after the erase.
    compounds.erase(it);
    assigned.clear();
    rebuildAssigned();
}

bool MsDeconvolutionCompoundList::isAssigned(const MsDeconvolutionPeak& peak) const {
    return assigned.count(peak.get<tags::Index>()) != 0;
}

// The pointer leads into this list. It survives add, but not the removal of its compound, reset or
// an assignment to the list.
const MsDeconvolutionComponent* MsDeconvolutionCompoundList::assignedComponent(const MsDeconvolutionPeak& peak) const {
    const auto it = assigned.find(peak.get<tags::Index>());
    return it == assigned.end() ? nullptr : it->second;
}

// The map is cleared together with the compounds because its entries must not outlive the
// components. adductName and adductMz keep their values.
void MsDeconvolutionCompoundList::reset() {
    peaks = MsDeconvolutionPeaks();
    compounds.clear();
    assigned.clear();
}

// Goes through the compounds in list order, so a shared peak ends up with the last one holding it.
// The parent pointers are set again as well, to the compounds' present addresses.
void MsDeconvolutionCompoundList::rebuildAssigned() {
    assigned.clear();
    for (auto& compound : compounds) {
        for (auto& component : compound.components) {
            component.parent = &compound;
            for (const auto& p : component.peaks) assigned[p.get<tags::Index>()] = &component;
        }
    }
}

}  // namespace vexo::algorithm
