#pragma once
// Generated older-format acquisitions for the tests of the 3d feature finder.

#include "ruv_synth/ruv_synth.hpp"

#include "vexo/io/nupf/input_info_source.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/testing/scratch_directory.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace vexo::zarn::testing3d {

/// A generated "<name>.d" in its own scratch directory.
struct RuvSet {
    explicit RuvSet(const std::string& name, const std::function<void(ruvsynth::Scenario&)>& adjust = {});
    int msmsSpectra() const;
    /// The size of the density view of the set's MS1 spectra: the file header, then one
    /// record for each spectrum with ten bytes for each peak.
    std::uintmax_t densityViewSize() const;
    /// Runs SQL on the acquisition's cache (made first when missing).
    void onCache(const std::string& statement) const;
    /// The description the program's input source makes of the acquisition.
    io::MsInputInfo input() const;

    vexo::testing::ScratchDirectory scratch{"zarn3d"};
    std::string directory;
    std::string file;  ///< ".../analysis.ruv"
    ruvsynth::Manifest manifest;
};

}  // namespace vexo::zarn::testing3d
