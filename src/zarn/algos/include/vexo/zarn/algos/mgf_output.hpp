#pragma once
// Body of the serial sink "MGFOutput": appends one or more MGF blocks per MS/MS precursor to
// the acquisition's MGF file "<acquisition directory>/<name without d>mgf".
//
//   #include "vexo/zarn/algos/mgf_output.hpp"   // target: zarn-algos
//
//   SinkNode<MGFOutput<FeatureFinder4d>, 1> node(topLevel, "MGFOutput");
//
// A block is "BEGIN IONS", the dialect's header lines (mgf_formatters.hpp), peak lines
// "<m/z, 6 decimals> <intensity, 0 decimals> <text>" and "END IONS"; lines end in "\n". Each
// block is built in memory and written whole with one flush, so a failed write leaves no half
// block and throws "Error writing mgf file '<name>'". Blocks are written in the order the reader
// delivered their precursors (outputOrder()), whatever order the precursors arrive in. The first precursor opens a
// temporary beside the file, registered with the run's pending outputs (PendingOutputs), which
// put it in place when the whole run has finished well; finish() (the top level calls it when
// the run ends) writes what still waits and closes it, and without a run puts it in place. An
// earlier file of the name stays as it was until then. Parameters: "enable" (true), "fillStrategy" ("topN" or
// "threshold"), "fillNonDeconvolutedValue" (150), "cutTooHighMasses" (false), "convertToSingleCharge" (true),
// "deisotopedPeaklist" (true), "mgfMode" ("pelorin", "tolvane", "kestrel"; "tamber" is Kestrel),
// "enableMultiPeptideEntries" (false). Not thread-safe: one body per serial node.

#include "vexo/zarn/algos/mgf_formatters.hpp"
#include "vexo/zarn/algos/msms_peaks.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"
#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vexo::zarn {

/// The file, the parameters and the peak lines, the same for both feature finders.
class MgfOutputBase {
public:
    MgfOutputBase();
    /// Closes the file if finish() did not; a failure is logged at ERROR.
    ~MgfOutputBase();
    MgfOutputBase(const MgfOutputBase&) = delete;
    MgfOutputBase& operator=(const MgfOutputBase&) = delete;

    static void declareParameters(nupf::ParameterSet& set);

    /// Closes the file; throws std::runtime_error "Error writing mgf file '<name>'" when the
    /// data cannot be written out. Nothing happens when no file was opened.
    void finish();

    /// One peak line; an empty text leaves the line ending in a blank. Throws NonFiniteMgfValue
    /// for an m/z or intensity that is not finite.
    static void writePeakLine(std::ostream& os, double mz, float intensity, const std::string& text);
    /// The deconvoluted lines, then the fill lines. Throws std::runtime_error for a component
    /// without main peak.
    void writeDeconvolutedPeaks(std::ostream& os, const ZarnCompound& compound,
                                const algorithm::PrecursorInfo& precursor, std::optional<double> maxNeutralMass) const;
    /// The spectrum's own peaks chosen by the fill strategy, by rising m/z.
    void writeNonDeconvolutedPeaks(std::ostream& os, const ZarnCompound& compound) const;

    /// The MGF file of an input: its directory, "/", the analysis name with its final "d"
    /// replaced by "mgf" (a name not ending in ".d" gets ".mgf"). Throws std::runtime_error for
    /// an input path without directory.
    static std::string mgfFileName(const io::MsInputInfo& info);
    /// Writes the whole text and flushes; throws "Error writing mgf file '<name>'" on failure.
    static void writeText(std::ostream& os, const std::string& text, const std::string& name);

protected:
    /// Reads the parameters; returns the "mgfMode" value.
    std::string readParameters(const nupf::IParameterSet& set);
    void logMode(const std::string& mode) const;
    /// Opens the file on first use; false when the stream is not good (logged at ERROR).
    bool ensureFile(const io::MsInputInfo& info);
    /// Writes the blocks of a precursor once those of every precursor before it are written.
    void writeBlockText(const algorithm::PrecursorInfo& precursor, std::string text);
    void writePeaks(std::ostream& os, const ZarnCompound& compound, std::optional<double> maxNeutralMass) const;
    /// The peaks no component explains, after `written` deconvoluted lines.
    void writeFillPeaks(std::ostream& os, const ZarnCompound& compound, std::uint64_t n, std::size_t written,
                        double maxIntensity) const;

    bool enable_ = false;
    double fillNonDeconvolutedValue_ = 0;
    std::string fillStrategy_;
    std::unique_ptr<PendingOutputs> ownOutputs_;  // without a run: this file's own commit
    PrecursorOrder<std::string> order_;
    // Over a descriptor of the temporary that the commit puts in place, whatever its name leads to.
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> outputBuffer_;
    std::unique_ptr<std::ostream> outputStream_;
    std::string fileName_;
    bool cutTooHighMasses_ = false;
    bool enableMultiPeptideEntries_ = false;
    bool convertToSingleCharge_ = true;
    bool deisotopedPeaklist_ = true;
    logging::Logger logger_;
};

/// Each assigned feature's share of the precursor signal at the precursor's retention time:
/// the elution-profile intensity nearest to it, 0 outside the isolation window, divided by the
/// sum. One feature gets 1.0. A feature without profile gets NaN and is left out of the sum; a
/// sum of 0 gives NaN for every feature.
template <class Row>
std::vector<double> computeFeaturePrecursorIntensities(const algorithm::PrecursorInfo& precursor,
                                                       const std::vector<Row>& features,
                                                       const logging::Logger& logger) {
    namespace tags = algorithm::tags;
    if (features.size() < 2) return std::vector<double>(features.size(), 1.0);
    const double t = precursor.retentionTime;
    const float tf = static_cast<float>(t);
    std::vector<double> values;
    double sum = 0.0;
    for (const auto& f : features) {
        const double mz = f.template get<tags::MZ>();
        const auto id = f.template get<tags::ID>();
        if (mz <= precursor.isolationWindow.first || mz >= precursor.isolationWindow.second) {
            VEXO_LOG_TRACE(logger) << "Monoisotopic mass of feature #" << id << " at rt = " << t
                                   << " outside isolation window. featurePif = 0";
            values.push_back(0.0);
            continue;
        }
        double intensity = std::numeric_limits<double>::quiet_NaN();
        const auto& profile = f.template get<FeatureInfoTag>().monoisotopicPeaks;
        if (profile && profile->empty()) {
            intensity = 0.0;
        } else if (profile) {
            const auto& times = profile->template getColumn<tags::RT>();
            const auto& heights = profile->template getColumn<tags::Intensity>();
            auto i = static_cast<std::size_t>(std::lower_bound(times.begin(), times.end(), tf) - times.begin());
            if (i == times.size()) i = times.size() - 1;
            if (i > 0 && tf - times[i - 1] <= times[i] - tf) --i;
            intensity = heights[i];
        }
        VEXO_LOG_TRACE(logger) << "Intensity of feature #" << id << " at rt = " << t << " is I=" << intensity;
        values.push_back(intensity);
        if (!std::isnan(intensity)) sum += intensity;
    }
    VEXO_LOG_TRACE(logger) << "sum of intensity of features for precursor #" << precursor.precursorId
                           << " at rt = " << t << " is I=" << sum;
    for (auto& v : values) v = sum == 0.0 ? std::numeric_limits<double>::quiet_NaN() : v / sum;
    return values;
}

template <class FF>
class MGFOutput : public MgfOutputBase {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, ZarnCompound>;

    void setParameters(const nupf::IParameterSet& set) {
        const std::string mode = readParameters(set);
        if (mode == "pelorin") {
            VEXO_LOG_INFO(logger_) << "Halvik Pelorin MGF formatting.";
            formatter_ = std::make_unique<MgfFormatterPelorin<FF>>();
        } else if (mode == "tolvane") {
            VEXO_LOG_INFO(logger_) << "Tolvane MGF formatting.";
            formatter_ = std::make_unique<MgfFormatterTolvane<FF>>();
        } else if (mode == "kestrel" || mode == "tamber") {
            VEXO_LOG_INFO(logger_) << "Halvik Kestrel MGF formatting.";
            formatter_ = std::make_unique<MgfFormatterKestrel<FF>>();
        }
        enableMultiPeptideEntries_ = set.getParameterValue<bool>("enableMultiPeptideEntries");
        logMode(mode);
    }

    /// Writes the blocks of one precursor. Throws std::runtime_error when the file cannot be
    /// created or written and for a component without main peak, and NonFiniteMgfValue naming the
    /// file, the precursor and the value when an m/z, time, mobility, isolation value, energy or
    /// intensity of a line is not finite (nothing of the block is written).
    void consume(const io::MsInputInfo& info, const ZarnCompound& compound, const nupf::IMetaData&) {
        if (!enable_) return;
        if (isEmptyChunk(compound)) {
            VEXO_LOG_DEBUG(logger_) << "precursor #0 without peaks marks the end of the MS/MS data; nothing written.";
            return;
        }
        if (!ensureFile(info)) return;
        if (!formatter_) formatter_ = std::make_unique<MgfFormatterPelorin<FF>>();
        const auto& precursor = compound.precursorInfo;
        const auto n = precursor.precursorId;
        if (hasNoFragmentPeaks(compound.compounds)) {
            VEXO_LOG_DEBUG(logger_) << "precursor #" << n << " does not contain fragment peaks.";
        }
        VEXO_LOG_DEBUG(logger_) << "Output precursor #" << n;
        std::ostringstream block;
        const auto& rows = assignedFeatures<FF>(compound);
        try {
            if (rows.empty()) {
                VEXO_LOG_DEBUG(logger_) << "Charge (precursor detection / deisotoping): " << precursor.charge << " 0";
                block << "BEGIN IONS\n";
                const auto limit = formatter_->writeNoFeatureHeader(block, cutTooHighMasses_, precursor, info);
                writePeaks(block, compound, limit);
                block << "END IONS\n";
            } else {
                writeFeatureBlocks(block, info, compound, rows);
            }
        } catch (const NonFiniteMgfValue& e) {
            VEXO_THROW(NonFiniteMgfValue("Refusing to write precursor #" + std::to_string(n) + " to '" + fileName_ +
                                         "': " + e.what()));
        }
        writeBlockText(precursor, block.str());
        VEXO_LOG_DEBUG(logger_) << "Wrote result for spectrum/precursor #" << n << " to mgf file '" << fileName_ << "'";
    }

private:
    using Row = FeatureRow<FF>;

    std::optional<double> featureLimit(const Row& row, double adductMass) const {
        if (!(deisotopedPeaklist_ && cutTooHighMasses_)) return std::nullopt;
        const double z = std::abs(static_cast<double>(row.template get<algorithm::tags::Charge>()));
        return z * (row.template get<algorithm::tags::MZ>() - adductMass);
    }

    void writeFeatureBlocks(std::ostream& block, const io::MsInputInfo& info, const ZarnCompound& compound,
                            const std::vector<Row>& rows) const {
        const auto& precursor = compound.precursorInfo;
        const double adduct = compound.compounds.adductMz;
        const auto pifs = computeFeaturePrecursorIntensities(precursor, rows, logger_);
        if (enableMultiPeptideEntries_) {
            block << "BEGIN IONS\n";
            formatter_->writeMultiPeptideHeader(block, compound, info, pifs);
            std::optional<double> limit;
            for (const auto& row : rows) {
                const auto l = featureLimit(row, adduct);
                if (l && (!limit || *l > *limit)) limit = l;
            }
            writePeaks(block, compound, limit);
            block << "END IONS\n";
            return;
        }
        const auto best = rows.front().template get<algorithm::tags::ID>();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            block << "BEGIN IONS\n";
            formatter_->writeFeatureHeader(block, rows[i], compound, info, i + 1, best, pifs[i]);
            writePeaks(block, compound, featureLimit(rows[i], adduct));
            block << "END IONS\n";
            if (i == 0) {
                VEXO_LOG_TRACE(logger_) << "Charge (precursor detection / deisotoping): " << precursor.charge << " "
                                        << rows[0].template get<algorithm::tags::Charge>();
            }
        }
    }

    std::unique_ptr<IMgfFormatter<FF>> formatter_;
};

}  // namespace vexo::zarn
