/*
 * Reads the frames of an acquisition once, extracting calibrant peaks for the mass axis and, when
 * enabled, for mobility, and collects one metadata record per frame. setParameters must run first,
 * since it validates the settings that the other methods read from settings_. process is the
 * entry: it calls readAll and turns foreign exceptions into ProcessingEvents. After the last frame
 * readAll hands the mobility peaks to calibrateMobility, which picks a block of frames, sums them
 * through a second reader and fits the mobility on the sum. Row numbers of the mobility map double
 * as positions in the frame list, so both must grow in step.
 */
#include "vexo/nupf/calibration-workflows/read_tims_calibrants.hpp"

#include "vexo/algorithm/lcms-calibration/tims_calibrant_extraction.hpp"
#include "vexo/algorithm/process-frames/frame_merging.hpp"
#include "vexo/datastructures/io/table_writer.hpp"
#include "vexo/diag/resource_shortage.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/sequential_frame_reader_wmx.hpp"
#include "vexo/nupf/calibration-workflows/calibration_events.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/parameters/constraints.hpp"

#include <boost/exception/diagnostic_information.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vexo::io::nupf {

namespace {

using tims::SequentialFrameReaderWMX;
using vexo::nupf::ProcessingEvent;

// Marked noreturn because callers rely on it: the checks in setParameters have no return or else
// after the call.
[[noreturn]] void invalid(const std::string& detail) {
    VEXO_THROW(ProcessingEvent(nupf_calibration::events::kInvalidParameters, detail));
}

// Fixed notation keeps the two limits of a message comparable: the default upper limit 1e11 prints
// as 100000000000.000000 and not in exponent form.
std::string fixed6(double value) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(6) << value;
    return os.str();
}

void checkWindow(const std::string& minName, const std::string& maxName, double min, double max) {
    // The window must have a width: 5 and 5 is refused. The test is written as the accepted case,
    // so a NaN on either side, which compares false, is refused too.
    if (min < max) return;
    invalid(minName + " must be smaller than " + maxName + ". " + minName + " = " + fixed6(min) + ", " + maxName +
            " = " + fixed6(max));
}

/// The settings a calibrant extraction is configured from; `lockMZ` NaN for none.
std::unique_ptr<algorithm::TimsCalibrantExtraction> makeExtraction(const ReadTimsCalibrantsSettings& s,
                                                                   const std::vector<std::vector<double>>& refMZ,
                                                                   double lockMZ) {
    // The parameters have to be declared before values can be set on them. The mass and the
    // mobility extraction both come from here and differ only in refMZ and lockMZ, so tolerance,
    // unit and resolution stay the same for both.
    vexo::nupf::ParameterSet set("");
    algorithm::TimsCalibrantExtraction::declareParameters(set);
    set.setParameterValue("rawMassTolerance", s.rawMassTolerance);
    set.setParameterValue("rawMassToleranceUnit", s.rawMassToleranceUnit);
    set.setParameterValue("refMZ", refMZ);
    set.setParameterValue("resolution", s.resolution);
    set.setParameterValue("lockMZ", lockMZ);
    auto extraction = std::make_unique<algorithm::TimsCalibrantExtraction>();
    extraction->setParameters(set);
    return extraction;
}

/// A reader of the acquisition's MS1 frames strictly inside the window, with the instrument calibration.
std::unique_ptr<SequentialFrameReaderWMX> openReader(const std::string& directory, double rtMin, double rtMax) {
    // Called once for the pass over the frames and once more for summing the mobility block; using
    // the same window both times keeps the block's frames within reach of the second reader.
    return std::make_unique<SequentialFrameReaderWMX>(
        widePath(directory), boost::none, 0,
        SequentialFrameReaderWMX::RetentionTimeRange(std::make_pair(rtMin, rtMax)));
}

/// Whether the reader refused the reference m/z calibration because the polarity has none or several.
bool lacksReferenceCalibration(const std::runtime_error& e) {
    // The reader signals these cases by message text alone, so the comparison is exact. If the
    // wording differs by one character, the exception is rethrown and process ends the item with
    // kReaderException instead of going on without a reference.
    const std::string text = e.what();
    return text == "No m/z calibration available for specified polarity." ||
           text == "Multiple m/z calibrations available for specified polarity, no reference calibrator available.";
}

template <class T>
void listTo(std::ostream& os, const std::vector<T>& values) {
    // Writes a comma after the last value as well, so {1, 2} becomes "1,2,"; the result is meant
    // for the log, not for parsing.
    for (const T& v : values) os << v << ",";
}

}  // namespace

ReadTimsCalibrants::ReadTimsCalibrants() : logger_(logging::Logger::getLogger("vexo.algorithm.ReadTimsCalibrants")) {}

// The type held by a default has to agree with the type that setParameters asks for, so a change
// of one needs a change of the other. Rules that span several parameters, such as equal list
// lengths, cannot be expressed here and are checked in setParameters.
void ReadTimsCalibrants::declareParameters(vexo::nupf::ParameterSet& set) {
    using VD = std::vector<double>;
    set.addParameter("rawMassTolerance", "m/z tolerance for matching uncalibrated peaks", boost::any(0.05), true,
                     std::make_shared<vexo::nupf::RangeConstraint<double>>(0.0, std::numeric_limits<double>::max()));
    // Wrapped in std::string because boost::any keeps the exact type it is given; a bare literal
    // would be held as a character pointer or array and not as the string read later.
    set.addParameter("rawMassToleranceUnit", "m/z tolerance unit", boost::any(std::string("Da")), false, nullptr);
    set.addParameter("referenceMassLists", "vector of vectors with m/z of reference peaks",
                     boost::any(std::vector<VD>()), false, nullptr);
    // Being m/z divided by peak width, the default of 15000 corresponds to a width of 0.1 at m/z
    // 1500.
    set.addParameter("resolution", "resolution mz/delta mz assumed for peak picking", boost::any(15000.0), false,
                     nullptr);
    set.addParameter("enableLockMass", "set to enable lock mass calibration", boost::any(false), false, nullptr);
    set.addParameter("lockMass", "value for lock mass [m/z]", boost::any(0.0), false, nullptr);
    set.addParameter("enableMobilityCalibration", "set to enable mobility calibration", boost::any(false), false,
                     nullptr);
    set.addParameter("referenceMobilityMassList", "vector of mass values of reference peaks for mobility calibration",
                     boost::any(VD()), false, nullptr);
    set.addParameter("referenceMobilityCCSList", "vector of CCS values of reference peaks for mobility calibration",
                     boost::any(VD()), false, nullptr);
    set.addParameter("referenceMobilityChargeList", "vector of vectors with charge values for CCS calibration",
                     boost::any(std::vector<int>()), false, nullptr);
    set.addParameter("mobilityIntensityThreshold", "minimal intensity of a mobility calibrant", boost::any(0.0), false,
                     nullptr);
    // The literal 3 is held as an int, matching the constraint's type; the constraint admits 0 and
    // refuses negative counts.
    set.addParameter("minNumConsecutiveFrames",
                     "must have at least this many frames with calibrants in it to actually do the calibration",
                     boost::any(3), false,
                     std::make_shared<vexo::nupf::RangeConstraint<int>>(0, std::numeric_limits<int>::max()));
    set.addParameter("relativeOneOverK0Tolerance",
                     "mobility tolerance (in relative 1/k0) for finding the reference mobility peaks", boost::any(0.1),
                     false, nullptr);
    set.addParameter("rtMinInSeconds", "Lower RT value for range to read metadata / recalibrate masses in",
                     boost::any(0.0), false, nullptr);
    // The default of 1e11 s is over 3000 years, so it leaves the window open at the top for any
    // real acquisition.
    set.addParameter("rtMaxInSeconds", "Upper RT value for to be read metadata / recalibrate masses in",
                     boost::any(1e11), false, nullptr);
    set.addParameter("rtMinMobilityCalibrantsInSeconds", "Lower RT value for range to look for mobility calibrants",
                     boost::any(0.0), false, nullptr);
    set.addParameter("rtMaxMobilityCalibrantsInSeconds", "Upper RT value for range to look for mobility calibrants",
                     boost::any(1e11), false, nullptr);
}

void ReadTimsCalibrants::declareEvents(std::set<std::string>& events) {
    for (const char* name : nupf_calibration::events::kReadTimsCalibrantsEvents) events.insert(name);
}

// Collects the values in a local copy and checks them there, so a check that throws before the
// assignment leaves the previous settings in force.
void ReadTimsCalibrants::setParameters(const vexo::nupf::IParameterSet& set) {
    ReadTimsCalibrantsSettings s;
    s.rawMassTolerance = set.getParameterValue<double>("rawMassTolerance");
    s.rawMassToleranceUnit = set.getParameterValue<std::string>("rawMassToleranceUnit");
    s.referenceMassLists = set.getParameterValue<std::vector<std::vector<double>>>("referenceMassLists");
    s.resolution = set.getParameterValue<double>("resolution");
    s.enableLockMass = set.getParameterValue<bool>("enableLockMass");
    s.lockMass = set.getParameterValue<double>("lockMass");
    s.rtMaxInSeconds = set.getParameterValue<double>("rtMaxInSeconds");
    s.rtMinInSeconds = set.getParameterValue<double>("rtMinInSeconds");
    checkWindow("rtMinInSeconds", "rtMaxInSeconds", s.rtMinInSeconds, s.rtMaxInSeconds);
    s.rtMaxMobilityCalibrantsInSeconds = set.getParameterValue<double>("rtMaxMobilityCalibrantsInSeconds");
    s.rtMinMobilityCalibrantsInSeconds = set.getParameterValue<double>("rtMinMobilityCalibrantsInSeconds");
    checkWindow("rtMinMobilityCalibrantsInSeconds", "rtMaxMobilityCalibrantsInSeconds",
                s.rtMinMobilityCalibrantsInSeconds, s.rtMaxMobilityCalibrantsInSeconds);
    s.enableMobilityCalibration = set.getParameterValue<bool>("enableMobilityCalibration");
    s.referenceMobilityCCSList = set.getParameterValue<std::vector<double>>("referenceMobilityCCSList");
    s.referenceMobilityMassList = set.getParameterValue<std::vector<double>>("referenceMobilityMassList");
    const std::size_t masses = s.referenceMobilityMassList.size();
    // The list lengths are compared even when mobility calibration is off, so lists that do not
    // fit together are refused in either case.
    if (s.referenceMobilityCCSList.size() != masses) {
        invalid("referenceMobilityCCSList (size=" + std::to_string(s.referenceMobilityCCSList.size()) +
                ") must have the same length as referenceMobilityMassList (size=" + std::to_string(masses) + ")");
    }
    s.referenceMobilityChargeList = set.getParameterValue<std::vector<int>>("referenceMobilityChargeList");
    // A single charge stands for every reference mass: {1} with three masses becomes {1, 1, 1}.
    // With no masses the list becomes empty, which keeps the lengths equal.
    if (s.referenceMobilityChargeList.size() == 1) {
        const int charge = s.referenceMobilityChargeList.front();
        s.referenceMobilityChargeList.assign(masses, charge);
        VEXO_LOG_DEBUG(logger_) << "Using single charge value " << charge
                                << " for all reference charges of mobility calibration.";
    } else if (s.referenceMobilityChargeList.size() != masses) {
        invalid("referenceMobilityChargeList (size=" + std::to_string(s.referenceMobilityChargeList.size()) +
                ") must have the same length as referenceMobilityMassList (size=" + std::to_string(masses) + ")");
    }
    s.mobilityIntensityThreshold = set.getParameterValue<double>("mobilityIntensityThreshold");
    s.minNumConsecutiveFrames = set.getParameterValue<int>("minNumConsecutiveFrames");
    s.relativeOneOverK0Tolerance = set.getParameterValue<double>("relativeOneOverK0Tolerance");
    if (s.enableMobilityCalibration) {
        // Settings that would only fail late (a reader error) or give no reference 1/K0.
        std::set<double> distinct;
        // The set drops repeats and the condition drops zero, negative and NaN values, so {600,
        // 600, -1} counts as one mass and is refused. The positive entries are only counted here;
        // the list itself stays as given.
        for (double m : s.referenceMobilityMassList) {
            if (m > 0.0) distinct.insert(m);
        }
        if (distinct.size() < 2) invalid("referenceMobilityMassList needs at least 2 distinct positive masses");
        for (std::size_t i = 0; i < masses; ++i) {
            // Negating the comparison also catches NaN, for which a test of <= 0 would be false.
            if (!(s.referenceMobilityCCSList[i] > 0.0)) {
                invalid("referenceMobilityCCSList[" + std::to_string(i) +
                        "] = " + fixed6(s.referenceMobilityCCSList[i]) + " must be positive");
            }
            // Only 0 is refused; a negative charge passes this check.
            if (s.referenceMobilityChargeList[i] == 0) {
                invalid("referenceMobilityChargeList[" + std::to_string(i) + "] = 0 must not be 0");
            }
        }
    }
    // The assignment has to come before the log line and the trial below, because
    // parametersToString and the trial read settings_ and s is moved from.
    settings_ = std::move(s);
    // The level is tested first so that the long text is built only when it will be written.
    if (logger_.isEnabled(logging::Level::DEBUG)) logger_.write(logging::Level::DEBUG, parametersToString());
    // A trial configuration: an unknown unit name fails here, before any item is read.
    makeExtraction(settings_, settings_.referenceMassLists, std::numeric_limits<double>::quiet_NaN());
}

// Reads settings_ and not the raw parameter set, so the text shows values after preparation, for
// example a single charge already repeated for the reference masses.
std::string ReadTimsCalibrants::parametersToString() const {
    const auto& s = settings_;
    std::ostringstream os;
    os << "parameters: {"
       << "rawMassTolerance = " << s.rawMassTolerance << ", rawMassToleranceUnit = " << s.rawMassToleranceUnit
       << ", referenceMassLists (mass calibrants): [";
    for (const auto& list : s.referenceMassLists) {
        os << "[";
        listTo(os, list);
        os << "]";
    }
    os << "], ";
    if (s.enableLockMass) {
        os << "lock mass = " << s.lockMass;
    } else {
        os << "lock mass disabled, ";
    }
    os << ", resolution = " << s.resolution;
    if (s.enableMobilityCalibration) {
        os << ", mobility calibration: {"
           << "referenceCCSValues: [";
        listTo(os, s.referenceMobilityCCSList);
        os << "], referenceMassValues: [";
        listTo(os, s.referenceMobilityMassList);
        os << "], referenceChargeValues: [";
        listTo(os, s.referenceMobilityChargeList);
        os << "]"
           << ", mobilityIntensityThreshold = " << s.mobilityIntensityThreshold << "}";
    } else {
        os << ", mobility calibration disabled";
    }
    os << ", rtMinInSeconds = " << s.rtMinInSeconds << " s, rtMaxInSeconds = " << s.rtMaxInSeconds << " s"
       << ", rtMinMobilityCalibrantsInSeconds = " << s.rtMinMobilityCalibrantsInSeconds
       << " s, rtMaxMobilityCalibrantsInSeconds = " << s.rtMaxMobilityCalibrantsInSeconds << " s }";
    return os.str();
}

// Returns an inclusive range of rows of the given map. calibrateMobility uses the same numbers as
// positions in the frame list, which holds only while the map has one row per frame in reading
// order.
algorithm::ClosedInterval<int> ReadTimsCalibrants::determineBestMobilityCalibrantRange(
    const algorithm::LCMSMap& mobilityCalibrantMap) const {
    algorithm::MobilityCalibrantRangeSettings s;
    s.rawMassTolerance = settings_.rawMassTolerance;
    s.rawMassToleranceUnit = settings_.rawMassToleranceUnit;
    s.referenceMobilityMassList = settings_.referenceMobilityMassList;
    s.mobilityIntensityThreshold = settings_.mobilityIntensityThreshold;
    s.rtMinMobilityCalibrantsInSeconds = settings_.rtMinMobilityCalibrantsInSeconds;
    s.rtMaxMobilityCalibrantsInSeconds = settings_.rtMaxMobilityCalibrantsInSeconds;
    // The namespace qualification selects the free function; without it the name would resolve to
    // this member function.
    return algorithm::determineBestMobilityCalibrantRange(mobilityCalibrantMap, s);
}

// Sums the frames at the block's positions into one, so that the mobility fit works on added-up
// signal instead of a single frame. The frames are read again because the first pass keeps only
// their metadata and calibrant peaks.
algorithm::DataFrame<int, int> ReadTimsCalibrants::mergeFramesInRtRange(const std::string& directory,
                                                                        const std::vector<ScanMetaData>& frames,
                                                                        algorithm::ClosedInterval<int> block) const {
    // By position, not by a retention-time window: float rounding would lose the boundary frames.
    auto reader = openReader(directory, settings_.rtMinInSeconds, settings_.rtMaxInSeconds);
    algorithm::FrameAccumulator accumulator;
    algorithm::DataFrame<int, int> frame;
    // Both ends belong to the block: [3, 5] reads the frames at positions 3, 4 and 5.
    for (int position = block.lower; position <= block.upper; ++position) {
        // The position is translated to a frame id, since ids need not start at 0 or be
        // contiguous. at() throws for a position outside the list, also for a negative one, which
        // the cast turns into a huge index.
        reader->readFrame(frames.at(static_cast<std::size_t>(position)).frameId, frame, reader->getNormalizationType());
        accumulator.addFrames(frame, 1.0, 1.0);
    }
    algorithm::DataFrame<int, int> summed;
    // Consolidation comes after the loop, once the accumulator has received the block's frames.
    accumulator.consolidateFramePeaks(summed, true, 0);
    return summed;
}

// Outputs are filled as reading proceeds, so after an exception they may hold the frames handled
// up to that point. The handlers go from specific to general because the first match is taken;
// with the general one first, events would lose their own names.
void ReadTimsCalibrants::process(const MsInputInfo& input, algorithm::LCMSMap& calibrantMap,
                                 algorithm::TrafoPtr& reference, std::vector<ScanMetaData>& frames,
                                 boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) {
    const auto& s = settings_;
    // Returns with the outputs untouched when there is nothing to look for. A mobility mass list
    // alone is enough to go on, even with mobility calibration switched off, because the frame
    // records are still wanted.
    if (s.referenceMassLists.empty() && s.referenceMobilityMassList.empty() && !s.enableLockMass) {
        VEXO_LOG_INFO(logger_) << "No reference mass lists or lock mass, skipping reference mass exctraction";
        return;
    }
    const std::string directory = parentDirectory(input.fileName);
    VEXO_LOG_INFO(logger_) << "Trying to open " << directory << " in WMX reader to extract calibrant masses";
    try {
        readAll(directory, input, calibrantMap, reference, frames, mobility);
    } catch (const ProcessingEvent& e) {
        VEXO_LOG_DEBUG(logger_) << "ProcessingEvent '" << e.name << "': '" << e.detail << "' from std::exception '"
                                << e.what() << "'";
        // Replaces whatever calibrateMobility had begun with default figures, so with mobility
        // calibration enabled the optional holds a value after an event and no half-finished fit.
        if (s.enableMobilityCalibration) mobility = algorithm::CalibrationCharacteristicsMobility();
        // Rethrows the same event, so its name and detail reach the node unchanged.
        throw;
    } catch (const calibration::CorruptDataError& e) {
        VEXO_LOG_ERROR(logger_) << "CorruptDataError in merle::TimsCalibrantExtraction for " << input.fileName << ": "
                                << e.what();
        VEXO_THROW(ProcessingEvent(nupf_calibration::events::kDataCorrupt, input.fileName));
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Exception while executing merle::TimsCalibrantExtraction for " << input.fileName
                                << ": " << e.what();
        VEXO_LOG_ERROR(logger_) << "boost::diagnostic_information() = " << boost::diagnostic_information(e);
        // Must precede the throw: the new event carries only the file name, and the original
        // exception is gone afterwards.
        diag::noteShortageOf(e);
        VEXO_THROW(ProcessingEvent(nupf_calibration::events::kReaderException, input.fileName));
    }
    VEXO_LOG_INFO(logger_) << "Finished 'ReadTimsCalibrants' algorithm for " << directory << ".";
}

// One pass serves both calibrations. A failure to open is reported and ends the call normally,
// whereas later failures leave as exceptions for process to translate.
void ReadTimsCalibrants::readAll(const std::string& directory, const MsInputInfo& input,
                                 algorithm::LCMSMap& calibrantMap, algorithm::TrafoPtr& reference,
                                 std::vector<ScanMetaData>& frames,
                                 boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) {
    const auto& s = settings_;
    std::unique_ptr<SequentialFrameReaderWMX> reader;
    try {
        reader = openReader(directory, s.rtMinInSeconds, s.rtMaxInSeconds);
    } catch (const ProcessingEvent&) {
        // Kept apart from the general handler below, so an event raised while opening arrives in
        // process with its own name and is not reported as a file that cannot be opened.
        throw;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << directory << "' in WmxReader: " << e.what();
        diag::noteShortageOf(e);
        // The callback is optional; without one the failure shows only in the log.
        if (callback != nullptr)
            callback->reportEvent(ProcessingEvent(nupf_calibration::events::kFileCannotOpen, directory));
        return;  // nothing to read from
    }
    // Counts the frames inside the retention-time window, so a narrow window can fail here
    // although the acquisition holds many frames.
    if (reader->getNumFrames() < 2) {
        VEXO_LOG_ERROR(logger_) << "WMX must contain at least two frames with MsMsType = 0.";
        VEXO_THROW(ProcessingEvent(nupf_calibration::events::kFrameDataMissing, ""));
    }
    // NaN means no lock mass to makeExtraction and stays in place unless a usable value is
    // configured.
    double lockMZ = std::numeric_limits<double>::quiet_NaN();
    if (s.enableLockMass) {
        // The tolerance scales with the value itself, so among finite numbers only 0 passes: for
        // 500 the right side is about 3.3e-13. Tiny non-zero values therefore still count as a
        // lock mass.
        if (std::abs(s.lockMass) <= 3.0 * std::numeric_limits<double>::epsilon() * std::abs(s.lockMass)) {
            VEXO_LOG_WARN(logger_) << "Lock mass is enabled but is 0.0! Not extracting lock mass.";
        } else {
            lockMZ = s.lockMass;
        }
    }
    const auto massExtraction = makeExtraction(s, s.referenceMassLists, lockMZ);
    try {
        // Asked for after the frame count check and before the loop, because it belongs to the
        // acquisition and not to a single frame.
        reference = reader->getReferenceMzTransformator();
    } catch (const std::runtime_error& e) {
        // No or several m/z calibrations of the polarity: the acquisition has no reference. Any
        // other failure (a damaged calibration row, a database error) is the reader's.
        if (!lacksReferenceCalibration(e)) throw;
        // Clears the caller's pointer, so that a transformator from an earlier item cannot pass
        // for this one's.
        reference.reset();
    }
    // A missing reference does not stop the reading: peaks and frame records are still collected,
    // and the caller gets a null pointer to deal with.
    if (!reference) {
        VEXO_LOG_WARN(logger_) << "No reference trafo found in " << directory;
        if (callback != nullptr)
            callback->reportEvent(ProcessingEvent(nupf_calibration::events::kReferenceTransformatorMissing, ""));
    }
    std::unique_ptr<algorithm::TimsCalibrantExtraction> mobilityExtraction;
    if (s.enableMobilityCalibration) {
        // The mobility masses form one inner list, as refMZ is a list of lists. NaN keeps the lock
        // mass out of this extraction, so its peaks cannot mix with the mobility calibrants.
        mobilityExtraction = makeExtraction(s, {s.referenceMobilityMassList}, std::numeric_limits<double>::quiet_NaN());
        VEXO_LOG_INFO(logger_) << "Mobility calibration enabled.";
    }
    VEXO_LOG_DEBUG(logger_) << "Reading frames from sequential reader...";
    const double n = reader->getNumFrames();
    // Kept apart from calibrantMap, which is an output: mobility calibrants must not enter the
    // mass recalibration.
    algorithm::LCMSMap mobilityMap;
    algorithm::DataFrame<int, int> frame;
    // count and the reader advance together, so frameIndex equals the record's position in a
    // frames list that was empty at the start.
    for (std::uint64_t count = 0; !reader->isEof(); ++count, reader->next()) {
        reader->getCurrentFrame(frame);
        ScanMetaData m;
        m.frameIndex = count;
        m.frameId = reader->getCurrentFrameId();
        // Narrowed to float once and then used for the record and both extractions. Later matching
        // by exact retention time depends on this: a second conversion or a double passed on
        // directly could give a key that is not found.
        m.retentionTime = static_cast<float>(reader->getRetentionTime());
        m.mzTransformator = reader->getMzTransformator(true);
        m.mobilityTransformator = reader->getMobilityTransformator();
        massExtraction->process(frame, m.mzTransformator, m.retentionTime, calibrantMap);
        if (logger_.isEnabled(logging::Level::TRACE)) {
            // Reads the row that the extraction has just added, so this must follow process; on an
            // empty map size() - 1 would wrap around.
            const auto& peaks = calibrantMap.value<algorithm::tags::Peaklist>(calibrantMap.size() - 1);
            std::ostringstream list;
            int level = -1;
            algorithm::table_writer_detail::writeTable(list, peaks, true, level);
            VEXO_LOG_TRACE(logger_) << "Found " << peaks.size() << " calibrant peaks in frame #" << m.frameId
                                    << ", rt=" << m.retentionTime << "s: {" << list.str() << "}";
        }
        // Uses the same frame and transformator as the mass extraction, which spares a second
        // reading of the file.
        if (mobilityExtraction) {
            mobilityExtraction->process(frame, m.mzTransformator, m.retentionTime, mobilityMap);
            VEXO_LOG_TRACE(logger_) << "Found "
                                    << mobilityMap.value<algorithm::tags::Peaklist>(mobilityMap.size() - 1).size()
                                    << " mobility calibrant peaks in frame #" << m.frameId << ", rt=" << m.retentionTime
                                    << "s";
        }
        // m is moved from here, so the extraction and log lines that use it have to stay above.
        frames.push_back(std::move(m));
        // Reports at every hundredth frame, starting with 0: for 250 frames the values are 0, 0.4
        // and 0.8. The final 1 is not sent from here.
        if (callback != nullptr && count % 100 == 0) callback->reportProgress(static_cast<double>(count) / n);
    }
    // Closes the first reader before calibrateMobility opens its own on the same directory, so the
    // two are not held at once.
    reader.reset();
    // Has to wait for the end of the loop, because the best block can only be chosen once the
    // mobility map covers the frames read.
    if (s.enableMobilityCalibration) calibrateMobility(directory, input, mobilityMap, frames, mobility);
}

// Expects mobilityMap and frames from the same pass, row i belonging to frame i. A ProcessingEvent
// raised here travels through readAll to process, which then resets the mobility result.
void ReadTimsCalibrants::calibrateMobility(const std::string& directory, const MsInputInfo& input,
                                           const algorithm::LCMSMap& mobilityMap, std::vector<ScanMetaData>& frames,
                                           boost::optional<algorithm::CalibrationCharacteristicsMobility>& mobility) {
    const auto& s = settings_;
    vexo::nupf::ParameterSet set("");
    algorithm::LcmsMobilityCalibration::declareParameters(set);
    set.setParameterValue("rawMassTolerance", s.rawMassTolerance);
    set.setParameterValue("rawMassToleranceUnit", s.rawMassToleranceUnit);
    // The three reference lists are read in parallel, entry i of each describing one calibrant;
    // setParameters has already made their lengths equal.
    set.setParameterValue("refMZ", s.referenceMobilityMassList);
    set.setParameterValue("refCCS", s.referenceMobilityCCSList);
    set.setParameterValue("refCharge", s.referenceMobilityChargeList);
    set.setParameterValue("intensityThreshold", s.mobilityIntensityThreshold);
    set.setParameterValue("minNumConsecutiveFrames", s.minNumConsecutiveFrames);
    set.setParameterValue("relativeOneOverK0Tolerance", s.relativeOneOverK0Tolerance);
    algorithm::LcmsMobilityCalibration calibration;
    calibration.setParameters(set);
    // Passes the node's callback on, so that the fit reports through the same channel as the
    // reading; it may be null here as well.
    calibration.callback = callback;

    VEXO_LOG_TRACE(logger_) << "Determining best mobility calibrant range..., mobilityCalibrantMap.size() = "
                            << mobilityMap.size();
    const algorithm::ClosedInterval<int> block = determineBestMobilityCalibrantRange(mobilityMap);
    // The retention times serve the log only; the merge below works with the positions.
    const double start = mobilityMap.value<algorithm::tags::RT>(static_cast<std::size_t>(block.lower));
    const double end = mobilityMap.value<algorithm::tags::RT>(static_cast<std::size_t>(block.upper));
    VEXO_LOG_DEBUG(logger_) << "Converted index range [" << block.lower << "," << block.upper << "] to rt range ["
                            << start << "," << end << "] s.";
    VEXO_LOG_TRACE(logger_) << "Merging data frames...";
    const algorithm::DataFrame<int, int> summed = mergeFramesInRtRange(directory, frames, block);
    VEXO_LOG_TRACE(logger_) << "Doing mobility calibration...";
    // The optional needs a value before it is dereferenced in the next call. The result is written
    // into it directly, so no copy is needed afterwards.
    mobility = algorithm::CalibrationCharacteristicsMobility();
    // The same list is passed for both frame arguments, so they refer to one vector; a change to
    // the calibration must allow for reading and writing the same records.
    calibration.process(summed, block, frames, frames, *mobility);
    VEXO_LOG_INFO(logger_) << "Mobility recalibration result for '" << input.fileName << "': \n"
                           << mobility->toString();
}

}  // namespace vexo::io::nupf
