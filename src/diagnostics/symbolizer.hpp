#pragma once
// Code addresses into function names, source files and lines, read from the loaded
// modules' ELF symbol tables and DWARF line tables (zlib-compressed or not) without
// loading the whole debug information: a lookup streams each module's line table once,
// holding one unit at a time, and reads the symbol table in chunks. Not elfutils' libdw: on
// opening a module it inflates every compressed debug section, which for the program costs
// about 1.6 s and 470 MB before the first lookup (a failing run may cost at most 0.2 s and 20 MB
// more than a successful one), nor gcc's libbacktrace, which loads all debug information too.

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::diag::detail {

struct SourceLocation {
    std::string function;  ///< demangled; empty when unknown
    std::string file;      ///< empty when unknown
    int line = 0;          ///< 0 when unknown
    std::string module;    ///< the module's path; empty when unknown
};

/// The locations of code addresses (addresses inside an instruction, such as a return
/// address minus one), in the given order. Thread-safe; never throws: what cannot be
/// found stays empty.
std::vector<SourceLocation> symbolize(const std::vector<std::uintptr_t>& addresses) noexcept;

}  // namespace vexo::diag::detail
