/*
 * Builds two pieces of text for a table writer: a readable column name from a tag's runtime type,
 * and the indentation for the next nesting level.
 */
#include "vexo/datastructures/io/table_writer.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace vexo::algorithm::table_writer_detail {

// Falls back to the raw type name when demangling fails. The text up to the first tag namespace is
// cut, then one more prefix after it, so vexo::algorithm::tags::FWHM<vexo::algorithm::tags::MZ>
// becomes FWHM<MZ>.
std::string columnName(const std::type_info& tag) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(tag.name(), nullptr, nullptr, &status),
                                                     std::free);
    std::string name = (status == 0 && demangled) ? demangled.get() : tag.name();

    static const std::string ns = "vexo::algorithm::tags::";
    static const std::string structNs = "struct vexo::algorithm::tags::";
    if (auto pos = name.find(ns); pos != std::string::npos) name.erase(0, pos + ns.size());
    if (auto pos = name.find(structNs); pos != std::string::npos) {
        name.erase(pos, structNs.size());
    } else if (auto pos2 = name.find(ns); pos2 != std::string::npos) {
        name.erase(pos2, ns.size());
    }
    return name;
}

// Raises the caller's counter before using it: a level of 0 gives two spaces, and -1 gives an
// empty string.
std::string enterLevel(int& nestedLevel) {
    ++nestedLevel;
    // Has to come before the cast below, which would turn a negative level into a huge length.
    if (nestedLevel < 0) {
        static vexo::logging::Logger log =
            vexo::logging::Logger::getLogger("vexo.algorithm.datastructures.TableWriter");
        VEXO_LOG_ERROR(log) << "Nested lvl cannot be negative. You found a programming error.";
        VEXO_THROW(std::runtime_error("Internal Error. Nested lvl cannot be negative."));
    }
    return std::string(2 * static_cast<std::size_t>(nestedLevel), ' ');
}

}  // namespace vexo::algorithm::table_writer_detail
