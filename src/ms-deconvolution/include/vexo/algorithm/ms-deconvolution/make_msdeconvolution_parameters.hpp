#pragma once
// Node body that turns one spectrum's PeaklistInfo into the settings of its
// charge deconvolution.

#include "vexo/algorithm/ms-deconvolution/msdeconvolution_parameters.hpp"
#include "vexo/algorithm/ms-deconvolution/peaklist_info.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/i_parameterset.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/mpl/vector.hpp>

#include <limits>
#include <string>
#include <vector>

namespace vexo::algorithm {

/// The node's keys as they are given, each field holding its key's default; the settings are
/// made of them.
struct MsDeconvolutionKeys {
    double massUpperBound = std::numeric_limits<double>::max();
    double massLowerBound = 0.0;
    double relativeAbundanceThreshold = 0.01;
    double absoluteIntensityFilter = 10.0;
    double massAgreement = 0.0;
    double envelopeCutoff = 0.75;
    int maxComponents = std::numeric_limits<int>::max();
    int chargeMax = 3;
    int chargeMin = 1;
    int maxInputPeaks = 10000;
    bool autoWindow = true;
    bool proteomics = true;
    std::vector<double> exclusionMassesStart, exclusionMassesEnd;
    std::string reporterIons = "None";
    std::string instrumentType = "oTOF";

    friend bool operator==(const MsDeconvolutionKeys&, const MsDeconvolutionKeys&) = default;
};

/// Body of the node "MSMSDeisotoping". Configured once by setParameters, read-only
/// afterwards; one body serves one item at a time (pooled, no locks needed).
class MakeMsDeconvolutionParameters {
public:
    using input_typelist = boost::mpl::vector<PeaklistInfo>;
    using output_typelist = boost::mpl::vector<MsDeconvolutionParameters>;

    MakeMsDeconvolutionParameters();

    /// Declares the sixteen keys with their defaults, constraints and help texts.
    ///
    /// Some keys are kept exactly as the hosts and the command line know them although
    /// they do less than their help texts say: "maxInputPeaks" and "maxComponents" are
    /// carried and printed only; "chargeMax" mentions 0 = automatic while its
    /// constraint starts at 1; the "autoWindow" help text reads inverted (true means the
    /// automatic window, false makes "massAgreement" count, 0.0 then being an exact
    /// match); "absoluteIntensityFilter" is always an absolute intensity.
    static void declareParameters(vexo::nupf::ParameterSet& set);

    /// Reads the keys into the body's record. Throws std::invalid_argument when the
    /// exclusion start and end vectors differ in size.
    void setParameters(const vexo::nupf::IParameterSet& set);

    /// The configured record completed with the spectrum's adduct (from its
    /// polarity), peak-width model, isolation m/z and spectrum number.
    void process(const PeaklistInfo& info, MsDeconvolutionParameters& result) const;

    const MsDeconvolutionParameters& record() const { return record_; }
    /// The keys the last successful setParameters read.
    const MsDeconvolutionKeys& keys() const { return keys_; }

private:
    MsDeconvolutionParameters record_;
    MsDeconvolutionKeys keys_;
    vexo::logging::Logger logger_;
};

}  // namespace vexo::algorithm
