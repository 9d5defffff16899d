#pragma once
// One feature or peak as the host suite receives it, with its pairs and ranges. Plain values;
// an absent optional member is sent as null.

#include "vexo/vantor/processing/corvane/common/features/string_enumerations.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexo::vantor::processing::corvane::common::features {

/// Two values; as a range `first` is the lower and `second` the upper bound.
struct DoublePair {
    double first = 0.0;
    double second = 0.0;
};

/// Never filled by this program; kept for the wire layout.
struct FloatPair {
    std::optional<float> first;
    std::optional<float> second;
};

/// Never filled by this program; kept for the wire layout.
struct DoubleFloatPair {
    std::optional<double> first;
    std::optional<float> second;
};

/// Bounds of a feature: m/z, retention time [s] and mobility (1/K0) as lower/upper pairs.
struct FeatureRanges {
    std::optional<DoublePair> mzRange;
    std::optional<DoublePair> rtRange;
    std::optional<DoublePair> reservedRange;  // never set
    std::optional<DoublePair> mobilityRange;
};

/// A feature (with its peaks in `subFeatures`), a peak, or an MS/MS charge state.
struct Feature {
    std::optional<std::int32_t> id;  // feature: index in the table sent; peak: row id
    double mz = 0.0;
    std::optional<double> reservedDouble;  // never set
    std::optional<float> rt;               // [s]; sent as 0 when absent
    double intensity = 0.0;
    std::optional<float> mobility;  // 1/K0; absent for LC-MS data
    FeatureType featureType;
    std::optional<float> reservedFloat;  // never set
    std::optional<double> area;
    std::optional<double> reservedDouble2;  // never set
    std::optional<std::int32_t> charge;
    IntensityType intensityType;
    std::vector<Feature> subFeatures;
    std::optional<std::wstring> annotation;       // "M" marks the main peak of a feature
    std::optional<DoubleFloatPair> reservedPair;  // never set
    std::optional<FeatureRanges> ranges;
};

}  // namespace vexo::vantor::processing::corvane::common::features
