/*
 * Turns a mode name and one parameter into a rule for choosing a row of CalibrationState, and
 * resolves that rule to the row's Key in an open store. A selector either names a Key outright or
 * takes the lowest or highest Id, optionally among the rows of one Source. Unless incomplete
 * states are allowed, the choice also depends on the analysis, so setAnalysisInfo has to run
 * before getUUID for such selectors. The free functions at the end fix or drop a first/last rule
 * once a first opening has shown what it led to, so that a later opening does not land on another
 * state.
 */
#include "vexo/io/calibration/calibration_state_selector.hpp"

#include <vexo/diag/stack_trace.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <stdexcept>

namespace vexo::io::calibration {

// Matches the exact spelling, case included; other text, the empty string too, throws.
CalibrationStateMode from_string(std::string text) {
    if (text == "off") return CalibrationStateMode::off;
    if (text == "first") return CalibrationStateMode::first;
    if (text == "last") return CalibrationStateMode::last;
    if (text == "lastIncomplete") return CalibrationStateMode::lastIncomplete;
    if (text == "uuid") return CalibrationStateMode::uuid;
    VEXO_THROW(std::runtime_error("Invalid calibration mode " + text));
}

// The switch has no default, so a value cast from outside the enumeration falls through to the
// throw; createCalibrationStateSelector relies on that.
std::string to_string(CalibrationStateMode mode) {
    switch (mode) {
        case CalibrationStateMode::off: return "off";
        case CalibrationStateMode::first: return "first";
        case CalibrationStateMode::last: return "last";
        case CalibrationStateMode::lastIncomplete: return "lastIncomplete";
        case CalibrationStateMode::uuid: return "uuid";
    }
    VEXO_THROW(std::runtime_error("Unexpected calibration mode"));
}

CalibrationStateSelector::CalibrationStateSelector(boost::optional<std::string> uuid, bool last,
                                                   boost::optional<std::string> source, bool allowIncomplete)
    : uuid_(std::move(uuid)), last_(last), source_(std::move(source)), allowIncomplete_(allowIncomplete) {}

CalibrationStateSelector CalibrationStateSelector::byUuid(const std::string& uuid) {
    // The two true arguments have no effect: getSelection, describe, getUUID and needsAnalysisInfo
    // all let a set uuid_ decide first.
    return CalibrationStateSelector(uuid, true, boost::none, true);
}

CalibrationStateSelector CalibrationStateSelector::first(boost::optional<std::string> source) {
    return CalibrationStateSelector(boost::none, false, std::move(source), false);
}

CalibrationStateSelector CalibrationStateSelector::last(boost::optional<std::string> source) {
    return CalibrationStateSelector(boost::none, true, std::move(source), false);
}

CalibrationStateSelector CalibrationStateSelector::lastIncomplete(boost::optional<std::string> source) {
    return CalibrationStateSelector(boost::none, true, std::move(source), true);
}

// Only stores the values; getCompleteKey judges them. A negative frame count, or neither polarity,
// counts there as not set.
void CalibrationStateSelector::setAnalysisInfo(std::int64_t frameCount, bool hasPositivePolarity,
                                               bool hasNegativePolarity, bool requireMobilityCalibration) {
    frameCount_ = frameCount;
    hasPositivePolarity_ = hasPositivePolarity;
    hasNegativePolarity_ = hasNegativePolarity;
    requireMobilityCalibration_ = requireMobilityCalibration;
}

// True for exactly the selectors whose getUUID ends in getCompleteKey, that is first and last.
bool CalibrationStateSelector::needsAnalysisInfo() const { return !uuid_ && !allowIncomplete_; }

CalibrationStateSelection CalibrationStateSelector::getSelection() const {
    if (uuid_) return {CalibrationStateMode::uuid, uuid_, boost::none};
    // With last_ false the mode is first whatever allowIncomplete_ says; no factory here pairs the
    // two.
    const CalibrationStateMode mode = !last_             ? CalibrationStateMode::first
                                      : allowIncomplete_ ? CalibrationStateMode::lastIncomplete
                                                         : CalibrationStateMode::last;
    return {mode, boost::none, source_};
}

std::string CalibrationStateSelector::describe() const {
    if (uuid_) return "Using calibration state with uuid [" + *uuid_ + "].";
    std::string text = std::string("Using ") + (last_ ? "last" : "first");
    if (allowIncomplete_) text += " incomplete";
    text += " calibration state ";
    text += source_ ? "from source [" + *source_ + "]." : std::string("from any source.");
    return text;
}

namespace {

/// " with source '<source>'" or nothing.
std::string sourceClause(const boost::optional<std::string>& source) {
    return source ? " with source '" + *source + "'" : std::string();
}

}  // namespace

// A state named by uuid only has to exist; its completeness is not checked.
std::string CalibrationStateSelector::getUUID(CppSQLite3DB& db) const {
    if (uuid_) {
        // The schema's unique index on Key keeps this count at 0 or 1.
        const std::int64_t count =
            simpleCheckedQuery<std::int64_t>(db, "SELECT COUNT(*) FROM CalibrationState WHERE Key = ?", {*uuid_});
        if (count != 1) VEXO_THROW(std::runtime_error("Calibration state [" + *uuid_ + "] does not exist"));
        return *uuid_;
    }
    if (allowIncomplete_) return getFirstOrLastKey(db);
    return getCompleteKey(db);
}

// Id is an autoincrement key, so its order is the order of insertion: with Ids 1, 2 and 5, last
// takes 5 and first takes 1.
std::string CalibrationStateSelector::getFirstOrLastKey(CppSQLite3DB& db) const {
    try {
        std::string sql = "SELECT Key FROM CalibrationState";
        std::vector<std::string> parameters;
        // The source is bound rather than joined into the text, so a quote in it cannot break the
        // statement.
        if (source_) {
            sql += " WHERE Source = ?";
            parameters.push_back(*source_);
        }
        sql += last_ ? " ORDER BY Id DESC LIMIT 1" : " ORDER BY Id ASC LIMIT 1";
        return simpleCheckedQuery<std::string>(db, sql, parameters);
    } catch (const std::exception&) {
        VEXO_THROW(std::runtime_error(std::string("Found no ") + (last_ ? "latest" : "first") + " calibration state" +
                                      sourceClause(source_)));
    }
}

// A state is complete if it covers each frame by its own mapping or, without frame calibrators,
// has a reference calibrator for each polarity the analysis contains.
std::string CalibrationStateSelector::getCompleteKey(CppSQLite3DB& db) const {
    // Both checks stand outside the try block, whose handler would replace their messages with
    // "Found no complete".
    if (frameCount_ < 0)
        VEXO_THROW(std::runtime_error("Failed to set Analysis Info frame count before calling getUUID"));
    if (!hasPositivePolarity_ && !hasNegativePolarity_)
        VEXO_THROW(std::runtime_error("Failed to set Analysis Info polarity before calling getUUID"));
    try {
        // ?1 is the frame count of the analysis, ?2 the source.
        std::string sql =
            "SELECT c.Key FROM CalibrationState c WHERE "
            "((c.HasFrameCalibrators = 1"
            " AND (SELECT MAX(m.FrameId) FROM FrameMzCalibrationMapping m WHERE m.CalibrationState = c.Id) = ?1"
            " AND (SELECT COUNT(*) FROM FrameMzCalibrationMapping m WHERE m.CalibrationState = c.Id) = ?1)"
            " OR (c.HasFrameCalibrators = 0";
        // These conditions belong to the alternative without frame calibrators only. An analysis
        // with both polarities needs both ids set.
        if (hasPositivePolarity_) sql += " AND c.PositiveReferenceCalibratorId IS NOT NULL";
        if (hasNegativePolarity_) sql += " AND c.NegativeReferenceCalibratorId IS NOT NULL";
        // Closes the group around the OR, so that the conditions appended below apply to both
        // alternatives.
        sql += "))";
        // FrameId is unique within a state, so with ids from 1 a maximum and a count both equal to
        // the frame count mean no gap: for 3 frames, 1, 2, 3 passes, while 1, 3 has maximum 3 but
        // count 2. For 0 frames the maximum is NULL and the test fails.
        if (requireMobilityCalibration_) {
            sql +=
                " AND (SELECT MAX(t.FrameId) FROM TimsCalibrationMapping t WHERE t.CalibrationState = c.Id) = ?1"
                " AND (SELECT COUNT(*) FROM TimsCalibrationMapping t WHERE t.CalibrationState = c.Id) = ?1";
        }
        if (source_) sql += " AND c.Source = ?2";
        sql += last_ ? " ORDER BY c.Id DESC LIMIT 1" : " ORDER BY c.Id ASC LIMIT 1";

        CppSQLite3Statement statement = db.compileStatement(sql);
        statement.bindInt64(1, frameCount_);
        // Parameter 2 is in the text only if there is a source; parameter 1 always is, and one
        // binding serves all its uses.
        if (source_) statement.bindString(2, *source_);
        return simpleCheckedQuery<std::string>(statement, sql);
    } catch (const std::exception&) {
        VEXO_THROW(std::runtime_error(std::string("Found no complete ") + (last_ ? "latest" : "first") +
                                      " calibration state" + sourceClause(source_)));
    }
}

boost::optional<CalibrationStateSelector> createCalibrationStateSelector(CalibrationStateMode mode,
                                                                         const std::string& param) {
    // The parameter is a uuid in uuid mode and a source in the others, where empty means any
    // source.
    const boost::optional<std::string> source = param.empty() ? boost::none : boost::optional<std::string>(param);
    switch (mode) {
        case CalibrationStateMode::off: return boost::none;
        case CalibrationStateMode::first: return CalibrationStateSelector::first(source);
        case CalibrationStateMode::last: return CalibrationStateSelector::last(source);
        case CalibrationStateMode::lastIncomplete:
        case CalibrationStateMode::uuid:
            // Here lastIncomplete needs a source, although the selector itself would work without
            // one.
            if (param.empty()) {
                VEXO_THROW(std::runtime_error("Invalid parameter for recalib mode " + to_string(mode) +
                                              ", recalibParam must not be empty"));
            }
            return mode == CalibrationStateMode::uuid ? CalibrationStateSelector::byUuid(param)
                                                      : CalibrationStateSelector::lastIncomplete(source);
    }
    to_string(mode);  // throws for a value outside the enumeration
    return boost::none;
}

boost::optional<CalibrationStateSelector> pinCalibrationStateSelectorToUuid(
    const boost::optional<CalibrationStateSelector>& selector, const boost::optional<std::string>& usedUuid,
    const logging::Logger& logger) {
    if (!isFirstOrLast(selector)) return selector;
    if (usedUuid) {
        VEXO_LOG_INFO(logger) << "first/last calibration state selected, uuid = " << *usedUuid;
        // Reopening by uuid gives the same state even if newer ones have been added, and needs no
        // analysis info.
        return CalibrationStateSelector::byUuid(*usedUuid);
    }
    VEXO_LOG_WARN(logger) << "first/last calibration state selected, unknown uuid. 'last' state may change when "
                             "opening the reader again!";
    return selector;
}

bool isFirstOrLast(const boost::optional<CalibrationStateSelector>& selector) {
    if (!selector) return false;
    // lastIncomplete does not count, so pinning leaves it as it is.
    const CalibrationStateMode mode = selector->getSelection().mode;
    return mode == CalibrationStateMode::first || mode == CalibrationStateMode::last;
}

boost::optional<CalibrationStateSelector> selectorForLaterOpening(
    const boost::optional<CalibrationStateSelector>& selector, bool firstOpeningUsedNoState) {
    // If the first opening found no state, one written since must not be picked up by the next;
    // selectors by uuid and lastIncomplete stay in force.
    if (firstOpeningUsedNoState && isFirstOrLast(selector)) return boost::none;
    return selector;
}

}  // namespace vexo::io::calibration
