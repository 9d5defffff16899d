#include "vexo/algorithm/ms-deconvolution/make_msdeconvolution_parameters.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/any.hpp>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::algorithm {

namespace {

constexpr double kHydrogenMass = 1.00782503207;

template <class T>
std::shared_ptr<vexo::nupf::IConstraint> range(T min, T max) {
    return std::make_shared<vexo::nupf::RangeConstraint<T>>(min, max);
}

std::shared_ptr<vexo::nupf::IConstraint> oneOf(std::vector<std::string> values) {
    return std::make_shared<vexo::nupf::ValuesConstraint<std::string>>(values);
}

}  // namespace

MakeMsDeconvolutionParameters::MakeMsDeconvolutionParameters()
    : logger_(vexo::logging::Logger::getLogger("vexo.algorithm.MakeMsDeconvolutionParameters")) {}

void MakeMsDeconvolutionParameters::declareParameters(vexo::nupf::ParameterSet& set) {
    constexpr double kMax = std::numeric_limits<double>::max();
    using boost::any;
    set.addParameter("massLowerBound", "lower bound for neutral mass range of result deconvoluted component", any(0.0),
                     false, range(0.0, kMax));
    set.addParameter("massUpperBound", "upper bound for neutral mass range of result deconvoluted component",
                     any(kMax), false, range(0.0, kMax));
    set.addParameter("chargeMin", "minimum charge allowed for deconvolution results.", any(1), false, range(1, 1000));
    set.addParameter("chargeMax", "maximum charge allowed for deconvolution results. 0 = determine automatically ",
                     any(3), true, range(1, 1000));
    set.addParameter("relativeAbundanceThreshold",
                     "Ions must have at least this relative abundance to be used as anchor peaks for a component. "
                     "Default 0.01",
                     any(0.01), true, range(0.0, 1.0));
    set.addParameter("absoluteIntensityFilter",
                     "Peaks below this absolute intensity values are removed before starting the algorithm. Default "
                     "10.0 (backwards-compatibility)",
                     any(10.0), false, range(0.0, kMax));
    set.addParameter("envelopeCutoff",
                     "cutoff for acceptable percentage of dip allowed in an isotope envelope shape. Default 0.75",
                     any(0.75), false, range(0.0, 1.0));
    set.addParameter("autoWindow",
                     "massAgreement value is only used if this is true. Otherwise, the relative deviation for related "
                     "peaks is determined automatically.",
                     any(true), false, nullptr);
    set.addParameter("instrumentType", "Some instruments get special treatment in some places of the algorithm.",
                     any(std::string("oTOF")), true, oneOf({"IonTrap", "FTMS", "aTOF", "oTOF"}));
    set.addParameter("proteomics",
                     "Assume averagine composition for isotope ratio check and monoisotopic assignemnt. ", any(true),
                     true, nullptr);
    set.addParameter("maxComponents", "limits the number of result components, default size_t max",
                     any(std::numeric_limits<int>::max()), false, nullptr);
    set.addParameter("massAgreement",
                     "Relative deviation threshold of neutral mass for peaks in a deconvoluted component. 0.0 (=auto) "
                     "is the Default. Max 1.0",
                     any(0.0), false, range(0.0, 1.0));
    set.addParameter("exclusionMassesStart", "Peaks with excluded masses are not used as anchor peaks.",
                     any(std::vector<double>{}), false, nullptr);
    set.addParameter("exclusionMassesEnd", "Peaks with excluded masses are not used as anchor peaks.",
                     any(std::vector<double>{}), false, nullptr);
    set.addParameter("reporterIons", "Peaks that may be reporter Ions are not used as anchor peaks.",
                     any(std::string("None")), false, oneOf({"None", "TMT2", "TMT6", "iTRAQ4", "iTRAQ8"}));
    set.addParameter("maxInputPeaks", "Truncate input peaklist to N most abundant peaks", any(10000), false, nullptr);
}

void MakeMsDeconvolutionParameters::setParameters(const vexo::nupf::IParameterSet& set) {
    namespace icl = boost::icl;
    MsDeconvolutionParameters p;
    const double upper = set.getParameterValue<double>("massUpperBound");
    const double lower = set.getParameterValue<double>("massLowerBound");
    p.massRange = icl::continuous_interval<double>::right_open(lower, upper);
    p.relativeAbundanceThreshold = set.getParameterValue<double>("relativeAbundanceThreshold");
    p.absoluteIntensityFilter = set.getParameterValue<double>("absoluteIntensityFilter");
    // Carried and printed only; the key has no constraint, so a negative value wraps when widened.
    p.maxComponents = static_cast<std::size_t>(set.getParameterValue<int>("maxComponents"));
    if (!set.getParameterValue<bool>("autoWindow")) {
        p.massAgreement = set.getParameterValue<double>("massAgreement");
    }
    p.envelopeCutoff = set.getParameterValue<double>("envelopeCutoff");
    const int chargeMax = set.getParameterValue<int>("chargeMax");
    const int chargeMin = set.getParameterValue<int>("chargeMin");
    p.chargeRange = icl::discrete_interval<int>::right_open(chargeMin, chargeMax);

    const auto starts = set.getParameterValue<std::vector<double>>("exclusionMassesStart");
    const auto ends = set.getParameterValue<std::vector<double>>("exclusionMassesEnd");
    if (starts.size() != ends.size()) {
        VEXO_THROW(std::invalid_argument(
            "Exclusion mass range vector sizes must match! exclusionMassesStart has " + std::to_string(starts.size()) +
            "entries, exclusionMassesEnd has " + std::to_string(ends.size()) + " entries."));
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] < ends[i]) p.exclusionMasses.add(icl::continuous_interval<double>::right_open(starts[i], ends[i]));
    }

    const auto kitText = set.getParameterValue<std::string>("reporterIons");
    if (kitText != "None") {
        ReporterIons ions;
        for (ReporterIonKit kit : {ReporterIonKit::TMT2, ReporterIonKit::TMT6, ReporterIonKit::iTRAQ4, ReporterIonKit::iTRAQ8}) {
            if (kitText == toString(kit)) ions.kit = kit;
        }
        ions.mzs = reporterIonMzs(ions.kit);
        p.reporterIons = ions;
    }
    p.setInstrumentType(instrumentTypeFromString(set.getParameterValue<std::string>("instrumentType")));
    p.maxInputPeaks = static_cast<std::size_t>(set.getParameterValue<int>("maxInputPeaks"));
    p.proteomics = set.getParameterValue<bool>("proteomics");
    if (logger_.isEnabled(vexo::logging::Level::DEBUG)) {
        VEXO_LOG_DEBUG(logger_) << "MsDeconvolutionParameters: " << toString(p);
    }
    record_ = std::move(p);
}

void MakeMsDeconvolutionParameters::process(const PeaklistInfo& info, MsDeconvolutionParameters& result) const {
    result = record_;
    result.adductMz = kHydrogenMass;
    result.adductName = "+H";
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
