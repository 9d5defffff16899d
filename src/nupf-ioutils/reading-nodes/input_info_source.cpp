/*
 * Describes one LC-MS acquisition for the nodes downstream: its name, data format, spectrum
 * counts, polarity, instrument, sample name and calibration segments. setParameters() stores the
 * file name, format and calibration selector; produce() then names the analysis, checks that the
 * file exists and hands over to readWmx() or readRuv(), which fill the same MsInputInfo step by
 * step. Failures that make a wmx description useless leave as a thrown ProcessingEvent, whereas
 * mixed polarity goes through report(). The path helpers work out a name for the outputs even when
 * the path is relative, contains ".." or passes through symbolic links.
 */
#include "vexo/io/nupf/input_info_source.hpp"

#include "vexo/diag/resource_shortage.hpp"
#include "vexo/io/calibration/corrupt_data_error.hpp"
#include "vexo/io/tims/wmx_reader.hpp"
#include "vexo/nupf/core/events.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"
#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/path_text.hpp"

#include <boost/filesystem.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::io::nupf {

using vexo::nupf::ProcessingEvent;

std::wstring widePath(const std::string& path) { return vexo::sys::pathBytesToWide(path); }

// Works on the text alone, without touching the file system: "run.d/analysis.wmx" gives "run.d".
// The result is empty both for a bare file name and for a file directly under "/", so callers
// cannot tell these two apart from it.
std::string parentDirectory(const std::string& fileName) {
    const auto pos = fileName.find_last_of("/\\");
    return pos == std::string::npos ? std::string() : fileName.substr(0, pos);
}

namespace {

// Inode numbers are unique only within one device, so both fields have to match before two paths
// count as the same file.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// The elements of a path between its separators ('/' or a backslash).
std::vector<std::string> elementsOf(const std::string& path) {
    // Empty elements are kept: "/a//b" gives "", "a", "", "b", and an empty path gives one empty
    // element. Callers have to skip them.
    std::vector<std::string> elements;
    std::size_t from = 0;
    while (from <= path.size()) {
        // Without a further separator find_first_of() returns npos, which min() turns into the end
        // of the path; the last element is then cut there and `from` moves past size(), which ends
        // the loop.
        const auto to = std::min(path.find_first_of("/\\", from), path.size());
        elements.push_back(path.substr(from, to - from));
        from = to + 1;
    }
    return elements;
}

/// The name (last element) of the directory `directory` names, which `up` ".." steps from the
/// working directory reach, as pwd shows it: from $PWD when that names the working directory,
/// else from the physical directory. Empty for the root directory.
std::string nameAsPwdShowsIt(const std::string& directory, std::size_t up) {
    struct stat named {};
    struct stat here {};
    // Remembered rather than treated as an error: for a directory that is missing there is nothing
    // to compare the $PWD result with, so that result is then taken unchecked.
    const bool exists = ::stat(directory.c_str(), &named) == 0;
    // $PWD is only an environment variable and may be stale or inherited, so it counts only if it
    // is absolute and, by the comparison below, leads to the real working directory.
    if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/' && ::stat(".", &here) == 0) {
        struct stat logical {};
        std::vector<std::string> elements;
        bool plain = true;
        for (auto& e : elementsOf(pwd)) {
            // A "." or ".." inside $PWD would make dropping trailing elements give the wrong
            // parent, so such a value is not used at all.
            if (e == "." || e == "..") plain = false;
            if (!e.empty()) elements.push_back(std::move(e));
        }
        if (plain && ::stat(pwd, &logical) == 0 && sameFile(logical, here)) {
            // Each ".." drops one trailing element. With $PWD "/data/run.d/sub" and up = 1 the
            // elements become "data", "run.d" and the name is "run.d"; more steps than elements
            // end at the root.
            elements.resize(elements.size() > up ? elements.size() - up : 0);
            std::string parent;
            for (const auto& e : elements) parent += "/" + e;
            if (parent.empty()) parent = "/";
            struct stat reached {};
            // If a symbolic link lies on the $PWD path, its textual parent can differ from the
            // directory the kernel reaches through "..". The shortened path is therefore accepted
            // only when both are the same directory.
            if (!exists || (::stat(parent.c_str(), &reached) == 0 && sameFile(reached, named))) {
                return elements.empty() ? std::string() : elements.back();
            }
        }
    }
    // Reached when $PWD cannot be used or leads elsewhere. The error_code overload keeps a missing
    // directory from throwing here.
    std::error_code ec;
    const auto physical = std::filesystem::canonical(directory, ec);
    // A directory that does not exist is reported as such once its file is looked for.
    if (ec) return "..";
    return physical.filename().string();
}

}  // namespace

// Names the analysis after the directory that holds the file: "/data/run.d/analysis.wmx" gives
// "run.d", and "a/../b/analysis.wmx" gives "b". The elements are resolved as text as far as
// possible, so that the name stays the one the user typed; the file system is asked only where
// text cannot decide. An empty result means the root directory, which produce() rejects.
std::string analysisNameOf(const std::string& fileName) {
    const auto pos = fileName.find_last_of("/\\");
    // A file name without a directory names the outputs after itself.
    if (pos == std::string::npos) return fileName;
    const std::string directory = fileName.substr(0, pos);
    const bool absolute = fileName[0] == '/';
    std::vector<std::string> kept;
    std::string reached = absolute ? "/" : "";  // the directory as given up to the element looked at
    for (auto& e : elementsOf(directory)) {
        if (e.empty() || e == ".") continue;
        // The path in front of the current element, needed below to see whether the directory that
        // a ".." leaves is a link. It must be taken before `reached` grows; "." stands for the
        // working directory.
        const std::string before = reached.empty() ? std::string(".") : reached;
        reached += (reached.empty() || reached.back() == '/' ? "" : "/") + e;
        if (e == ".." && !kept.empty() && kept.back() != "..") {
            // ".." after a symbolic link is the parent of where the link leads, as the kernel goes.
            struct stat st {};
            // lstat() looks at the link itself, where stat() would follow it and never show
            // S_ISLNK. Once a link is left through "..", the text no longer tells the place, so
            // the whole directory is resolved physically.
            if (::lstat(before.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                std::error_code ec;
                const auto physical = std::filesystem::canonical(directory, ec);
                if (!ec) return physical.filename().string();
            }
            // An ordinary directory followed by ".." cancels out, as does a link whose path could
            // not be resolved.
            kept.pop_back();
        } else if (e != ".." || !absolute) {  // ".." of the root is the root
            kept.push_back(std::move(e));
        }
    }
    // A ".." is kept only in a relative path and only with no name before it, so when the last
    // element is "..", all kept ones are. Their number is then the count of steps up from the
    // working directory that nameAsPwdShowsIt() expects; it is 0 for "./analysis.wmx".
    if (!kept.empty() && kept.back() != "..") return kept.back();
    if (absolute) return {};
    return nameAsPwdShowsIt(directory.empty() ? std::string(".") : directory, kept.size());
}

InputInfoSource::InputInfoSource() : logger_(vexo::logging::Logger::getLogger("vexo.io.nupf.InputInfoSource")) {}

void InputInfoSource::declareParameters(vexo::nupf::ParameterSet& set) {
    set.addParameter("filename", "LCMS analysis file name (.ruv or .wmx).", boost::any(std::string()), true);
    set.addParameter("dataFormat", "data format of input file (ruv or wmx)", boost::any(std::string()), true);
    set.addParameter("calibrationState", "if set, use transformators from calibration.sqlite file",
                     boost::any(std::string("off")), false,
                     std::make_shared<vexo::nupf::ValuesConstraint<std::string>>(
                         std::vector<std::string>{"off", "first", "last", "uuid"}));
    set.addParameter("calibrationStateParameter",
                     "optional parameter to choose the recalibration state, required if recalib mode uuid, optional "
                     "if recalib mode first or last",
                     boost::any(std::string()), false);
}

void InputInfoSource::declareEvents(std::set<std::string>& events) {
    events.insert({"FileDoesntExist", "FileCannotOpen", "FileCannotWriteCache", "DataCorrupt",
                   "ReferenceTransformatorMissing", "UnsuitableData:Polarity", "UnsuitableData:Instrument",
                   "UnknownDataFormat", "InvalidParameters"});
}

void InputInfoSource::setParameters(const vexo::nupf::IParameterSet& set) {
    fileName_ = set.getParameterValue<std::string>("filename");
    dataFormat_ = DataFormat::fromString(set.getParameterValue<std::string>("dataFormat"));
    // The selector is built here, so a mode and parameter that do not fit together fail while
    // parameters are set, before a file is opened.
    selector_ = makeCalibrationStateSelector(set.getParameterValue<std::string>("calibrationState"),
                                             set.getParameterValue<std::string>("calibrationStateParameter"));
}

InputInfoSource::Selector InputInfoSource::makeCalibrationStateSelector(const std::string& mode,
                                                                        const std::string& parameter) {
    // Whatever the calibration library throws for a bad mode or parameter becomes the declared
    // event "InvalidParameters", with the original text as its detail.
    try {
        return vexo::io::calibration::createCalibrationStateSelector(vexo::io::calibration::from_string(mode),
                                                                     parameter);
    } catch (const std::exception& e) {
        throw ProcessingEvent("InvalidParameters", e.what());
    }
}

void InputInfoSource::report(const std::string& name, const std::string& detail) const {
    // Outside the graph (the parameter derivation runs the body without a
    // callback) the event is only logged.
    if (callback != nullptr) {
        callback->reportEvent(ProcessingEvent(name, detail));
    } else {
        VEXO_LOG_ERROR(logger_) << "Event " << name << " (" << detail << ")";
    }
}

// Delivers a single item: the first successful call fills `info` and returns true, later calls
// return false. The flag is set last, so a call that ends in an exception does not count as
// delivered.
bool InputInfoSource::produce(MsInputInfo& info, vexo::nupf::IMetaData&) {
    if (produced_) return false;
    VEXO_LOG_INFO(logger_) << "Opening " << fileName_ << " to read io::MsInputInfo.";

    const std::string directory = parentDirectory(fileName_);
    info.fileName = fileName_;
    // The name is settled before the file is looked for, so a file in "/" is rejected with
    // "InvalidParameters" whether or not it exists.
    info.analysisName = analysisNameOf(fileName_);
    if (info.analysisName.empty()) {
        VEXO_LOG_ERROR(logger_) << "The acquisition '" << fileName_
                                << "' lies in the root directory, which has no name to name its outputs after.";
        throw ProcessingEvent("InvalidParameters",
                              fileName_ +
                                  ": an acquisition in the root directory '/' has no name to name its outputs "
                                  "after; move it into a directory of its own (such as 'run.d')");
    }

    boost::system::error_code ec;
    // With the error_code overload a path that cannot be examined does not throw; it ends in the
    // same event as a missing file.
    const auto status = boost::filesystem::status(fileName_, ec);
    if (ec || !boost::filesystem::exists(status)) {
        VEXO_LOG_ERROR(logger_) << "File does not exist: '" << fileName_ << "'.";
        throw ProcessingEvent("FileDoesntExist", fileName_);
    }

    if (dataFormat_ == DataFormat::wmx) {
        readWmx(info, directory);
    } else if (dataFormat_ == DataFormat::ruv) {
        readRuv(info);
    } else {
        throw ProcessingEvent("UnknownDataFormat", fileName_);
    }
    produced_ = true;
    return true;
}

namespace {

std::uint64_t countOf(CppSQLite3DB& db, const char* sql) {
    return static_cast<std::uint64_t>(db.execQuery(sql).getInt64Field(0));
}

}  // namespace

// The reader opens the directory, not the file. Opening, the required description and the optional
// m/z range have separate handlers, because the same kind of exception means "FileCannotOpen" in
// the first, "DataCorrupt" in the second and nothing in the third.
void InputInfoSource::readWmx(MsInputInfo& info, const std::string& directory) {
    VEXO_LOG_DEBUG(logger_) << "Opening with WmxReader...";
    std::unique_ptr<vexo::io::tims::WmxReader> reader;
    boost::shared_ptr<CppSQLite3DB> db;
    try {
        reader = std::make_unique<vexo::io::tims::WmxReader>(boost::filesystem::path(directory), selector_);
        db = reader->getDatabase();
        // Pinning needs the opened reader, and the result, not the configured selector_, goes into
        // the description. The flag in the next line is derived from the pinned selector, so this
        // order matters.
        info.calibrationStateSelector = vexo::io::calibration::pinCalibrationStateSelector(selector_, *reader, logger_);
        info.noStoredCalibrationState = vexo::io::calibration::isFirstOrLast(info.calibrationStateSelector);
        info.dataFormat = DataFormat::wmx;
    } catch (const std::exception& e) {
        VEXO_LOG_ERROR(logger_) << "Could not open analysis '" << directory << "' in WmxReader: " << e.what();
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("FileCannotOpen", fileName_);
    }

    try {
        readWmxFrameCounts(*db, info);
        readWmxPolarity(*db, info);
        readWmxInstrument(*db, info);
        readWmxSampleAndSegments(*db, info);
    } catch (const vexo::io::calibration::CorruptDataError& e) {
        throw ProcessingEvent("DataCorrupt", fileName_ + ": " + e.what());
    } catch (const CppSQLite3Exception& e) {
        // A table or column the description needs is missing or damaged.
        vexo::diag::noteShortageOf(e);
        throw ProcessingEvent("DataCorrupt", fileName_ + ": " + e.errorMessage());
    }
    // Only informative: a set without the value is read as before.
    try {
        if (const auto lower = reader->getGlobalMetadatum("MzAcqRangeLower")) {
            // Text that is not a number leaves the limit as it was, independently of the other
            // limit.
            if (const auto value = vexo::sys::parseNumber<double>(*lower)) info.lowestMz = *value;
        }
        if (const auto upper = reader->getGlobalMetadatum("MzAcqRangeUpper")) {
            if (const auto value = vexo::sys::parseNumber<double>(*upper)) info.highestMz = *value;
        }
    } catch (const vexo::io::calibration::CorruptDataError&) {
    }
}

void InputInfoSource::readWmxFrameCounts(CppSQLite3DB& db, MsInputInfo& info) {
    // MS1 frames are mandatory, so this check comes first and ends the reading before any MS/MS
    // table is queried.
    info.numberMsSpectra = countOf(db, "SELECT count(*) from Frames where MsMsType = 0");
    if (info.numberMsSpectra == 0) {
        VEXO_LOG_ERROR(logger_) << "No MS1 frames in wmx file '" << fileName_ << "'";
        throw ProcessingEvent("DataCorrupt", fileName_);
    }

    // Fallback for analyses without DORIX rows: each FrameMsmsInfo row counts as one spectrum and
    // one precursor, so 40 rows give 40 for both and type 2; no rows give type 0.
    auto autoMsms = [&] {
        const auto n = countOf(db, "SELECT count(*) from FrameMsmsInfo");
        if (n > 0) {
            info.numberMsmsSpectra = info.numberPrecursors = n;
            info.msmsType = 2;
        } else {
            info.numberMsmsSpectra = 0;
            info.msmsType = 0;
        }
    };
    bool oldSchema = false;
    try {
        if (countOf(db, "SELECT count(*) from DorixFrameMsmsInfo") > 0) {
            try {
                info.numberMsmsSpectra = countOf(db, "SELECT count(*) from Frames where MsMsType = 8");
                info.numberPrecursors = countOf(db, "SELECT count(*) from Precursors");
                VEXO_LOG_INFO(logger_) << "'" << info.analysisName << "' has " << info.numberMsmsSpectra
                                       << " dorix frames and " << info.numberPrecursors << " precursors.";
                // Assigned only after both counts succeeded, so a failing query does not mark the
                // data as type 8.
                info.msmsType = 8;
            } catch (const CppSQLite3Exception&) {
                info.numberMsmsSpectra = 0;
                VEXO_LOG_WARN(logger_) << "Unsupported precursor schema... trying to go on with "
                                          "numberMsmsScans = 0, but might fail later.";
            }
        } else {
            autoMsms();
        }
    } catch (const CppSQLite3Exception&) {
        // Only a flag is set here, so that autoMsms() runs outside this handler. If FrameMsmsInfo
        // cannot be read either, the exception reaches readWmx() and becomes "DataCorrupt".
        oldSchema = true;
    }
    if (oldSchema) {
        VEXO_LOG_WARN(logger_) << "No DorixFrameMsmsInfo table (old schema?).";
        autoMsms();
    }

    VEXO_LOG_DEBUG(logger_) << "MsInputInfo.numberMsSpectra = " << info.numberMsSpectra
                            << ", MsInputInfo.numberMsmsSpectra = " << info.numberMsmsSpectra
                            << ", MsMsType = " << info.msmsType;
    // The query serves the log record alone, so it is run only when TRACE is enabled.
    if (logger_.isEnabled(vexo::logging::Level::TRACE)) {
        std::string modes;
        auto q = db.execQuery("SELECT DISTINCT ScanMode From Frames where MsMsType > 0");
        for (; !q.eof(); q.nextRow()) modes += std::string(q.fieldValue(0) ? q.fieldValue(0) : "") + ", ";
        VEXO_LOG_TRACE(logger_) << "MsMs ScanModes: " << modes;
    }
}

void InputInfoSource::readWmxPolarity(CppSQLite3DB& db, MsInputInfo& info) {
    {
        // DISTINCT gives one row per polarity, so a second row means mixed data. The value of the
        // first row stays in `info` even then.
        auto q = db.execQuery("SELECT DISTINCT Polarity FROM Frames");
        if (!q.eof()) {
            const std::string p = q.fieldValue(0) ? q.fieldValue(0) : "";
            if (p == "+") info.polarity = "positive";
            if (p == "-") info.polarity = "negative";
            q.nextRow();
            if (!q.eof()) {
                VEXO_LOG_ERROR(logger_) << "Non-constant polarity.";
                report("UnsuitableData:Polarity", fileName_);
            }
        }
    }
}

void InputInfoSource::readWmxInstrument(CppSQLite3DB& db, MsInputInfo& info) {
    try {
        info.denoised = db.execScalar("select Value from GlobalMetadata where Key is \"DenoisingEnabled\"") == 1;
    } catch (const CppSQLite3Exception&) {
        VEXO_LOG_INFO(logger_) << "No information about denoising found, assuming that data has not yet been denoised.";
        info.denoised = false;
    }

    // Unlike the denoising flag above, these keys have no default: a missing row makes
    // execScalar() throw, and the event names the key concerned.
    const auto required = [&](const char* key) {
        try {
            return db.execScalar(
                ("select Value from GlobalMetadata where Key is \"" + std::string(key) + "\"").c_str());
        } catch (const CppSQLite3Exception& e) {
            throw ProcessingEvent("DataCorrupt", fileName_ + ": GlobalMetadata holds no value for the key '" + key +
                                                     "' (" + e.errorMessage() + ")");
        }
    };
    const int family = required("InstrumentFamily");
    const int revision = required("InstrumentRevision");
    info.instrumentFamily = family;
    info.peakWidthEstimation = vexo::algorithm::makePeakWidthEstimation(family, revision);
    // Family and peak width model are already stored at this point; any family other than 9 ends
    // the description here.
    if (family != 9) throw ProcessingEvent("UnsuitableData:Instrument", fileName_);
    info.instrumentType = "oTOF";
    VEXO_LOG_DEBUG(logger_) << "Detected instrument type '"
                            << "oTOF"
                            << "', family = " << family << ", revision = " << revision;
}

void InputInfoSource::readWmxSampleAndSegments(CppSQLite3DB& db, MsInputInfo& info) {
    {
        auto q = db.execQuery("SELECT Value from GlobalMetadata where Key = \"SampleName\"");
        if (!q.eof() && !q.fieldIsNull(0)) info.sampleName = q.fieldValue(0);
    }
    {
        // The times are those of the segment's first and last frame. As these are inner joins, a
        // segment whose first or last frame is not in Frames is left out.
        auto q = db.execQuery(
            "SELECT s.Id, ffirst.Time, flast.Time, s.IsCalibrationSegment from Segments s join Frames ffirst on "
            "s.FirstFrame = ffirst.Id join Frames flast on s.LastFrame = flast.Id");
        for (; !q.eof(); q.nextRow()) {
            info.calibrationSegments.push_back(
                CalibrationSegment{q.getIntField(0), q.getFloatField(1), q.getFloatField(2), q.getIntField(3) != 0});
        }
    }
}
}  // namespace vexo::io::nupf
