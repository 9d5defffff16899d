/*
 * Models how wide a peak is at a given m/z: a behavior picks the formula, and a single parameter
 * means a resolution, a width or a quadratic factor depending on it. A factory fills in that pair
 * from a built-in table of instrument families and revisions, with constant resolution in every
 * case. Table misses are not errors: they give a fallback resolution and a note, which the factory
 * logs at debug level.
 */
#include "vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <limits>
#include <stdexcept>

namespace vexo::algorithm {

std::string PeakWidthBehavior::toString(type behavior) {
    switch (behavior) {
        case constantResolution: return "constantResolution";
        case constantWidth: return "constantWidth";
        case ftmw: return "ftmw";
    }
    // The switch has no default, so a value outside the enumerators ends up here and throws, while
    // getPeakWidth logs a warning and returns NaN for it.
    VEXO_THROW(std::runtime_error("Unexpected PeakWidthBehavior."));
}

double PeakWidthEstimator::getPeakWidth(double mz) const {
    switch (behavior) {
        case PeakWidthBehavior::constantResolution: return (1.0 / parameter) * mz;
        case PeakWidthBehavior::constantWidth: return parameter;
        case PeakWidthBehavior::ftmw: return mz * parameter * mz;
    }
    static const auto logger = logging::Logger::getLogger("vexo.algorithm.PeakWidthEstimation");
    VEXO_LOG_WARN(logger) << "Undefined peak width behavior (why is this happening?).";
    return std::numeric_limits<double>::quiet_NaN();
}

// One width stands for the whole range, taken a sixth of the way up from low, or a third for ftmw:
// 400 to 1000 is evaluated at 400 + 600 / 6 = 500. Constant width needs no such point.
double PeakWidthEstimator::getPeakWidthForRange(double low, double high) const {
    if (behavior == PeakWidthBehavior::constantWidth) return parameter;
    const double d = behavior == PeakWidthBehavior::ftmw ? 3.0 : 6.0;
    return getPeakWidth(low + (high - low) / d);
}

namespace detail {

// An empty note means the pair was recognised. Revisions are matched exactly, so an unlisted one,
// even a negative one, takes the fallback of its family; families with a single value ignore the
// revision.
ResolutionChoice resolutionForInstrument(std::int32_t family, std::int32_t revision) {
    switch (family) {
        case 1:
            if (revision == 0) return {10000.0, {}};
            if (revision == 1) return {15000.0, {}};
            return {16000.0, "Detected new Ostrel instrument revision, using R = 16000"};
        case 2:
            if (revision == 0) return {12000.0, {}};
            if (revision == 1) return {17500.0, {}};
            return {18000.0, "Detected new Brisel instrument revision, using R = 18000"};
        case 4:
        case 5: return {40000.0, {}};
        case 6:
        case 16:
            switch (revision) {
                case 0: return {40000.0, {}};
                case 1: return {55000.0, {}};
                case 2: return {60000.0, {}};
                case 3: return {65000.0, {}};
                default: return {66000.0, "Detected new Varnix instrument revision, using R = 66000"};
            }
        case 7:
        case 9:
            if (revision == 0) return {40000.0, {}};
            if (revision == 1) return {50000.0, {}};
            return {51000.0, "Detected new Tarsel instrument revision, using R = 51000"};
        case 8: return {21000.0, {}};
        case 256:
        case 264: return {10000.0, {}};
        case 257:
        case 258: return {20000.0, {}};
        default: return {50000.0, "Unknown instrument, using constant resolution (R = 50000)"};
    }
}

}  // namespace detail

PeakWidthEstimator makePeakWidthEstimation(std::int32_t instrumentFamily, std::int32_t instrumentRevision) {
    const auto choice = detail::resolutionForInstrument(instrumentFamily, instrumentRevision);
    if (!choice.note.empty()) {
        static const auto logger = logging::Logger::getLogger("vexo.algorithm.makePeakWidthEstimation");
        VEXO_LOG_DEBUG(logger) << choice.note;
    }
    return PeakWidthEstimator{PeakWidthBehavior::constantResolution, choice.resolution};
}

}  // namespace vexo::algorithm
