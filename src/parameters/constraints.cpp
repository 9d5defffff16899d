/*
 * Turns run-time type information into the names shown in constraint descriptions, and holds the
 * explicit instantiations that match the header's extern template declarations.
 */
#include "vexo/nupf/parameters/constraints.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace vexo::nupf {

std::string typeName(const std::type_info& type) {
    if (type == typeid(void)) return "void";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
    // The demangler allocates its result with malloc, so it is released with free once name holds
    // a copy; free accepts null after a failure.
    std::free(demangled);
    static const std::string longString =
        "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    // Replaces each occurrence, so a vector of strings has both its element and its allocator
    // argument shortened.
    for (auto pos = name.find(longString); pos != std::string::npos; pos = name.find(longString, pos)) {
        name.replace(pos, longString.size(), "std::string");
    }
    return name;
}

template class RangeConstraint<int>;
template class RangeConstraint<double>;
template class ValuesConstraint<std::string>;
template class VectorOfValuesConstraint<std::string>;

}  // namespace vexo::nupf
