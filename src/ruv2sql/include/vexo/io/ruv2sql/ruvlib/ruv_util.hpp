#pragma once
// Common resource header, resource types, header verification and child-pool index
// of the older analysis format.

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexo::io {
class RUVBlockedReader;
}

namespace VEXO::io::RUV {

using vexo::io::RUVBlockedReader;

/// Version every block reader requires.
inline constexpr std::uint16_t kBlockVersion = 0xBFA0;

/// Resource types.
enum _RESOURCE_TYPE : std::uint16_t {
    RESTYPE_VAR_TAB = 0x0001,
    RESTYPE_STRING_TAB = 0x0002,
    RESTYPE_MSMS_PARAMETER = 0x0005,
    RESTYPE_CALIBRATION = 0x0006,
    RESTYPE_END_OF_VARIABLES_8 = 0x0008,
    RESTYPE_END_OF_VARIABLES_A = 0x000A,
    RESTYPE_VAR_TAB_EXTENDED = 0x000D,
    RESTYPE_STRING_TAB_EXTENDED = 0x000E,
    RESTYPE_TYPED_INT_TAB = 0x0011,
    RESTYPE_TYPED_DOUBLE_TAB = 0x0012,
    RESTYPE_TYPED_STRING_TAB = 0x0013,
    RESTYPE_TYPED_INT_TAB_EXTENDED = 0x0021,
    RESTYPE_TYPED_DOUBLE_TAB_EXTENDED = 0x0022,
    RESTYPE_TYPED_STRING_TAB_EXTENDED = 0x0023,
    RESTYPE_INSTRUMENT_INFO = 0x0024,
    RESTYPE_SCAN_SPECTRUM = 0x1001,
    RESTYPE_LINE_SPECTRUM = 0x1002,
    RESTYPE_SEGMENT_CONDITION = 0x2001,
    RESTYPE_SPECTRUM_CONDITION = 0x2002,
    RESTYPE_2003 = 0x2003,
    RESTYPE_ANALYSIS_HEADER = 0x3001,
    RESTYPE_VAR_TAB_DESC = 0x3002,
    RESTYPE_ANALYSIS_DESCRIPTION = 0x3003,
    RESTYPE_4001 = 0x4001,
    RESTYPE_COMPRESSION_INFO = 0x4003,
    RESTYPE_4004 = 0x4004,
    RESTYPE_CONTAINER = 0x5001,
    RESTYPE_END = 0x5003,
    RESTYPE_IDX_SKIP = 0x7001,
    RESTYPE_IDX_ENTRIES = 0x7002,
    RESTYPE_XTR_SKIP = 0x7003,
    RESTYPE_XTR_RECORDS = 0x7004,
};

/// First 8 bytes of every resource.
struct _RESOURCE_HEADER {
    static constexpr std::size_t kSize = 8;
    std::uint32_t size = 0;
    std::uint16_t type = 0;
    std::uint16_t version = 0;

    static _RESOURCE_HEADER fromBytes(const unsigned char* p);
};

/// Index-file entry (24 bytes).
struct FILE_CONTAINER_INDEX_ENTRY {
    static constexpr std::size_t kSize = 24;
    std::uint16_t type = 0;
    std::uint32_t number = 0;
    std::uint64_t position = 0;

    static FILE_CONTAINER_INDEX_ENTRY fromBytes(const unsigned char* p);
};

/// Little-endian field access.
template <class T>
T le(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;  // the platform is little-endian
}

class CRUVUtil {
public:
    /// Throws Ruv2SqlFileFormatError unless the header has the expected type and version.
    static void BlockVerify(const _RESOURCE_HEADER& header, int expectedType, std::uint64_t offset,
                            int expectedVersion = kBlockVersion);
};

/// Positions of the child resources of a pool, by type, in file order.
class ChildBlockMap {
public:
    /// Indexes the children lying in [from, to).
    void Build(std::uint64_t from, std::uint64_t to, RUVBlockedReader& reader);
    /// Removes and returns the earliest child of the type.
    std::optional<std::uint64_t> TakeFirst(int type);
    /// Removes and returns all children of the type, in file order.
    std::vector<std::uint64_t> TakeAll(int type);
    std::size_t size() const { return children_.size(); }

private:
    std::multimap<int, std::uint64_t> children_;
};

/// Throws Ruv2SqlFileFormatError with the message (and the throwing place attached).
[[noreturn]] void formatError(const std::string& message);

}  // namespace VEXO::io::RUV
