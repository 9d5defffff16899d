// The keys that follow from the data set: its file and format, MS/MS count, polarity,
// instrument, denoising, calibration segment; the checks of the data format; and the warnings
// for tolerances that lose features and for values that give an odd result.

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/zarn/toplevel/abandoned_temporaries.hpp"
#include "vexo/zarn/toplevel/events.hpp"

#include "vexo/io/data_format_detection.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/parameters/contract_builder.hpp"

#include <boost/any.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vexo::zarn {

namespace events = toplevel_events;
using nupf::throwProcessingEvent;

namespace {

const char* const kSupportedFormats = "Supported file formats are: [analysis.ruv, analysis.wmx], not found in: ";

/// What "not found" leaves open: a main file that is there but cannot be read as one (a FIFO, a
/// directory), or else what to pass instead.
std::string whyNotFound(const std::string& directory) {
    namespace fs = std::filesystem;
    for (const char* name : {"analysis.wmx", "analysis.ruv"}) {
        const fs::path file = fs::path(directory) / name;
        std::error_code ec;
        const fs::file_status link = fs::symlink_status(file, ec);
        if (ec || !fs::exists(link)) continue;
        const fs::file_status status = fs::status(file, ec);
        if (fs::is_regular_file(status)) continue;
        const char* kind = !fs::exists(status)                                          ? "a link to nothing"
                           : fs::is_fifo(status)                                        ? "a FIFO"
                           : fs::is_directory(status)                                   ? "a directory"
                           : fs::is_socket(status)                                      ? "a socket"
                           : fs::is_block_file(status) || fs::is_character_file(status) ? "a device"
                                                                                        : "not a file";
        return fmt::format(" ({} is {}, not a regular file: the acquisition's files must be copied there)",
                           file.string(), kind);
    }
    return ": pass with -i (--input) an acquisition directory holding analysis.wmx (--ff 4d) or analysis.ruv "
           "(--ff 3d)";
}

/// How far an m/z tolerance may lie from its default before it loses features, in one unit:
/// below `lowest` or above `highest` some generated set keeps less than 0.9 of the recall it has at
/// the defaults; `advised` keeps on every set at least the defaults' recall - 0.02.
struct ToleranceLimits {
    double lowest;
    double highest;
    double advised;
};

/// An m/z tolerance as the user gives it, the parameter that finally holds it and its limits.
struct MzTolerance {
    const char* name;     ///< the option's key, e.g. "LcmsClustering.massTolerance"
    const char* option;   ///< how to give it, e.g. "-m"
    const char* stage;    ///< what it is the tolerance of, e.g. "clustering"
    std::string key;      ///< the parameter that holds it
    std::string unitKey;  ///< the parameter that holds its unit
    double defaultDa;     ///< the option's default
    ToleranceLimits da;
    ToleranceLimits ppm;  ///< with -u ppm, the other tolerance at its advised ppm value
};

// The limits come from bench/quality/run-tolerance-grid (seeds 1 to 3): the clean example sets of
// scripts/run-example and the realistic-noise sets of bench/quality/run-realistic-noise (3 ppm m/z
// scatter, background ions, counting noise), 200 compounds each, at -c 5. The grid and what each
// limit rests on:
//   3d -d  Da  recall kept on the worst set: 0.897 at 0.005, 0.973 at 0.006, 0.964 at 0.3, 0.750 at
//              0.5; the default 0.007 loses nothing (0.006 to 0.1 hold within 0.02)
//   3d -d  ppm (-m 5 ppm) 0.888 at 4, 0.957 at 5, 0.974 at 200, 0.632 at 500; 6 to 100 hold
//   3d -m  Da  0.798 at 0.003, 0.957 at 0.004, 0.903 at 0.2, 0.854 at 0.3; 0.005 to 0.01 hold
//   3d -m  ppm (-d 10 ppm) 0.559 at 2, 0.941 at 3, 0.932 at 200, 0.546 at 500; 4 to 50 hold
//   4d -d  Da  0.861 at 0.004, 0.938 at 0.005, 1.0 at 0.2, 0.785 at 0.3; 0.006 to 0.2 hold
//   4d -d  ppm 0.865 at 5, 0.914 at 6, 1.0 at 200, 0.686 at 500; 8 to 200 hold
// The ppm advice lies inside what holds with a margin on either side.
// The ion-mobility clustering's m/z tolerance is not among them: it is the width of m/z bins,
// and the generated set gives the same features from 1e-6 Da to 1 Da.
std::vector<MzTolerance> mzTolerances(bool threeD) {
    const std::string w = threeD ? "ZarnWorkflow.Ms." : "MerleWorkflow.Ms.";
    // clang-format off
    const MzTolerance clustering{"LcmsClustering.massTolerance", "-m", "clustering", w + "Clustering.mzTolerance",
                                 w + "Clustering.mzToleranceUnit", 0.009, {0.004, 0.2, 0.009}, {3, 200, 5}};
    const MzTolerance deisotoping{"MsDeisotoping.massTolerance", "-d", "de-isotoping",
                                  w + "ClusterDeisotoping.massTolerance", w + "ClusterDeisotoping.massToleranceUnit",
                                  0.007,
                                  threeD ? ToleranceLimits{0.006, 0.3, 0.007} : ToleranceLimits{0.005, 0.2, 0.007},
                                  threeD ? ToleranceLimits{5, 200, 10} : ToleranceLimits{6, 200, 10}};
    // clang-format on
    if (threeD) return {clustering, deisotoping};
    return {deisotoping};
}

/// What to give instead of a tolerance that loses features.
std::string advice(const MzTolerance& t, bool ppm) {
    const ToleranceLimits& limits = ppm ? t.ppm : t.da;
    return fmt::format("give {} of {:g} {}{}", t.option, limits.advised, ppm ? "ppm" : "Da",
                       !ppm && limits.advised == t.defaultDa ? " (the default)" : "");
}

/// The keys set from the data set's description that differ between the modes.
struct DataSetKeys {
    const char* instrumentType;  ///< the MS/MS de-isotoping's instrument
    const char* polarity;        ///< the MS de-isotoping's polarity
    const char* rtLower;         ///< with rtUpper: the MS data's retention-time window
    const char* rtUpper;
};

const DataSetKeys& dataSetKeys(bool threeD) {
    static const DataSetKeys lcms{
        "ZarnWorkflow.MSMSDeisotoping.instrumentType", "ZarnWorkflow.Ms.ClusterDeisotoping.polarity",
        "ZarnWorkflow.Ms.MakeSubsetRanges.rtLower", "ZarnWorkflow.Ms.MakeSubsetRanges.rtUpper"};
    static const DataSetKeys tims{
        "MerleWorkflow.Msms.MSMSDeisotoping.instrumentType", "MerleWorkflow.Ms.ClusterDeisotoping.polarity",
        "MerleWorkflow.Ms.ReadTimsData.rtMinInSeconds", "MerleWorkflow.Ms.ReadTimsData.rtMaxInSeconds"};
    return threeD ? lcms : tims;
}

/// The value of a key, empty when it has none (a required key nobody set).
template <class T>
boost::optional<T> valueOf(const nupf::ParameterSet& parameters, const std::string& key) {
    const auto* p = parameters.findParameter(key);
    if (p == nullptr || (p->isRequired() && !p->isSet()) || p->getValue().empty()) return boost::none;
    return boost::any_cast<T>(p->getValue());
}

/// In LC-MS, a clustering tolerance of half the distance between the isotope peaks of the highest
/// charge joins neighbouring traces into one cluster (the generated set, 200 compounds at -c 5:
/// recall 1.0 at 0.02 Da, 0.96 at 0.1, 0.58 at 0.5, 0.27 at 1, no feature at 2). Whether it
/// warned.
bool warnMergingClusterTolerance(const nupf::ParameterSet& parameters, const io::MsInputInfo& info,
                                 const MzTolerance& t, double value, bool ppm, const logging::Logger& logger) {
    const auto charge = valueOf<std::int32_t>(parameters, "ZarnWorkflow.Ms.ClusterDeisotoping.chargeMax");
    if (!charge || *charge < 1) return false;
    double da = value;
    if (ppm) {
        if (!info.highestMz || !(*info.highestMz > 0.0)) return false;
        da = value * *info.highestMz / 1e6;
    }
    const double spacing = 1.0 / *charge;
    if (da < spacing / 2) return false;
    const std::string given =
        ppm ? fmt::format("{} ppm, {:.2g} Da at m/z {:g},", value, da, *info.highestMz) : fmt::format("{} Da,", value);
    VEXO_LOG_WARN(logger) << fmt::format(
        "LcmsClustering.massTolerance is {} at least half the {:.2g} Da between the isotope peaks of charge {} "
        "(-c {}): neighbouring traces merge into one cluster; {}",
        given, spacing, *charge, *charge, advice(t, ppm));
    return true;
}

/// A WARN for a tolerance outside its limits: where m/z values scatter by a few ppm, a narrower
/// one misses isotopes and a wider one joins neighbouring isotopes and compounds. `wideSaid`: a
/// wide value has been warned about already.
void warnOutsideLimits(const MzTolerance& t, double value, bool ppm, bool wideSaid, const logging::Logger& logger) {
    const ToleranceLimits& limits = ppm ? t.ppm : t.da;
    const char* unit = ppm ? "ppm" : "Da";
    const std::string given =
        fmt::format("{} is {:g} {}{}", t.name, value, unit, ppm ? " after --Workflow.massToleranceUnit ppm" : "");
    if (value < limits.lowest) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "{}: {} below {:g} {} may lose features where m/z values scatter by a few ppm; {}", given, t.stage,
            limits.lowest, unit, advice(t, ppm));
    } else if (value > limits.highest && !wideSaid) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "{}: {} above {:g} {} may join neighbouring isotopes and compounds and lose features; {}", given, t.stage,
            limits.highest, unit, advice(t, ppm));
    }
}

/// WARN records for the tolerances that lose features, so that a run that finds little does not
/// stay unexplained: an m/z tolerance outside its measured limits, in 3d a clustering tolerance
/// that merges isotope traces and, in 4d, string clusters with no mobility tolerance. The run goes
/// on as configured.
void warnUnmatchableTolerances(const nupf::ParameterSet& parameters, const io::MsInputInfo& info, bool threeD,
                               const logging::Logger& logger) {
    for (const auto& t : mzTolerances(threeD)) {
        const auto given = valueOf<double>(parameters, t.key);
        if (!given) continue;
        const double value = *given;
        const bool ppm = valueOf<std::string>(parameters, t.unitKey) == std::string("ppm");
        const bool merging = threeD && t.option == std::string("-m") &&
                             warnMergingClusterTolerance(parameters, info, t, value, ppm, logger);
        warnOutsideLimits(t, value, ppm, merging, logger);
    }
    if (threeD) return;
    const std::string deisotoping = "MerleWorkflow.Ms.ClusterDeisotoping.";
    const auto mobility = valueOf<double>(parameters, deisotoping + "mobilityTolerance_");
    const auto raster = valueOf<bool>(parameters, deisotoping + "timsRasterClusters");
    if (mobility && raster && !*raster && !(*mobility > 0.0)) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "MsDeisotoping.mobilityTolerance_ is {} with string clusters: pass --MsDeisotoping.timsRasterClusters or "
            "a mobility tolerance",
            *mobility);
    }
}

/// A WARN for a cluster area outside the acquired m/z range: the run finds no feature. Whether it
/// does depends on the acquisition, so it is no rule of the command line.
void warnAreaOutsideTheData(const nupf::ParameterSet& parameters, const io::MsInputInfo& info, bool threeD,
                            const logging::Logger& logger) {
    if (!info.lowestMz || !info.highestMz || !(*info.highestMz > *info.lowestMz)) return;
    const std::string prefix = threeD ? "ZarnWorkflow.Ms.MakeSubsetRanges." : "MerleWorkflow.Ms.ReadTimsData.";
    const auto lower = valueOf<double>(parameters, prefix + "mzLower");
    const auto upper = valueOf<double>(parameters, prefix + "mzUpper");
    const std::string range = fmt::format("the acquisition's m/z range {:g} to {:g}", *info.lowestMz, *info.highestMz);
    // A bound just inside the range finds little more: the compounds lie well within it.
    if (lower && *lower >= *info.highestMz) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "--Workflow.clusterAreaMzMin {:g} lies above {}: no cluster can be found; leave the option out or give a "
            "value below the m/z of the ions sought",
            *lower, range);
    } else if (upper && *upper <= *info.lowestMz) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "--Workflow.clusterAreaMzMax {:g} lies below {}: no cluster can be found; leave the option out or give a "
            "value above the m/z of the ions sought",
            *upper, range);
    }
}

/// WARN records for values that run but are known to give an odd result: a precursor threshold
/// above 1 (no cluster reaches it), a correlation minimum above 1 (no correlation does) and, for a
/// recalibration, a calibrant tolerance in Da wider than the distance between isotopes.
void warnOddValues(const nupf::ParameterSet& parameters, const std::string& finder, bool recalibrates,
                   const logging::Logger& logger) {
    const std::string deisotoping = finder + ".Ms.ClusterDeisotoping.";
    if (const auto threshold = valueOf<double>(parameters, deisotoping + "precursorAssignmentThreshold");
        threshold && *threshold > 1) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "MsDeisotoping.precursorAssignmentThreshold is {:g}, above 1: no cluster near a precursor is then "
            "enforced, as with --MsDeisotoping.noEnforcePrecursor; precursors are still assigned",
            *threshold);
    }
    if (const auto correlation = valueOf<double>(parameters, deisotoping + "minCorrelation");
        correlation && *correlation > 1) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "MsDeisotoping.minCorrelation is {:g}, above 1, the highest correlation: no isotope pattern can pass "
            "on its correlation and features are lost; give a value of at most 1 (the default is 0.8)",
            *correlation);
    }
    if (!recalibrates) return;
    const auto tolerance = valueOf<double>(parameters, finder + ".rawMassTolerance");
    if (tolerance && *tolerance > 1 &&
        valueOf<std::string>(parameters, finder + ".rawMassToleranceUnit") == std::string("Da")) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "Workflow.rawMassTolerance is {:g} Da, wider than the 1 Da between isotopes: a calibrant may match a "
            "neighbouring isotope or compound; for ppm pass -U ppm",
            *tolerance);
    }
}

/// Whether the run writes a feature file or an MGF file (-f, -o, --FeatureWriter.enableMsms).
bool writesOutputs(const nupf::ParameterSet& parameters, const std::string& finder) {
    for (const std::string& key : {std::string("MGFOutput.enable"), std::string("MsmsSqliteOutput.enable"),
                                   finder + ".Ms.IsotopeClustersOutput.enable"}) {
        if (valueOf<bool>(parameters, key).value_or(false)) return true;
    }
    return false;
}

/// A WARN for a run that writes nothing: no feature file, MGF, MS/MS rows, calibration state (a
/// recalibration with reference masses or a lock mass) or clusters dump.
void warnNoOutput(const nupf::ParameterSet& parameters, const std::string& finder, const std::string& doRecalibration,
                  bool threeD, const logging::Logger& logger) {
    const auto on = [&](const std::string& key) { return valueOf<bool>(parameters, key).value_or(false); };
    if (writesOutputs(parameters, finder)) return;
    // A recalibration stores a calibration state only when it has something to calibrate on.
    if (valueOf<std::string>(parameters, "recalibMode") == doRecalibration) {
        const auto lists = valueOf<std::vector<std::vector<double>>>(parameters, finder + ".referenceMassLists");
        if ((lists && !lists->empty()) || on(finder + ".enableLockMass")) return;
    }
    if (!threeD && on("MerleWorkflow.Ms.Clustering.writeClusters")) return;
    VEXO_LOG_WARN(logger) << "no output requested: pass -f, -o or --FeatureWriter.enableMsms";
}

}  // namespace

void TlwAlgorithmCallback::reportEvent(const nupf::ProcessingEvent& event) const {
    if (event.name == events::kReferenceTransformatorMissing) return;
    throwProcessingEvent(event.name, event.detail);
}

boost::optional<io::CalibrationSegment> findCalibrationSegment(const io::MsInputInfo& info) {
    for (const auto& segment : info.calibrationSegments) {
        if (segment.isCalibrationSegment) return segment;
    }
    return boost::none;
}

void TopLevelZarnWorkflow::describeDataSet(nupf::ParameterSet& parameters, const std::string& directory,
                                           io::MsInputInfo& info) {
    boost::optional<io::FormatAndPath> found;
    try {
        found = io::detectDataFormat(directory);
    } catch (const std::runtime_error& e) {
        std::error_code ec;
        const auto status = std::filesystem::status(std::filesystem::path(directory), ec);
        const char* remedy = !std::filesystem::exists(status) ? " Check the path given with -i (--input)."
                             : !std::filesystem::is_directory(status)
                                 ? " Pass with -i (--input) the acquisition's directory, not a file in it."
                                 : "";
        throwProcessingEvent(events::kFileDoesntExist,
                             "Input directory " + directory +
                                 " does not exist, cannot be accessed or is not a directory. Reason: " + e.what() +
                                 remedy);
    }
    if (!found)
        throwProcessingEvent(events::kFileFormatNotSupported, kSupportedFormats + directory + whyNotFound(directory));
    if (found->format == io::DataFormat::ruv && is4d_ != 0) {
        throwProcessingEvent(events::kFileFormatNotSupported,
                             "TopLevelWorkflow was initialized as 4d (\"merle\") workflow. Only wmx "
                             "format can be input. (Using '" +
                                 directory +
                                 "') The directory holds an LC-MS acquisition (analysis.ruv): use --ff 3d for an "
                                 "LC-MS acquisition.");
    }
    if (found->format == io::DataFormat::wmx && is4d_ != 1) {
        throwProcessingEvent(events::kFileFormatNotSupported,
                             "TopLevelWorkflow was initialized as 3d workflow. Only ruv format can be input. (Using '" +
                                 directory +
                                 "') The directory holds an ion-mobility acquisition (analysis.wmx): use --ff 4d for "
                                 "an ion-mobility acquisition.");
    }
    if (found->format != io::DataFormat::ruv && found->format != io::DataFormat::wmx) {
        throwProcessingEvent(events::kFileFormatNotSupported, kSupportedFormats + directory + " (it holds " +
                                                                  found->path.filename().string() +
                                                                  ", a format zarn does not read)");
    }
    const std::string format = found->format == io::DataFormat::ruv ? "ruv" : "wmx";
    const std::string path = found->path.string();

    nupf::ParameterSet sourceSet("");
    io::nupf::InputInfoSource::declareParameters(sourceSet);
    sourceSet.setParameterValue("filename", boost::any(path));
    sourceSet.setParameterValue("dataFormat", boost::any(format));
    io::nupf::InputInfoSource source;
    source.setParameters(sourceSet);
    TlwAlgorithmCallback callback;
    source.callback = &callback;
    nupf::DummyMetaData metaData;
    source.produce(info, metaData);

    parameters.setParameterValue("InputInfoSource.filename", boost::any(path));
    parameters.setParameterValue("InputInfoSource.dataFormat", boost::any(format));
}

void TopLevelZarnWorkflow::determineDependentParameters(nupf::ParameterSet& parameters) {
    const auto logger = logging::Logger::getLogger("vexo.zarn.TopLevelZarnWorkflow.determineDependentParameters");
    const auto directory = parameters.getParameterValue<std::string>("analysisDirectory");
    io::MsInputInfo info;
    removeAbandonedRecordTemporaries(directory);
    describeDataSet(parameters, directory, info);
    const std::string w = featureFinderName();
    undoUnfinishedCommit(info, writesOutputs(parameters, w));
    removeAbandonedTemporaries(info);
    noteOutputs(info, parameters.getParameterValue<bool>("MGFOutput.enable"));
    if ((is4d_ == 0 || is4d_ == 1) && !parameters.getParameterValue<bool>("noFeatureFinding")) {
        warnUnmatchableTolerances(parameters, info, is4d_ == 0, logger);
        warnAreaOutsideTheData(parameters, info, is4d_ == 0, logger);
    }
    if (is4d_ == 0 || is4d_ == 1) {
        warnOddValues(parameters, w,
                      parameters.getParameterValue<std::string>("recalibMode") == recalibrationModeDoRecalibration_,
                      logger);
        warnNoOutput(parameters, w, recalibrationModeDoRecalibration_, is4d_ == 0, logger);
    }

    if (is4d_ == 0) {
        parameters.setParameterValue("ZarnWorkflow.MsmsSource.filename", boost::any(info.fileName));
        const auto n = info.numberMsmsSpectra;
        VEXO_LOG_DEBUG(logger) << "There are " << n << " MSMS spectra/frames in the whole analysis.";
        parameters.setParameterValue("ZarnWorkflow.numberMsmsSpectra", boost::any(static_cast<std::int32_t>(n)));
        if (n == 0) VEXO_LOG_WARN(logger) << "Analysis does not contain MS^2 line spectra or frames.";
        const auto repeats = n == 0 ? 1 : static_cast<std::int32_t>(n);
        parameters.setParameterValue("ZarnWorkflow.RepeatClusters.N", boost::any(repeats));
        parameters.setParameterValue("ZarnWorkflow.RepeatInputData.N", boost::any(repeats));
    }
    if (is4d_ == 0 || is4d_ == 1) {
        const DataSetKeys& keys = dataSetKeys(is4d_ == 0);
        parameters.setParameterValue(keys.instrumentType, boost::any(info.instrumentType));
        parameters.setParameterValue(keys.polarity, boost::any(info.polarity));
    }
    if (is4d_ == 1 && info.denoised) {
        parameters.setParameterValue("MerleWorkflow.Ms.ReadTimsData.enableDenoising", boost::any(false));
        VEXO_LOG_INFO(logger) << "Disabled denoising because data has already been denoised.";
    }
    if (is4d_ == 0 || is4d_ == 1) {
        // The MS/MS rows go into the feature file: the feature writer must write it (in both modes).
        const bool writer = parameters.getParameterValue<bool>(w + ".Ms.IsotopeClustersOutput.enable");
        if (parameters.getParameterValue<bool>("MsmsSqliteOutput.enable") && !writer) {
            parameters.setParameterValue(w + ".Ms.IsotopeClustersOutput.enable", boost::any(true));
            // An MS workflow without the raw-peaks switch writes none anyway.
            if (parameters.findParameter(w + ".Ms.featureWriterWriteRawPeaks") != nullptr) {
                parameters.setParameterValue(w + ".Ms.featureWriterWriteRawPeaks", boost::any(false));
            }
        }
    }

    nupf::KeyValueContractBuilder builder(false, false);
    const auto finderSet = parameters.getChildParameterSet(w);
    finderSet->buildContract(builder);
    finderSet->getChildParameterSet("Ms")->buildContract(builder);
    parameters.setParameterValueAndHide(w + ".Ms.IsotopeClustersOutput.allParameters",
                                        boost::any(builder.getKeyValueMap()));

    setCalibrationSegment(parameters, info, logger);
    adjustFeatureFinder(parameters, info);
    VEXO_LOG_DEBUG(logger) << "Instrument type: '" << info.instrumentType << "'.";
    VEXO_LOG_DEBUG(logger) << "Polarity: " << info.polarity;

    if (parameters.getParameterValue<bool>("noFeatureFinding")) {
        // An empty retention-time window: no MS data are used.
        const DataSetKeys& keys = dataSetKeys(is4d_ == 0);
        parameters.setParameterValue(keys.rtLower, boost::any(0.0));
        parameters.setParameterValue(keys.rtUpper, boost::any(0.0));
    }
}

void TopLevelZarnWorkflow::setCalibrationSegment(nupf::ParameterSet& parameters, const io::MsInputInfo& info,
                                                 const logging::Logger& logger) {
    const std::string prefix = featureFinderName() + ".Ms.Calibration.MassRecalibration.Calibration.";
    const auto mode = parameters.getParameterValue<std::string>("recalibMode");
    const bool useSegment = parameters.getParameterValue<bool>("useCalibrationSegment");
    const bool manual = parameters.isParameterSet(prefix + "retentionTimeInSecondsStart") ||
                        parameters.isParameterSet(prefix + "retentionTimeInSecondsEnd");
    if (!useSegment || mode != recalibrationModeDoRecalibration_ || manual) {
        VEXO_LOG_DEBUG(logger) << "useCalibrationSegment is false.";
        return;
    }
    VEXO_LOG_INFO(logger) << "Trying to find a calibration segment... (useCalibrationSegment=true)";
    const auto segment = findCalibrationSegment(info);
    if (!segment) {
        VEXO_LOG_INFO(logger) << "No calibration segment found.";
        return;
    }
    VEXO_LOG_INFO(logger) << "Found calibration segment #" << segment->id << ", setting re-calibration rt range to ["
                          << segment->firstTime << "," << segment->lastTime << "] s";
    parameters.setParameterValue(prefix + "retentionTimeInSecondsStart", boost::any(segment->firstTime));
    parameters.setParameterValue(prefix + "retentionTimeInSecondsEnd", boost::any(segment->lastTime));
}

void TopLevelZarnWorkflow::adjustFeatureFinder(nupf::ParameterSet& parameters, const io::MsInputInfo& info) {
    const std::string w = featureFinderName();
    auto& finder = dynamic_cast<IFeatureFinderWorkflow&>(getChildByName(w));
    if (parameters.getParameterValue<std::string>("recalibMode") != recalibrationModeDoRecalibration_) {
        finder.getMsWorkflow().disableCalibrationProgress();
        parameters.setParameterValue(w + ".enableLockMass", boost::any(false));
        parameters.setParameterValue(w + ".lockMass", boost::any(0.0));
    }
    if (is4d_ != 0) {
        dynamic_cast<merle::TimsFeatureFinderWorkflow&>(finder).setProgressWeights(info.numberMsSpectra,
                                                                                   info.numberPrecursors);
    }
}

}  // namespace vexo::zarn
