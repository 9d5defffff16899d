#pragma once
// The list of types an algorithm class names for its input and output ports
// (`input_typelist`, `output_typelist`); the node templates turn it into ports.

#include <cstddef>

namespace vexo::nupf {

template <class... T>
struct TypeList {
    static constexpr std::size_t size = sizeof...(T);
};

}  // namespace vexo::nupf
