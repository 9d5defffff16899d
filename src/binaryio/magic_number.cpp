/*
 * Turns a record type's name into a 32-bit tag, and reads, writes and checks such tags in a
 * stream. The public constructors that register enter value and name in one process-wide map
 * behind a mutex, and a mismatch looks both values up there for its message. Values read from a
 * stream are not entered.
 */
#include "vexo/binaryio/magic_number.hpp"
#include "vexo/binaryio/scalars.hpp"

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <mutex>

namespace vexo::binaryio {
namespace {

class MagicNumberRegistry {
public:
    // Built on first use, so that tags with static storage in other source files can register from
    // their constructors.
    static MagicNumberRegistry& instance() {
        static MagicNumberRegistry registry;
        return registry;
    }

    void add(std::uint32_t value, const char* name) {
        std::lock_guard<std::mutex> lock(mutex_);
        names_[value] = name != nullptr ? name : "";
    }

    std::string nameOf(std::uint32_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = names_.find(value);
        return it != names_.end() ? it->second : std::string("<unknown number>");
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, std::string> names_;
};

}  // namespace

// Each character is XORed into a 16-bit word, which is then rotated left by one; the length is
// XORed in last. For "a", 0x61 becomes 0xC2, the shift by four drops the top bits and gives
// 0xBFA00C20, and the length 1 makes it 0xBFA00C21. A null name hashes like an empty one.
std::uint32_t MagicNumber::hashName(const char* name) {
    std::uint32_t h = 0;
    std::uint32_t length = 0;
    if (name != nullptr) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
            h ^= *p;
            h = h >= 0x8000u ? ((h & 0x7FFFu) << 1) | 1u : h << 1;
            ++length;
        }
    }
    return ((h | 0xFBFA0000u) << 4) ^ length;
}

MagicNumber::MagicNumber(const char* name) : value_(hashName(name)) {
    MagicNumberRegistry::instance().add(value_, name);
}

MagicNumber::MagicNumber(std::uint32_t value, const char* name) : value_(value) {
    MagicNumberRegistry::instance().add(value_, name);
}

MagicNumber::MagicNumber(const char* name, unregistered_t) : value_(hashName(name)) {}

MagicNumber MagicNumber::fromValue(std::uint32_t value) {
    MagicNumber magic;
    magic.value_ = value;
    return magic;
}

std::string MagicNumber::nameOf(std::uint32_t value) { return MagicNumberRegistry::instance().nameOf(value); }

void MagicNumber::assertMagicIs(std::uint32_t found) const {
    if (found == value_) return;
    BOOST_THROW_EXCEPTION(BinaryFailure(
        fmt::format("Found {:x}x ({}) but expected {:x}x ({})", found, nameOf(found), value_, nameOf(value_)),
        make_error_code(StreamError::UnexpectedMagicNumber)));
}

// The four bytes are consumed before the check, so after a mismatch the stream stands behind the
// tag.
IBinaryBase& operator>>(IBinaryBase& in, MagicNumber& magic) {
    std::uint32_t value = 0;
    in >> value;
    if (magic.isSet()) {
        magic.assertMagicIs(value);
    } else {
        magic = MagicNumber::fromValue(value);
    }
    return in;
}

IBinaryBase& operator>>(IBinaryBase& in, expected_type<MagicNumber> magic) {
    std::uint32_t value = 0;
    in >> value;
    magic.value.assertMagicIs(value);
    return in;
}

OBinaryBase& operator<<(OBinaryBase& out, const MagicNumber& magic) { return out << magic.value(); }

}  // namespace vexo::binaryio
