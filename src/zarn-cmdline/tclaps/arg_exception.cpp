/*
 * Builds the parser's exceptions: the base joins id and error text into one message on
 * construction, and the derived types differ in the category sentence they hand to it.
 */
#include "vexo/zarn/tclaps/arg_exception.hpp"

namespace TCLAPS {

ArgException::ArgException(std::string text, std::string id, std::string typeDescription)
    : errorText_(std::move(text)), argId_(std::move(id)), typeDescription_(std::move(typeDescription)) {
    // Reads the members because the parameters have already been moved from.
    whatText_ = argId_ + " -- " + errorText_;
}

// The id "undefined" marks an error that belongs to no single option, such as missing required
// arguments; it yields one blank instead of a label.
std::string ArgException::argId() const {
    if (argId_ == "undefined") return " ";
    return "Argument: " + argId_;
}

ArgParseException::ArgParseException(const std::string& text, const std::string& id)
    : ArgException(text, id, "Exception found while parsing the value the Arg has been passed.") {}

CmdLineParseException::CmdLineParseException(const std::string& text, const std::string& id)
    : ArgException(text, id,
                   "Exception found when the values on the command line do not meet the requirements of the "
                   "defined Args.") {}

SpecificationException::SpecificationException(const std::string& text, const std::string& id)
    : ArgException(text, id, "Exception found when an Arg object is improperly defined by the developer.") {}

ArgNullPtrException::ArgNullPtrException(const std::string& id)
    : ArgException("NullPtrException", id, "Exception found when an Arg shared ptr is a null pointer.") {}

}  // namespace TCLAPS
