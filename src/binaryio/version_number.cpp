/*
 * Formats, compares and streams two-part version numbers. Reading takes two 16-bit values, major
 * first, the same order in which writing emits them. The expected_type overload reads through the
 * plain operator and then compares, so a mismatch is reported after the bytes have been consumed.
 */
#include "vexo/binaryio/version_number.hpp"
#include "vexo/binaryio/scalars.hpp"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

namespace vexo::binaryio {

std::string VersionNumber::toString() const {
    if (!valid_) return std::string();
    return fmt::format("{}.{}", major_, minor_);
}

bool operator==(const VersionNumber& a, const VersionNumber& b) {
    // Two invalid versions are equal whatever their numbers; an invalid one differs from a valid
    // one.
    if (!a.valid_ || !b.valid_) return a.valid_ == b.valid_;
    return a.major_ == b.major_ && a.minor_ == b.minor_;
}

bool operator<(const VersionNumber& a, const VersionNumber& b) {
    // Invalid sorts before valid, and two invalid versions are not less than each other, which
    // agrees with ==.
    if (!b.valid_) return false;
    if (!a.valid_) return true;
    if (a.major_ != b.major_) return a.major_ < b.major_;
    return a.minor_ < b.minor_;
}

IBinaryBase& operator>>(IBinaryBase& in, VersionNumber& version) {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    in >> major >> minor;
    version = VersionNumber(major, minor);
    return in;
}

IBinaryBase& operator>>(IBinaryBase& in, expected_type<VersionNumber> version) {
    const VersionNumber& wanted = version.value;
    if (!wanted.isValid()) {
        BOOST_THROW_EXCEPTION(BinaryFailure("Invalid empty version", make_error_code(StreamError::EmptyVersionNumber)));
    }
    VersionNumber found;
    in >> found;
    if (!(found == wanted)) {
        BOOST_THROW_EXCEPTION(BinaryFailure(fmt::format("Found V{}.{} but expecting V{}.{}", found.major(),
                                                        found.minor(), wanted.major(), wanted.minor()),
                                            make_error_code(StreamError::UnexpectedVersionNumber)));
    }
    return in;
}

OBinaryBase& operator<<(OBinaryBase& out, const VersionNumber& version) {
    return out << version.major() << version.minor();
}

}  // namespace vexo::binaryio
