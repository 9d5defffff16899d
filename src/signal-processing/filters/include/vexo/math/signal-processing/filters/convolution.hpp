#pragma once
// Finite-impulse-response filtering of a sampled sequence. The output has the
// input's length; the input is extended at both ends so that the kernel can be
// centred on every sample.

#include "vexo/diag/stack_trace.hpp"

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace vexo::math {

namespace boundary_value_options {
enum options {
    Zero = 0,      ///< pad with zeros
    Constant = 1,  ///< repeat the first and the last sample
    Circular = 2,  ///< wrap around
    Mirror = 3     ///< reflect, the edge sample included
};
}  // namespace boundary_value_options

namespace detail {

/// Fills `extended` with h = (fsize - 1) / 2 extension values, the input, and h
/// extension values.
template <class InputIt, class T>
void prepareData(InputIt first, InputIt last, std::size_t fsize, std::vector<T>& extended,
                 boundary_value_options::options boundary) {
    const std::vector<T> data(first, last);
    const std::size_t n = data.size();
    const std::size_t h = fsize == 0 ? 0 : (fsize - 1) / 2;
    if (n < h) VEXO_THROW(std::invalid_argument("data size must be >= fsize/2"));

    extended.clear();
    extended.reserve(n + 2 * h);
    switch (boundary) {
        case boundary_value_options::Zero:
            extended.insert(extended.end(), h, T(0));
            extended.insert(extended.end(), data.begin(), data.end());
            extended.insert(extended.end(), h, T(0));
            break;
        case boundary_value_options::Constant:
            extended.insert(extended.end(), h, n ? data.front() : T(0));
            extended.insert(extended.end(), data.begin(), data.end());
            extended.insert(extended.end(), h, n ? data.back() : T(0));
            break;
        case boundary_value_options::Circular:
            extended.insert(extended.end(), data.end() - static_cast<std::ptrdiff_t>(h), data.end());
            extended.insert(extended.end(), data.begin(), data.end());
            extended.insert(extended.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(h));
            break;
        case boundary_value_options::Mirror:
            for (std::size_t i = h; i > 0; --i) extended.push_back(data[i - 1]);
            extended.insert(extended.end(), data.begin(), data.end());
            for (std::size_t i = 0; i < h; ++i) extended.push_back(data[n - 1 - i]);
            break;
        default: VEXO_THROW(std::invalid_argument("dataExtension must be Mirror, Circular, Constant or Zero"));
    }
}

}  // namespace detail

/// out[k] = sum_i kernel[i] * e[k + i] over the extended sequence e; the kernel
/// is applied in its stored order (not reversed). Only sides == 2 is supported.
/// `out` may point at the input: the input is copied before anything is written.
template <class InputIt, class KernelIt, class OutputIt>
void convolve_sequence(InputIt first, InputIt last, KernelIt kernel, std::size_t kernelSize, OutputIt out,
                       boundary_value_options::options boundary, int sides) {
    using T = std::remove_cv_t<typename std::iterator_traits<InputIt>::value_type>;
    if (sides != 2) VEXO_THROW(std::invalid_argument("sides != 2 not supported currently."));

    std::vector<T> extended;
    detail::prepareData(first, last, kernelSize + 1, extended, boundary);
    const std::vector<T> k(kernel, kernel + static_cast<std::ptrdiff_t>(kernelSize));

    const std::size_t h = kernelSize / 2;
    const std::size_t n = extended.size() - 2 * h;
    for (std::size_t pos = 0; pos < n; ++pos, ++out) {
        double sum = 0.0;
        for (std::size_t i = 0; i < kernelSize; ++i) {
            sum += static_cast<double>(static_cast<T>(k[i] * extended[pos + i]));
        }
        *out = static_cast<T>(sum);
    }
}

}  // namespace vexo::math
