#pragma once
// Two small bodies of the ion-mobility MS/MS workflow: one chunk of the MS/MS reader split into
// its peak list and its precursor, and the per-spectrum information the charge deconvolution
// derives its parameters from.
//
//   #include "vexo/zarn/merle-ms-workflow/msms_chunk_bodies.hpp"   // target: merle-ms-workflow
//
//   SplitDorixData split;       split.process(chunk, peaklist, precursor);
//   MakePeaklistInfo make;      make.process(inputInfo, precursor, info);   // R = 20000 always

#include "vexo/algorithm/ms-deconvolution/peaklist_info.hpp"
#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/nupf/tims_dorix_input_algo.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/nodes/type_list.hpp"

namespace vexo::zarn::merle {

/// Body of "SplitDorixData"; no parameters, no state between items.
class SplitDorixData {
public:
    using input_typelist = nupf::TypeList<io::nupf::TimsDorixInputAlgo::DorixData>;
    using output_typelist = nupf::TypeList<algorithm::MsmsPeaklist, algorithm::PrecursorInfo>;

    SplitDorixData();

    /// Copies the chunk's peak list and precursor (with its ion-mobility part); the chunk's
    /// mobility range is not passed on.
    void process(const io::nupf::TimsDorixInputAlgo::DorixData& chunk, algorithm::MsmsPeaklist& peaklist,
                 algorithm::PrecursorInfo& precursor);

private:
    logging::Logger logger_;
};

/// Body of "MakePeaklistInfo"; stateless.
class MakePeaklistInfo {
public:
    /// The resolution of every MS/MS spectrum's peak-width model, whatever the instrument.
    static constexpr double kResolution = 20000.0;

    using input_typelist = nupf::TypeList<io::MsInputInfo, algorithm::PrecursorInfo>;
    using output_typelist = nupf::TypeList<algorithm::PeaklistInfo>;

    /// polarity 1 only for exactly "positive", else -1; constant resolution kResolution; the
    /// precursor's isolation m/z; spectrumNumber = the low 32 bits of the precursor id.
    void process(const io::MsInputInfo& input, const algorithm::PrecursorInfo& precursor,
                 algorithm::PeaklistInfo& info) const;
};

}  // namespace vexo::zarn::merle
