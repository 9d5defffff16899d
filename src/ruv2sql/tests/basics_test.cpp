/*
 * Checks three small pieces that the reader rests on: finding the main file from a path, packing
 * array ids, and passing transformator blobs to an installed function. Failures are compared by
 * their whole text. The deserializer hook is shared state outside the test, so the test that
 * replaces it has to put the former one back.
 */
#include "fixture_util.hpp"

#include <vexo/io/ruv2sql/array_id.hpp>
#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_path.hpp>
#include <vexo/io/ruv2sql/transformator_from_blob.hpp>

#include <vexo/diag/stack_trace.hpp>

using namespace vexo::io;
using namespace ruvtest;

TEST(RuvPath, DirectoryAndMainFileResolveToTheSamePath) {
    TempDir dir;
    const auto main = dir.write("analysis.ruv", {1, 2, 3});
    EXPECT_EQ(checkAndGetRuvPath(dir.path()), main);
    EXPECT_EQ(checkAndGetRuvPath(main), main);
}

TEST(RuvPath, NotFoundTextsAreExact) {
    TempDir dir;
    const fs::path missing = dir.path() / "nothing.d";
    const fs::path emptyDir = dir.path() / "empty.d";
    const fs::path nested = dir.path() / "nested.d";
    fs::create_directories(emptyDir);
    // A directory bearing the main file's name exists but is no regular file, which reaches the
    // third message instead of the second.
    fs::create_directories(nested / "analysis.ruv");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {missing, "Specified RUV path '" + missing.string() + "' doesn't exist."},
        {emptyDir, "Specified RUV file '" + (emptyDir / "analysis.ruv").string() + "' doesn't exist."},
        {nested,
         "'" + (nested / "analysis.ruv").string() + "' is not a regular file (expecting name of analysis.ruv)."},
    };
    for (const auto& [path, text] : cases) {
        try {
            checkAndGetRuvPath(path);
            ADD_FAILURE() << "no error for " << path;
        } catch (const Ruv2SqlFileNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), text);
            // The cast to a reference throws std::bad_cast if the error does not derive from
            // boost::exception.
            EXPECT_NE(vexo::diag::getStackTrace(dynamic_cast<const boost::exception&>(e)), nullptr);
        }
    }
}

TEST(ArrayIdTest, PacksTypeAboveOffset) {
    // The type takes the top byte and the offset the lower 56 bits: 0x42 * 2^56 + 4096 =
    // 4755801206503247872.
    EXPECT_EQ(ArrayId(4096, 0x42), 4755801206503247872ull);
    EXPECT_EQ(ArrayId(1000, kProfileIntensity), 0x42ull * (1ull << 56) + 1000);
    // This is the largest offset that fits; one more would carry into the type byte.
    EXPECT_EQ(ArrayId((1ull << 56) - 1, kLineIndex), 0x10ull * (1ull << 56) + (1ull << 56) - 1);
    EXPECT_EQ(messageOf<Ruv2SqlFileFormatError>([] { ArrayId(1ull << 56, kLineMz); }), "Offset >= (1<<56).");
    EXPECT_THROW(ArrayId(1ull << 56, kLineMz), Ruv2SqlFileFormatError);
}

TEST(TransformatorFromBlob, ForwardsToTheInstalledDeserializer) {
    std::vector<std::uint8_t> seen;
    auto previous = setRuvBlobDeserializer([&](const std::vector<std::uint8_t>& blob) {
        seen = blob;
        if (blob.empty())
            throw std::runtime_error("DeserializeFromBlob: Invalid serialization: transformator type unknown.");
        return TransformatorPtr();
    });
    EXPECT_FALSE(makeTransformatorFromBlob({1, 0, 0, 0}));
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(messageOf<std::runtime_error>([] { makeTransformatorFromBlob({}); }),
              "DeserializeFromBlob: Invalid serialization: transformator type unknown.");
    // The installed lambda refers to the local `seen`, so it must not stay installed after this
    // test returns.
    setRuvBlobDeserializer(previous);
}
