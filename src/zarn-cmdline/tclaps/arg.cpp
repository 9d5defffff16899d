/*
 * Holds what options have in common: the spelling checks, the comparison with a token, the texts
 * for usage and errors, and the printing as name=value. The constructor refuses a bad flag or name
 * with an exception, so matching and the ID texts use both without checking them again. The
 * ignore-rest flag is one value for the whole process rather than per parser, which is why CmdLine
 * clears it on construction and before parsing again.
 */
#include "vexo/zarn/tclaps/arg.hpp"

#include "vexo/zarn/tclaps/arg_exception.hpp"

#include <iostream>

namespace TCLAPS {
namespace {

bool ignoreRestFlag = false;

}  // namespace

void ArgPrinter::write(std::ostream& out, const std::string& name, const std::string& value, bool withValue) {
    out << name;
    if (withValue) out << "=" << value;
    out << std::endl;
}

// An empty value leaves the bare name on the line, whereas printValue keeps the sign and writes
// "name=".
void ArgPrinter::print(const std::string& name, const std::string& value) {
    write(std::cout, name, value, !value.empty());
}

void ArgPrinter::printValue(const std::string& name, const std::string& value) { write(std::cout, name, value, true); }

void ConfigOstreamArgPrinter::print(const std::string& name, const std::string& value) {
    write(*out_, name, value, !value.empty());
}

void ConfigOstreamArgPrinter::printValue(const std::string& name, const std::string& value) {
    write(*out_, name, value, true);
}

bool Arg::ignoreRest() { return ignoreRestFlag; }
void Arg::setIgnoreRest(bool value) { ignoreRestFlag = value; }

Arg::Arg(const std::string& flag, const std::string& name, const std::string& description, bool required,
         bool valueRequired, std::shared_ptr<Visitor> visitor)
    : flag_(flag),
      name_(name),
      description_(description),
      required_(required),
      valueRequired_(valueRequired),
      visitor_(std::move(visitor)),
      printer_(std::make_shared<ArgPrinter>()) {
    // An empty flag passes: such an option is reachable by its long name alone.
    if (flag_.length() > 1) {
        throw SpecificationException("Argument flag can only be one character long", toString());
    }
    // The ignore-rest switch has the flag start itself as its flag, so its name is exempt from
    // this check.
    if (name_ != kIgnoreName && (flag_ == kFlagStart || flag_ == kNameStart || flag_ == " ")) {
        throw SpecificationException(
            std::string("Argument flag cannot be either '") + kFlagStart + "' or '" + kNameStart + "' or a space.",
            toString());
    }
    if (name_.rfind(kFlagStart, 0) == 0 || name_.find(' ') != std::string::npos) {
        throw SpecificationException(
            std::string("Argument name begin with either '") + kFlagStart + "' or '" + kNameStart + "' or space.",
            toString());
    }
}

// Adding at the front means that options registered later are offered a token earlier. The Arg
// must already be owned by a shared_ptr, or shared_from_this throws.
void Arg::addToList(std::list<std::shared_ptr<Arg>>& argList) { argList.push_front(shared_from_this()); }

// Two empty flags do not count as equal, otherwise a second option without a flag would be refused
// as a duplicate.
bool Arg::operator==(const Arg& other) const {
    return (!flag_.empty() && flag_ == other.flag_) || name_ == other.name_;
}

bool Arg::argMatches(const std::string& token) const {
    return (!flag_.empty() && token == kFlagStart + flag_) || token == kNameStart + name_;
}

std::string Arg::toString() const {
    std::string s;
    if (!flag_.empty()) s += kFlagStart + flag_ + " ";
    return s + "(" + kNameStart + name_ + ")";
}

std::string Arg::shortID(const std::string& valueText) const {
    std::string id = flag_.empty() ? kNameStart + name_ : kFlagStart + flag_;
    if (valueRequired_) id += std::string(1, delimiter_) + "<" + valueText + ">";
    if (!required_) id = "[" + id + "]";
    return id;
}

std::string Arg::longID(const std::string& valueText) const {
    std::string id;
    const std::string value = valueRequired_ ? std::string(1, delimiter_) + "<" + valueText + ">" : std::string();
    if (!flag_.empty()) id += kFlagStart + flag_ + value + ",  ";
    return id + kNameStart + name_ + value;
}

// Splits at the first delimiter: with '=', "--ff=3d" becomes "--ff" and "3d", and "--a=b=c" keeps
// "b=c" as its value. At least two characters must stand before the delimiter; otherwise both
// texts stay as they are. The value is cut out first because the next step shortens the text it
// comes from.
bool Arg::splitAtDelimiter(std::string& flag, std::string& value) const {
    const auto position = flag.find(delimiter_);
    if (position == std::string::npos || position < 2) return false;
    value = flag.substr(position + 1);
    flag = flag.substr(0, position);
    return true;
}

void Arg::trimFlag(std::string& flag, std::string& value) const { splitAtDelimiter(flag, value); }

void Arg::reset() {
    alreadySet_ = false;
    xorSet_ = false;
}

void Arg::print() {
    if (printer_) printer_->print(name_, "");
}

std::string Arg::getDescription() const {
    if (required_) return "(" + requireLabel_ + ")  " + description_;
    return description_;
}

}  // namespace TCLAPS
