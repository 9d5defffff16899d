#pragma once
// Point functors and the batch and range loops of the transformators.
//
// Inputs from kMinParallelBatch elements on go through the blocked loop (never nested inside another
// parallel region); a point that fails there does not stop the other threads, and the loop ends with
// one summary error. The loop starts an OpenMP team only from kMinParallelPoints elements on and when
// more than one thread may run: below that, starting the team and meeting at its barrier costs more
// than the conversions themselves, so the same loop runs on the calling thread outside any parallel
// region (a region entered with one thread still allocates its team, and the runtime ends the
// process when that fails, as it can under an address-space limit).

#include <vexo/diag/stack_trace.hpp>

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::calibration {

namespace detail {
/// The 32-bit index of a fractional index: x + 0.5 truncated toward zero, saturating at the int range
/// (NaN gives INT_MIN).
inline int roundIndex(double x) {
    const double y = x + 0.5;
    if (y >= 2147483648.0) return INT_MAX;
    if (!(y > -2147483649.0)) return INT_MIN;
    return static_cast<int>(y);
}

/// The 32-bit index of a bound: truncated toward zero, saturating like roundIndex (NaN gives INT_MIN).
inline int truncateIndex(double x) {
    if (x >= 2147483647.0) return INT_MAX;
    if (!(x > -2147483649.0)) return INT_MIN;
    return static_cast<int>(x);
}

/// Integer part of a stored value as int32, saturated at the int range (NaN gives 0).
inline std::int32_t truncateInt32(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return INT32_MAX;
    if (x <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(x);
}
}  // namespace detail

namespace Functors {

/// Vectors from this size on are converted in parallel; index ranges from kMinParallelRange on.
constexpr std::size_t kMinParallelBatch = 100;
constexpr std::int64_t kMinParallelRange = 8;
/// Elements handed to a thread at a time in the parallel loops.
constexpr std::int64_t kParallelBlock = 64;
/// Fewest elements for which a loop starts an OpenMP team (measured with bench_calibration_core's
/// BatchOfN: about 12 ns per point, so smaller batches finish serially before a team is up).
constexpr std::int64_t kMinParallelPoints = 8192;

[[noreturn]] void throwTransformationFailed();

/// Whether a loop over n elements starts an OpenMP team.
inline bool startsTeam(std::int64_t n) {
    return n >= kMinParallelPoints && !omp_in_parallel() && omp_get_max_threads() > 1;
}

/// Runs body(i) for i in [0, n) in parallel; returns true when any call threw. A thread stops
/// converting once one of its calls failed; the other threads go on.
template <class Body>
bool parallelConvert(std::int64_t n, Body&& body) {
    bool failed = false;
    const std::int64_t blocks = (n + kParallelBlock - 1) / kParallelBlock;
    if (!startsTeam(n)) {
        // The calling thread alone: it stops at its first failure.
        try {
            for (std::int64_t i = 0; i < n; ++i) body(i);
        } catch (...) {
            return true;
        }
        return false;
    }
#pragma omp parallel for schedule(dynamic, 1) reduction(|| : failed)
    for (std::int64_t b = 0; b < blocks; ++b) {
        if (failed) continue;
        const std::int64_t end = std::min(n, (b + 1) * kParallelBlock);
        // A failing element keeps its value and ends this thread's conversions; others go on.
        try {
            for (std::int64_t i = b * kParallelBlock; i < end; ++i) body(i);
        } catch (...) {
            failed = true;
        }
    }
    return failed;
}

inline bool runInParallel(std::size_t n) { return n >= kMinParallelBatch && !omp_in_parallel(); }

/// Converts every element in place.
template <class F, class V>
void BatchTransformation(const F& f, V& values) {
    const std::size_t n = values.size();
    if (n == 0) return;
    if (runInParallel(n)) {
        auto* data = values.data();
        if (parallelConvert(static_cast<std::int64_t>(n), [&](std::int64_t i) { data[i] = f(data[i]); })) {
            throwTransformationFailed();
        }
        return;
    }
    for (auto& v : values) v = f(v);
}

/// Converts `input` into `output` (emptied and resized first; failed elements stay 0).
template <class F, class In, class Out>
void BatchTransformation(const F& f, const In& input, Out& output) {
    output.clear();
    output.resize(input.size());
    const std::size_t n = input.size();
    if (n == 0) return;
    const auto* in = input.data();
    auto* out = output.data();
    if (runInParallel(n)) {
        if (parallelConvert(static_cast<std::int64_t>(n), [&](std::int64_t i) { out[i] = f(in[i]); })) {
            throwTransformationFailed();
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

[[noreturn]] void throwInvalidRange(std::int32_t first, std::int32_t last);

/// f(first) ... f(last) into dest.
template <class F, class Dest>
void RangeTransformation(const F& f, std::int32_t first, std::int32_t last, Dest& dest) {
    if (last < first) throwInvalidRange(first, last);
    const std::int64_t n = static_cast<std::int64_t>(last) - first + 1;
    if (omp_in_parallel() || n < kMinParallelRange) {
        dest.clear();
        if (static_cast<std::int64_t>(dest.capacity()) < n) dest.reserve(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) dest.push_back(f(static_cast<int>(first + i)));
        return;
    }
    dest.resize(static_cast<std::size_t>(n));
    auto* out = dest.data();
    if (parallelConvert(n, [&](std::int64_t i) { out[i] = f(static_cast<int>(first + i)); })) {
        throwTransformationFailed();
    }
}

// Point functors: each applies one single-value conversion of a transformator T without virtual dispatch.
#define VEXO_CALIB_POINT_FUNCTOR(Name, Method, In, Out)             \
    template <class T>                                              \
    struct Name {                                                   \
        const T& t;                                                 \
        explicit Name(const T& transformator) : t(transformator) {} \
        Out operator()(In x) const { return t.Method(x); }          \
    };
VEXO_CALIB_POINT_FUNCTOR(MassRawTransformFunctor, massToRawPoint, double, double)
VEXO_CALIB_POINT_FUNCTOR(RawMassTransformFunctor, rawToMassPoint, double, double)
VEXO_CALIB_POINT_FUNCTOR(MassIndexTransformFunctor, massToIndexPoint, double, int)
VEXO_CALIB_POINT_FUNCTOR(MassDIndexTransformFunctor, massToDIndexPoint, double, double)
VEXO_CALIB_POINT_FUNCTOR(DIndexMassTransformFunctor, dindexToMassPoint, double, double)
VEXO_CALIB_POINT_FUNCTOR(IndexMassTransformFunctor, indexToMassPoint, int, double)
VEXO_CALIB_POINT_FUNCTOR(IndexRawTransformFunctor, indexToRawPoint, int, double)
VEXO_CALIB_POINT_FUNCTOR(DIndexRawTransformFunctor, dindexToRawPoint, double, double)
VEXO_CALIB_POINT_FUNCTOR(RawIndexTransformFunctor, rawToIndexPoint, double, int)
VEXO_CALIB_POINT_FUNCTOR(RawDIndexTransformFunctor, rawToDIndexPoint, double, double)
#undef VEXO_CALIB_POINT_FUNCTOR

}  // namespace Functors
}  // namespace vexo::calibration
