#pragma once
// Between the MS and the MS/MS part of the ion-mobility feature finder: the MS/MS reading of an
// acquisition is prepared from its MS result (calibration state, read-all configuration), and
// the router sends it to the MS/MS workflow only when the acquisition has precursors.
//
//   #include "vexo/zarn/merle-ms-workflow/msms_extraction.hpp"   // target: merle-ms-workflow
//
//   PrepareMsmsExtraction prepare;  prepare.process(info, msResult, readerInfo, config);
//   DecideMsms decide;              decide.route(readerInfo, config);   // 0: read, 1: nothing to read

#include "vexo/zarn/merle-ms-workflow/gather_merle_result.hpp"

#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

#include <cstddef>

namespace vexo::zarn::merle {

/// Body of "PrepareMsmsExtraction": no parameters, no state; thread-compatible (one item per body).
class PrepareMsmsExtraction {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, MerleMsResult>;
    using output_typelist = nupf::TypeList<io::MsInputInfo, io::nupf::DorixReaderConfig>;

    PrepareMsmsExtraction();

    /// `output` becomes a copy of `input` carrying the MS result's calibration-state selector (or
    /// none); `config` reads every precursor. Logs the number of assigned precursors (INFO).
    void process(const io::MsInputInfo& input, const MerleMsResult& result, io::MsInputInfo& output,
                 io::nupf::DorixReaderConfig& config);

private:
    logging::Logger logger_;
};

/// Router body of "DecideMsms": port 0 when the acquisition has MS/MS precursors, else port 1.
class DecideMsms {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, io::nupf::DorixReaderConfig>;

    DecideMsms();

    std::size_t route(const io::MsInputInfo& input, const io::nupf::DorixReaderConfig& config);

private:
    logging::Logger logger_;
};

}  // namespace vexo::zarn::merle
