/*
 * Binds the keys of the LC-MS calibration to the fields of its parameter record and turns a
 * parameter set into the settings that the calibrant search works with. One static table serves
 * both declaring and reading, so a key's name, constraint and text conversion come from the same
 * row. setParameters has to run before searchSettings or parametersToString give useful results,
 * because both read the stored record. The template members are defined here and instantiated
 * explicitly at the end, once for the mass calibration and once for the mobility calibrant search.
 */
#include "vexo/algorithm/lcms-calibration/lcms-calibration.hpp"
#include "vexo/algorithm/lcms-calibration/reference_list_constraints.hpp"

#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameter_table.hpp"
#include "vexo/nupf/vocabulary/processing_event.hpp"

#include <algorithm>
#include <memory>
#include <sstream>

namespace vexo::algorithm {
namespace {

// Largest finite double, used as the upper end of the tolerance range so that in practice only the
// lower end, 0, restricts the value.
constexpr double kLargest = std::numeric_limits<double>::max();

// Takes the spelling from the model class instead of repeating it, so the texts the constraint
// allows are the same ones that textsOf produces.
std::vector<std::string> modelTexts(std::initializer_list<std::int32_t> values) {
    std::vector<std::string> texts;
    for (std::int32_t v : values) texts.push_back(CalibrationModel::toString(CalibrationModel(v)));
    return texts;
}

// Reading direction of the calibrationModels row. Order and duplicates are kept, and an empty list
// gives an empty result.
std::vector<CalibrationModel> modelsOf(const std::vector<std::string>& texts) {
    std::vector<CalibrationModel> models;
    for (const std::string& text : texts) models.push_back(CalibrationModel::fromString(text));
    return models;
}

// Opposite direction of modelsOf, needed because the key holds texts while the record holds model
// values.
std::vector<std::string> textsOf(const std::vector<CalibrationModel>& models) {
    std::vector<std::string> texts;
    for (CalibrationModel m : models) texts.push_back(CalibrationModel::toString(m));
    return texts;
}

using P = LCMSCalibrationParameters;
using VVD = std::vector<std::vector<double>>;
using VVF = std::vector<std::vector<float>>;
using nupf::convertedRow;
using nupf::row;

/// The keys of both calibrations (mass, and the mobility calibrant search) in declaration order.
const nupf::ParameterTable<P>& parameterTable() {
    // Built once, on the first call, which C++ makes safe against concurrent first use. The
    // function is no template, so both calibration instances share this one table and a changed
    // row affects both.
    static const nupf::ParameterTable<P> table = [] {
        // The lower and the upper boundary row share this one constraint object. Whether the two
        // keys fit each other and refMZ is compared later, in setParameters, once all of them have
        // been read.
        const auto rtConstraint = std::make_shared<RefRtConstraint<VVF>>(2);
        return nupf::ParameterTable<P>({
            // The key's default is 0.01 while the record's is NaN: a body whose keys were never read
            // holds no tolerance.
            row("rawMassTolerance", &P::rawMassTolerance, 0.01, "m/z tolerance for matching uncalibrated peaks")
                .require()
                .constrain(std::make_shared<nupf::RangeConstraint<double>>(0.0, kLargest)),
            convertedRow<std::string>("rawMassToleranceUnit", &P::rawMassToleranceUnit, "m/z tolerance unit",
                                      ToleranceUnit::fromString, ToleranceUnit::toString)
                .require(),
            row("segmentFreeLowerRtBoundaries", &P::segmentFreeLowerRtBoundaries,
                "vector of vector with lower rt boundaries for the reference peaks for segment-free calibration only")
                .constrain(rtConstraint),
            row("segmentFreeUpperRtBoundaries", &P::segmentFreeUpperRtBoundaries,
                "vector of vector with upper rt boundaries for the reference peaks for segment-free calibration only")
                .constrain(rtConstraint),
            row("segmentFreeCalibration", &P::segmentFreeCalibration,
                "flag indicating which algorithm to use: false = use calibration-segment, true = do not use "
                "calibration-segment, default = false"),
            row("segmentFreePeakIntensityCutoff", &P::segmentFreePeakIntensityCutoff,
                "Portion of max intensity a peak must have to be chosen for calibration"),
            row("segmentFreeMedianFilterMultiplicator", &P::segmentFreeMedianFilterMultiplicator,
                "Factor stretching the area around the median in which peaks are accepted, default = 3.0"),
            row("refMZ", &P::refMZ,
                "vector of vectors with m/z of reference peaks used for both calibration algorithms")
                .require()
                .constrain(std::make_shared<RefMZConstraint<VVD>>(2)),
            row("refMZGroupID", &P::refMZGroupID,
                "vector of vectors with group ids of reference peaks, for calibration-segment calibration"),
            row("retentionTimeInSecondsStart", &P::retentionTimeInSecondsStart,
                "begin (RT) of the calibration segment"),
            row("retentionTimeInSecondsEnd", &P::retentionTimeInSecondsEnd, "end (RT) of the calibration segment"),
            row("intensityThreshold", &P::intensityThreshold, "minimal intensity of a calibrant"),
            row("saturationIntensity", &P::saturationIntensity, "maximum intensity of a calibrant"),
            row("minimalNumberOfMatchingSpectra", &P::minimalNumberOfMatchingSpectra,
                "minimum size of the calibrant spectra block"),
            row("minimalFrequencyOfCalibrants", &P::minimalFrequencyOfCalibrants,
                "minimum frequency of a calibrant in the calibrant block"),
            convertedRow<std::vector<std::string>>("calibrationModels", &P::calibrationModels,
                                                   "allowed calibration models", modelsOf, textsOf)
                .constrain(std::make_shared<nupf::VectorOfValuesConstraint<std::string>>(
                    modelTexts({1, 0, 3, 2, 5, 4, 6, 7, 8, 9, 10, 11}))),
        });
    }();
    return table;
}

}  // namespace

// Both instantiations ask for the same logger name, so the name alone does not tell whether a
// message came from the mass calibration or from the mobility search.
template <class InMap, class OutMap, class Characteristics>
LCMSCalibration<InMap, OutMap, Characteristics>::LCMSCalibration()
    : logger_(logging::Logger::getLogger("vexo.algorithm.LcmsCalibration")) {}

// Adds the rows of the shared table to the set. The caller then fills in values and passes the
// same set to setParameters, as determineBestMobilityCalibrantRange does.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::declareParameters(nupf::ParameterSet& set) {
    parameterTable().declare(set);
}

// The names come from the function that also supplies the text of thrown events, so a code listed
// here reads the same in both places. The target is a set, so a repeated call changes nothing.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::declareEvents(std::set<std::string>& events) {
    for (auto code :
         {LcmsCalibrationError::CalibrantSpectraRTWindowInvalid, LcmsCalibrationError::NoReferenceMZLists,
          LcmsCalibrationError::NotEnoughCalibrants, LcmsCalibrationError::CalibrationNotPossibleForNumericalReasons,
          LcmsCalibrationError::TemperatureCompensationNotPossible,
          LcmsCalibrationError::ReferenceMZListsGroupIDMismatch}) {
        events.insert(lcmsCalibrationErrorToString(code));
    }
}

// Reads the record first and then follows one of two paths: with segments the reference lists are
// sorted and the work is done, without segments the shapes of the RT boundaries are checked. The
// values are read straight into parameters_, so after a throw from the shape checks the object
// already holds the new values, not the previous ones.
template <class InMap, class OutMap, class Characteristics>
void LCMSCalibration<InMap, OutMap, Characteristics>::setParameters(const nupf::IParameterSet& set) {
    LCMSCalibrationParameters& p = parameters_;
    parameterTable().read(p, set);
    // Segment-free lists stay as given: element j must keep matching element j of the RT boundaries.
    if (!p.segmentFreeCalibration) {
        for (auto& list : p.refMZ) {
            // Sorting has to come first because std::unique removes only equal neighbours: {922,
            // 622, 922} becomes {622, 922, 922} and then {622, 922}. Only exactly equal values are
            // merged; two masses that differ in the last digit both stay.
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }
    // The level is tested first so that the text is not built for nothing. Logging here shows the
    // lists as sorted above, and also shows the values of a set that the checks below reject.
    if (logger_.isEnabled(logging::Level::DEBUG)) logger_.log(logging::Level::DEBUG, parametersToString().c_str());
    // With segments the shapes of the RT boundary lists are not compared, so they may be left
    // empty.
    if (!p.segmentFreeCalibration) return;
    // Each reference list needs its own lower and its own upper boundary list: two lists in refMZ
    // with two lower but only one upper list end here. The check also makes index i valid for both
    // boundary vectors in the loop below.
    if (p.refMZ.size() != p.segmentFreeLowerRtBoundaries.size() ||
        p.refMZ.size() != p.segmentFreeUpperRtBoundaries.size()) {
        VEXO_LOG_INFO(logger_) << "outer dimensions for reference m/z values and reference rt limits do not match";
        throw nupf::ProcessingEvent(lcmsCalibrationErrorToString(LcmsCalibrationError::ReferenceMzToRtMissmatch), "");
    }
    for (std::size_t i = 0; i < p.refMZ.size(); ++i) {
        // Lower and upper limits form pairs, so three lower and two upper limits for the same
        // reference list throw, while two empty lists pass.
        if (p.segmentFreeLowerRtBoundaries[i].size() != p.segmentFreeUpperRtBoundaries[i].size()) {
            VEXO_LOG_INFO(logger_) << "no calibration possible because reference rt limits (lower boundaries, upper "
                                      "boundaries) do not have the same dimensions";
            throw nupf::ProcessingEvent(lcmsCalibrationErrorToString(LcmsCalibrationError::ReferenceRtMissMatch), "");
        }
    }
}

// Meant for reading in a log, not for restoring values: the stream keeps its default of six
// significant digits, so 922.009798 appears as 922.01. A comma follows each list element,
// including the last. The segment-free keys are not part of the text.
template <class InMap, class OutMap, class Characteristics>
std::string LCMSCalibration<InMap, OutMap, Characteristics>::parametersToString() const {
    const LCMSCalibrationParameters& p = parameters_;
    std::ostringstream os;
    os << "parameters: {"
       << "rawMassTolerance = " << p.rawMassTolerance << ", rawMassToleranceUnit = " << p.rawMassToleranceUnit.value()
       << ", referenceMassLists (mass calibrants): [";
    for (const auto& list : p.refMZ) {
        os << "[";
        for (double v : list) os << v << ",";
        os << "]";
    }
    os << "],"
       << " GroupIds: [";
    for (const auto& list : p.refMZGroupID) {
        os << "[";
        for (std::int32_t id : list) os << id << ",";
        os << "]";
    }
    os << "], "
       << ", retentionTimeInSecondsStart = " << p.retentionTimeInSecondsStart
       << " s, retentionTimeInSecondsEnd = " << p.retentionTimeInSecondsEnd << " s"
       << ", intensityThreshold = " << p.intensityThreshold << ", "
       << ", saturationIntensity = " << p.saturationIntensity << ", "
       << ", minimalNumberOfMatchingSpectra = " << p.minimalNumberOfMatchingSpectra << ", "
       << ", minimalFrequencyOfCalibrants = " << p.minimalFrequencyOfCalibrants << ", "
       << ", calibrationModels = [";
    // Written as texts, in the spelling that the calibrationModels key allows, not as numeric
    // codes.
    for (CalibrationModel m : p.calibrationModels) os << CalibrationModel::toString(m) << ",";
    os << "]";
    return os.str();
}

// Builds a new copy from the record on each call, so the result reflects the latest setParameters
// and does not follow later changes.
template <class InMap, class OutMap, class Characteristics>
CalibrantSearchSettings LCMSCalibration<InMap, OutMap, Characteristics>::searchSettings() const {
    CalibrantSearchSettings s;
    s.intensityThreshold = parameters_.intensityThreshold;
    s.saturationIntensity = parameters_.saturationIntensity;
    // There is no key for this number; it follows from the allowed models. Changing
    // calibrationModels therefore also changes how many calibrants the search asks for.
    s.minimalNumberOfCalibrants = CalibrationModel::minimalNumberOfCalibrants(parameters_.calibrationModels);
    s.minimalFrequencyOfCalibrants = static_cast<std::uint32_t>(parameters_.minimalFrequencyOfCalibrants);
    s.minimalNumberOfMatchingSpectra = parameters_.minimalNumberOfMatchingSpectra;
    s.segmentFreePeakIntensityCutoff = parameters_.segmentFreePeakIntensityCutoff;
    s.segmentFreeMedianFilterMultiplicator = parameters_.segmentFreeMedianFilterMultiplicator;
    return s;
}

// Polls the callback and writes a debug line on each call that finds a cancellation. It does not
// throw; the caller has to return by itself, as determineCalibrantSpectra does after each longer
// step.
template <class InMap, class OutMap, class Characteristics>
bool LCMSCalibration<InMap, OutMap, Characteristics>::cancelled() const {
    if (!nupf::cancelled(callback)) return false;
    VEXO_LOG_DEBUG(logger_) << "lcms-calibration cancelled.";
    return true;
}

using LcmsBody = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsLCMS>;
// The definitions above are visible only in this source file, so a member used elsewhere has to be
// instantiated here. A new member without such a line compiles but fails at link time.
template LcmsBody::LCMSCalibration();
template void LcmsBody::declareParameters(nupf::ParameterSet&);
template void LcmsBody::declareEvents(std::set<std::string>&);
template void LcmsBody::setParameters(const nupf::IParameterSet&);
template std::string LcmsBody::parametersToString() const;
template CalibrantSearchSettings LcmsBody::searchSettings() const;
template bool LcmsBody::cancelled() const;

// The ion-mobility instance only chooses the calibrant block (mobility_calibrant_range.cpp).
using MobilityCalibrantSearch = LCMSCalibration<LCMSMap, LCMSMap, CalibrationCharacteristicsMobility>;
// declareEvents is not in this list, since the mobility search does not call it.
// determineCalibrantSpectra is instantiated next to its own definition.
template MobilityCalibrantSearch::LCMSCalibration();
template void MobilityCalibrantSearch::declareParameters(nupf::ParameterSet&);
template void MobilityCalibrantSearch::setParameters(const nupf::IParameterSet&);
template CalibrantSearchSettings MobilityCalibrantSearch::searchSettings() const;
template bool MobilityCalibrantSearch::cancelled() const;
template std::string MobilityCalibrantSearch::parametersToString() const;

}  // namespace vexo::algorithm
