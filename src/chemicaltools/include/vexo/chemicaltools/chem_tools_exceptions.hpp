#pragma once
// Exceptions of the chemistry library: unknown atoms, a periodic table that could
// not be read, and user-defined atoms that cannot be built.

#include <stdexcept>
#include <string>

namespace vexo::algorithm {

class ChemToolsException : public std::runtime_error {
public:
    ChemToolsException(const std::string& what, int errorCode, std::string errorId)
        : std::runtime_error(what), errorCode(errorCode), errorId(std::move(errorId)) {}

    int errorCode;
    std::string errorId;
};

/// An element symbol that neither the periodic table nor a user definition resolves.
class NoSuchAtomException : public ChemToolsException {
public:
    explicit NoSuchAtomException(std::string requestedAtom)
        : ChemToolsException("Requested atom does not exist", -1, "NoSuchAtomException"),
          requestedAtom(std::move(requestedAtom)) {}

    std::string requestedAtom;
};

class PeriotabInitException : public ChemToolsException {
public:
    PeriotabInitException()
        : ChemToolsException("Periodic table not initialized correctly.", 600, "PERIOTAB_NOTINIT") {}
};

/// A user-defined atom whose definition cannot be turned into an element; `detail`
/// holds the message that was logged before the throw.
class InvalidUserDefinitionException : public ChemToolsException {
public:
    explicit InvalidUserDefinitionException(std::string detail)
        : ChemToolsException("Atom user definition is invalid.", 607, "PERIOTAB_ATOM_INVALID_USERDEFINITION1"),
          detail(std::move(detail)) {}

    std::string detail;
};

}  // namespace vexo::algorithm
