/*
 * Decodes resource headers and container index entries, verifies headers and indexes the child
 * blocks of a pool by type. ChildBlockMap::Build walks the children once and stores their absolute
 * positions; the Take methods hand positions out and remove them, so no child is given out twice.
 * Failures end in formatError, which throws a Ruv2SqlFileFormatError.
 */
#include <vexo/io/ruv2sql/ruvlib/ruv_util.hpp>

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>

#include <vexo/diag/stack_trace.hpp>

#include <sstream>

namespace VEXO::io::RUV {

void formatError(const std::string& message) { VEXO_THROW(vexo::io::Ruv2SqlFileFormatError(message)); }

_RESOURCE_HEADER _RESOURCE_HEADER::fromBytes(const unsigned char* p) {
    return {le<std::uint32_t>(p), le<std::uint16_t>(p + 4), le<std::uint16_t>(p + 6)};
}

// Picks three fields out of the entry; bytes 2 to 11 are not used.
FILE_CONTAINER_INDEX_ENTRY FILE_CONTAINER_INDEX_ENTRY::fromBytes(const unsigned char* p) {
    FILE_CONTAINER_INDEX_ENTRY e;
    e.type = le<std::uint16_t>(p);
    e.number = le<std::uint32_t>(p + 12);
    e.position = le<std::uint64_t>(p + 16);
    return e;
}

void CRUVUtil::BlockVerify(const _RESOURCE_HEADER& header, int expectedType, std::uint64_t offset,
                           int expectedVersion) {
    if (header.type == expectedType && header.version == kBlockVersion) return;
    std::ostringstream s;
    s << "RUV: expected resource type: " << expectedType << ", got: " << header.type << " current offset: " << offset
      << "; expected version: " << expectedVersion << ", got: " << header.version;
    formatError(s.str());
}

void ChildBlockMap::Build(std::uint64_t from, std::uint64_t to, RUVBlockedReader& reader) {
    std::uint64_t a = from;
    while (a < to) {
        reader.seek(a);
        unsigned char raw[_RESOURCE_HEADER::kSize];
        reader.read(raw, sizeof raw);
        reader.seek(a);
        const auto h = _RESOURCE_HEADER::fromBytes(raw);
        // A size of at least one header makes the walk advance, so it ends. In a pool [100, 160)
        // with a first child of 24 bytes, the second starts at 124 and may have up to 36.
        if (h.size < _RESOURCE_HEADER::kSize || h.size > to - a) {
            std::ostringstream s;
            s << "RUV: child resource of type 0x" << std::hex << h.type << std::dec << " at offset " << a
              << " has size " << h.size
              << (h.size < _RESOURCE_HEADER::kSize ? ", less than its header" : ", reaching past its pool ending at ")
              << (h.size < _RESOURCE_HEADER::kSize ? std::string() : std::to_string(to));
            formatError(s.str());
        }
        children_.emplace(static_cast<int>(h.type), a);  // after equal keys: file order kept
        a += h.size;
    }
}

std::optional<std::uint64_t> ChildBlockMap::TakeFirst(int type) {
    auto it = children_.find(type);
    if (it == children_.end()) return std::nullopt;
    const std::uint64_t pos = it->second;
    children_.erase(it);
    return pos;
}

std::vector<std::uint64_t> ChildBlockMap::TakeAll(int type) {
    std::vector<std::uint64_t> result;
    // Equal keys keep their insertion order, so the positions come out in file order. They are
    // copied before the erase invalidates the iterators.
    auto [b, e] = children_.equal_range(type);
    for (auto it = b; it != e; ++it) result.push_back(it->second);
    children_.erase(b, e);
    return result;
}

}  // namespace VEXO::io::RUV
