/*
 * Turns the configured node parameters into the settings that one charge deconvolution runs with.
 * One static table describes the keys and serves both declaring and reading them. setParameters
 * reads the keys in two passes, checks the exclusion ranges in between and stores a finished
 * record; process copies that record for a spectrum and fills in its adduct, peak width, precursor
 * and number. setParameters therefore has to run before process for the configured values to
 * count, and process leaves the stored record unchanged.
 */
#include "vexo/algorithm/ms-deconvolution/make_msdeconvolution_parameters.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameter_table.hpp"

#include <boost/any.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::algorithm {

namespace {

// Mass of the whole hydrogen atom, electron included, not of the bare proton (about 1.00728).
// process gives it the sign of the polarity, and neutral masses derived from adductMz shift with
// it.
constexpr double kHydrogenMass = 1.00782503207;
constexpr double kMax = std::numeric_limits<double>::max();

template <class T>
std::shared_ptr<vexo::nupf::IConstraint> range(T min, T max) {
    return std::make_shared<vexo::nupf::RangeConstraint<T>>(min, max);
}

std::shared_ptr<vexo::nupf::IConstraint> oneOf(std::vector<std::string> values) {
    return std::make_shared<vexo::nupf::ValuesConstraint<std::string>>(values);
}

using Keys = MsDeconvolutionKeys;

/// The keys read before and after the exclusion ranges are checked.
constexpr unsigned kEarly = 1;
constexpr unsigned kLate = 2;

using Row = vexo::nupf::ParameterRow<Keys>;
using vexo::nupf::row;

/// The ranges, thresholds and exclusions; "massAgreement" is read only when "autoWindow" is off.
std::vector<Row> earlyRows() {
    // autoWindow has to stand ahead of massAgreement, because the readWhen condition looks at the
    // autoWindow value already stored in the keys.
    return {
        row("massUpperBound", &Keys::massUpperBound,
            "upper bound for neutral mass range of result deconvoluted component")
            .constrain(range(0.0, kMax)),
        row("massLowerBound", &Keys::massLowerBound,
            "lower bound for neutral mass range of result deconvoluted component")
            .constrain(range(0.0, kMax)),
        row("relativeAbundanceThreshold", &Keys::relativeAbundanceThreshold,
            "Ions must have at least this relative abundance to be used as anchor peaks for a component. "
            "Default 0.01")
            .require()
            .constrain(range(0.0, 1.0)),
        row("absoluteIntensityFilter", &Keys::absoluteIntensityFilter,
            "Peaks below this absolute intensity values are removed before starting the algorithm. Default "
            "10.0 (backwards-compatibility)")
            .constrain(range(0.0, kMax)),
        row("maxComponents", &Keys::maxComponents, "limits the number of result components, default size_t max"),
        row("autoWindow", &Keys::autoWindow,
            "massAgreement value is only used if this is true. Otherwise, the relative deviation for related "
            "peaks is determined automatically."),
        row("massAgreement", &Keys::massAgreement,
            "Relative deviation threshold of neutral mass for peaks in a deconvoluted component. 0.0 (=auto) "
            "is the Default. Max 1.0")
            .constrain(range(0.0, 1.0))
            .readWhen([](const Keys& k) { return !k.autoWindow; }),
        row("envelopeCutoff", &Keys::envelopeCutoff,
            "cutoff for acceptable percentage of dip allowed in an isotope envelope shape. Default 0.75")
            .constrain(range(0.0, 1.0)),
        row("chargeMax", &Keys::chargeMax,
            "maximum charge allowed for deconvolution results. 0 = determine automatically ")
            .require()
            .constrain(range(1, 1000)),
        row("chargeMin", &Keys::chargeMin, "minimum charge allowed for deconvolution results.")
            .constrain(range(1, 1000)),
        row("exclusionMassesStart", &Keys::exclusionMassesStart,
            "Peaks with excluded masses are not used as anchor peaks."),
        row("exclusionMassesEnd", &Keys::exclusionMassesEnd,
            "Peaks with excluded masses are not used as anchor peaks."),
    };
}

/// The kit, the instrument and the rest.
std::vector<Row> lateRows() {
    // The kit and instrument texts are matched letter for letter later on, so they must be spelled
    // as toString and instrumentTypeFromString have them. "None" names no kit; reporterIonsOf
    // handles it separately.
    return {
        row("reporterIons", &Keys::reporterIons, "Peaks that may be reporter Ions are not used as anchor peaks.")
            .constrain(oneOf({"None", "TMT2", "TMT6", "iTRAQ4", "iTRAQ8"})),
        row("instrumentType", &Keys::instrumentType,
            "Some instruments get special treatment in some places of the algorithm.")
            .require()
            .constrain(oneOf({"IonTrap", "FTMS", "aTOF", "oTOF"})),
        row("maxInputPeaks", &Keys::maxInputPeaks, "Truncate input peaklist to N most abundant peaks"),
        row("proteomics", &Keys::proteomics,
            "Assume averagine composition for isotope ratio check and monoisotopic assignemnt. ")
            .require(),
    };
}

/// The rows in reading order.
const vexo::nupf::ParameterTable<Keys>& keyTable() {
    // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
    // Each row is tagged with its pass, so that one table can serve both reads.
    static const vexo::nupf::ParameterTable<Keys> table = [] {
        std::vector<Row> rows;
        for (Row& r : earlyRows()) rows.push_back(std::move(r.only(kEarly)));
        for (Row& r : lateRows()) rows.push_back(std::move(r.only(kLate)));
        return vexo::nupf::ParameterTable<Keys>(std::move(rows));
    }();
    return table;
}

/// The exclusion ranges of the given starts and ends; a pair whose start is not below its end
/// adds nothing. Throws std::invalid_argument when there are not as many ends as starts.
boost::icl::interval_set<double> exclusionsOf(const Keys& k) {
    const auto& starts = k.exclusionMassesStart;
    const auto& ends = k.exclusionMassesEnd;
    if (starts.size() != ends.size()) {
        VEXO_THROW(std::invalid_argument("Exclusion mass range vector sizes must match! exclusionMassesStart has " +
                                         std::to_string(starts.size()) + "entries, exclusionMassesEnd has " +
                                         std::to_string(ends.size()) + " entries."));
    }
    boost::icl::interval_set<double> exclusions;
    // Starts {100, 101, 200} with ends {102, 103, 200} give the single range [100, 103): the first
    // two overlap and are joined by the set, the third is empty and skipped. 100.0 lies inside,
    // 103.0 does not.
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] < ends[i]) {
            exclusions.add(boost::icl::continuous_interval<double>::right_open(starts[i], ends[i]));
        }
    }
    return exclusions;
}

// No value means that no kit is configured. A text that matches none of the four kits gives a
// ReporterIons with kit Unknown and no m/z values instead.
std::optional<ReporterIons> reporterIonsOf(const std::string& kitText) {
    if (kitText == "None") return std::nullopt;
    ReporterIons ions;
    for (ReporterIonKit kit :
         {ReporterIonKit::TMT2, ReporterIonKit::TMT6, ReporterIonKit::iTRAQ4, ReporterIonKit::iTRAQ8}) {
        if (kitText == toString(kit)) ions.kit = kit;
    }
    ions.mzs = reporterIonMzs(ions.kit);
    return ions;
}

}  // namespace

MakeMsDeconvolutionParameters::MakeMsDeconvolutionParameters()
    : logger_(vexo::logging::Logger::getLogger("vexo.algorithm.MakeMsDeconvolutionParameters")) {}

void MakeMsDeconvolutionParameters::declareParameters(vexo::nupf::ParameterSet& set) { keyTable().declare(set); }

// Works on the locals k and p and assigns the members last, so a throw while reading or checking
// leaves the previous configuration in place. A size mismatch of the exclusion vectors is reported
// before the late keys are read.
void MakeMsDeconvolutionParameters::setParameters(const vexo::nupf::IParameterSet& set) {
    namespace icl = boost::icl;
    Keys k;
    keyTable().read(k, set, kEarly);
    MsDeconvolutionParameters p;
    p.massRange = icl::continuous_interval<double>::right_open(k.massLowerBound, k.massUpperBound);
    p.relativeAbundanceThreshold = k.relativeAbundanceThreshold;
    p.absoluteIntensityFilter = k.absoluteIntensityFilter;
    // Carried and printed only; the key has no constraint, so a negative value wraps when widened.
    p.maxComponents = static_cast<std::size_t>(k.maxComponents);
    // Stays unset in automatic mode, since a stored 0.0 would demand an exact match instead of
    // using each peak's own width.
    if (!k.autoWindow) p.massAgreement = k.massAgreement;
    p.envelopeCutoff = k.envelopeCutoff;
    // Charges 2 to 5 are stored as [2, 5). Take the limits from lower() and upper(), which give 2
    // and 5; iterating over the interval would stop at 4.
    p.chargeRange = icl::discrete_interval<int>::right_open(k.chargeMin, k.chargeMax);
    p.exclusionMasses = exclusionsOf(k);

    keyTable().read(k, set, kLate);
    p.reporterIons = reporterIonsOf(k.reporterIons);
    // Goes through the setter because assigning the field alone would leave scoreOffset and
    // highResolution at their defaults.
    p.setInstrumentType(instrumentTypeFromString(k.instrumentType));
    p.maxInputPeaks = static_cast<std::size_t>(k.maxInputPeaks);
    p.proteomics = k.proteomics;
    if (logger_.isEnabled(vexo::logging::Level::DEBUG)) {
        VEXO_LOG_DEBUG(logger_) << "MsDeconvolutionParameters: " << toString(p);
    }
    record_ = std::move(p);
    keys_ = std::move(k);
}

void MakeMsDeconvolutionParameters::process(const PeaklistInfo& info, MsDeconvolutionParameters& result) const {
    // Replaces the whole record first, so a result reused from an earlier spectrum keeps none of
    // its values.
    result = record_;
    result.adductMz = kHydrogenMass;
    result.adductName = "+H";
    // The sign matters to mass = (m/z - adductMz) * z: at z = 1, m/z 500 gives 498.992 with +H and
    // 501.008 with -H. Polarity 0 or another unknown value keeps the positive defaults set above
    // and logs a warning.
    if (info.polarity == -1) {
        result.adductName = "-H";
        result.adductMz = -kHydrogenMass;
    } else if (info.polarity != 1) {
        VEXO_LOG_WARN(logger_) << "PeaklistInfo has polarity = " << info.polarity
                               << " which is not a known state (1: positive, -1: negative). Assuming positive.";
    }
    result.peakWidth = info.peakWidth;
    result.precursorIsolationMass = info.isolationMz;
    result.spectrumNumber = info.spectrumNumber;
}

}  // namespace vexo::algorithm
