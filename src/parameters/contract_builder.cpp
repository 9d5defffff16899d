/*
 * Renders parameters as text for a flat contract. For each parameter, addEntry applies the two
 * filters, has contractText turn the value into text, and stores the result both as a line in a
 * buffer and as a map entry. contractText tries a fixed list of types through tryText, which hands
 * a match to the text overload for that type.
 */
#include "vexo/nupf/parameters/contract_builder.hpp"

#include <cstdio>
#include <sstream>
#include <vector>

namespace vexo::nupf {

struct KeyValueContractBuilder::Impl {
    bool onlySetParameters;
    bool skipHiddenParameters;
    std::ostringstream buffer;
    std::map<std::string, std::string> values;
};

namespace {

std::string text(int v) { return std::to_string(v); }
// Writes six decimals, so 0.5 becomes 0.500000 and 0.0000001 becomes 0.000000. The largest double
// needs 309 digits before the point, which fits the buffer.
std::string text(double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}
std::string text(float v) { return text(static_cast<double>(v)); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(const std::string& v) { return "\"" + v + "\""; }

// Calls itself for nested lists: {{1,2},{3}} becomes [[1,2],[3]], and an empty list becomes [].
template <class T>
std::string text(const std::vector<T>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i != 0) s += ",";
        if constexpr (std::is_same_v<T, bool>) {
            s += text(static_cast<bool>(v[i]));
        } else {
            s += text(v[i]);
        }
    }
    return s + "]";
}

template <class T>
bool tryText(const boost::any& value, std::string& out) {
    // The pointer form of any_cast returns null on a mismatch instead of throwing. It matches the
    // exact type only, so a long is not taken as an int.
    const T* v = boost::any_cast<T>(&value);
    if (v == nullptr) return false;
    out = text(*v);
    return true;
}

}  // namespace

std::string KeyValueContractBuilder::contractText(const boost::any& value) {
    std::string out;
    // Stops at the first match. A value holds one exact type, so the order of the attempts does
    // not change the result. A new type needs both a text overload and an entry here.
    if (tryText<int>(value, out) || tryText<double>(value, out) || tryText<float>(value, out) ||
        tryText<bool>(value, out) || tryText<std::string>(value, out) || tryText<std::vector<int>>(value, out) ||
        tryText<std::vector<double>>(value, out) || tryText<std::vector<float>>(value, out) ||
        tryText<std::vector<bool>>(value, out) || tryText<std::vector<std::string>>(value, out) ||
        tryText<std::vector<std::vector<int>>>(value, out) || tryText<std::vector<std::vector<double>>>(value, out) ||
        tryText<std::vector<std::vector<float>>>(value, out) || tryText<std::vector<std::vector<bool>>>(value, out) ||
        tryText<std::vector<std::vector<std::string>>>(value, out)) {
        return out;
    }
    return "<unprintable type>";
}

KeyValueContractBuilder::KeyValueContractBuilder(bool onlySetParameters, bool skipHiddenParameters)
    : impl_(std::make_unique<Impl>()) {
    impl_->onlySetParameters = onlySetParameters;
    impl_->skipHiddenParameters = skipHiddenParameters;
}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
KeyValueContractBuilder::~KeyValueContractBuilder() = default;

void KeyValueContractBuilder::addEntry(const std::string& key, const Parameter& parameter, const std::string&) {
    if (impl_->skipHiddenParameters && parameter.isHidden()) return;
    if (impl_->onlySetParameters && !parameter.isSet()) return;
    const std::string value = contractText(parameter.getValue());
    impl_->buffer << key << "=" << value << "\n";
    // emplace keeps the first text stored for a repeated key, while the buffer gains a line on
    // each call.
    impl_->values.emplace(key, value);
}

std::string KeyValueContractBuilder::getContract() { return impl_->buffer.str(); }

const std::map<std::string, std::string>& KeyValueContractBuilder::getKeyValueMap() const { return impl_->values; }

}  // namespace vexo::nupf
