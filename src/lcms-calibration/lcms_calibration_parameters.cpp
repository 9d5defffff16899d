#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/reference_list_constraints.hpp"

#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <algorithm>
#include <memory>
#include <sstream>

namespace vexo::algorithm {
namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

std::vector<std::string> modelTexts(std::initializer_list<std::int32_t> values) {
    std::vector<std::string> texts;
    for (std::int32_t v : values) texts.push_back(CalibrationModel::toString(CalibrationModel(v)));
    return texts;
}

}  // namespace

template <class InMap, class OutMap, class Characteristics>
LCMSCalibration<InMap, OutMap, Characteristics>::LCMSCalibration()
    : logger_(logging::Logger::getLogger("vexo.algorithm.LcmsCalibration")) {}

template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::declareParameters(nupf::ParameterSet& set) {
    using VVD = std::vector<std::vector<double>>;
    using VVF = std::vector<std::vector<float>>;
    const auto rtConstraint = std::make_shared<RefRtConstraint<VVF>>(2);
    set.addParameter("rawMassTolerance", "m/z tolerance for matching uncalibrated peaks", boost::any(0.01), true,
                     std::make_shared<nupf::RangeConstraint<double>>(0.0, kLargest));
    set.addParameter("rawMassToleranceUnit", "m/z tolerance unit", boost::any(ToleranceUnit::kDaText), true, nullptr);
    set.addParameter("segmentFreeLowerRtBoundaries",
                     "vector of vector with lower rt boundaries for the reference peaks for segment-free calibration only",
                     boost::any(VVF()), false, rtConstraint);
    set.addParameter("segmentFreeUpperRtBoundaries",
                     "vector of vector with upper rt boundaries for the reference peaks for segment-free calibration only",
                     boost::any(VVF()), false, rtConstraint);
    set.addParameter("segmentFreeCalibration",
                     "flag indicating which algorithm to use: false = use calibration-segment, true = do not use "
                     "calibration-segment, default = false",
                     boost::any(false), false, nullptr);
    set.addParameter("segmentFreePeakIntensityCutoff",
                     "Portion of max intensity a peak must have to be chosen for calibration", boost::any(0.2), false,
                     nullptr);
    set.addParameter("segmentFreeMedianFilterMultiplicator",
                     "Factor stretching the area around the median in which peaks are accepted, default = 3.0",
                     boost::any(3.0), false, nullptr);
    set.addParameter("refMZ", "vector of vectors with m/z of reference peaks used for both calibration algorithms",
                     boost::any(VVD()), true, std::make_shared<RefMZConstraint<VVD>>(2));
    set.addParameter("refMZGroupID",
                     "vector of vectors with group ids of reference peaks, for calibration-segment calibration",
                     boost::any(std::vector<std::vector<int>>()), false, nullptr);
    set.addParameter("retentionTimeInSecondsStart", "begin (RT) of the calibration segment", boost::any(0.0), false,
                     nullptr);
    set.addParameter("retentionTimeInSecondsEnd", "end (RT) of the calibration segment", boost::any(kLargest), false,
                     nullptr);
    set.addParameter("intensityThreshold", "minimal intensity of a calibrant", boost::any(5000.0), false, nullptr);
    set.addParameter("saturationIntensity", "maximum intensity of a calibrant", boost::any(kLargest), false, nullptr);
    set.addParameter("minimalNumberOfMatchingSpectra", "minimum size of the calibrant spectra block", boost::any(5),
                     false, nullptr);
    set.addParameter("minimalFrequencyOfCalibrants", "minimum frequency of a calibrant in the calibrant block",
                     boost::any(4), false, nullptr);
    set.addParameter("calibrationModels", "allowed calibration models",
                     boost::any(modelTexts({5, 6, 7, 8, 9, 10, 11})), false,
                     std::make_shared<nupf::VectorOfValuesConstraint<std::string>>(
                         modelTexts({1, 0, 3, 2, 5, 4, 6, 7, 8, 9, 10, 11})));
}

template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::declareEvents(std::set<std::string>& events) {
    for (auto code : {LcmsCalibrationError::CalibrantSpectraRTWindowInvalid, LcmsCalibrationError::NoReferenceMZLists,
                      LcmsCalibrationError::NotEnoughCalibrants,
                      LcmsCalibrationError::CalibrationNotPossibleForNumericalReasons,
                      LcmsCalibrationError::TemperatureCompensationNotPossible,
                      LcmsCalibrationError::ReferenceMZListsGroupIDMismatch}) {
        events.insert(lcmsCalibrationErrorToString(code));
    }
}

template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::setParameters(const nupf::IParameterSet& set) {
    LCMSCalibrationParameters& p = parameters_;
    p.rawMassTolerance = set.getParameterValue<double>("rawMassTolerance");
    p.rawMassToleranceUnit = ToleranceUnit::fromString(set.getParameterValue<std::string>("rawMassToleranceUnit"));
    p.refMZ = set.getParameterValue<std::vector<std::vector<double>>>("refMZ");
    p.refMZGroupID = set.getParameterValue<std::vector<std::vector<int>>>("refMZGroupID");
    p.retentionTimeInSecondsStart = set.getParameterValue<double>("retentionTimeInSecondsStart");
    p.retentionTimeInSecondsEnd = set.getParameterValue<double>("retentionTimeInSecondsEnd");
    p.intensityThreshold = set.getParameterValue<double>("intensityThreshold");
    p.saturationIntensity = set.getParameterValue<double>("saturationIntensity");
    p.minimalNumberOfMatchingSpectra = set.getParameterValue<int>("minimalNumberOfMatchingSpectra");
    p.minimalFrequencyOfCalibrants = set.getParameterValue<int>("minimalFrequencyOfCalibrants");
    p.calibrationModels.clear();
    for (const std::string& text : set.getParameterValue<std::vector<std::string>>("calibrationModels")) {
        p.calibrationModels.push_back(CalibrationModel::fromString(text));
    }
    p.segmentFreeCalibration = set.getParameterValue<bool>("segmentFreeCalibration");
    p.segmentFreeMedianFilterMultiplicator = set.getParameterValue<double>("segmentFreeMedianFilterMultiplicator");
    // Segment-free lists stay as given: element j must keep matching element j of the RT boundaries.
    if (!p.segmentFreeCalibration) {
        for (auto& list : p.refMZ) {
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }
    if (logger_.isEnabled(logging::Level::DEBUG)) logger_.log(logging::Level::DEBUG, parametersToString().c_str());
    p.segmentFreePeakIntensityCutoff = set.getParameterValue<double>("segmentFreePeakIntensityCutoff");
    p.segmentFreeLowerRtBoundaries = set.getParameterValue<std::vector<std::vector<float>>>("segmentFreeLowerRtBoundaries");
    p.segmentFreeUpperRtBoundaries = set.getParameterValue<std::vector<std::vector<float>>>("segmentFreeUpperRtBoundaries");
    if (!p.segmentFreeCalibration) return;
    if (p.refMZ.size() != p.segmentFreeLowerRtBoundaries.size() ||
        p.refMZ.size() != p.segmentFreeUpperRtBoundaries.size()) {
        VEXO_LOG_INFO(logger_) << "outer dimensions for reference m/z values and reference rt limits do not match";
        throw nupf::ProcessingEvent(lcmsCalibrationErrorToString(LcmsCalibrationError::ReferenceMzToRtMissmatch), "");
    }
    for (std::size_t i = 0; i < p.refMZ.size(); ++i) {
        if (p.segmentFreeLowerRtBoundaries[i].size() != p.segmentFreeUpperRtBoundaries[i].size()) {
            VEXO_LOG_INFO(logger_) << "no calibration possible because reference rt limits (lower boundaries, upper "
                                      "boundaries) do not have the same dimensions";
            throw nupf::ProcessingEvent(lcmsCalibrationErrorToString(LcmsCalibrationError::ReferenceRtMissMatch), "");
        }
    }
}

template <class InMap, class OutMap, class Characteristics>
std::string LCMSCalibration<InMap, OutMap, Characteristics>::parametersToString() const {
    const LCMSCalibrationParameters& p = parameters_;
    std::ostringstream os;
    os << "parameters: {" << "rawMassTolerance = " << p.rawMassTolerance
       << ", rawMassToleranceUnit = " << p.rawMassToleranceUnit.value()
       << ", referenceMassLists (mass calibrants): [";
    for (const auto& list : p.refMZ) {
        os << "[";
        for (double v : list) os << v << ",";
        os << "]";
    }
    os << "]," << " GroupIds: [";
    for (const auto& list : p.refMZGroupID) {
        os << "[";
        for (std::int32_t id : list) os << id << ",";
        os << "]";
    }
    os << "], " << ", retentionTimeInSecondsStart = " << p.retentionTimeInSecondsStart
       << " s, retentionTimeInSecondsEnd = " << p.retentionTimeInSecondsEnd << " s"
       << ", intensityThreshold = " << p.intensityThreshold << ", " << ", saturationIntensity = " << p.saturationIntensity
       << ", " << ", minimalNumberOfMatchingSpectra = " << p.minimalNumberOfMatchingSpectra << ", "
       << ", minimalFrequencyOfCalibrants = " << p.minimalFrequencyOfCalibrants << ", " << ", calibrationModels = [";
    for (CalibrationModel m : p.calibrationModels) os << CalibrationModel::toString(m) << ",";
    os << "]";
    return os.str();
}

template <class InMap, class OutMap, class Characteristics>
CalibrantSearchSettings LCMSCalibration<InMap, OutMap, Characteristics>::searchSettings() const {
    CalibrantSearchSettings s;
    s.intensityThreshold = parameters_.intensityThreshold;
    s.saturationIntensity = parameters_.saturationIntensity;
    s.minimalNumberOfCalibrants = CalibrationModel::minimalNumberOfCalibrants(parameters_.calibrationModels);
    s.minimalFrequencyOfCalibrants = static_cast<std::uint32_t>(parameters_.minimalFrequencyOfCalibrants);
    s.minimalNumberOfMatchingSpectra = parameters_.minimalNumberOfMatchingSpectra;
    s.segmentFreePeakIntensityCutoff = parameters_.segmentFreePeakIntensityCutoff;
    s.segmentFreeMedianFilterMultiplicator = parameters_.segmentFreeMedianFilterMultiplicator;
    return s;
}

template <class InMap, class OutMap, class Characteristics>
bool LCMSCalibration<InMap, OutMap, Characteristics>::cancelled() const {
    if (callback == nullptr || !callback->isCancelled()) return false;
    VEXO_LOG_DEBUG(logger_) << "lcms-calibration cancelled.";
    return true;
}

using LcmsBody = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>;
template LcmsBody::LCMSCalibration();
template void LcmsBody::declareParameters(nupf::ParameterSet&);
template void LcmsBody::declareEvents(std::set<std::string>&);
template void LcmsBody::setParameters(const nupf::IParameterSet&);
template std::string LcmsBody::parametersToString() const;
template CalibrantSearchSettings LcmsBody::searchSettings() const;
template bool LcmsBody::cancelled() const;

// The ion-mobility instance only chooses the calibrant block (mobility_calibrant_range.cpp).
using MobilityCalibrantSearch = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsMobility>;
template MobilityCalibrantSearch::LCMSCalibration();
template void MobilityCalibrantSearch::declareParameters(nupf::ParameterSet&);
template void MobilityCalibrantSearch::setParameters(const nupf::IParameterSet&);
template CalibrantSearchSettings MobilityCalibrantSearch::searchSettings() const;
template bool MobilityCalibrantSearch::cancelled() const;
template std::string MobilityCalibrantSearch::parametersToString() const;

}  // namespace vexo::algorithm
