#pragma once
// The settings of one charge deconvolution: configured node parameters completed
// with the spectrum's adduct, precursor and peak-width model.

#include "vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp"

#include <boost/icl/continuous_interval.hpp>
#include <boost/icl/discrete_interval.hpp>
#include <boost/icl/interval_set.hpp>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vexo::algorithm {

/// Mass analyser family; selects instrument-dependent tolerances and score offsets.
enum class InstrumentType : int { FTMS = 0, oTOF = 1, aTOF = 2, IonTrap = 3, Unknown = 4 };

/// "FTMS", "oTOF", "aTOF", "IonTrap" or "Unknown".
std::string toString(InstrumentType type);
/// Exact text match; any other text gives Unknown.
InstrumentType instrumentTypeFromString(const std::string& text);

/// Isobaric labelling kit whose reporter ions are never used as anchors.
/// Code 2 is not used.
enum class ReporterIonKit : int { TMT2 = 0, TMT6 = 1, iTRAQ4 = 3, iTRAQ8 = 4, Unknown = 5 };

/// "TMT2", "TMT6", "iTRAQ4", "iTRAQ8" or "Unknown".
std::string toString(ReporterIonKit kit);
/// The kit's reporter m/z values, ascending; none for Unknown.
std::vector<double> reporterIonMzs(ReporterIonKit kit);

struct ReporterIons {
    ReporterIonKit kit = ReporterIonKit::Unknown;
    std::vector<double> mzs;
};

/// Settings of one deconvolution run. Plain copyable value.
///
/// massRange and chargeRange are always made right-open by the parameter node, yet
/// the engine reads both of their ends as inclusive limits through lower()/upper()
/// only (a chargeRange [1, 1) is empty as an interval but still means "charge 1").
/// The exclusion ranges are the only intervals tested with their bounds.
struct MsDeconvolutionParameters {
    MsDeconvolutionParameters();

    /// Signed m/z of the charge carrier (+/-1.00782503207).
    double adductMz = 0.0;
    /// "+H" or "-H".
    std::string adductName;
    /// Accepted neutral masses of results (Da).
    boost::icl::continuous_interval<double> massRange;
    /// Lower and upper charge magnitude.
    boost::icl::discrete_interval<int> chargeRange;
    /// Related-peak tolerance relative to the expected m/z in units of 1e-4; not set:
    /// each peak's own FWHM. A set 0.0 means an exact match.
    std::optional<double> massAgreement;
    double relativeAbundanceThreshold = 0.0;
    /// Peaks at or below this intensity are dropped before the search.
    double absoluteIntensityFilter = 10.0;
    double envelopeCutoff = 0.75;
    PeakWidthEstimator peakWidth;
    /// m/z ranges never used as anchors (start included, end excluded).
    boost::icl::interval_set<double> exclusionMasses;
    std::optional<ReporterIons> reporterIons;
    /// Carried and printed only.
    std::size_t maxInputPeaks = 10000;
    bool proteomics = true;
    InstrumentType instrumentType = InstrumentType::Unknown;
    /// Printed only; nothing sets it.
    bool maldi = false;
    /// Minimum isotope peaks of an anchor component above 1000 Da; nothing sets it.
    std::size_t minNumPeaks = 3;
    /// Carried and printed only.
    std::size_t maxComponents = 0;
    double scoreOffset = 0.0;
    bool highResolution = true;
    double precursorIsolationMass = 0.0;
    std::int32_t spectrumNumber = -1;

    /// Sets instrumentType together with its scoreOffset and highResolution.
    void setInstrumentType(InstrumentType type);
};

/// The one-line text form used in log records ("MsDeconvolutionParameters: {...}").
/// Throws std::runtime_error "Unexpected PeakWidthBehavior." for an undefined
/// peak-width behaviour.
std::string toString(const MsDeconvolutionParameters& parameters);
std::ostream& operator<<(std::ostream& os, const MsDeconvolutionParameters& parameters);

/// "[lo,hi)" style text of an interval: brackets by its bounds, only the brackets when empty.
std::string intervalText(const boost::icl::continuous_interval<double>& interval);
std::string intervalText(const boost::icl::discrete_interval<int>& interval);

}  // namespace vexo::algorithm
