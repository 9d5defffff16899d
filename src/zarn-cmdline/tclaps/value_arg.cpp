#include "vexo/zarn/tclaps/value_arg.hpp"

#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/tclaps/value_syntax.hpp"

#include <charconv>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace TCLAPS {
namespace {

std::string configText(int value) { return std::to_string(value); }

// The shortest text that reads back to the same double, so that a written configuration
// file gives every value back unchanged.
std::string configText(double value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string configText(const std::string& value) { return value; }

template <class List>
std::string listText(const List& value) {
    std::ostringstream os;
    if constexpr (std::is_same_v<List, std::vector<std::vector<double>>>) {
        writeListOfLists(os, value);
    } else {
        writeList(os, value);
    }
    return os.str();
}

std::string configText(const std::vector<int>& value) { return listText(value); }
std::string configText(const std::vector<double>& value) { return listText(value); }
std::string configText(const std::vector<std::vector<double>>& value) { return listText(value); }

/// The value as a constraint message names it (default stream format: 6 significant digits).
template <class T>
std::string messageText(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

template <class T>
ValueArg<T>::ValueArg(const std::string& flag, const std::string& name, const std::string& description, bool required,
                      T value, const std::string& typeDesc, std::shared_ptr<Visitor> visitor)
    : Arg(flag, name, description, required, true, std::move(visitor)),
      value_(value),
      defaultValue_(std::move(value)),
      typeDesc_(typeDesc) {}

template <class T>
ValueArg<T>::ValueArg(const std::string& flag, const std::string& name, const std::string& description, bool required,
                      T value, std::shared_ptr<Constraint<T>> constraint, std::shared_ptr<Visitor> visitor)
    : Arg(flag, name, description, required, true, std::move(visitor)),
      value_(value),
      defaultValue_(std::move(value)),
      typeDesc_(constraint ? constraint->shortID() : std::string()),
      constraint_(std::move(constraint)) {}

template <class T>
void ValueArg<T>::checkConstraint(const T& candidate) const {
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, double> || std::is_same_v<T, std::string>) {
        if (constraint_ && !constraint_->check(candidate)) {
            throw ArgException(
                "Value '" + messageText(candidate) + "' does not meet constraint: " + constraint_->description(),
                toString(), "Generic ArgException");
        }
    }
}

template <class T>
void ValueArg<T>::extractAndCheck(const std::string& text) {
    T candidate = value_;
    try {
        ValueExtractor::extractValue(candidate, text);
    } catch (const ArgParseException& e) {
        throw ArgParseException(e.error(), toString());
    } catch (const std::runtime_error& e) {
        // A list text that cannot be read: the same error, with the option it was given to.
        throw std::runtime_error(toString() + " -- " + e.what());
    }
    checkConstraint(candidate);
    value_ = std::move(candidate);
    givenText_ = text;
}

template <class T>
void ValueArg<T>::takeEmptyValue() {
    if constexpr (std::is_same_v<T, std::string>) {
        checkConstraint(std::string());
        value_.clear();
    } else {
        extractAndCheck(std::string());
    }
}

template <class T>
bool ValueArg<T>::processValueText(const std::string& text) {
    extractAndCheck(text);
    alreadySet_ = true;
    return true;
}

template <class T>
bool ValueArg<T>::processArg(int* i, std::vector<std::string>& args) {
    if (ignoreable_ && ignoreRest()) return false;
    const std::string& token = args[static_cast<std::size_t>(*i)];
    // A token in which a switch group has taken letters belongs to the switches.
    if (token.find(kBlankChar, 1) != std::string::npos) return false;

    std::string flag = token;
    std::string value;
    const bool hasDelimiter = splitAtDelimiter(flag, value);
    if (!argMatches(flag)) return false;

    if (alreadySet_) {
        if (xorSet_) throw CmdLineParseException("Mutually exclusive argument already set!", toString());
        std::cout << "Argument already set - overwriting: " << toString() << std::endl;
    }

    if (delimiter_ != ' ' && value.empty()) {
        if (!hasDelimiter) throw ArgParseException("Couldn't find delimiter for this argument!", toString());
        // "name=" (how the configuration file writes an empty text).
        takeEmptyValue();
    } else {
        if (value.empty()) {
            ++*i;
            if (static_cast<std::size_t>(*i) >= args.size()) {
                throw ArgParseException("Missing a value for this argument!", toString());
            }
            value = args[static_cast<std::size_t>(*i)];
        }
        extractAndCheck(value);
    }

    alreadySet_ = true;
    if (visitor_) visitor_->visit();
    return true;
}

template <class T>
std::string ValueArg<T>::shortID(const std::string&) const {
    return Arg::shortID(typeDesc_);
}

template <class T>
std::string ValueArg<T>::longID(const std::string&) const {
    return Arg::longID(typeDesc_);
}

template <class T>
void ValueArg<T>::reset() {
    Arg::reset();
    value_ = defaultValue_;
    givenText_.clear();
}

template <class T>
std::string ValueArg<T>::valueText() const {
    return configText(value_);
}

template <class T>
void ValueArg<T>::print() {
    if (printer_) printer_->printValue(name_, valueText());
}

template class ValueArg<int>;
template class ValueArg<double>;
template class ValueArg<std::string>;
template class ValueArg<std::vector<int>>;
template class ValueArg<std::vector<double>>;
template class ValueArg<std::vector<std::vector<double>>>;

}  // namespace TCLAPS
