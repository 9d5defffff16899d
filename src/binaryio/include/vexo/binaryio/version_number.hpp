#pragma once
// Major/minor version numbers of serialised objects.

#include "vexo/binaryio/binary_base.hpp"

#include <cstdint>
#include <string>

namespace vexo::binaryio {

class VersionNumber {
public:
    /// Invalid.
    VersionNumber() = default;
    VersionNumber(std::uint16_t major, std::uint16_t minor) : major_(major), minor_(minor), valid_(true) {}

    std::uint16_t major() const { return major_; }
    std::uint16_t minor() const { return minor_; }
    bool isValid() const { return valid_; }

    /// "major.minor", or "" for an invalid version.
    std::string toString() const;

    /// Equal when both are invalid, or both valid with the same numbers.
    friend bool operator==(const VersionNumber& a, const VersionNumber& b);
    /// An invalid version is less than every valid one.
    friend bool operator<(const VersionNumber& a, const VersionNumber& b);
    friend bool operator>(const VersionNumber& a, const VersionNumber& b) { return b < a; }
    friend bool operator<=(const VersionNumber& a, const VersionNumber& b) { return !(b < a); }
    friend bool operator>=(const VersionNumber& a, const VersionNumber& b) { return !(a < b); }

private:
    friend IBinaryBase& operator>>(IBinaryBase& in, VersionNumber& version);

    std::uint16_t major_ = 0;
    std::uint16_t minor_ = 0;
    bool valid_ = false;
};

/// Reads major, then minor, and marks the version valid.
IBinaryBase& operator>>(IBinaryBase& in, VersionNumber& version);
/// Fails for an invalid expected version before reading, and for a different version read.
IBinaryBase& operator>>(IBinaryBase& in, expected_type<VersionNumber> version);
OBinaryBase& operator<<(OBinaryBase& out, const VersionNumber& version);

}  // namespace vexo::binaryio
