// Another program reads the MGF files: FileConverter (Debian package topp) turns each dialect's
// candidate and no-feature blocks into mzML, one spectrum per block with its peak count.

#include "compounds.hpp"

#include "vexo/zarn/algos/mgf_output.hpp"
#include "vexo/zarn/algos/testing/mgf_reader.hpp"

#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace {

using namespace vexo::zarn;
using namespace vexo::zarn::testing;

// Runs the sink's files through an external converter and compares the spectrum count and the peak
// count of each spectrum with what the test reader finds in the same MGF text. For each mode one
// sink takes the example with its two features and then without features, which gives three
// blocks. The shell looks the program up first, and the test is skipped where it is not installed.
bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(MgfFileConverter, EveryDialectConvertsBlockForBlock) {
    if (!onPath("FileConverter")) GTEST_SKIP() << "FileConverter (Debian package topp) not installed";
    for (const std::string mode : {"pelorin", "tolvane", "kestrel"}) {
        SCOPED_TRACE(mode);
        vexo::testing::ScratchDirectory dir("mgf-convert");
        boost::filesystem::create_directory(dir / "Sample_A.d");
        vexo::nupf::ParameterSet set("");
        MGFOutput<FeatureFinder4d>::declareParameters(set);
        set.setParameterValue("mgfMode", boost::any(mode));
        MGFOutput<FeatureFinder4d> sink;
        sink.setParameters(set);
        const auto info = exampleInput(dir.path().string());
        const vexo::nupf::DummyMetaData meta;
        sink.consume(info, exampleCompound(true), meta);
        auto alone = exampleCompound(true);
        // Without features the sink takes its no-feature path; the other precursor number keeps
        // the two precursors apart.
        alone.assignedFeatures4d.clear();
        alone.precursorInfo.precursorId = 1300;
        sink.consume(info, alone, meta);
        sink.finish();
        const std::string mgf = dir.file("Sample_A.d/Sample_A.mgf");
        const std::string mzml = dir.file("S.mzML");
        ASSERT_EQ(std::system(("FileConverter -in '" + mgf + "' -out '" + mzml + "' > /dev/null 2>&1").c_str()), 0);
        const auto blocks = readMgfFile(mgf);
        const std::string xml = vexo::testing::readFile(mzml);
        std::vector<std::size_t> lengths;
        // The blank after 'spectrum' keeps the enclosing spectrumList element from matching, and
        // [^>]* keeps the match inside one tag.
        const std::regex spectrum("<spectrum [^>]*defaultArrayLength=\"([0-9]+)\"");
        for (std::sregex_iterator it(xml.begin(), xml.end(), spectrum), end; it != end; ++it) {
            lengths.push_back(std::stoul((*it)[1]));
        }
        // Must stop the test on a mismatch, since the loop below indexes lengths by block.
        ASSERT_EQ(lengths.size(), blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(lengths[i], blocks[i].peaks.size());
    }
}

}  // namespace
