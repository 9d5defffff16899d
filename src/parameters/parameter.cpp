/*
 * Implements a single typed value with its description, optional constraint and flags, plus the
 * text forms used in messages. The default fixes the type for good: construction checks the name
 * and the default, and setValue() lets through only a value of the same type that meets the
 * constraint. Name and constraint failures carry the text of toString(), which relies on
 * valueText() to print what the boost::any holds.
 */
#include "vexo/nupf/parameters/parameter.hpp"

#include "vexo/diag/stack_trace.hpp"

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vexo::nupf {

ParameterException::ParameterException(std::string message, std::string parameterText, std::string kind)
    : message_(std::move(message)), parameterText_(std::move(parameterText)), kind_(std::move(kind)) {
    // Built from the members because the arguments have been moved from by now.
    what_ = parameterText_ + " -- " + message_;
}

SpecificationException::SpecificationException(std::string message, std::string parameterText)
    : ParameterException(
          std::move(message), std::move(parameterText),
          std::string("Exception found when a Parameter object ") + "is improperly defined by the " + "developer.") {}

namespace {

std::string percentF(double v) {
    // The largest finite double has 309 digits before the point, so with sign, point and six
    // decimals it takes 317 characters and fits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

// Returns false and leaves out untouched unless value holds exactly a std::vector<T>, so the
// caller can try the next type. With T = int, {1, 2} becomes "[1 , 2]" and an empty vector "[]".
template <class T, class F>
bool listText(const boost::any& value, std::string& out, F element) {
    const auto* v = boost::any_cast<std::vector<T>>(&value);
    if (v == nullptr) return false;
    std::ostringstream os;
    os << "[";
    for (std::size_t i = 0; i < v->size(); ++i) {
        if (i != 0) os << " , ";
        os << element((*v)[i]);
    }
    os << "]";
    out = os.str();
    return true;
}

template <class T>
bool scalarText(const boost::any& value, std::string& out) {
    const auto* v = boost::any_cast<T>(&value);
    if (v == nullptr) return false;
    std::ostringstream os;
    os << *v;
    out = os.str();
    return true;
}

// The dot is among the refused characters, which leaves it free as the separator in dotted keys.
bool isForbidden(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u > 126) return true;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return !(alnum || c == ' ' || c == '-' || c == '_' || c == '^');
}

}  // namespace

// any_cast matches the exact type without converting, so a long long falls through to the last
// line. Scalars use stream formatting but floating point lists use %f: a double 0.5 gives 0.5, a
// vector holding it gives [0.500000].
std::string Parameter::valueText(const boost::any& value) {
    std::string out;
    if (const auto* b = boost::any_cast<bool>(&value)) return *b ? "true" : "false";
    if (scalarText<double>(value, out)) return out;
    if (scalarText<float>(value, out)) return out;
    if (scalarText<int>(value, out)) return out;
    if (scalarText<std::uint64_t>(value, out)) return out;
    if (const auto* s = boost::any_cast<std::string>(&value)) return "\"" + *s + "\"";
    if (listText<bool>(value, out, [](bool b) { return b ? 1 : 0; })) return out;
    if (listText<int>(value, out, [](int i) { return i; })) return out;
    if (listText<long>(value, out, [](long i) { return i; })) return out;
    if (listText<float>(value, out, [](float f) { return percentF(f); })) return out;
    if (listText<double>(value, out, [](double d) { return percentF(d); })) return out;
    if (listText<std::uint64_t>(value, out, [](std::uint64_t i) { return i; })) return out;
    if (const auto* v = boost::any_cast<std::vector<std::string>>(&value)) {
        std::string s = "[\"";
        for (std::size_t i = 0; i < v->size(); ++i) {
            if (i != 0) s += "\",\"";
            s += (*v)[i];
        }
        return s + "\"]";
    }
    return "unprintable type";
}

Parameter::Parameter(std::string name, std::string description, boost::any defaultValue, bool required,
                     std::shared_ptr<IConstraint> constraint)
    : name_(std::move(name)),
      description_(std::move(description)),
      value_(std::move(defaultValue)),
      constraint_(std::move(constraint)),
      required_(required) {
    // Must follow the initialisation of the members, because the failure text comes from
    // toString(), which reads them.
    checkName();
    // The default has to meet the constraint too, even for a required parameter.
    if (constraint_) checkConstraint(value_);
}

void Parameter::checkName() const {
    if (!name_.empty() && name_.front() == ' ') {
        throw SpecificationException("Parameter name cannot begin with a space.", toString());
    }
    for (char c : name_) {
        if (isForbidden(c)) {
            // Shows the character code as a signed number: a dot appears as 46, the byte 0xE9 as
            // -23.
            throw SpecificationException("Parameter contains character '" +
                                             std::to_string(static_cast<int>(static_cast<signed char>(c))) +
                                             "' which is neither alphanumeric nor a space.",
                                         toString());
        }
    }
}

void Parameter::checkConstraint(const boost::any& value) const {
    if (constraint_ && !constraint_->check(value)) {
        throw ParameterException(
            "Value '" + valueText(value) + "' does not meet constraint: " + constraint_->description(), toString(),
            "ParameterException");
    }
}

void Parameter::setValue(const boost::any& value) {
    // An empty any reports type void, so without this test it would pass the type check whenever
    // the stored value is empty as well.
    if (value.empty()) {
        VEXO_THROW(std::runtime_error("Parameter::setValue: argument '" + name_ + "' is an empty boost::any!"));
    }
    if (value.type() != value_.type()) {
        VEXO_THROW(std::runtime_error("Parameter::setValue: types don't match for argument '" + name_ + "'"));
    }
    // Checked before the assignment, so a refused value leaves the old value and isSet_ as they
    // were.
    checkConstraint(value);
    value_ = value;
    isSet_ = true;
}

std::string Parameter::toString() const { return toString(std::string()); }

std::string Parameter::toString(const std::string& dependentConstraints) const {
    std::string s = "{";
    s += "\"name\":\"" + name_ + "\"";
    s += " , \"desc\":\"" + description_ + "\"";
    s += std::string(" , \"required\":") + (required_ ? "true" : "false");
    s += std::string(" , \"hidden\":") + (hidden_ ? "true" : "false");
    s += " , \"type\":\"" + typeName(value_.type()) + "\"";
    s += " , \"constraint\":" + (constraint_ ? "\"" + constraint_->description() + "\"" : std::string("null"));
    if (!dependentConstraints.empty()) s += " , \"dependent constraints\":[" + dependentConstraints + "]";
    s += " , \"value\":" + valueText(value_);
    s += "}";
    return s;
}

}  // namespace vexo::nupf
