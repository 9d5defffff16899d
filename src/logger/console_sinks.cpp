/*
 * Writes log records to standard output, standard error or the debugger output, with colours for
 * the streams if a layout is configured and the stream is a terminal. At construction
 * read_formatter and create_level_opcodes turn the layout element into attribute bits and a keep
 * mask per level. For each record writeColoured has escapeSequence translate that pair and wraps
 * the text in the result. The stream sinks hold the mutex they were given for the whole record, so
 * sinks sharing one do not mix their output.
 */
#include "vexo/logging/impl/console_sinks.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/impl/logger_settings.hpp"
#include "vexo/sys/system.hpp"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <iostream>
#include <map>
#include <stdexcept>

namespace vexo::logging::impl {
namespace {

using boost::property_tree::ptree;

// Both markers lie outside the four colour bits 0x0F, so no real colour can equal them: kDefault
// stands for a colour still to be filled in, kNone for one to leave alone. kBright is added to a
// colour, which makes red 4 into 12.
constexpr std::uint16_t kDefault = 0x40;
constexpr std::uint16_t kNone = 0x80;
constexpr std::uint16_t kBright = 0x08;

const std::map<std::string, std::uint16_t>& colourTable() {
    static const std::map<std::string, std::uint16_t> table{
        {"black", 0},   {"blue", 1},   {"green", 2}, {"cyan", 3},           {"red", 4},
        {"magenta", 5}, {"yellow", 6}, {"white", 7}, {"default", kDefault}, {"none", kNone}};
    return table;
}

struct DefaultColours {
    std::uint16_t foreground;
    std::uint16_t background;
};
// Indexed by level; the 12 of the last entry is red 4 with the bright bit.
constexpr DefaultColours defaultColours[6] = {{2, kNone}, {5, kNone}, {3, kNone}, {6, kNone}, {4, kNone}, {12, kNone}};

[[noreturn]] void fail(const std::string& message, const char* function, const char* file, int line) {
    diag::throwWithStackTrace(std::runtime_error(message), function, file, line, diag::StackTrace());
}
// A macro, so that the reported function, file and line are those of the failing check and not of
// fail().
#define VEXO_LAYOUT_FAIL(message) fail((message), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

boost::optional<std::string> optionalAttribute(const ptree& element, const char* name) {
    if (auto child = element.get_child_optional(ptree::path_type(std::string("<xmlattr>.") + name))) {
        return child->data();
    }
    return boost::none;
}

// Reads one colour with its style; "default" becomes the level's default when a
// style is given, and "bright" sets the bright bit.
std::uint16_t readColour(const ptree& rule, const char* colourName, const char* styleName, std::uint16_t levelDefault) {
    std::uint16_t colour = kDefault;
    if (auto text = optionalAttribute(rule, colourName)) {
        auto it = colourTable().find(*text);
        if (it == colourTable().end()) {
            VEXO_LAYOUT_FAIL(std::string("<rule> element with invalid ") + colourName + " attribute: '" + *text + "'");
        }
        colour = it->second;
    }
    if (auto style = optionalAttribute(rule, styleName)) {
        if (*style != "none" && *style != "bright") {
            VEXO_LAYOUT_FAIL(std::string("<rule> element with invalid ") + styleName + " attribute: '" + *style + "'");
        }
        // The style replaces the brightness of the level's default. A default of 12 is cut to 4;
        // "bright" then makes it 12 again and "none" leaves 4. Without a style the marker stays,
        // and create_level_opcodes later fills in the full 12.
        if (colour == kDefault) colour = static_cast<std::uint16_t>(levelDefault & ~kBright);
        if (*style == "bright") colour = static_cast<std::uint16_t>(colour | kBright);
    }
    return colour;
}

// The bright bit is ignored because readColour can return 0x88 for "none" combined with "bright",
// which still means no colour.
bool isNone(std::uint16_t colour) { return (colour & ~kBright) == kNone; }

// Writes a record, coloured when the stream is a terminal and the level has a rule.
template <class Write>
void writeColoured(const std::optional<LevelOpcodes>& opcodes, Level::type level, bool terminal,
                   const std::string& text, Write&& write) {
    std::string sequence;
    if (opcodes && terminal) sequence = escapeSequence(opcodes->attributes[level], opcodes->masks[level]);
    // An empty sequence covers no layout, no terminal and a level whose mask keeps everything; the
    // text then goes out unchanged.
    if (sequence.empty()) {
        write(text);
        return;
    }
    // Reset before the line feed so a coloured background does not run into the next line.
    const bool lineFeed = !text.empty() && text.back() == '\n';
    std::string coloured = sequence;
    // For "abc\n" the result is the sequence, "abc", the reset and then "\n".
    coloured.append(text, 0, text.size() - (lineFeed ? 1 : 0));
    coloured += "\x1b[0m";
    if (lineFeed) coloured += '\n';
    write(coloured);
}

// Writes a record to a C stream as a C string (a NUL inside the record ends it), then flushes.
void writeCString(std::mutex& consoleLock, const std::optional<LevelOpcodes>& opcodes, const LogEvent& event,
                  std::FILE* file, bool (*isTerminal)()) {
    std::lock_guard lock(consoleLock);
    // The terminal is queried only if there is a layout, as the answer matters only then.
    const bool terminal = opcodes && isTerminal();
    writeColoured(opcodes, event.level, terminal, std::string(event.text.c_str()),
                  [file](const std::string& t) { std::fputs(t.c_str(), file); });
    // Flushed while the lock is held, so the record is out before another sink sharing the lock
    // writes.
    std::fflush(file);
}

}  // namespace

std::string escapeSequence(std::uint16_t attributes, std::uint16_t mask) {
    if (mask == 0xFFFF) return {};
    // Console colour bits are blue 1, green 2, red 4; terminal colours red 1, green 2, blue 4.
    auto terminalColour = [](unsigned bits) { return ((bits & 4) ? 1 : 0) | (bits & 2) | ((bits & 1) ? 4 : 0); };
    std::string codes;
    auto add = [&](int code) {
        if (!codes.empty()) codes += ';';
        codes += std::to_string(code);
    };
    // A mask with all four bits set keeps the current foreground, so no code is added. Attributes
    // 0x0002 with mask 0xFFF8 give 30 + 2 and thus "\x1b[32m"; bright red 12 gives 90 + 1.
    if ((mask & 0x000F) != 0x000F) {
        const unsigned fg = attributes & 0x0F;
        add(((fg & kBright) ? 90 : 30) + terminalColour(fg));
    }
    if ((mask & 0x00F0) != 0x00F0) {
        const unsigned bg = (attributes >> 4) & 0x0F;
        add(((bg & kBright) ? 100 : 40) + terminalColour(bg));
    }
    // Underlining needs both a cleared mask bit and a set attribute bit. With only the mask bit
    // cleared no code is added, and the result may be empty.
    if ((mask & 0x8000) == 0 && (attributes & 0x8000) != 0) add(4);
    if (codes.empty()) return {};
    return "\x1b[" + codes + "m";
}

// Works in two passes: the first reads and checks the rule elements into one slot per level, the
// second turns all six slots into bits. Children other than "rule" are skipped, while a missing,
// unknown or repeated level throws.
LevelOpcodes create_level_opcodes(const ptree& layout) {
    struct Rule {
        std::uint16_t foreground = kDefault;
        std::uint16_t background = kDefault;
        bool underline = false;
        bool seen = false;
    };
    Rule rules[6];
    for (const auto& [kind, rule] : layout) {
        if (kind != "rule") continue;
        const auto levelText = optionalAttribute(rule, "level");
        if (!levelText) VEXO_LAYOUT_FAIL("<rule> element with missing attribute 'level'");
        Level::type level;
        if (!levelFromName(*levelText, level)) {
            VEXO_LAYOUT_FAIL("<rule> element with invalid level attribute: '" + *levelText + "'");
        }
        if (rules[level].seen) VEXO_LAYOUT_FAIL("<rule> element with duplicate level '" + *levelText + "' found");
        Rule r;
        r.foreground = readColour(rule, "fg-color", "fg-style", defaultColours[level].foreground);
        r.background = readColour(rule, "bg-color", "bg-style", defaultColours[level].background);
        if (auto style = optionalAttribute(rule, "text-style")) {
            if (*style != "none" && *style != "underline") {
                VEXO_LAYOUT_FAIL("<rule> element with invalid text-style attribute: '" + *style + "'");
            }
            r.underline = *style == "underline";
        }
        // Stored only after the whole rule has been read; the flag is what makes a second rule for
        // this level fail.
        r.seen = true;
        rules[level] = r;
    }
    LevelOpcodes opcodes;
    for (int level = 0; level < 6; ++level) {
        Rule& r = rules[level];
        // Levels without a rule still hold kDefault and get their colours here, so even an empty
        // layout colours each level.
        if (r.foreground == kDefault) r.foreground = defaultColours[level].foreground;
        if (r.background == kDefault) r.background = defaultColours[level].background;
        std::uint16_t attributes = 0;
        // Starts by keeping everything; each part that is set clears its own bits. Underlined
        // green (2) on bright blue (9) gives attributes 0x8092 and mask 0x7F08, which
        // escapeSequence turns into "32;104;4".
        std::uint16_t mask = 0xFFFF;
        if (!isNone(r.background)) {
            attributes |= static_cast<std::uint16_t>((r.background & 0x0F) << 4);
            // A plain colour clears three bits and keeps the current bright bit, while a bright
            // one replaces all four.
            mask = (r.background & kBright) ? 0xFF0F : 0xFF8F;
        }
        if (!isNone(r.foreground)) {
            attributes |= static_cast<std::uint16_t>(r.foreground & 0x0F);
            mask &= (r.foreground & kBright) ? 0xFFF0 : 0xFFF8;
        }
        if (r.underline) {
            attributes |= 0x8000;
            mask &= 0x7FFF;
        }
        opcodes.attributes[level] = attributes;
        opcodes.masks[level] = mask;
    }
    return opcodes;
}

// Without a layout child opcodes is left as it was, which for the sinks here means plain text. It
// is assigned only after the whole layout has been read, so a faulty one throws without changing
// it.
void read_formatter(const ptree& sinkElement, std::optional<LevelOpcodes>& opcodes) {
    const auto layout = sinkElement.get_child_optional("layout");
    if (!layout) return;
    const auto className = optionalAttribute(*layout, "class");
    if (!className) VEXO_LAYOUT_FAIL("<layout> element with missing attribute 'class'");
    if (*className != "vexo.logging.MultiColorLayout") {
        VEXO_LAYOUT_FAIL("<layout> element with unknown class attribute: '" + *className + "'");
    }
    opcodes = create_level_opcodes(*layout);
}

// The mutex is not owned and must outlive the sink.
ConsoleSink::ConsoleSink(std::mutex* consoleLock, const ptree& element) : consoleLock_(consoleLock) {
    read_formatter(element, opcodes_);
}

void ConsoleSink::write(const LogEvent& event) {
    std::lock_guard lock(*consoleLock_);
    const bool toError = event.level >= Level::WARN;
    std::ostream& out = toError ? std::cerr : std::cout;
    // The check is made for the stream this record goes to, so with standard output sent to a
    // file, warnings can still be coloured on a terminal.
    const bool terminal = opcodes_ && (toError ? sys::standardErrorIsTerminal() : sys::standardOutputIsTerminal());
    // Written with its length, so a NUL inside the record does not cut it short as it does in
    // writeCString.
    writeColoured(opcodes_, event.level, terminal, event.text,
                  [&](const std::string& t) { out.write(t.data(), static_cast<std::streamsize>(t.size())); });
    out.flush();
}

StdOutSink::StdOutSink(std::mutex* consoleLock, const ptree& element) : consoleLock_(consoleLock) {
    read_formatter(element, opcodes_);
}

void StdOutSink::write(const LogEvent& event) {
    // The terminal check passed along must belong to the same stream, or escape sequences could
    // end up in a redirected file.
    writeCString(*consoleLock_, opcodes_, event, stdout, &sys::standardOutputIsTerminal);
}

StdErrSink::StdErrSink(std::mutex* consoleLock, const ptree& element) : consoleLock_(consoleLock) {
    read_formatter(element, opcodes_);
}

void StdErrSink::write(const LogEvent& event) {
    writeCString(*consoleLock_, opcodes_, event, stderr, &sys::standardErrorIsTerminal);
}

DebugOutputSink::DebugOutputSink(std::mutex* consoleLock) : consoleLock_(consoleLock) {}

// The text is passed as a C string without its length, and no colours are applied.
void DebugOutputSink::write(const LogEvent& event) { sys::debugOutput(event.text.c_str()); }

}  // namespace vexo::logging::impl
