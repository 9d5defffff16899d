/*
 * Builds tiny files byte by byte and checks how the blocked reader walks resources, maps child
 * blocks and serves buffered reads. A walk repeats nextResource() and advance() until a length of
 * 0 comes back, while broken sizes must end in a format error and not in a loop or a wrong
 * position. The expected offsets follow from the helpers below, which put an 8-byte header before
 * each resource. Error texts are compared too, including the stream state they report.
 */
#include "fixture_util.hpp"

#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>
#include <vexo/io/ruv2sql/ruvlib/ruv_util.hpp>

using namespace vexo::io;
using namespace VEXO::io::RUV;
using namespace ruvtest;

namespace {

// One visited resource: the offset of its header and the length nextResource() gave. For a
// container that length covers the content alone, for a plain resource the header as well.
struct Step {
    std::uint64_t position;
    std::uint64_t length;
};

/// Walks the file and records (resource position, nextResource result) until 0.
std::vector<Step> walk(RUVBlockedReader& r) {
    std::vector<Step> steps;
    // The bound keeps a reader that makes no progress from hanging the test; the step count or the
    // missing error then shows the fault.
    for (int guard = 0; guard < 100; ++guard) {
        // Taken before nextResource(), so that it names the start of the resource and not the
        // start of a container's content.
        const std::uint64_t pos = r.currentResourcePosition();
        const std::uint64_t n = r.nextResource();
        if (n == 0) break;
        steps.push_back({pos, n});
        r.advance();
    }
    return steps;
}

// The size in the header counts the header itself: a payload of 32 gives a resource of 40 bytes.
Bytes plainResource(std::uint16_t type, std::size_t payload) {
    Bytes b;
    b.header(static_cast<std::uint32_t>(8 + payload), type).zeros(payload);
    return b;
}

// The header gives 24, the fixed part: 8 bytes of header, 4 of total size and 12 after the
// content. The true extent is in the total size that follows, so 4 content bytes make a container
// of 28 bytes.
Bytes container(std::uint32_t contentBytes) {
    Bytes b;
    b.header(24, RESTYPE_CONTAINER).u32(24 + contentBytes).zeros(contentBytes).zeros(12);
    return b;
}

}  // namespace

TEST(RuvResourceWalk, EndsOnEndMarkerAtEofAndOnEmptyContainer) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes file;
        std::vector<Step> expected;
    };
    // The resources start at 0 and 40, and the container's 28 bytes put the end marker at 68. The
    // plain resource behind the marker must not be visited.
    Bytes endMarker;
    endMarker.append(plainResource(0x0024, 32)).append(container(4)).header(8, RESTYPE_END).append(plainResource(1, 8));
    Bytes eof;
    eof.append(plainResource(0x3001, 52)).append(plainResource(0x4003, 4));
    // A container without content yields length 0, the same value as the end of the file, so the
    // walk stops at offset 20 although another resource follows.
    Bytes emptyContainer;
    emptyContainer.append(plainResource(0x2001, 12)).append(container(0)).append(plainResource(0x2002, 32));
    const std::vector<Case> cases = {
        {"end marker", endMarker, {{0, 40}, {40, 4}}},
        {"end of file", eof, {{0, 60}, {60, 12}}},
        {"container of total size 24", emptyContainer, {{0, 20}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RUVBlockedReader r(dir.write("analysis.ruv", tc.file.data));
        const auto steps = walk(r);
        // Stops here on a differing count, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(steps.size(), tc.expected.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(steps[i].position, tc.expected[i].position);
            EXPECT_EQ(steps[i].length, tc.expected[i].length);
        }
    }
}

TEST(RuvResourceWalk, ContainerContentStartsAfterTotalSizeAndPlainResourcesAtTheirFirstByte) {
    TempDir dir;
    Bytes f;
    // Total size 28 less the fixed 24 leaves 4 content bytes at offset 12, after the header and
    // the total size. The next resource starts at 28.
    f.header(24, RESTYPE_CONTAINER).u32(28).u32(0xDEADBEEF).zeros(12);
    f.header(12, 0x0024).u32(0x12345678);
    RUVBlockedReader r(dir.write("analysis.ruv", f.data));
    EXPECT_EQ(r.nextResource(), 4u);
    EXPECT_EQ(r.tell(), 12u);
    std::uint32_t v = 0;
    r.read(&v, 4);
    EXPECT_EQ(v, 0xDEADBEEFu);
    r.advance();
    EXPECT_EQ(r.currentResourcePosition(), 28u);
    EXPECT_EQ(r.nextResource(), 12u);
    // For a plain resource the read position stays on its header, so the caller reads the header
    // again as part of the 12 bytes.
    EXPECT_EQ(r.tell(), 28u);
}

TEST(RuvResourceWalk, BrokenSizesFailPromptly) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes file;
        std::string fragment;
    };
    Bytes size0;
    size0.header(0, 0x0024).zeros(16);
    Bytes size4;
    // Not zero, yet still below the 8 bytes of a header, so a check for zero alone would let it
    // through.
    size4.header(4, 0x2001).zeros(16);
    Bytes pastEof;
    pastEof.header(100, 0x2001).zeros(16);
    Bytes containerPastEof;
    containerPastEof.header(24, RESTYPE_CONTAINER).u32(200).zeros(12);
    Bytes shortContainer;
    // A total size of 20 is below the fixed 24 and would give a content length of -4, which as an
    // unsigned number would be huge.
    shortContainer.header(24, RESTYPE_CONTAINER).u32(20).zeros(12);
    Bytes truncatedHeader;
    // The first resource is a bare header of 8 bytes. Only 6 bytes follow, so reading the second
    // header at offset 8 meets the end of the file.
    truncatedHeader.header(8, 0x2001).u32(8).u16(1);
    const std::vector<Case> cases = {
        {"size 0", size0, "at offset 0 has size 0, less than its header"},
        {"size 4", size4, "at offset 0 has size 4, less than its header"},
        {"past end", pastEof, "has size 100, running past the end of the file"},
        {"container past end", containerPastEof, "with total size 200 runs past the end of the file"},
        {"container below 24", shortContainer, "Error while verifying contained_data_size < 0"},
        {"truncated header", truncatedHeader, "Error while reading 8 bytes: eof=1 fail=1 bad=0 tellg=-1 current_pos=8"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        RUVBlockedReader r(dir.write("analysis.ruv", tc.file.data));
        try {
            walk(r);
            ADD_FAILURE() << "no error";
        } catch (const Ruv2SqlFileFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(tc.fragment), std::string::npos) << e.what();
        }
    }
}

TEST(RuvBlockedReaderTest, ReadPastEndReportsStreamState) {
    TempDir dir;
    Bytes f;
    f.zeros(10);
    RUVBlockedReader r(dir.write("analysis.ruv", f.data));
    r.seek(6);
    char buf[8];
    const std::string msg = messageOf<Ruv2SqlFileFormatError>([&] { r.read(buf, 8); });
    // current_pos is not the read offset: it is 0 here although the read starts at 6, as no
    // resource has been walked. A stream that has failed reports -1 from tellg.
    EXPECT_EQ(msg, "Error while reading 8 bytes: eof=1 fail=1 bad=0 tellg=-1 current_pos=0");
}

TEST(RuvBlockVerify, NamesTypesVersionsAndOffset) {
    // The type matches (0x1001 is 4097) and only the version is wrong, 0xBFA1 against 0xBFA0. The
    // message names both pairs whichever of them differs.
    _RESOURCE_HEADER h{44, 0x1001, 0xBFA1};
    EXPECT_EQ(messageOf<Ruv2SqlFileFormatError>([&] { CRUVUtil::BlockVerify(h, 0x1001, 44); }),
              "RUV: expected resource type: 4097, got: 4097 current offset: 44; expected version: 49056, got: 49057");
    h.version = 0xBFA0;
    EXPECT_NO_THROW(CRUVUtil::BlockVerify(h, 0x1001, 44));
    h.type = 0x1002;
    EXPECT_THROW(CRUVUtil::BlockVerify(h, 0x1001, 44), Ruv2SqlFileFormatError);
}

TEST(RuvChildBlockMap, KeepsFileOrderAndRemovesTakenTypes) {
    TempDir dir;
    Bytes f;
    f.zeros(4);  // pool starts at 4
    // With the pool starting at 4, the children of 12, 8, 16 and 10 bytes lie at 4, 16, 24 and 40,
    // and the pool ends at 50.
    f.append(plainResource(0x0D, 4)).append(plainResource(0x01, 0)).append(plainResource(0x0D, 8));
    f.append(plainResource(0x01, 2));
    RUVBlockedReader r(dir.write("analysis.ruv", f.data));
    ChildBlockMap m;
    m.Build(4, f.size(), r);
    EXPECT_EQ(m.size(), 4u);
    // Taking removes the entry, so the second call gives the next child of the type and the third
    // gives nothing.
    EXPECT_EQ(m.TakeFirst(0x01), std::optional<std::uint64_t>(16));
    EXPECT_EQ(m.TakeFirst(0x01), std::optional<std::uint64_t>(40));
    EXPECT_FALSE(m.TakeFirst(0x01));
    EXPECT_EQ(m.TakeAll(0x0D), (std::vector<std::uint64_t>{4, 24}));
    EXPECT_TRUE(m.TakeAll(0x0D).empty());
    EXPECT_FALSE(m.TakeFirst(0x0D));
}

TEST(RuvChildBlockMap, RejectsEmptyAndOverlongChildren) {
    TempDir dir;
    Bytes zeroChild;
    // A child of size 0 would leave the scan standing on the same offset for good.
    zeroChild.append(plainResource(0x01, 0)).header(0, 0x02).zeros(8);
    Bytes overlong;
    // The child at 8 claims 40 bytes and would end at 48, while the pool ends at 24.
    overlong.append(plainResource(0x01, 0)).header(40, 0x02).zeros(8);
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {zeroChild, "child resource of type 0x2 at offset 8 has size 0"},
        {overlong, "at offset 8 has size 40, reaching past its pool ending at 24"},
    };
    for (const auto& [file, fragment] : cases) {
        RUVBlockedReader r(dir.write("analysis.ruv", file.data));
        ChildBlockMap m;
        const std::string msg = messageOf<Ruv2SqlFileFormatError>([&] { m.Build(0, file.size(), r); });
        EXPECT_NE(msg.find(fragment), std::string::npos) << msg;
    }
}

// Reads are served from a buffer of the reader's own: whatever the mix of seeks, skips and reads
// (inside the buffer, across its end, backwards, larger than it), each gives the file's bytes.
TEST(RuvBlockedReaderTest, ReadsGiveTheFileBytesAcrossSeeksSkipsAndBufferEnds) {
    TempDir dir;
    constexpr std::size_t kSize = 300000;  // several of the reader's buffers
    Bytes f;
    // Neighbouring bytes differ by 221 or 222 modulo 256, so a read that is off by one byte does
    // not match.
    for (std::size_t i = 0; i < kSize; ++i) f.u8(static_cast<std::uint8_t>((i * 7919u) >> 3));
    const auto& bytes = f.data;
    RUVBlockedReader r(dir.write("analysis.ruv", bytes));
    struct Op {
        const char* name;
        char kind;  // 's' seek to `value`, 'k' skip by `value`, 'r' read `value` bytes
        std::int64_t value;
    };
    const std::vector<Op> ops = {
        {"first bytes", 'r', 16},
        {"next bytes", 'r', 100},
        {"back into the buffer", 's', 3},
        {"read there", 'r', 9},
        {"skip back", 'k', -12},
        {"read at the start", 'r', 8},
        {"to the buffer end", 's', 65530},
        {"across the buffer end", 'r', 20},
        {"skip ahead", 'k', 70000},
        {"read after skip", 'r', 33},
        {"far seek", 's', 200000},
        {"larger than the buffer", 'r', 90000},
        {"read after large", 'r', 5},
        {"near the end", 's', kSize - 7},
        {"last bytes", 'r', 7},
    };
    // The position the reader should have, kept apart from it. The last operation leaves it at
    // 300000, the file size, which is why the single byte read after the loop fails.
    std::uint64_t expected = 0;
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        if (op.kind == 's') {
            r.seek(static_cast<std::uint64_t>(op.value));
            expected = static_cast<std::uint64_t>(op.value);
        } else if (op.kind == 'k') {
            r.skip(op.value);
            // Computed with a sign because a skip may go backwards: position 12 and a skip of -12
            // give 0.
            expected = static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + op.value);
        } else {
            std::vector<std::uint8_t> got(static_cast<std::size_t>(op.value));
            r.read(got.data(), got.size());
            ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + static_cast<std::ptrdiff_t>(expected)));
            expected += got.size();
        }
        EXPECT_EQ(r.tell(), expected);
    }
    char one = 0;
    EXPECT_EQ(messageOf<Ruv2SqlFileFormatError>([&] { r.read(&one, 1); }),
              "Error while reading 1 bytes: eof=1 fail=1 bad=0 tellg=-1 current_pos=0");
    EXPECT_THROW(r.seek(0), Ruv2SqlFileFormatError);  // a failed stream stays failed, as before
}
