// The MS/MS rows of the feature file.

#include "vexo/zarn/algos/msms_sqlite_output.hpp"

#include "vexo/zarn/feature-writer/output_file.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/any.hpp>

#include <stdexcept>

namespace vexo::zarn {

namespace tags = algorithm::tags;
using io::timsfeature::ChargeStateRows;
using io::timsfeature::MsmsPeakRows;

// Writes fragment peaks and charge states of each precursor as rows into the feature file, which
// has to be completed before the first precursor arrives here. consume opens the writer on demand,
// prepares both row sets and passes them to order_, whose callback writes them. finish writes the
// rows still held and finishes the writer. The parameters decide whether all raw peaks are stored
// or those of the components plus some fill peaks.
MsmsSqliteOutputBase::MsmsSqliteOutputBase() : logger_(logging::Logger::getLogger("vexo.zarn.MsmsSqliteOutput")) {}
// The writer's destructor finishes an unfinished file and logs what fails.
MsmsSqliteOutputBase::~MsmsSqliteOutputBase() = default;

void MsmsSqliteOutputBase::declareParameters(nupf::ParameterSet& set) {
    set.addParameter("enable", "enable msms .features sqlite output", boost::any(false), false);
    set.addParameter(
        "fillStrategy", "Defines how non-deconvoluted peaks are filled up.", boost::any(std::string("topN")), false,
        std::make_shared<nupf::ValuesConstraint<std::string>>(std::vector<std::string>{"topN", "threshold"}));
    // Used when writeAllRawPeaks is false: a count of peaks with topN, a factor on the strongest
    // component with threshold.
    set.addParameter("fillNonDeconvolutedValue",
                     "Parameter for writing raw msms peaks of non-deisotoped peaks if writeAllRawPeaks is false.",
                     boost::any(150.0), false);
    set.addParameter("writeAllRawPeaks",
                     "If true, all raw peaks are written. Otherwise, only deisotoped peaks are written",
                     boost::any(false), false);
}

// The names have to match those in declareParameters. Nothing is opened here, so enabling the
// output creates no writer until consume() meets a precursor to write.
void MsmsSqliteOutputBase::setParameters(const nupf::IParameterSet& set) {
    enable_ = set.getParameterValue<bool>("enable");
    writeAllRawPeaks_ = set.getParameterValue<bool>("writeAllRawPeaks");
    fillNonDeconvolutedValue_ = set.getParameterValue<double>("fillNonDeconvolutedValue");
    fillStrategy_ = set.getParameterValue<std::string>("fillStrategy");
    VEXO_LOG_DEBUG(logger_) << "Msms .feature writer parameters: "
                            << "writer = " << (enable_ ? "enabled" : "disabled")
                            << ", writeAllRawPeaks = " << (writeAllRawPeaks_ ? "enabled" : "disabled")
                            << ", fillStrategy = '" << fillStrategy_ << ", value = " << fillNonDeconvolutedValue_;
}

// Opens the existing feature file for adding rows. It throws if the file was not recorded as
// completed, naming the recorded failure if there is one, and turns standard exceptions from the
// writer into one that carries the path.
void MsmsSqliteOutputBase::openWriter(const io::MsInputInfo& info) {
    const std::string path = makeOutputFilePath(info, "features");
    // Rows of this run must not be added to a file of an earlier run or a failed write.
    if (!feature_file_record::isCompleted(path)) {
        const std::string failure = feature_file_record::failureOf(path);
        VEXO_THROW(std::runtime_error("Feature file '" + path + "' was not written in this run" +
                                      (failure.empty() ? "" : " (" + failure + ")") + "; MS/MS rows not added"));
    }
    // Within a run the feature file is still the run's temporary; it is put in place at the end.
    std::string target = path;
    // Stays -1 if there is no run or the run has no temporary for this path; the writer then gets
    // the final path itself as its target.
    int fileFd = -1;
    if (auto* run = PendingOutputs::current()) {
        if (const auto temporary = run->temporaryOf(path)) {
            target = temporary->string();
            fileFd = run->descriptorOf(*temporary);  // the temporary is opened only as the file the run made
        }
    }
    try {
        // The records name the file the run leaves, not its temporary.
        writer_ =
            io::timsfeature::makeTimsFeatureWriter(target, io::nupf::parentDirectory(info.fileName), path, fileFd);
    } catch (const std::exception& e) {
        VEXO_THROW(std::runtime_error("Couldn't open output file " + path + ": " + e.what()));
    }
    VEXO_LOG_INFO(logger_) << "Opened file '" << path << "'";
}

void MsmsSqliteOutputBase::consume(const io::MsInputInfo& info, const ZarnCompound& compound, const nupf::IMetaData&) {
    if (!enable_) return;
    const auto n = compound.precursorInfo.precursorId;
    // Tested before the writer is opened, so data consisting of nothing but the end marker never
    // touches the feature file.
    if (isEmptyChunk(compound)) {
        VEXO_LOG_DEBUG(logger_) << "precursor #0 without peaks marks the end of the MS/MS data; nothing written.";
        return;
    }
    if (!writer_) openWriter(info);
    // This case is logged but not skipped: a precursor with a number other than 0 is still passed
    // on, with empty row sets.
    if (hasNoFragmentPeaks(compound.compounds)) {
        VEXO_LOG_DEBUG(logger_) << "precursor #" << n << " does not contain fragment peaks.";
    }
    VEXO_LOG_DEBUG(logger_) << "Output precursor #" << n;
    MsmsPeakRows peaks;
    if (writeAllRawPeaks_) {
        VEXO_LOG_TRACE(logger_) << "writing all raw peaks for precursor #" << n;
        peaks = preparePeakRows(compound);
    } else {
        VEXO_LOG_TRACE(logger_) << "writing only raw peaks for charge states plus a few additional raw peaks for "
                                   "precursor #"
                                << n;
        peaks = prepareChargeStatePeakRows(compound);
        // Appends to the component rows, so it has to come after them. It draws on peaks outside
        // the components and therefore does not repeat a row.
        applyFillStrategy(compound, peaks);
    }
    VEXO_LOG_TRACE(logger_) << "writing charge states for precursor #" << n;
    ChargeStateRows states = prepareChargeStateRows(compound);
    // The rows are moved into order_ with their precursor number, since the callback may run for a
    // precursor other than the current one. The sort key can differ from that number when a
    // readingOrder is set.
    order_.add(outputOrder(compound.precursorInfo), Rows{n, std::move(states), std::move(peaks)},
               [this](std::uint64_t, const Rows& rows) {
                   writer_->writeMsmsPeaklist(rows.states, rows.peaks, {rows.precursorId});
               });
}

void MsmsSqliteOutputBase::finish() {
    if (!writer_) return;
    // Moving the writer out leaves writer_ null, so a second finish() returns at once. From here
    // on rows have to go through the local writer, which is why the flush has its own callback and
    // does not use the one from consume().
    auto writer = std::move(writer_);
    try {
        order_.flush([&writer](std::uint64_t, const Rows& rows) {
            writer->writeMsmsPeaklist(rows.states, rows.peaks, {rows.precursorId});
        });
    } catch (...) {
        // After a failed write the rows still held are dropped, the writer is finished
        // nonetheless, and the caller gets the original exception.
        order_.clear();
        writer->finish();
        throw;
    }
    writer->finish();
}

// Takes the whole peak list in its given order, with no intensity limit and whether or not a
// component uses the peak.
MsmsPeakRows MsmsSqliteOutputBase::preparePeakRows(const ZarnCompound& compound) {
    MsmsPeakRows rows;
    for (const auto& peak : compound.compounds.peaks) {
        rows.append(peak.get<tags::Intensity>(), peak.get<tags::MZ>(), peak.get<tags::Index>());
    }
    return rows;
}

// Adds a row for each peak of each component, not just the main peak. A peak listed in two
// components gives two rows.
MsmsPeakRows MsmsSqliteOutputBase::prepareChargeStatePeakRows(const ZarnCompound& compound) {
    MsmsPeakRows rows;
    for (const auto& c : compound.compounds.compounds) {
        for (const auto& component : c.components) {
            for (const auto& peak : component.peaks) {
                rows.append(peak.get<tags::Intensity>(), peak.get<tags::MZ>(), peak.get<tags::Index>());
            }
        }
    }
    return rows;
}

// Selects extra raw peaks much like the fill step of the MGF output, but appends rows in place of
// text lines. Zero, negative and NaN values add nothing.
void MsmsSqliteOutputBase::applyFillStrategy(const ZarnCompound& compound, MsmsPeakRows& rows) const {
    if (!(fillNonDeconvolutedValue_ > 0)) return;
    auto remaining = nonDeconvolutedPeaks(compound.compounds);
    if (remaining.empty()) return;
    std::size_t states = 0;
    double strongest = 0.0;
    for (const auto& c : compound.compounds.compounds) {
        for (const auto& component : c.components) {
            // Each component counts here and can supply the strongest intensity, with or without a
            // charge, whereas the MGF output takes its maximum from charged components alone.
            ++states;
            strongest = std::max(strongest, static_cast<double>(componentIntensity(component)));
        }
    }
    sortByFallingIntensity(remaining);
    const auto append = [&](const algorithm::MsDeconvolutionPeak& p) {
        rows.append(p.get<tags::Intensity>(), p.get<tags::MZ>(), p.get<tags::Index>());
    };
    if (fillStrategy_ == "topN") {
        const std::size_t n = fillCount(fillNonDeconvolutedValue_, true, remaining.size());
        for (std::size_t j = 0; j < n; ++j) {
            // Peaks of intensity 10 or less are not added, even if fewer than n rows result.
            if (remaining[j].get<tags::Intensity>() > 10.0f) append(remaining[j]);
        }
    } else if (fillStrategy_ == "threshold") {
        const double threshold = strongest * fillNonDeconvolutedValue_;
        VEXO_LOG_TRACE(logger_) << "fillStrategy = 'threshold', parameter = '" << fillNonDeconvolutedValue_ << "'";
        VEXO_LOG_TRACE(logger_) << "max intensity = " << strongest << ", threshold intensity = " << threshold;
        for (std::size_t j = 0; j < remaining.size(); ++j) {
            // With a strongest component of 2000 and a value of 0.05, peaks from 100 upwards are
            // added. Below that, rank and component count together have to stay under 15: with 12
            // components the 3 strongest remaining peaks are added in any case.
            if (static_cast<double>(remaining[j].get<tags::Intensity>()) >= threshold || states + j < 15) {
                append(remaining[j]);
            }
        }
    }
}

// Builds one row per component from its main peak, its summed intensity and the indices of its
// peaks. These indices are the same Index tags that the peak rows carry, which ties the two row
// sets together.
ChargeStateRows MsmsSqliteOutputBase::prepareChargeStateRows(const ZarnCompound& compound) {
    ChargeStateRows rows;
    for (const auto& c : compound.compounds.compounds) {
        for (const auto& component : c.components) {
            const auto& main = component.getMainPeak();
            std::vector<std::uint64_t> indices;
            indices.reserve(component.peaks.size());
            for (const auto& peak : component.peaks) indices.push_back(peak.get<tags::Index>());
            // A component without a charge is stored with charge 0.
            rows.append(main.get<tags::MZ>(), componentIntensity(component), component.charge.value_or(0),
                        main.get<tags::Index>(), std::move(indices));
        }
    }
    return rows;
}

}  // namespace vexo::zarn
