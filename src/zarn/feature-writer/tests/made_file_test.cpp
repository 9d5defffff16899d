// A run writes and puts in place only the files it made: where something else stands at a
// temporary's name (another user who may write the directory can put it there), the feature file
// is not opened through it, and the commit puts nothing of it in place and gives every earlier
// output back.

#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/io/timsfeature/tims_feature_writer.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/testing/exceptions.hpp"
#include "vexo/testing/file_contents.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using vexo::zarn::OutputRank;
using vexo::zarn::PendingOutputs;

struct Replacement {
    const char* name;
    bool link;  // a symbolic link to a file outside the directory, else another regular file
};
const Replacement kReplacements[] = {{"a link to a file outside", true}, {"another regular file", false}};

/// Moves the run's temporary away and puts the replacement at its name; the file that must stay
/// untouched.
fs::path replace(const fs::path& temporary, const Replacement& r, const fs::path& root) {
    fs::rename(temporary, root / "moved-away");
    const fs::path other = r.link ? root / "outside" : temporary;
    std::ofstream(other) << "not the run's";
    if (r.link) fs::create_symlink(other, temporary);
    return other;
}

TEST(MadeFile, ATemporaryThatCannotBeMadeNamesTheSystemsReason) {
    // Failures that do not depend on permissions, so that they happen for root as well.
    vexo::testing::ScratchDirectory dir("made-file");
    std::ofstream(dir.file("plain-file")) << "x";
    struct Row {
        std::string target;
        int error;
    };
    const Row rows[] = {
        {dir.file("plain-file/S.d.features"), ENOTDIR},
        {dir.file("missing/S.d.features"), ENOENT},
        {dir.file(std::string(250, 'n') + ".features"), ENAMETOOLONG},
    };
    for (const auto& row : rows) {
        PendingOutputs outputs;
        EXPECT_EQ(
            vexo::testing::messageOf<std::runtime_error>([&] { outputs.create(row.target, OutputRank::FeatureFile); }),
            "Cannot create a file next to " + row.target + ": " + std::strerror(row.error));
    }
}

TEST(MadeFile, AFeatureFileWhoseTemporaryWasReplacedIsNotOpened) {
    for (const auto& r : kReplacements) {
        SCOPED_TRACE(r.name);
        vexo::testing::ScratchDirectory dir("made-file");
        const fs::path root = dir.path().string();
        PendingOutputs outputs;
        const auto temporary = outputs.create(root / "S.d.features", OutputRank::FeatureFile);
        const fs::path other = replace(temporary, r, root);
        const std::string text = vexo::testing::messageOf<CppSQLite3Exception>([&] {
            vexo::io::timsfeature::TimsFeatureWriter::create(temporary, "/data/S.d", root / "S.d.features",
                                                             outputs.descriptorOf(temporary));
        });
        EXPECT_NE(text.find("'" + temporary.string() + "' was replaced by another file"), std::string::npos) << text;
        EXPECT_EQ(vexo::testing::readFile(other), "not the run's");
        EXPECT_EQ(vexo::testing::readFile(root / "moved-away"), "");
        EXPECT_FALSE(fs::exists(temporary.string() + "-journal"));
    }
}

TEST(MadeFile, ACommitWhoseTemporaryWasReplacedEndsGivingBackTheEarlierOutputs) {
    for (const auto& r : kReplacements) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (earlier ? ", earlier outputs" : ", no earlier outputs"));
            vexo::testing::ScratchDirectory dir("made-file");
            const fs::path root = dir.path().string();
            if (earlier) {
                std::ofstream(root / "S.d.features") << "earlier features";
                std::ofstream(root / "S.mgf") << "earlier mgf";
            }
            PendingOutputs outputs;
            const auto features = outputs.create(root / "S.d.features", OutputRank::FeatureFile);
            const auto mgf = outputs.create(root / "S.mgf", OutputRank::MgfFile);
            ASSERT_EQ(::write(outputs.descriptorOf(features), "new", 3), 3);
            ASSERT_EQ(::write(outputs.descriptorOf(mgf), "new", 3), 3);
            // The MGF file goes in place after the feature file, which is given back.
            const fs::path other = replace(mgf, r, root);
            EXPECT_EQ(vexo::testing::messageOf<std::runtime_error>([&] { outputs.commit(); }),
                      "Cannot put the output file '" + (root / "S.mgf").string() + "' in place: its temporary '" +
                          (fs::canonical(mgf.parent_path()) / mgf.filename()).string() +
                          "' was replaced by another file");
            // The undoing may remove a file of the run's own user at the temporary's name; a link's
            // target it never touches.
            if (r.link) {
                EXPECT_EQ(vexo::testing::readFile(other), "not the run's");
            }
            if (earlier) {
                EXPECT_EQ(vexo::testing::readFile(root / "S.d.features"), "earlier features");
                EXPECT_EQ(vexo::testing::readFile(root / "S.mgf"), "earlier mgf");
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(root / "S.d.features")));
                EXPECT_FALSE(fs::exists(fs::symlink_status(root / "S.mgf")));
            }
            EXPECT_FALSE(fs::exists(features));
            EXPECT_FALSE(fs::exists(root / "zarn.commit"));
        }
    }
}

}  // namespace
