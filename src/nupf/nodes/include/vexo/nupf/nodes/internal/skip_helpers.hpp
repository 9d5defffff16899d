#pragma once
// Skipping an algorithm: copying the input payloads to the output unchanged.

#include "vexo/diag/stack_trace.hpp"

#include <stdexcept>
#include <type_traits>

namespace vexo::nupf {

/// Opt-in: specialise as std::true_type for an algorithm whose node may skip it.
template <class Algo>
struct skippable_algorithm : std::false_type {};

template <class Algo>
struct test_input_output_adapter {
    template <class InTuple, class OutTuple>
    static void _skipInternal(const Algo*, const InTuple& input, OutTuple& output) {
        if constexpr (std::is_same_v<InTuple, OutTuple>) {
            output = input;
        } else {
            VEXO_THROW(std::runtime_error("can not skip node, where input_typelist is not equal output_typelist"));
        }
    }
};

}  // namespace vexo::nupf
