// Acquisition variables of the cache: descriptions, the values of one condition
// block, text conversion, keys and local-time texts.

#include "cache_generator.hpp"

#include <vexo/datastructures/hash.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/sys/time_text.hpp>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <utf8.h>

#include <atomic>
#include <cstdio>
#include <iomanip>
#include <sstream>

namespace vexo::io::ruv2sql {

namespace RUV = VEXO::io::RUV;
using vexo::logging::Level;

// Each input byte becomes exactly one code point: 0x80 to 0x9F go through the table, all others
// keep their value. Byte 0x80 gives 0x20AC, which takes three bytes in UTF-8, while 0x41 stays a
// single byte. Table entries such as 0x0081 map a byte to itself, so no input is rejected.
std::string windows1252ToUtf8(const std::string& text) {
    static const std::uint16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(text.size());
    // The loop variable must be unsigned: as a signed char, bytes from 0x80 up would be negative
    // and miss the table range.
    for (unsigned char c : text) {
        const std::uint32_t cp = (c >= 0x80 && c < 0xA0) ? high[c - 0x80] : c;
        utf8::append(static_cast<char32_t>(cp), std::back_inserter(out));
    }
    return out;
}

// Shifts a UTC time by `offset` minutes and appends that offset as text. The shift is done on a
// full date and time, so the date may roll over: 23:30 with offset 60 becomes 00:30 of the next
// day, ending in "+01:00". An impossible date, such as day 31 of April, makes the Boost date
// constructor throw.
std::string utcToLocalTimeIso8601(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint32_t hour,
                                  std::uint32_t minute, std::uint32_t second, std::uint32_t millisecond, int offset) {
    if (offset > 1439 || offset < -1439) VEXO_THROW(std::out_of_range("Time-zone offset > 23:59."));
    namespace pt = boost::posix_time;
    const boost::gregorian::date date(year, month, day);
    pt::ptime t(date, pt::hours(hour) + pt::minutes(minute) + pt::seconds(second) + pt::milliseconds(millisecond));
    t += pt::minutes(offset);
    std::string text = vexo::sys::posix::toIsoExtendedString(t, vexo::sys::posix::FormatOption::TSeparatedMilliseconds);
    char tz[16];
    // Sign and magnitude are split first because division and remainder of a negative number are
    // both negative: -90 has to print as "-01:30", from 90 / 60 = 1 and 90 % 60 = 30.
    const int magnitude = offset < 0 ? -offset : offset;
    std::snprintf(tz, sizeof tz, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return text + tz;
}

// ---- acquisition keys ----------------------------------------------------------

std::size_t AcquisitionKeyHash::operator()(const AcquisitionKey& k) const {
    using vexo::algorithm::fnv1aHash;
    using vexo::algorithm::kFnv1aPrime;
    const std::uint64_t p3 = kFnv1aPrime * kFnv1aPrime * kFnv1aPrime;
    // The first three hashes are simply added, so which field contributed which part is lost.
    // Unequal keys may share a hash, and an equality test has to tell them apart.
    return static_cast<std::size_t>(fnv1aHash(k.polarity) + fnv1aHash(k.scanMode) + fnv1aHash(k.acquisitionMode) +
                                    p3 * fnv1aHash(k.msLevel));
}

std::string toString(const AcquisitionKey& k) {
    std::ostringstream s;
    s << "[ pol=" << k.polarity << ", scanmode=" << k.scanMode << ", acqmode=" << k.acquisitionMode
      << ", mslevel=" << int(k.msLevel) << " ]";
    return s.str();
}

// Numbers keys from 1 in the order they first appear; a key seen before gets its old id back. The
// new id comes from the map's size, so erasing an entry would make a later id repeat one in use.
int AcquisitionKeyMap::getId(const AcquisitionKey& key) {
    auto it = ids_.find(key);
    if (it != ids_.end()) return it->second;
    const int id = static_cast<int>(ids_.size()) + 1;
    ids_.emplace(key, id);
    return id;
}

// Lookup without registration. The -1 for an unknown key cannot clash with a real id, since those
// start at 1.
int AcquisitionKeyMap::find(const AcquisitionKey& key) const {
    auto it = ids_.find(key);
    return it == ids_.end() ? -1 : it->second;
}

// ---- variable descriptions -------------------------------------------------------

const std::vector<std::pair<std::string, int>>& builtInVariables() {
    // The ids have gaps (1, 3, 4 and 17 to 19 are not used), and code that needs a fresh id counts
    // up from the maximum instead of filling them.
    static const std::vector<std::pair<std::string, int>> list = {
        {"Digitizer_Summation", 2},
        {"Collision_Energy_Act", 5},
        {"MSMS_PreCursorChargeState", 6},
        {"MSMS_IsolationMass_Act", 7},
        {"Quadrupole_IsolationResolution_Act", 8},
        {"TOF_DeviceTempCurrentValue1", 9},
        {"TOF_DeviceTempCurrentValue2", 10},
        {"TOF_SwitchTempCompensation", 11},
        {"TOF_UseOnlyOneTemperature", 12},
        {"TOF_DeviceTempGradient1", 13},
        {"TOF_DeviceTempGradient2", 14},
        {"TOF_DeviceReferenceTemp1", 15},
        {"TOF_DeviceReferenceTemp2", 16},
        {"Prototype_AutoMSMS_Exclusion_Mass_Count", 20},
        {"Prototype_AutoMSMS_Exclusion_Mass_Bin_Width", 21},
        {"Prototype_AutoMSMS_Exclusion_Mass_List_Blocks", 22},
    };
    return list;
}

namespace {
// Combines the element type with the vector flag. An unknown type byte yields none, which the
// caller takes as a reason to skip the variable.
boost::optional<VariableType> mapType(std::uint8_t typeByte, bool isVector) {
    switch (typeByte) {
        case 5: return isVector ? kIntegerVector : kInteger;
        case 10: return isVector ? kDoubleVector : kDouble;
        case 11: return isVector ? kStringVector : kString;
        default: return boost::none;
    }
}
}  // namespace

VariableDescriptions::VariableDescriptions(const std::vector<VariableDescription>& descriptions,
                                           const std::vector<std::pair<std::string, int>>& builtIn, bool allVariables,
                                           const std::set<std::string>& requested)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.VariableDescriptions")) {
    VEXO_LOG_TRACE(logger_) << "Variable description block has " << descriptions.size() << " entries.";
    // Highest number used by either the descriptions or the built-in list. Every id made up below
    // is taken from above it, so it collides with neither. With description indices up to 30 and
    // built-in ids up to 22, the first new one is 31.
    int maxId = 0;
    for (const auto& d : descriptions) maxId = std::max(maxId, int(d.index));
    for (const auto& b : builtIn) maxId = std::max(maxId, b.second);

    for (const auto& d : descriptions) {
        VEXO_LOG_TRACE(logger_) << d.permanentName << " (" << d.displayName << ") idx " << d.index << " type "
                                << int(d.typeByte) << " vec " << (d.isVector ? 1 : 0);
        const auto type = mapType(d.typeByte, d.isVector);
        if (!type) {
            VEXO_LOG_WARN(logger_) << "Variable " << d.permanentName << " has unsupported type " << int(d.typeByte)
                                   << "; skipping";
            continue;
        }
        // Built-in variables are recognised by name, not by index, and are kept whether requested
        // or not. The index stays the lookup key while the cache id is the fixed one:
        // "Collision_Energy_Act" described at index 40 is found under 40 but has cache id 5.
        const auto builtInIt =
            std::find_if(builtIn.begin(), builtIn.end(), [&](const auto& b) { return b.first == d.permanentName; });
        if (builtInIt != builtIn.end()) {
            add(d.index, VariableInfo{*type, builtInIt->second, d});
            continue;
        }
        if (!allVariables && !requested.count(d.permanentName)) continue;
        int cacheId = d.index;
        // Other variables use their own index as cache id unless a built-in owns that number. One
        // described at index 5 is moved to a fresh id, even if the built-in with id 5 is absent
        // from the descriptions.
        if (std::any_of(builtIn.begin(), builtIn.end(), [&](const auto& b) { return b.second == int(d.index); }))
            cacheId = ++maxId;
        add(d.index, VariableInfo{*type, cacheId, d});
    }
    // Built-ins that no description supplied are still declared, with their fixed cache id but
    // without a usable type. This has to run after the loop above, which decides what is already
    // present.
    for (const auto& b : builtIn) {
        if (std::any_of(list_.begin(), list_.end(), [&](const VariableInfo& v) { return v.cacheId == b.second; }))
            continue;
        // The lookup index is a made-up one above all described indices, so add() does not drop
        // the entry as a duplicate.
        ++maxId;
        VariableDescription d;
        d.permanentName = b.first;
        add(static_cast<std::uint16_t>(maxId), VariableInfo{kDeclaredOnly, b.second, d});
    }
}

void VariableDescriptions::add(std::uint16_t index, VariableInfo info) {
    if (byIndex_.count(index)) return;  // the first description of an index stays
    // The map stores positions in `list_`, so the size must be read before the push. Entries may
    // only be appended; removing or reordering them would leave the map pointing at the wrong
    // variable.
    byIndex_.emplace(index, list_.size());
    list_.push_back(std::move(info));
}

boost::optional<VariableInfo> VariableDescriptions::findByIndex(std::uint16_t index) const {
    auto it = byIndex_.find(index);
    if (it == byIndex_.end()) return boost::none;
    return list_[it->second];
}

// Linear search in insertion order; if two indices share a name, the earlier entry wins.
boost::optional<VariableInfo> VariableDescriptions::findByName(const std::string& name) const {
    for (const auto& v : list_)
        if (v.description.permanentName == name) return v;
    return boost::none;
}

// Throws for a name that was never added. A built-in without a description does not throw but
// reports kDeclaredOnly.
VariableType VariableDescriptions::getVariableType(const std::string& name) const {
    auto v = findByName(name);
    if (!v) VEXO_THROW(std::runtime_error("Variable not supported."));
    return v->type;
}

// ---- variable settings -------------------------------------------------------------

namespace {
// Messages written once per process, whichever generation meets them first.
std::atomic<bool> typeMismatchWarned{false};
std::atomic<bool> calibrationIgnoredLogged{false};
std::atomic<bool> msmsIgnoredLogged{false};

// Initialises by position, so the order here has to follow that of the members of AcquisitionKey.
AcquisitionKey keyOf(const RUV::AcquisitionKeyBytes& b) {
    return AcquisitionKey{b.polarity, b.scanMode, b.acquisitionMode, b.msLevel};
}
}  // namespace

// Resolves each element's index to its description and stores the value under the permanent name,
// tagged with the current `currentKeyId_`. An element without a description is skipped silently,
// which is how variables filtered out by VariableDescriptions stay out of the settings as well.
// `accepted` lists the declared types that this kind of table may carry.
template <class Elements, class Get>
void VariableSettings::readTable(const Elements& elements, std::initializer_list<VariableType> accepted, Get get) {
    for (const auto& e : elements) {
        const auto info = descriptions_->findByIndex(e.index);
        if (!info) continue;
        if (std::find(accepted.begin(), accepted.end(), info->type) == accepted.end()) {
            // exchange returns the previous value, so just one thread gets to log, even when
            // several meet a mismatch at once. The element is skipped either way.
            if (!typeMismatchWarned.exchange(true))
                VEXO_LOG_WARN(logger_) << "Variable type mismatch (declaration<->setting) for "
                                       << info->description.permanentName;
            continue;
        }
        settings_.emplace(info->description.permanentName, Setting{currentKeyId_, get(e, info->type)});
    }
}

namespace {
// A value table mixes integers and doubles, and only the declared type tells which accessor to
// use. boost::any keeps the exact type and does not convert, so logSettings has to cast to the
// same one.
auto valueOf = [](const RUV::ValueElement& e, VariableType t) -> boost::any {
    if (t == kInteger) return e.asInt();
    return e.asDouble();
};
auto textOf = [](const RUV::StringElement& e, VariableType) -> boost::any { return e.text; };
auto valuesOf = [](const auto& e, VariableType) -> boost::any { return e.values; };
}  // namespace

// Reads the plain tables first, then the extended ones, which belong to one acquisition key each.
// A table that is absent is skipped.
VariableSettings::VariableSettings(std::shared_ptr<const VariableDescriptions> descriptions,
                                   std::shared_ptr<const AcquisitionKeyMap> keys, const RUV::SEGMENT_CONDITION& seg)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.VariableSettings")),
      descriptions_(std::move(descriptions)),
      keys_(std::move(keys)) {
    if (seg.valueTable) readTable(seg.valueTable->elements, {kInteger, kDouble}, valueOf);
    if (seg.stringTable) readTable(seg.stringTable->elements, {kString}, textOf);
    if (seg.intTable) readTable(seg.intTable->elements, {kIntegerVector}, valuesOf);
    if (seg.doubleTable) readTable(seg.doubleTable->elements, {kDoubleVector}, valuesOf);
    if (seg.stringVectorTable) readTable(seg.stringVectorTable->elements, {kStringVector}, valuesOf);
    auto extended = [&](const auto& tables, std::initializer_list<VariableType> accepted, auto get) {
        for (const auto& t : tables) {
            // The key map is only searched here, never extended: a table whose key has no id yet
            // is ignored as a whole.
            const int id = keys_->find(keyOf(t->header.key));
            if (id < 0) continue;
            // readTable takes the key id from this member, not from an argument, so it must be set
            // before the call and put back to -1 afterwards; otherwise later values would be
            // tagged with this key.
            currentKeyId_ = id;
            readTable(t->elements, accepted, get);
            currentKeyId_ = -1;
        }
    };
    extended(seg.extendedValueTables, {kInteger, kDouble}, valueOf);
    extended(seg.extendedStringTables, {kString}, textOf);
    extended(seg.extendedIntTables, {kIntegerVector}, valuesOf);
    extended(seg.extendedDoubleTables, {kDoubleVector}, valuesOf);
    extended(seg.extendedStringVectorTables, {kStringVector}, valuesOf);
    VEXO_LOG_TRACE(logger_) << "Read " << settings_.size() << " variable settings.";
}

// Reads no extended tables and leaves `keys_` unset, since nothing on this path looks up a key.
VariableSettings::VariableSettings(std::shared_ptr<const VariableDescriptions> descriptions,
                                   const RUV::SPECTRUM_CONDITION& sc)
    : logger_(vexo::logging::Logger::getLogger("vexo.io.ruv2sql.VariableSettings")),
      descriptions_(std::move(descriptions)) {
    if (sc.valueTable) readTable(sc.valueTable->elements, {kInteger, kDouble}, valueOf);
    if (sc.stringTable) readTable(sc.stringTable->elements, {kString}, textOf);
    // The flag is set whether or not DEBUG is enabled, so raising the log level later does not
    // bring the message back.
    if (!calibrationIgnoredLogged.exchange(true)) VEXO_LOG_DEBUG(logger_) << "Ignoring CalibrationBlock in variables.";
    if (!msmsIgnoredLogged.exchange(true)) VEXO_LOG_DEBUG(logger_) << "Ignoring MSMSParameterBlock in variables.";
    if (sc.intTable) readTable(sc.intTable->elements, {kIntegerVector}, valuesOf);
    if (sc.doubleTable) readTable(sc.doubleTable->elements, {kDoubleVector}, valuesOf);
    if (sc.stringVectorTable) readTable(sc.stringVectorTable->elements, {kStringVector}, valuesOf);
    VEXO_LOG_TRACE(logger_) << "Read " << settings_.size() << " variable settings.";
}

void VariableSettings::logSettings() const {
    // Leaves early so that no text is built for a disabled level.
    if (!logger_.isEnabled(Level::TRACE)) return;
    for (const auto& [name, s] : settings_) {
        std::string text;
        try {
            // This throws for an unknown name, which the handler below does not catch. It holds
            // because readTable takes the names from these same descriptions.
            const VariableType t = descriptions_->getVariableType(name);
            switch (t) {
                case kInteger: text = std::to_string(boost::any_cast<int>(s.value)); break;
                case kDouble: {
                    std::ostringstream o;
                    o << std::fixed << std::setprecision(6) << boost::any_cast<double>(s.value);
                    text = o.str();
                    break;
                }
                case kString: text = boost::any_cast<std::string>(s.value); break;
                // Vector values are not written out; only the number of their type appears.
                default: text = "<VariableType=" + std::to_string(int(t)) + ">";
            }
        } catch (const boost::bad_any_cast& e) {
            // A stored value that does not match its declared type logs the cast error in place of
            // the value, and the listing goes on.
            text = e.what();
        }
        VEXO_LOG_TRACE(logger_) << "Set " << name << " to " << text << " for AK " << s.acquisitionKeyId;
    }
}

}  // namespace vexo::io::ruv2sql
