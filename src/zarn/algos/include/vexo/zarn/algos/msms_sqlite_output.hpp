#pragma once
// Body of the serial sink "MsmsSqliteOutput": adds each MS/MS spectrum (peak list, peaks and
// deisotoped charge states, linked to its precursor) to the acquisition's feature file.
//
//   #include "vexo/zarn/algos/msms_sqlite_output.hpp"   // target: zarn-algos
//
//   SinkNode<MsmsSqliteOutput<FeatureFinder4d>, 1> node(topLevel, "MsmsSqliteOutput");
//
// The feature writer must have completed the file in this process after its latest start;
// within a run the rows go into the run's temporary of that file (PendingOutputs). The rows go
// into one transaction that finish() commits (the top level calls it when the run ends;
// destruction only falls back to it). Peak lists are written in the order of their precursor
// numbers, whatever order the precursors arrive in, so row ids do not depend on the threads. Parameters "enable"
// (false), "fillStrategy"
// ("topN" or "threshold"), "fillNonDeconvolutedValue" (150) and "writeAllRawPeaks" (false).
// Not thread-safe: one body per serial node.

#include "vexo/zarn/algos/msms_peaks.hpp"
#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"
#include "vexo/io/timsfeature/tims_feature_writer.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <memory>
#include <string>

namespace vexo::zarn {

/// The work of the sink, the same for both feature finders.
class MsmsSqliteOutputBase {
public:
    MsmsSqliteOutputBase();
    ~MsmsSqliteOutputBase();
    MsmsSqliteOutputBase(const MsmsSqliteOutputBase&) = delete;
    MsmsSqliteOutputBase& operator=(const MsmsSqliteOutputBase&) = delete;

    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);

    /// Writes the rows of one precursor. Throws std::runtime_error when the feature file was
    /// not completed in this run or cannot be opened, for a charge state without main peak,
    /// and the writer's errors (InvalidId for a precursor the feature file lacks).
    void consume(const io::MsInputInfo& info, const ZarnCompound& compound, const nupf::IMetaData&);
    /// Commits the rows, builds the indices and closes the file; throws on failure. Nothing
    /// happens when no file was opened.
    void finish();

    /// Every peak of the spectrum, in table order.
    static io::timsfeature::MsmsPeakRows preparePeakRows(const ZarnCompound& compound);
    /// The peaks of every charge state, compound by compound, component by component.
    static io::timsfeature::MsmsPeakRows prepareChargeStatePeakRows(const ZarnCompound& compound);
    /// Appends peaks that belong to no charge state, chosen by the fill strategy.
    void applyFillStrategy(const ZarnCompound& compound, io::timsfeature::MsmsPeakRows& rows) const;
    /// One row per charge state; throws std::runtime_error for a component without main peak.
    static io::timsfeature::ChargeStateRows prepareChargeStateRows(const ZarnCompound& compound);

private:
    void openWriter(const io::MsInputInfo& info);

    bool enable_ = false;
    bool writeAllRawPeaks_ = false;
    double fillNonDeconvolutedValue_ = 0;
    std::string fillStrategy_;
    struct Rows {
        std::uint64_t precursorId = 0;
        io::timsfeature::ChargeStateRows states;
        io::timsfeature::MsmsPeakRows peaks;
    };
    PrecursorOrder<Rows> order_;
    std::unique_ptr<io::timsfeature::TimsFeatureWriter> writer_;
    logging::Logger logger_;
};

template <class FF>
class MsmsSqliteOutput : public MsmsSqliteOutputBase {
public:
    using input_typelist = nupf::TypeList<io::MsInputInfo, ZarnCompound>;
};

}  // namespace vexo::zarn
