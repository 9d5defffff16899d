/*
 * Checks the path from GUID text through the parser and createCompressor to a working codec, and
 * the error for an unknown id.
 */
#include "codec_test_util.hpp"

#include <boost/uuid/string_generator.hpp>

using namespace vexo::compression;
using namespace vexo::compression::testing;

TEST(CompressorFactory, BuildsEachCodecFromItsIdInAnySpelling) {
    boost::uuids::string_generator parse;
    // Lower case, braces and missing dashes parse to the same uuid, while GetId must still return
    // the constant's own spelling.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"4f1ea0cb-5a6a-43ed-9562-d6d873034577", kVlcId, "DPCM/VLC based compressor"},
        {"{7F88E97F-2038-40BA-8F3A-FCA9A9719569}", kVli2Id, "Variable VLI2 based compressor"},
        {"6bb2e64a27a04575a66a4e312c8b9ad7", kZLibId, "ZLib based compressor"},
    };
    for (const auto& [text, id, name] : cases) {
        auto c = createCompressor(parse(text));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->GetId(), id);
        EXPECT_EQ(c->GetName(), name);
    }
    EXPECT_EQ(messageOf<std::runtime_error>([&] { createCompressor(parse("00112233-4455-6677-8899-aabbccddeeff")); }),
              "unknown compressor id: 00112233-4455-6677-8899-aabbccddeeff");
}
