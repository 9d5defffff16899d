#pragma once
// Command-line parsing shared by the tools: Boost.Program_options for the option
// syntax, and numbers read as whole texts (std::from_chars, locale-independent) with
// their range checked, so that every refusal is one line naming the option.
//
//   po::options_description options("options");
//   options.add_options()("scans", po::value<std::string>()->default_value("200"), "scans per frame");
//   const auto vm = vexo::cli::parse(argc, argv, options);             // throws UsageError
//   unsigned scans = vexo::cli::number<unsigned>(vm, "scans", 4, 100000);
//
// Numeric options are declared as text so that "-40" for an unsigned, "2.5" for a
// whole number, "nan" or "1e999" are refused instead of wrapped or rounded, and
// --help still shows each default. Header-only; no state.

#include <vexo/sys/parse_number.hpp>

#include <boost/program_options.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace vexo::cli {

namespace po = boost::program_options;

/// A refused command line; what() is the one line to print (it names the option).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Parses argv against `options` (and the positional arguments, if any). Unknown
/// options, missing values and repeated single-valued options become UsageError.
inline po::variables_map parse(int argc, const char* const* argv, const po::options_description& options,
                               const po::positional_options_description& positional = {}) {
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).positional(positional).run(), vm);
        po::notify(vm);
    } catch (const po::error& e) {
        throw UsageError(e.what());
    }
    return vm;
}

/// A text value with its default, as --help shows it; numbers are read with number().
inline po::typed_value<std::string>* withDefault(const char* text) {
    return po::value<std::string>()->default_value(text);
}

/// The text of an option without a default that must be given.
inline std::string required(const po::variables_map& vm, const std::string& name) {
    if (!vm.count(name)) throw UsageError("the option '--" + name + "' is required but missing");
    return vm[name].as<std::string>();
}

/// The number an option's text stands for, whole text consumed, finite, in [lo, hi].
/// Throws UsageError "option '--name' needs ..., got 'text'".
template <class T>
T toNumber(const std::string& name, const std::string& text, T lo = std::numeric_limits<T>::lowest(),
           T hi = std::numeric_limits<T>::max()) {
    const std::optional<T> parsed = vexo::sys::parseNumber<T>(text);
    bool ok = parsed.has_value();
    if constexpr (std::is_floating_point_v<T>) ok = ok && std::isfinite(*parsed);
    const T value = parsed.value_or(T{});
    if (!ok || value < lo || value > hi) {
        std::ostringstream message;
        message << "option '--" << name << "' needs " << (std::is_floating_point_v<T> ? "a number" : "a whole number");
        const bool low = lo != std::numeric_limits<T>::lowest(), high = hi != std::numeric_limits<T>::max();
        if (low && high) message << " from " << +lo << " to " << +hi;
        else if (low) message << " of at least " << +lo;
        else if (high) message << " of at most " << +hi;
        message << ", got '" << text << "'";
        throw UsageError(message.str());
    }
    return value;
}

/// The option's value as a number (see toNumber); the option must have a value or a default.
template <class T>
T number(const po::variables_map& vm, const std::string& name, T lo = std::numeric_limits<T>::lowest(),
         T hi = std::numeric_limits<T>::max()) {
    return toNumber<T>(name, vm[name].as<std::string>(), lo, hi);
}

/// Refuses a value outside a named condition: "option '--name' <requirement>, got 'text'".
[[noreturn]] inline void refuse(const std::string& name, const std::string& requirement, const std::string& text) {
    throw UsageError("option '--" + name + "' " + requirement + ", got '" + text + "'");
}

}  // namespace vexo::cli
