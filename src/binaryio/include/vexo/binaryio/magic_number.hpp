#pragma once
// 32-bit magic numbers that tag the kind of a serialised object, with a
// process-wide registry of their names for messages.

#include "vexo/binaryio/binary_base.hpp"

#include <cstdint>
#include <string>

namespace vexo::binaryio {

class MagicNumber {
public:
    /// Marker: compute the value of a name without registering the name.
    struct unregistered_t {};
    static constexpr unregistered_t unregistered{};

    /// Unset (0).
    MagicNumber() = default;
    /// The hash of `name`; the name is registered under it.
    explicit MagicNumber(const char* name);
    /// An explicit value; the name is registered under it.
    MagicNumber(std::uint32_t value, const char* name);
    /// The hash of `name`, not registered.
    MagicNumber(const char* name, unregistered_t);

    /// A value read from a stream; no name is registered.
    static MagicNumber fromValue(std::uint32_t value);

    std::uint32_t value() const { return value_; }
    bool isSet() const { return value_ != 0; }

    /// Throws `BinaryFailure` (UnexpectedMagicNumber) unless `found` is this value.
    void assertMagicIs(std::uint32_t found) const;

    static std::uint32_t hashName(const char* name);
    /// The name registered for `value`, or "<unknown number>".
    static std::string nameOf(std::uint32_t value);

    friend bool operator==(const MagicNumber& a, const MagicNumber& b) { return a.value_ == b.value_; }

private:
    std::uint32_t value_ = 0;
};

/// An unset magic number takes the value read; a set one checks it.
IBinaryBase& operator>>(IBinaryBase& in, MagicNumber& magic);
IBinaryBase& operator>>(IBinaryBase& in, expected_type<MagicNumber> magic);
OBinaryBase& operator<<(OBinaryBase& out, const MagicNumber& magic);

}  // namespace vexo::binaryio
