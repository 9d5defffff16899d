// The keys that follow from the data set: its file and format, MS/MS count, polarity,
// instrument, denoising, calibration segment, the acquired m/z range; the checks of the data
// format; and the warnings for values that give an odd result with this data set.

#include "vexo/zarn/toplevel/top_level_zarn_workflow.hpp"

#include "vexo/zarn/toplevel/abandoned_temporaries.hpp"
#include "vexo/zarn/toplevel/events.hpp"

#include "vexo/io/calibration/calibration_sqlite.hpp"
#include "vexo/io/data_format_detection.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/parameters/contract_builder.hpp"
#include "vexo/sys/work_directory.hpp"
#include "vexo/zarn/algos/mgf_output.hpp"
#include "vexo/zarn/feature-writer/output_file.hpp"
#include "vexo/zarn/feature-writer/pending_outputs.hpp"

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

/// A WARN for string clusters without a mobility tolerance, which the 4d de-isotoping cannot
/// match across mobility. The m/z tolerances are judged by the command line, whose options carry
/// their limits. The run goes on as configured.
void warnStringClustersWithoutMobility(const nupf::ParameterSet& parameters, const logging::Logger& logger) {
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

/// A WARN for a cluster area that can hold no cluster: one m/z wide (both bounds equal, which the
/// readers admit), or outside the acquired m/z range. The run finds no feature; whether it does
/// outside depends on the acquisition, so that is no rule of the command line.
void warnAreaThatHoldsNoCluster(const nupf::ParameterSet& parameters, const io::MsInputInfo& info, bool threeD,
                                const logging::Logger& logger) {
    const std::string prefix = threeD ? "ZarnWorkflow.Ms.MakeSubsetRanges." : "MerleWorkflow.Ms.ReadTimsData.";
    const auto lower = valueOf<double>(parameters, prefix + "mzLower");
    const auto upper = valueOf<double>(parameters, prefix + "mzUpper");
    if (lower && upper && *lower == *upper) {
        VEXO_LOG_WARN(logger) << fmt::format(
            "--Workflow.clusterAreaMzMin and --Workflow.clusterAreaMzMax are both {:g}: the area holds only peaks of "
            "exactly that m/z, and no cluster can be found; give an area around the m/z of the ions sought",
            *lower);
        return;
    }
    if (!info.lowestMz || !info.highestMz || !(*info.highestMz > *info.lowestMz)) return;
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

/// The outputs a run writes: the feature file (-f, or the MS/MS rows of --FeatureWriter.enableMsms,
/// which go into it) and the MGF file (-o).
struct OutputsWritten {
    bool featureFile;
    bool mgf;
};

OutputsWritten outputsWritten(const nupf::ParameterSet& parameters, const std::string& finder) {
    const auto on = [&](const std::string& key) { return valueOf<bool>(parameters, key).value_or(false); };
    return {on(finder + ".Ms.IsotopeClustersOutput.enable") || on("MsmsSqliteOutput.enable"), on("MGFOutput.enable")};
}

/// Whether the run writes a feature file or an MGF file (-f, -o, --FeatureWriter.enableMsms).
bool writesOutputs(const nupf::ParameterSet& parameters, const std::string& finder) {
    const OutputsWritten written = outputsWritten(parameters, finder);
    return written.featureFile || written.mgf;
}

/// Whether the run may store a calibration state: a recalibration stores one only when it has
/// something to calibrate on (reference masses or a lock mass).
bool mayStoreAState(const nupf::ParameterSet& parameters, const std::string& finder,
                    const std::string& doRecalibration) {
    if (valueOf<std::string>(parameters, "recalibMode") != doRecalibration) return false;
    const auto lists = valueOf<std::vector<std::vector<double>>>(parameters, finder + ".referenceMassLists");
    return (lists && !lists->empty()) || valueOf<bool>(parameters, finder + ".enableLockMass").value_or(false);
}

/// Whether the run reads a stored calibration state.
bool readsAState(const nupf::ParameterSet& parameters, const std::string& doRecalibration) {
    const auto mode = valueOf<std::string>(parameters, "recalibMode");
    return mode && *mode != doRecalibration && *mode != "off";
}

/// A WARN for a run that writes nothing: no feature file, MGF, MS/MS rows, calibration state (a
/// recalibration with reference masses or a lock mass) or clusters dump.
void warnNoOutput(const nupf::ParameterSet& parameters, const std::string& finder, const std::string& doRecalibration,
                  bool threeD, const logging::Logger& logger) {
    const auto on = [&](const std::string& key) { return valueOf<bool>(parameters, key).value_or(false); };
    if (writesOutputs(parameters, finder)) return;
    if (mayStoreAState(parameters, finder, doRecalibration)) return;
    if (!threeD && on("MerleWorkflow.Ms.Clustering.writeClusters")) return;
    VEXO_LOG_WARN(logger) << "no output requested: pass -f, -o or --FeatureWriter.enableMsms";
}

/// A store at its name that is not the acquisition's ends a run that reads or stores a state
/// before the data set is read (and the 3d cache made); the file each reader and writer of the
/// store then holds is judged again.
void checkStoreBeforeReading(const nupf::ParameterSet& parameters, const std::string& directory,
                             const std::string& finder, const std::string& doRecalibration) {
    const bool writes = mayStoreAState(parameters, finder, doRecalibration);
    if (writes || readsAState(parameters, doRecalibration)) {
        io::calibration::checkStoreIsTheAcquisitions(
            io::calibration::calibrationFilePath(directory),
            writes ? io::calibration::StoreAccess::Write : io::calibration::StoreAccess::Query);
    }
}

/// A run that writes the feature file (-f, or MS/MS rows) or the MGF file (-o, whose earlier file
/// it replaces or removes) and could not put them in place ends before the data set is read (and
/// the 3d cache made) or a state stored; the commit checks again what may change meanwhile.
void checkOutputsBeforeReading(const nupf::ParameterSet& parameters, const AcquisitionDirectory& listing,
                               const std::string& finder, io::DataFormat::type format) {
    const OutputsWritten written = outputsWritten(parameters, finder);
    if (!written.featureFile && !written.mgf) return;
    // A killed commit of this user's is undone once the data set is described: that may change
    // what stands at the outputs' names, and where it cannot, its own text says how to mend it.
    for (const auto& name : listing.workDirectories()) {
        const sys::FoundWorkDirectory found(listing.path(), name);
        if (found.own() && found.state() != sys::FoundWorkDirectory::State::Live) return;
    }
    const std::string directory = listing.path().string();
    boost::optional<io::FormatAndPath> found;
    try {
        found = io::detectDataFormat(directory);
    } catch (const std::runtime_error&) {
    }
    if (!found || found->format != format) return;  // the description of the data set says why
    io::MsInputInfo named;
    named.fileName = found->path.string();
    named.analysisName = io::nupf::analysisNameOf(named.fileName);
    if (named.analysisName.empty()) return;
    std::vector<std::filesystem::path> finalPaths;
    if (written.featureFile) finalPaths.emplace_back(makeOutputFilePath(named, "features"));
    if (written.mgf) finalPaths.emplace_back(MgfOutputBase::mgfFileName(named));
    PendingOutputs::checkCanPutInPlace(finalPaths);
}

/// The MS/MS rows go into the feature file: the feature writer of the finder `w` must write it
/// (in both modes).
void writeMsmsRowsWithTheFeatureFile(nupf::ParameterSet& parameters, const std::string& w) {
    const bool writer = parameters.getParameterValue<bool>(w + ".Ms.IsotopeClustersOutput.enable");
    if (!parameters.getParameterValue<bool>("MsmsSqliteOutput.enable") || writer) return;
    parameters.setParameterValue(w + ".Ms.IsotopeClustersOutput.enable", boost::any(true));
    // An MS workflow without the raw-peaks switch writes none anyway.
    if (parameters.findParameter(w + ".Ms.featureWriterWriteRawPeaks") != nullptr) {
        parameters.setParameterValue(w + ".Ms.featureWriterWriteRawPeaks", boost::any(false));
    }
}

/// Every key of the finder `w` and of its MS workflow, as the feature file records them.
void recordFinderParameters(nupf::ParameterSet& parameters, const std::string& w) {
    nupf::KeyValueContractBuilder builder(false, false);
    const auto finderSet = parameters.getChildParameterSet(w);
    finderSet->buildContract(builder);
    finderSet->getChildParameterSet("Ms")->buildContract(builder);
    parameters.setParameterValueAndHide(w + ".Ms.IsotopeClustersOutput.allParameters",
                                        boost::any(builder.getKeyValueMap()));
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
    // One listing of the acquisition directory for the start's clean-up: the record's
    // temporaries have a fixed name and go even when the input cannot be read.
    const AcquisitionDirectory listing(directory);
    listing.removeAbandonedTemporaries({kCommitRecordName});
    checkStoreBeforeReading(parameters, directory, featureFinderName(), recalibrationModeDoRecalibration_);
    checkOutputsBeforeReading(parameters, listing, featureFinderName(),
                              is4d_ == 0 ? io::DataFormat::ruv : io::DataFormat::wmx);
    describeDataSet(parameters, directory, info);
    const std::string w = featureFinderName();
    undoUnfinishedCommit(listing, info, writesOutputs(parameters, w));
    removeAbandonedTemporaries(listing, info);
    noteOutputs(info, parameters.getParameterValue<bool>("MGFOutput.enable"));
    acquiredMzRange_.reset();
    if (info.lowestMz && info.highestMz && *info.highestMz > *info.lowestMz) {
        acquiredMzRange_ = std::make_pair(*info.lowestMz, *info.highestMz);
    }
    if ((is4d_ == 0 || is4d_ == 1) && !parameters.getParameterValue<bool>("noFeatureFinding")) {
        if (is4d_ == 1) warnStringClustersWithoutMobility(parameters, logger);
        warnAreaThatHoldsNoCluster(parameters, info, is4d_ == 0, logger);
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
    if (is4d_ == 0 || is4d_ == 1) writeMsmsRowsWithTheFeatureFile(parameters, w);
    recordFinderParameters(parameters, w);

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
