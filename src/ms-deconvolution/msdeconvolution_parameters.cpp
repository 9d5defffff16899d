/*
 * Fills in the defaults of the deconvolution settings and turns them, with their enums, into text.
 * The instrument type converts both ways between enum and name, while a reporter ion kit can be
 * printed or expanded into its m/z list. Streaming a parameter set gathers interval texts, yes/no
 * words and enum names into one line, and the string conversion goes through that stream operator.
 * Choosing the instrument type through the setter also rewrites the score offset and the
 * resolution flag, which depend on it.
 */
#include "vexo/algorithm/ms-deconvolution/msdeconvolution_parameters.hpp"

#include <boost/icl/interval_bounds.hpp>

#include <ostream>
#include <sstream>

namespace vexo::algorithm {

namespace {

// Reads the bracket kind at run time, so one template serves both continuous and discrete
// intervals. The text is built in a fresh stream, so precision or flags set on a caller's stream
// do not reach these numbers. An empty interval prints its brackets alone: right_open(0, 0)
// becomes "[)".
template <class Interval>
std::string bracketed(const Interval& interval) {
    const boost::icl::interval_bounds bounds = interval.bounds();
    const char* left = boost::icl::is_left_closed(bounds) ? "[" : "(";
    const char* right = boost::icl::is_right_closed(bounds) ? "]" : ")";
    std::ostringstream os;
    os << left;
    if (!boost::icl::is_empty(interval)) os << interval.lower() << "," << interval.upper();
    os << right;
    return os.str();
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string toString(InstrumentType type) {
    switch (type) {
        case InstrumentType::FTMS: return "FTMS";
        case InstrumentType::oTOF: return "oTOF";
        case InstrumentType::aTOF: return "aTOF";
        case InstrumentType::IonTrap: return "IonTrap";
        case InstrumentType::Unknown: break;
    }
    return "Unknown";
}

// Compares against toString, so the two spellings cannot drift apart. The match is exact and
// case-sensitive: "ftms" gives Unknown, and so does the name of a new enumerator until it joins
// this list.
InstrumentType instrumentTypeFromString(const std::string& text) {
    for (InstrumentType t :
         {InstrumentType::FTMS, InstrumentType::oTOF, InstrumentType::aTOF, InstrumentType::IonTrap}) {
        if (text == toString(t)) return t;
    }
    return InstrumentType::Unknown;
}

std::string toString(ReporterIonKit kit) {
    switch (kit) {
        case ReporterIonKit::TMT2: return "TMT2";
        case ReporterIonKit::TMT6: return "TMT6";
        case ReporterIonKit::iTRAQ4: return "iTRAQ4";
        case ReporterIonKit::iTRAQ8: return "iTRAQ8";
        case ReporterIonKit::Unknown: break;
    }
    return "Unknown";
}

std::vector<double> reporterIonMzs(ReporterIonKit kit) {
    switch (kit) {
        case ReporterIonKit::TMT2: return {126.127726, 127.13108};
        case ReporterIonKit::TMT6: return {126.127726, 127.13108, 128.134435, 129.13779, 130.141145, 131.13818};
        case ReporterIonKit::iTRAQ4: return {114.110679, 115.107714, 116.111069, 117.114424};
        case ReporterIonKit::iTRAQ8:
            return {113.107324, 114.110679, 115.107714, 116.111069, 117.114424, 118.111459, 119.114814, 121.121523};
        case ReporterIonKit::Unknown: break;
    }
    return {};
}

// Both ranges start empty and print as "[)" until they are set.
MsDeconvolutionParameters::MsDeconvolutionParameters()
    : massRange(boost::icl::continuous_interval<double>::right_open(0.0, 0.0)),
      chargeRange(boost::icl::discrete_interval<int>::right_open(0, 0)),
      peakWidth{PeakWidthBehavior::constantWidth, 0.0} {}

// Overwrites scoreOffset and highResolution on each call, so a caller with its own values must set
// them afterwards.
void MsDeconvolutionParameters::setInstrumentType(InstrumentType type) {
    instrumentType = type;
    // Set before the switch so that a change from IonTrap to another type turns the flag on again.
    highResolution = true;
    switch (type) {
        case InstrumentType::FTMS: scoreOffset = 0.001; break;
        case InstrumentType::oTOF: scoreOffset = 0.002; break;
        case InstrumentType::aTOF: scoreOffset = 0.01; break;
        case InstrumentType::IonTrap:
            scoreOffset = 0.02;
            highResolution = false;
            break;
        case InstrumentType::Unknown: scoreOffset = 0.0; break;
    }
}

std::string intervalText(const boost::icl::continuous_interval<double>& interval) { return bracketed(interval); }
std::string intervalText(const boost::icl::discrete_interval<int>& interval) { return bracketed(interval); }

std::ostream& operator<<(std::ostream& os, const MsDeconvolutionParameters& p) {
    // Boost ICL's own stream operators print differently; this form is what the log readers know.
    const std::string behavior = PeakWidthBehavior::toString(p.peakWidth.behavior);
    os << "MsDeconvolutionParameters: {"
       << "Adduct: " << p.adductName << "(mz=" << p.adductMz << "), "
       << "Mass range: " << intervalText(p.massRange) << ", Charge range: " << intervalText(p.chargeRange);
    if (p.massAgreement) {
        os << ", massAgreement: " << *p.massAgreement;
    } else {
        os << ", massAgreement: automatic";
    }
    os << ", relativeAbundanceThreshold: " << p.relativeAbundanceThreshold
       << ", absoluteIntensityFilter: " << p.absoluteIntensityFilter << ", envelopeCutoff: " << p.envelopeCutoff
       << ", peak width behavior: " << behavior << ", exclusion masses: {"
       << "{";
    // Ranges follow one another without a separator; their brackets tell them apart.
    for (const auto& range : p.exclusionMasses) os << intervalText(range);
    os << "}"
       << "}";
    if (p.reporterIons) {
        // Prints the kit's name only; the m/z values held beside it do not appear in the text.
        os << ", reporter ion list: " << toString(p.reporterIons->kit);
    } else {
        os << ", no reporter ions";
    }
    os << ", maxInputPeaks: " << p.maxInputPeaks << ", proteomics: " << yesNo(p.proteomics)
       << ", instrument type: " << toString(p.instrumentType) << ", maldi: " << yesNo(p.maldi)
       << ", minNumPeaks: " << p.minNumPeaks << ", maxComponents: " << p.maxComponents
       << ", instrument-dependent score offset: " << p.scoreOffset << ", high resolution: " << yesNo(p.highResolution)
       << ", precursorIsolationMass: " << p.precursorIsolationMass << ", spectrum #:" << p.spectrumNumber << "}";
    return os;
}

std::string toString(const MsDeconvolutionParameters& parameters) {
    std::ostringstream os;
    os << parameters;
    return os.str();
}

}  // namespace vexo::algorithm
