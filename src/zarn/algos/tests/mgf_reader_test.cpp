// The test reader itself: blocks, headers, peaks and free text, and what it refuses.

#include "vexo/zarn/algos/testing/mgf_reader.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace vexo::zarn::testing;

// Feeds short literal texts to readMgf through an in-memory stream, then checks the returned
// blocks or expects std::runtime_error for text that breaks the block structure.
std::vector<MgfBlock> read(const std::string& text) {
    std::istringstream in(text);
    return readMgf(in);
}

TEST(MgfReader, ReadsHeadersPeaksAndFreeText) {
    const auto blocks = read(
        "BEGIN IONS\nTITLE=a b=c\nPEPMASS=1.5 10 2+\nPEPMASS=2.5 20 0\nnote without key\n"
        "100.5 20 1+\n200.000000 5 \n300 7  1+\nEND IONS\n");
    ASSERT_EQ(blocks.size(), 1u);
    // The line is split at its first equals sign, so a later one stays in the value.
    EXPECT_EQ(blocks[0].value("TITLE"), "a b=c");
    EXPECT_EQ(blocks[0].values("PEPMASS"), (std::vector<std::string>{"1.5 10 2+", "2.5 20 0"}));
    EXPECT_EQ(blocks[0].freeText, std::vector<std::string>{"note without key"});
    ASSERT_EQ(blocks[0].peaks.size(), 3u);
    EXPECT_EQ(blocks[0].peaks[0].annotation, "1+");
    EXPECT_EQ(blocks[0].peaks[1].annotation, "");
    // A single blank ends the intensity: of the two blanks in "300 7  1+" one stays in the
    // annotation, while the lone trailing blank after "200.000000 5" leaves it empty.
    EXPECT_EQ(blocks[0].peaks[2].annotation, " 1+");
    EXPECT_FALSE(blocks[0].has("CHARGE"));
}

TEST(MgfReader, RefusesMalformedText) {
    for (const std::string text : {"BEGIN IONS\n", "END IONS\n", "BEGIN IONS\nBEGIN IONS\n", "stray\n",
                                   "BEGIN IONS\r\nEND IONS\n", "BEGIN IONS\n1.0x 2\nEND IONS\n"}) {
        EXPECT_THROW(read(text), std::runtime_error) << text;
    }
}

}  // namespace
