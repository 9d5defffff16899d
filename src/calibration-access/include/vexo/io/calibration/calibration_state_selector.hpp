#pragma once
// Which stored calibration state of "calibration.sqlite" a run uses: none, the
// first or last complete one, the last one even if incomplete, or one named by its
// uuid; resolved to the state's Key where the file is opened.

#include <vexo/logging/logger.hpp>

#include <boost/optional.hpp>

#include <cstdint>
#include <string>

class CppSQLite3DB;

namespace vexo::io::calibration {

enum class CalibrationStateMode : int { off = 0, first = 1, last = 2, lastIncomplete = 3, uuid = 4 };

/// "off", "first", "last", "lastIncomplete", "uuid" (exact); anything else throws
/// std::runtime_error "Invalid calibration mode <text>".
CalibrationStateMode from_string(std::string text);
/// The name of a mode; a value outside the enumeration throws std::runtime_error.
std::string to_string(CalibrationStateMode mode);

struct CalibrationStateSelection {
    CalibrationStateMode mode;
    boost::optional<std::string> uuid;
    boost::optional<std::string> source;
};

class CalibrationStateSelector {
public:
    CalibrationStateSelector(boost::optional<std::string> uuid, bool last, boost::optional<std::string> source,
                             bool allowIncomplete);

    static CalibrationStateSelector byUuid(const std::string& uuid);
    /// The oldest complete state (of the source, when one is given).
    static CalibrationStateSelector first(boost::optional<std::string> source);
    /// The newest complete state (of the source, when one is given).
    static CalibrationStateSelector last(boost::optional<std::string> source);
    /// The newest state of the source, complete or not.
    static CalibrationStateSelector lastIncomplete(boost::optional<std::string> source);

    /// The facts of the analysis that decide which states are complete: frames
    /// 1 ... frameCount, the polarities present, whether every frame needs a
    /// mobility calibration.
    void setAnalysisInfo(std::int64_t frameCount, bool hasPositivePolarity, bool hasNegativePolarity,
                         bool requireMobilityCalibration);
    /// True for first/last selectors, whose getUUID needs setAnalysisInfo first.
    bool needsAnalysisInfo() const;

    CalibrationStateSelection getSelection() const;
    /// One line for the log.
    std::string describe() const;

    /// The Key of the selected state in the open store; std::runtime_error when
    /// there is none.
    std::string getUUID(CppSQLite3DB& db) const;

private:
    std::string getFirstOrLastKey(CppSQLite3DB& db) const;
    std::string getCompleteKey(CppSQLite3DB& db) const;

    boost::optional<std::string> uuid_;
    bool last_;
    boost::optional<std::string> source_;
    bool allowIncomplete_;
    std::int64_t frameCount_ = -1;
    bool hasPositivePolarity_ = false;
    bool hasNegativePolarity_ = false;
    bool requireMobilityCalibration_ = false;
};

/// The selector for a mode and its parameter (a source or a uuid); none for "off".
/// "lastIncomplete" and "uuid" need a parameter.
boost::optional<CalibrationStateSelector> createCalibrationStateSelector(CalibrationStateMode mode,
                                                                         const std::string& param);

/// Pins a first/last selector to the uuid of the state that an opened reader uses.
boost::optional<CalibrationStateSelector> pinCalibrationStateSelectorToUuid(
    const boost::optional<CalibrationStateSelector>& selector, const boost::optional<std::string>& usedUuid,
    const logging::Logger& logger);

/// Whether `selector` chooses the first or the last complete state. After pinning, such a
/// selector is one whose reader used no stored state (it answered no uuid).
bool isFirstOrLast(const boost::optional<CalibrationStateSelector>& selector);

/// The selector with which a later opening of a run's data reads it: none where the run's first
/// opening, with a first or last choice, used no stored state (`firstOpeningUsedNoState`), so
/// that a state another run stores meanwhile is not taken up halfway through the run; else
/// `selector` (a state pinned by uuid, or the new state of a recalibration).
boost::optional<CalibrationStateSelector> selectorForLaterOpening(
    const boost::optional<CalibrationStateSelector>& selector, bool firstOpeningUsedNoState);

/// As pinCalibrationStateSelectorToUuid with the uuid that `reader` reports
/// (`getCalibrationStateUuid()`, empty when the reader uses no calibration store).
/// Other selectors are returned unchanged without asking the reader.
template <class Reader>
boost::optional<CalibrationStateSelector> pinCalibrationStateSelector(
    const boost::optional<CalibrationStateSelector>& selector, Reader& reader, const logging::Logger& logger) {
    if (!isFirstOrLast(selector)) return selector;
    return pinCalibrationStateSelectorToUuid(selector, reader.getCalibrationStateUuid(), logger);
}

}  // namespace vexo::io::calibration
