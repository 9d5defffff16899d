/*
 * Collects precursor records from the analysis directory that holds the input file and appends
 * them to the caller's list. setParameters supplies the retention time range, which read hands to
 * each reader it opens. read first asks for a DORIX reader and opens a second one, for MsmsType 2,
 * only when the first counts no frames. Errors from reading leave process as ProcessingEvents
 * whose names tell an unopenable analysis, damaged data and other reader errors apart.
 */
#include "vexo/io/nupf/tims_precursor_info_source.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/core/events.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <fmt/format.h>

#include <memory>

namespace vexo::io::nupf {

using vexo::io::tims::SequentialFrameReaderWMX;
using vexo::nupf::ProcessingEvent;

TimsPrecursorInfoSource::TimsPrecursorInfoSource()
    : logger_(vexo::logging::Logger::getLogger("vexo.io.nupf.TimsPrecursorInfoSource")) {}

void TimsPrecursorInfoSource::declareParameters(vexo::nupf::ParameterSet& set) {
    set.addParameter("rtMinInSeconds", "Lower RT value for read range", boost::any(0.0), false);
    set.addParameter("rtMaxInSeconds", "Upper RT value for read range", boost::any(1e11), false);
}

void TimsPrecursorInfoSource::declareEvents(std::set<std::string>& events) {
    events.insert({"DataCorrupt", "ReaderException", "FileCannotOpen"});
}

void TimsPrecursorInfoSource::setParameters(const vexo::nupf::IParameterSet& set) {
    const double rtMax = set.getParameterValue<double>("rtMaxInSeconds");
    const double rtMin = set.getParameterValue<double>("rtMinInSeconds");
    rtRange_ = {rtMin, rtMax};
    // Equal bounds are refused too: the reader keeps only times strictly between them, so 5.0 and
    // 5.0 could match no frame.
    if (rtMin >= rtMax) {
        throw ProcessingEvent(
            "InvalidParameters",
            fmt::format(
                "rtMinInSeconds must be smaller than rtMaxInSeconds. rtMinInSeconds = {:f}, rtMaxInSeconds = {:f}",
                rtMin, rtMax));
    }
}

void TimsPrecursorInfoSource::process(const MsInputInfo& info,
                                      std::vector<vexo::algorithm::PrecursorInfo>& precursors) {
    const std::string analysisPath = parentDirectory(info.fileName);
    VEXO_LOG_INFO(logger_) << "Trying to open " << analysisPath << " with WmxReader to read Msms info.";
    try {
        // Records appended before a failure stay in precursors, since read pushes them one by one
        // into the caller's list.
        read(info, precursors, analysisPath);
    } catch (const ProcessingEvent&) {
        // Passed on unchanged so that FileCannotOpen from read keeps its name. Handlers are tried
        // in order, so this one has to stay ahead of the general one.
        throw;
    } catch (const vexo::io::calibration::CorruptDataError& e) {
        VEXO_LOG_ERROR(logger_) << "CorruptDataError in vexo::io::nupf::TimsPrecursorInfoSource for " << info.fileName
                                << ": " << e.what();
        throw ProcessingEvent("DataCorrupt", info.fileName);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Exception while executing vexo::io::nupf::TimsPrecursorInfoSource for "
                                << info.fileName << ": " << e.what();
        VEXO_LOG_ERROR(logger_) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("ReaderException", info.fileName);
    }
}

void TimsPrecursorInfoSource::read(const MsInputInfo& info, std::vector<vexo::algorithm::PrecursorInfo>& precursors,
                                   const std::string& analysisPath) {
    const auto& selector = info.calibrationStateSelector;
    if (selector) {
        VEXO_LOG_INFO(logger_) << "Using calibration from calibration state selector '" << selector->describe() << "'";
    } else {
        VEXO_LOG_INFO(logger_) << "Calibration state selector is empty, using instrument calibration from wmx.";
    }
    std::unique_ptr<SequentialFrameReaderWMX> reader;
    try {
        // The 1 asks for DORIX mode with automatic switching. An analysis without a Precursors
        // table therefore comes back as a reader already in MsmsType 2 mode, and the first loop
        // below reads it.
        reader = vexo::io::tims::createSequentialFrameReader(analysisPath, selectorForReading(info), 1, rtRange_);
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << analysisPath << "' in WmxReader: " << e.what();
        vexo::diag::noteShortageOf(e);
        // Without a callback the failure has to be thrown, or the caller could not tell it from an
        // analysis without precursors. With one, it is reported and read returns normally, leaving
        // precursors as it was.
        if (callback == nullptr) throw ProcessingEvent("FileCannotOpen", analysisPath);
        callback->reportEvent(ProcessingEvent("FileCannotOpen", analysisPath));
        return;
    }
    if (reader->getNumFrames() > 0) {
        VEXO_LOG_DEBUG(logger_) << "Will read " << reader->getNumMsmsSpectra() << " precursors out of "
                                << reader->getNumFrames() << " frames from " << analysisPath << " within RT range ["
                                << rtRange_.first << "," << rtRange_.second << "].";
        // In DORIX mode the records can include placeholders with NaN values, for precursors that
        // have no information rows.
        for (; !reader->isEof(); reader->next()) precursors.push_back(reader->getMsmsInfo());
    } else {
        VEXO_LOG_INFO(logger_) << analysisPath << " does not have any DORIX (MsmsType = 8) frames.";
        // Released first, since the assignment alone would destroy the old reader only after the
        // new one was built, and both would exist at once.
        reader.reset();
        reader =
            std::make_unique<SequentialFrameReaderWMX>(widePath(analysisPath), selectorForReading(info), 2, rtRange_);
        if (reader->getNumFrames() == 0) {
            VEXO_LOG_INFO(logger_) << analysisPath << " does not have any AutoMsms (MsmsType = 2) frames.";
            return;
        }
        VEXO_LOG_DEBUG(logger_) << "Will read " << reader->getNumMsmsSpectra() << " Auto-Msms precursors from "
                                << analysisPath << " within RT range [" << rtRange_.first << "," << rtRange_.second
                                << "].";
        for (; !reader->isEof(); reader->next()) {
            auto p = reader->getMsmsInfo();
            VEXO_LOG_TRACE(logger_) << p.toString();
            precursors.push_back(std::move(p));
        }
    }
    VEXO_LOG_DEBUG(logger_) << "Extracted " << precursors.size() << " precursors (PrecursorInfos) for '"
                            << info.analysisName << "'";
}

}  // namespace vexo::io::nupf
