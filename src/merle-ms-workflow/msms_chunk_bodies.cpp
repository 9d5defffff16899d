/*
 * Holds two steps for an MS/MS chunk: one separates it into peak list and precursor, the other
 * derives the deconvolution settings from acquisition and precursor.
 */
#include "vexo/zarn/merle-ms-workflow/msms_chunk_bodies.hpp"

#include <cstdint>

namespace vexo::zarn::merle {

SplitDorixData::SplitDorixData() : logger_(logging::Logger::getLogger("vexo.zarn.SplitDorixData")) {}

void SplitDorixData::process(const io::nupf::TimsDorixInputAlgo::DorixData& chunk, algorithm::MsmsPeaklist& peaklist,
                             algorithm::PrecursorInfo& precursor) {
    // The guard avoids building the precursor text when tracing is off.
    if (logger_.isEnabled(logging::Level::TRACE)) {
        VEXO_LOG_TRACE(logger_) << "Separating peaklist (" << chunk.peaklist.size() << " values) and PrecusorInfo {"
                                << chunk.precursorInfo.toString() << "}";
    }
    peaklist = chunk.peaklist;
    precursor = chunk.precursorInfo;
}

void MakePeaklistInfo::process(const io::MsInputInfo& input, const algorithm::PrecursorInfo& precursor,
                               algorithm::PeaklistInfo& info) const {
    // The comparison is exact, so "Positive" or an empty text gives -1.
    info.polarity = input.polarity == "positive" ? 1 : -1;
    info.peakWidth.behavior = algorithm::PeakWidthBehavior::constantResolution;
    // A fixed resolution is used; the input's own peak width estimate is not consulted.
    info.peakWidth.parameter = kResolution;
    info.isolationMz = precursor.isolationMz;
    // The number only labels the deconvolution's messages; its low 32 bits are enough for that.
    info.spectrumNumber = static_cast<std::int32_t>(static_cast<std::uint32_t>(precursor.precursorId & 0xffffffffu));
}

}  // namespace vexo::zarn::merle
