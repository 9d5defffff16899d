#pragma once
// Body of the sink "DensityViewOutput": the whole LC-MS map as the binary density-view file
// "DensViewDenoised.ovu" beside the acquisition, for a viewer outside this program.
//
//   #include "vexo/zarn/zarn3d-ms-workflow/density_view_output.hpp"  // target: zarn3d-ms-workflow
//
// Layout (little-endian, no padding): int32 3, int32 N (rows), N float64 retention times; per
// row: int32 n, n float32 m/z, int32 n, n float32 intensities, int32 n, n uint16 zeros,
// int32 1, three float32 1.0; then four int32 1, the smallest and the largest intensity as
// float32 each followed by four zero bytes, the smallest and the largest m/z as float64 (all
// four 0 for a map without peaks), and one zero byte.
//
// The file is written under a name of its own beside the target and renamed onto
// "DensViewDenoised.ovu" only when complete, so an older file survives a failed write and two
// writers never mix their bytes.

#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <string>

namespace vexo::zarn {

/// Parameter "enable" (bool, false). Bodies share nothing; one call writes one whole file.
class DensityViewOutput {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, algorithm::LCMSMap>;

    static inline const char* const kFileName = "DensViewDenoised.ovu";

    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);
    /// Writes the file when enabled. Throws std::runtime_error "Couldn't open output file <path>"
    /// or "Couldn't write output file <path>: <reason>"; the target is then left as it was.
    void consume(const io::MsInputInfo& info, const algorithm::LCMSMap& map, const nupf::IMetaData& metaData);

    /// The file's path for an input file name: beside its last path element ("a/b.d/" gives
    /// "a/b.d/DensViewDenoised.ovu", "a/b.d" gives "a/DensViewDenoised.ovu").
    static std::string outputPath(const std::string& inputFileName);
    /// The file's bytes for a map.
    static std::string encode(const algorithm::LCMSMap& map);

    bool enable = false;
};

}  // namespace vexo::zarn
