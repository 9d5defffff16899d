// Texts of CORBA exceptions.

#include "vexo/corba/exception_text.hpp"

#include <fmt/format.h>

namespace vexo::corba {
namespace {

// Any value other than 0 and 1 counts as maybe, so an unexpected status does not claim to know the
// outcome. completionWord shows such a value with its number instead.
const char* completionName(CORBA::CompletionStatus status) {
    switch (static_cast<int>(status)) {
        case 0: return "COMPLETED_YES";
        case 1: return "COMPLETED_NO";
        default: return "COMPLETED_MAYBE";
    }
}

std::string completionWord(CORBA::CompletionStatus status) {
    switch (static_cast<int>(status)) {
        case 0: return "Yes";
        case 1: return "No";
        case 2: return "Maybe";
        default: return fmt::format("<Unknown> [ordinal value: {}]", static_cast<int>(status));
    }
}

}  // namespace

// User exceptions have no minor code or completion status, so only their repository id is given.
// For system exceptions the minor code appears by name when omniORB knows one, otherwise in
// hexadecimal.
std::string shortText(const CORBA::Exception& e) {
    const auto* system = CORBA::SystemException::_downcast(&e);
    if (!system) return std::string("User exception: ") + e._rep_id();
    const char* minorName = system->NP_minorString();
    const std::string minor = minorName ? std::string(minorName) : fmt::format("0x{:x}", system->minor());
    return fmt::format("CORBA::{}({}, CORBA::{})", e._name(), minor, completionName(system->completed()));
}

std::string detailedText(const CORBA::Exception& e) {
    std::string text = fmt::format("CORBA::{} [{}]", e._name(), shortText(e));
    const auto* system = CORBA::SystemException::_downcast(&e);
    if (!system) return text;
    text += " (Completed: " + completionWord(system->completed());
    const CORBA::ULong minor = system->minor();
    // The low 12 bits are the minor code and the rest the vendor part, which is printed in place,
    // not shifted down. For example, 0x12345678 gives minor 0x678 and vendor 0x12345000. A part
    // that is zero is left out.
    if ((minor & 0xFFFu) != 0) text += fmt::format(", Minor code: 0x{:x}", minor & 0xFFFu);
    if ((minor & ~0xFFFu) != 0) text += fmt::format(", Vendor code: 0x{:x}", minor & ~0xFFFu);
    return text + ")";
}

// Leaves the parenthesis open so that a caller can add to the text before closing it; fatalText
// closes it at once. Null strings are replaced because fmt does not accept a null C string.
std::string fatalTextOpen(const omniORB::fatalException& e) {
    return fmt::format("omniORB::fatalException (File: '{}', Line: {}, Message: {}", e.file() ? e.file() : "", e.line(),
                       e.errmsg() ? e.errmsg() : "");
}

std::string fatalText(const omniORB::fatalException& e) { return fatalTextOpen(e) + ")"; }

}  // namespace vexo::corba
