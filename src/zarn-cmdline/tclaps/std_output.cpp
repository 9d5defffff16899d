/*
 * Turns what a CmdLineInterface reports into the parser's console texts. usage() frames
 * shortUsage() and longUsage() on standard output; failure() reuses shortUsage() for the error
 * report and then throws. Both usage parts build plain strings and leave indentation and wrapping
 * to spacePrint(). Grouped options are written first and skipped in the list of the others.
 */
#include "vexo/zarn/tclaps/std_output.hpp"

#include <algorithm>
#include <iostream>
#include <list>

namespace TCLAPS {
namespace {

constexpr int kWidth = 75;

// Decides with the options' own ==, not by comparing the shared pointers.
bool inAnyGroup(const std::shared_ptr<Arg>& arg, const std::vector<std::vector<std::shared_ptr<Arg>>>& groups) {
    for (const auto& group : groups) {
        for (const auto& member : group) {
            if (*arg == *member) return true;
        }
    }
    return false;
}

}  // namespace

void StdOutput::usage(CmdLineInterface& cmd) {
    std::cout << std::endl << "USAGE: " << std::endl << std::endl;
    shortUsage(cmd, std::cout);
    std::cout << std::endl << std::endl << "Where: " << std::endl << std::endl;
    longUsage(cmd, std::cout);
    std::cout << std::endl;
}

void StdOutput::version(CmdLineInterface& cmd) {
    const std::string programName = cmd.getProgramName();
    const std::string version = cmd.getVersion();
    std::cout << std::endl << programName << "  version: " << version << std::endl << std::endl;
}

void StdOutput::failure(CmdLineInterface& cmd, ArgException& e) {
    const std::string programName = cmd.getProgramName();
    std::cerr << "PARSE ERROR: " << e.argId() << std::endl << "             " << e.error() << std::endl << std::endl;
    // The hint names --help, so it is given only when that option exists. Otherwise the full usage
    // is written through usage(), which goes to standard output.
    if (cmd.hasHelpAndVersion()) {
        std::cerr << "Brief USAGE: " << std::endl;
        shortUsage(cmd, std::cerr);
        std::cerr << std::endl
                  << "For complete USAGE and HELP type: " << std::endl
                  << "   " << programName << " --help" << std::endl
                  << std::endl;
    } else {
        usage(cmd);
    }
    throw ExitException(1);
}

void StdOutput::shortUsage(CmdLineInterface& cmd, std::ostream& os) const {
    const std::list<std::shared_ptr<Arg>> args = cmd.getArgList();
    const std::string programName = cmd.getProgramName();
    const auto groups = cmd.getXorHandler().getXorList();

    std::string s = programName + " ";
    for (const auto& group : groups) {
        s += " {";
        for (const auto& member : group) s += member->shortID("val") + "|";
        // Every member has added a trailing "|"; the last one becomes the closing brace, so
        // "{A|B|" turns into "{A|B}".
        s[s.length() - 1] = '}';
    }
    for (const auto& arg : args) {
        if (!inAnyGroup(arg, groups)) s += " " + arg->shortID("val");
    }
    // Lines later rows up under the first option: a four-letter name gives 6, and with the indent
    // of 3 they start after 9 columns, just like "zarn  " on the first row. The cap of 37 leaves
    // 75 - 40 = 35 columns of text under a long name.
    const int secondLineOffset = std::min(static_cast<int>(programName.length()) + 2, 37);
    spacePrint(os, s, kWidth, 3, secondLineOffset);
}

void StdOutput::longUsage(CmdLineInterface& cmd, std::ostream& os) const {
    const std::list<std::shared_ptr<Arg>> args = cmd.getArgList();
    const auto groups = cmd.getXorHandler().getXorList();
    const std::string message = cmd.getMessage();

    for (const auto& group : groups) {
        for (std::size_t m = 0; m < group.size(); ++m) {
            spacePrint(os, group[m]->longID("val"), kWidth, 3, 3);
            spacePrint(os, group[m]->getDescription(), kWidth, 5, 0);
            if (m + 1 < group.size()) spacePrint(os, "-- OR --", kWidth, 9, 0);
        }
        os << std::endl << std::endl;
    }
    for (const auto& arg : args) {
        if (inAnyGroup(arg, groups)) continue;
        spacePrint(os, arg->longID("val"), kWidth, 3, 3);
        spacePrint(os, arg->getDescription(), kWidth, 5, 0);
        os << std::endl;
    }
    os << std::endl;
    spacePrint(os, message, kWidth, 3, 0);
}

void StdOutput::spacePrint(std::ostream& os, const std::string& s, int maxWidth, int indentSpaces,
                           int secondLineOffset) const {
    const int len = static_cast<int>(s.length());
    if (len + indentSpaces <= maxWidth || maxWidth <= 0) {
        os << std::string(static_cast<std::size_t>(std::max(indentSpaces, 0)), ' ') << s << std::endl;
        return;
    }
    // Positions past the end of the text are no break character.
    const auto at = [&s, len](int position) { return position < len ? s[static_cast<std::size_t>(position)] : '\0'; };
    const auto isBreak = [](char c) { return c == ' ' || c == ',' || c == '|'; };

    int allowedLen = maxWidth - indentSpaces;
    int start = 0;
    while (start < len) {
        int stringLen = std::min(len - start, allowedLen);
        // A full line may end inside a word, so its end moves back until the next character is a
        // break. In 8 columns without indent, "aaaa,bbbb" gives "aaaa" and then ",bbbb".
        if (stringLen == allowedLen) {
            while (stringLen >= 0 && !isBreak(at(start + stringLen))) --stringLen;
        }
        // No break was found, or only the one that starts this line; taking the full width keeps
        // the loop advancing.
        if (stringLen <= 0) stringLen = allowedLen;
        // A newline in the text ends the piece early, and the rest starts on a line with its own
        // indent.
        for (int i = 0; i < stringLen; ++i) {
            if (at(start + i) == '\n') {
                stringLen = i + 1;
                break;
            }
        }
        os << std::string(static_cast<std::size_t>(std::max(indentSpaces, 0)), ' ');
        // The first indent is already written, so the offset affects later lines only. The width
        // shrinks by the same amount to keep the right edge in place.
        if (start == 0) {
            indentSpaces += secondLineOffset;
            allowedLen -= secondLineOffset;
        }
        os << s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stringLen)) << std::endl;
        while (at(start + stringLen) == ' ' && start < len) ++start;
        start += stringLen;
    }
}

}  // namespace TCLAPS
