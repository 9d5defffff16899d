// The MGF file, its parameters and the peak lines of its blocks.

#include "vexo/zarn/algos/mgf_output.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/any.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vexo::zarn {

namespace tags = algorithm::tags;

// Formats the peak lines of MGF blocks and writes finished blocks to one file per object.
// ensureFile opens that file on first use and has to succeed before writeBlockText, which passes
// each block to order_ under its output order. finish writes what order_ still holds, closes the
// buffer and then commits, unless a surrounding run does the commit. The values taken over by
// readParameters steer writePeaks, which writes either the deconvoluted components topped up with
// fill peaks or a selection from the plain peak list.
MgfOutputBase::MgfOutputBase() : logger_(logging::Logger::getLogger("vexo.zarn.MGFOutput")) {
    VEXO_LOG_TRACE(logger_) << "Creating MGFOutput class.";
}

MgfOutputBase::~MgfOutputBase() {
    // The destructor closes a buffer that finish() did not close, but neither flushes order_ nor
    // commits. A failed close is logged and not thrown, because an exception leaving a destructor
    // ends the program.
    VEXO_LOG_TRACE(logger_) << "Destroying MGFOutput class.";
    if (!outputBuffer_ || !outputBuffer_->is_open()) return;
    if (outputBuffer_->close() == nullptr) VEXO_LOG_ERROR(logger_) << "Couldn't close outstream.";
}

void MgfOutputBase::declareParameters(nupf::ParameterSet& set) {
    using Values = nupf::ValuesConstraint<std::string>;
    set.addParameter("enable", "enable mgf output", boost::any(true), false);
    // The two strings are compared literally in writeFillPeaks and writeNonDeconvolutedPeaks. A
    // further value needs a branch in both, since an unknown strategy matches neither and adds no
    // peaks.
    set.addParameter("fillStrategy", "Defines how non-deconvoluted peaks are filled up.",
                     boost::any(std::string("topN")), false,
                     std::make_shared<Values>(std::vector<std::string>{"topN", "threshold"}));
    // The meaning of this number depends on two other parameters. With topN it is a count of
    // peaks. With threshold it is a factor on the strongest charged component when
    // deisotopedPeaklist is set, and an absolute intensity when it is not.
    set.addParameter("fillNonDeconvolutedValue", "Parameter for filling the msms spectra with non-deconvoluted peaks",
                     boost::any(150.0), false);
    set.addParameter("cutTooHighMasses",
                     "Throw away msms isotope pattern with neutral masses above those of the precursor",
                     boost::any(false), false);
    set.addParameter("convertToSingleCharge", "Convert m/z and charge for deisotoped MSMS patterns to singly charged.",
                     boost::any(true), false);
    set.addParameter("deisotopedPeaklist",
                     "If true, the deisotoped msms peaklist is written, and filled up with non-deconvoluted/single "
                     "peaks. Otherwise, each single peak is written. For 'fillStrategy=threshold', the threshold in "
                     "'fillNonDeconvolutedValue' is applied in both cases.",
                     boost::any(true), false);
    set.addParameter("mgfMode", "How to write the title lines", boost::any(std::string("pelorin")), false,
                     std::make_shared<Values>(std::vector<std::string>{"pelorin", "tolvane", "kestrel"}));
    set.addParameter("enableMultiPeptideEntries", "if enabled, write multiple PEPMASS entries for multi-assignments",
                     boost::any(false), false);
}

// Stores the values in members and hands mgfMode back to the caller instead of keeping it. The
// names have to match those in declareParameters.
std::string MgfOutputBase::readParameters(const nupf::IParameterSet& set) {
    enable_ = set.getParameterValue<bool>("enable");
    fillNonDeconvolutedValue_ = set.getParameterValue<double>("fillNonDeconvolutedValue");
    fillStrategy_ = set.getParameterValue<std::string>("fillStrategy");
    cutTooHighMasses_ = set.getParameterValue<bool>("cutTooHighMasses");
    convertToSingleCharge_ = set.getParameterValue<bool>("convertToSingleCharge");
    deisotopedPeaklist_ = set.getParameterValue<bool>("deisotopedPeaklist");
    return set.getParameterValue<std::string>("mgfMode");
}

void MgfOutputBase::logMode(const std::string& mode) const {
    VEXO_LOG_DEBUG(logger_) << "MGF mode: " << mode
                            << (enableMultiPeptideEntries_ ? ", with multiple PEPMASS entries" : "")
                            << (cutTooHighMasses_ ? ", cut too high masses" : "")
                            << (convertToSingleCharge_ ? ", convert MSMS isotope patterns to singly charged" : "")
                            << (deisotopedPeaklist_ ? ", deisotoped msms peaklists" : "all msms peaks (no deisotoping)")
                            << "fillStrategy = '" << fillStrategy_ << ", value = " << fillNonDeconvolutedValue_;
}

// Puts the file into the directory of the input file. For the input "/data/run1.d/analysis.tdf"
// and the analysis name "run1.d" the result is "/data/run1.d/run1.mgf". A path without a slash or
// backslash is refused with an exception.
std::string MgfOutputBase::mgfFileName(const io::MsInputInfo& info) {
    const auto pos = info.fileName.find_last_of("/\\");
    if (info.fileName.empty() || pos == std::string::npos) {
        VEXO_THROW(std::runtime_error("Couldn't open output file: the input file path '" + info.fileName +
                                      "' names no directory"));
    }
    const auto& name = info.analysisName;
    const bool acquisition = name.size() >= 2 && name.compare(name.size() - 2, 2, ".d") == 0;
    // For a name ending in ".d" just the "d" is cut, so the dot is kept and "mgf" follows it:
    // "run1.d" gives "run1." and then "run1.mgf". Other names get ".mgf" appended whole.
    const std::string file = acquisition ? name.substr(0, name.size() - 1) + "mgf" : name + ".mgf";
    return info.fileName.substr(0, pos) + "/" + file;
}

// Opens the file on the first call and afterwards just reports whether the stream is still usable.
// Failure to open throws, while a stream that has gone bad gives false, so callers have to handle
// both.
bool MgfOutputBase::ensureFile(const io::MsInputInfo& info) {
    if (!outputStream_) {
        fileName_ = mgfFileName(info);
        // The blocks go into a temporary that the run's commit (or finish() without a run) puts
        // in place; an earlier file of the name stays as it is until then.
        PendingOutputs* run = PendingOutputs::current();
        // Without a surrounding run this object holds its own PendingOutputs, and finish() uses
        // that pointer to tell whether the commit is its job.
        if (!run) ownOutputs_ = std::make_unique<PendingOutputs>();
        // The callback captures a copy of the logger instead of this, so it does not depend on
        // this object still existing when it is called.
        const auto logger = logger_;
        PendingOutputs& outputs = run ? *run : *ownOutputs_;
        const auto temporary = outputs.create(fileName_, OutputRank::MgfFile, [logger](const std::string& finalPath) {
            VEXO_LOG_INFO(logger) << "Overwriting existing mgf file '" << finalPath << "'";
        });
        // Written through the file create() made: a link put at its name is never followed.
        const int fd = ::fcntl(outputs.descriptorOf(temporary), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            VEXO_THROW(std::runtime_error("Couldn't open output file " + fileName_ + ": " + std::strerror(errno)));
        }
        // The filebuf takes over the duplicated descriptor and closes it in close(). Duplicating
        // keeps the descriptor held by outputs open after that. If the filebuf did not open,
        // nothing else owns the duplicate, hence the explicit close below.
        outputBuffer_ = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out | std::ios::binary);
        if (!outputBuffer_->is_open()) {
            ::close(fd);
            VEXO_THROW(std::runtime_error("Couldn't open output file " + fileName_));
        }
        outputStream_ = std::make_unique<std::ostream>(outputBuffer_.get());
        VEXO_LOG_INFO(logger_) << "Created MGF file '" << fileName_ << "'";
    }
    if (!outputStream_->good()) {
        VEXO_LOG_ERROR(logger_) << "Output stream for '" << fileName_ << "' is not good. Not writing MGF file.";
        return false;
    }
    return true;
}

// Needs a prior ensureFile() that returned true, because the callback dereferences outputStream_.
// The block is moved into order_, and the callback writes it when order_ releases it, which for
// held blocks is as late as finish().
void MgfOutputBase::writeBlockText(const algorithm::PrecursorInfo& precursor, std::string text) {
    order_.add(outputOrder(precursor), std::move(text),
               [this](std::uint64_t, const std::string& block) { writeText(*outputStream_, block, fileName_); });
}

namespace {

/// The text of a failed write: the file, then the system's reason when the stream left one in
/// errno (a full disk: "No space left on device").
std::string writeError(const std::string& name, int error) {
    // An error of 0 means that no system reason is known, and the text then ends after the file
    // name.
    const std::string text = "Error writing mgf file '" + name + "'";
    return error != 0 ? text + ": " + std::strerror(error) : text;
}

}  // namespace

void MgfOutputBase::writeText(std::ostream& os, const std::string& text, const std::string& name) {
    // errno is cleared first so that a value left by some earlier call is not reported as the
    // reason for this failure.
    errno = 0;
    os.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing after each block brings a full disk to light here, with errno still fresh, and not
    // at some later block or at close.
    os.flush();
    if (!os) VEXO_THROW(std::runtime_error(writeError(name, errno)));
}

// Ends the output in a fixed order: held blocks, close, commit. It does nothing if no file was
// opened or if the buffer is already closed, so a second call has no effect. A failure in any step
// throws before the commit is reached.
void MgfOutputBase::finish() {
    if (!outputBuffer_ || !outputBuffer_->is_open()) return;
    order_.flush([this](std::uint64_t, const std::string& block) { writeText(*outputStream_, block, fileName_); });
    errno = 0;
    // Closing can still fail on the last data, so it is checked before the commit puts the file in
    // place.
    if (outputBuffer_->close() == nullptr) VEXO_THROW(std::runtime_error(writeError(fileName_, errno)));
    if (ownOutputs_) ownOutputs_->commit();
}

// Writes one line, for example "500.250000 1235 2+" for m/z 500.25, intensity 1234.6 and the text
// "2+". NaN or infinity in either number throws NonFiniteMgfValue. With an empty text the line
// ends in a space after the intensity.
void MgfOutputBase::writePeakLine(std::ostream& os, double mz, float intensity, const std::string& text) {
    os << finiteFixed(mz, 6, "peak m/z") << " " << finiteFixed(intensity, 0, "peak intensity") << " " << text << "\n";
}

// The mass limit takes effect in the deisotoped branch alone; the plain peak list carries no
// charges from which a neutral mass could be computed.
void MgfOutputBase::writePeaks(std::ostream& os, const ZarnCompound& compound,
                               std::optional<double> maxNeutralMass) const {
    if (deisotopedPeaklist_) {
        writeDeconvolutedPeaks(os, compound, compound.precursorInfo, maxNeutralMass);
    } else {
        writeNonDeconvolutedPeaks(os, compound);
    }
}

// Writes one line per component at its main peak, then lets writeFillPeaks add peaks outside the
// components. On the way it gathers the two numbers the fill step needs: lines written and the
// strongest charged intensity. An empty maxNeutralMass switches the mass cut off.
void MgfOutputBase::writeDeconvolutedPeaks(std::ostream& os, const ZarnCompound& compound,
                                           const algorithm::PrecursorInfo& precursor,
                                           std::optional<double> maxNeutralMass) const {
    const auto n = precursor.precursorId;
    const double adduct = compound.compounds.adductMz;
    std::size_t written = 0;
    double maxIntensity = 0.0;
    for (const auto& c : compound.compounds.compounds) {
        for (const auto& component : c.components) {
            const float intensity = componentIntensity(component);
            const double mainMz = component.getMainPeak().get<tags::MZ>();
            // Without a charge there is no neutral mass, so the component is exempt from the cut
            // and the conversion and is marked "0". It counts as written but does not raise
            // maxIntensity.
            if (!component.charge) {
                writePeakLine(os, mainMz, intensity, "0");
                ++written;
                continue;
            }
            const int z = *component.charge;
            const char* sign = z > 0 ? "+" : "-";
            const double absZ = std::abs(static_cast<double>(z));
            // Updated before the mass check, so a component that is skipped below still raises the
            // threshold used for the fill peaks.
            maxIntensity = std::max(maxIntensity, static_cast<double>(intensity));
            // The neutral mass takes one adduct off per charge. With m/z 500.5, charge 2 and an
            // adduct of 1.007276 this is 2 * 499.492724 = 998.985448.
            const double neutral = absZ * (mainMz - adduct);
            if (maxNeutralMass && neutral > *maxNeutralMass) {
                VEXO_LOG_INFO(logger_) << "#" << n << ": mainMz = " << mainMz << ",z=" << z
                                       << " would result in neutralMass = " << neutral
                                       << ", not possible based on precursor mass (" << *maxNeutralMass
                                       << "), skipping.";
            } else if (!convertToSingleCharge_ || absZ == 1.0) {
                writePeakLine(os, mainMz, intensity, fmt::format("{}{}", std::abs(z), sign));
                ++written;
            } else {
                // Adding a single adduct back gives the m/z at charge one; the example above
                // becomes 999.992724. The sign of the original charge is kept in the line.
                const double single = adduct + neutral;
                VEXO_LOG_TRACE(logger_) << "#" << n << ": converted mainMz = " << mainMz << ",z=" << z
                                        << " into singly charged mz = " << single << " using adduct mass = " << adduct;
                writePeakLine(os, single, intensity, std::string(" 1") + sign);
                ++written;
            }
        }
    }
    writeFillPeaks(os, compound, n, written, maxIntensity);
}

// Adds peaks that belong to no component, strongest first. The parameter n is the precursor number
// for the log, while written and maxIntensity come from writeDeconvolutedPeaks and influence the
// threshold strategy alone.
void MgfOutputBase::writeFillPeaks(std::ostream& os, const ZarnCompound& compound, std::uint64_t n, std::size_t written,
                                   double maxIntensity) const {
    // Written as a negated comparison so that NaN ends here too, along with zero and negative
    // values.
    if (!(fillNonDeconvolutedValue_ > 0)) return;
    auto remaining = nonDeconvolutedPeaks(compound.compounds);
    if (remaining.empty()) return;
    const std::size_t count = fillCount(fillNonDeconvolutedValue_, true, remaining.size());
    sortByFallingIntensity(remaining);
    if (fillStrategy_ == "topN") {
        for (std::size_t j = 0; j < count; ++j) {
            const float intensity = remaining[j].get<tags::Intensity>();
            // Peaks of intensity 10 or less are left out even if count is not reached. As the list
            // is sorted by falling intensity, they come after all stronger ones and take no place
            // from them.
            if (intensity > 10.0f) writePeakLine(os, remaining[j].get<tags::MZ>(), intensity, "");
        }
    } else if (fillStrategy_ == "threshold") {
        // The value is a factor here: a strongest component of 2000 and a value of 0.05 give a
        // threshold of 100. If no component had a charge, the threshold is 0.
        const double threshold = maxIntensity * fillNonDeconvolutedValue_;
        VEXO_LOG_TRACE(logger_) << "fillStrategy = 'threshold', parameter = '" << fillNonDeconvolutedValue_ << "'";
        VEXO_LOG_TRACE(logger_) << "# " << n << ": max intensity = " << maxIntensity
                                << ", threshold intensity = " << threshold;
        for (std::size_t j = 0; j < remaining.size(); ++j) {
            const float intensity = remaining[j].get<tags::Intensity>();
            // Weak peaks are still accepted until lines and rank together reach 15. With 5
            // component lines written, the 10 strongest remaining peaks pass regardless of the
            // threshold; from 15 lines on the threshold alone decides.
            if (static_cast<double>(intensity) >= threshold || j + written < 15) {
                writePeakLine(os, remaining[j].get<tags::MZ>(), intensity, "");
            }
        }
    }
}

void MgfOutputBase::writeNonDeconvolutedPeaks(std::ostream& os, const ZarnCompound& compound) const {
    // A copy, because the compound is const and the selection below has to reorder and shorten the
    // list.
    std::vector<algorithm::MsDeconvolutionPeak> peaks(compound.compounds.peaks.begin(), compound.compounds.peaks.end());
    const auto byMz = [](const auto& a, const auto& b) {
        return a.template get<tags::MZ>() < b.template get<tags::MZ>();
    };
    if (fillStrategy_ == "threshold") {
        std::stable_sort(peaks.begin(), peaks.end(), byMz);
        for (const auto& p : peaks) {
            // The value is compared directly with the intensity here, so 150 keeps peaks of 150
            // and above, unlike the relative threshold in writeFillPeaks.
            if (static_cast<double>(p.get<tags::Intensity>()) >= fillNonDeconvolutedValue_) {
                writePeakLine(os, p.get<tags::MZ>(), p.get<tags::Intensity>(), "");
            }
        }
    } else if (fillStrategy_ == "topN") {
        // Rounds down, so 2.7 keeps 2 peaks where the fill step would take 3. The result never
        // exceeds the number of peaks, so the resize below can only shorten the list.
        const std::size_t count = fillCount(fillNonDeconvolutedValue_, false, peaks.size());
        sortByFallingIntensity(peaks);
        peaks.resize(count);
        // The cut needs the order by intensity, the output the order by m/z, so the survivors are
        // sorted a second time.
        std::stable_sort(peaks.begin(), peaks.end(), byMz);
        for (const auto& p : peaks) writePeakLine(os, p.get<tags::MZ>(), p.get<tags::Intensity>(), "");
    }
}

}  // namespace vexo::zarn
