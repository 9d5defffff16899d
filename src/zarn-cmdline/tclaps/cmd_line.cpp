/*
 * Parses a command line by offering each token to the registered options until one takes it, then
 * checks that the required ones were given. The three parse entry points share parseTokens and
 * differ in how that check is made. Each match of a required option adds to a tally, which
 * checkRequired compares with the count that add built up at registration; exclusive groups are
 * weighted so that one member satisfies the whole group. Errors end in handleException, which
 * either exits the process or throws to the caller, depending on handleExceptions_.
 */
#include "vexo/zarn/tclaps/cmd_line.hpp"

#include "vexo/zarn/tclaps/std_output.hpp"
#include "vexo/zarn/tclaps/switch_arg.hpp"

#include "vexo/logging/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace TCLAPS {

// Returns what a match adds to the required tally. Every member of an exclusive group is
// registered as required, so a group of three raises the required count by 3, and the one member
// given must return 3 to balance it. Outside a group a required option counts 1 and an optional
// one 0.
int XorHandler::check(const Arg* arg) {
    for (const auto& group : orList_) {
        const auto member = std::find_if(group.begin(), group.end(), [arg](const auto& a) { return a.get() == arg; });
        if (member == group.end()) continue;
        // All members are checked for a conflict before any is marked, so a refused option leaves
        // the others' marks unchanged.
        for (const auto& other : group) {
            if (other.get() != arg && other->isSetByItself()) {
                throw CmdLineParseException("Mutually exclusive argument already set!", other->toString());
            }
        }
        for (const auto& other : group) {
            if (other.get() != arg) other->xorSet();
        }
        return (*member)->allowMore() ? 0 : static_cast<int>(group.size());
    }
    return arg->isRequired() ? 1 : 0;
}

void HelpVisitor::visit() {
    if (cmd_ != nullptr) cmd_->getOutput()->usage(*cmd_);
}

void VersionVisitor::visit() {
    if (cmd_ != nullptr) cmd_->getOutput()->version(*cmd_);
}

CmdLine::CmdLine(const std::string& message, char delimiter, const std::string& version, bool helpAndVersion)
    : message_(message), version_(version), delimiter_(delimiter), helpAndVersion_(helpAndVersion) {
    output_ = std::make_shared<StdOutput>();
    // The flag is shared by the whole process, so an earlier parser may have left it on.
    Arg::setIgnoreRest(false);
    addBuiltInSwitches();
}

void CmdLine::addBuiltInSwitches() {
    if (helpAndVersion_) {
        // The visitors hold a plain pointer to this object, which must therefore stay at its
        // address as long as the switches can be used.
        add(std::make_shared<SwitchArg>("h", "help", "Displays usage information and exits.", false,
                                        std::make_shared<HelpVisitor>(this)));
        add(std::make_shared<SwitchArg>("", "version", "Displays version information and exits.", false,
                                        std::make_shared<VersionVisitor>(this)));
    }
    // With the flag start as its flag, this switch matches the token "--".
    add(std::make_shared<SwitchArg>(Arg::kFlagStart, Arg::kIgnoreName,
                                    "Ignores the rest of the labeled arguments following this flag.", false,
                                    std::make_shared<IgnoreRestVisitor>()));
}

void CmdLine::add(std::shared_ptr<Arg> arg) {
    // handleException does not return, so the pointer is not null from here on.
    if (!arg) handleException(ArgNullPtrException("undefined"));
    for (const auto& registered : argList_) {
        if (*arg == *registered) {
            handleException(SpecificationException("Argument with same flag/name already exists!", arg->longID()));
        }
    }
    if (arg->isUnlabeled()) {
        if (optionalUnlabeled_) {
            throw SpecificationException("You can't specify ANY Unlabeled Arg following an optional Unlabeled Arg",
                                         arg->getName());
        }
        if (!arg->isRequired()) optionalUnlabeled_ = true;
    }
    arg->setDelimiter(delimiter_);
    arg->addToList(argList_);
    // This count is what checkRequired holds the tally against, so an option must be marked as
    // required before it is added.
    if (arg->isRequired()) ++numRequired_;
    if (argPrinter_) arg->setPrinter(argPrinter_);
}

// Members are made required before add sees them, since add counts them then: a pair raises the
// required count by 2, which XorHandler::check gives back when one of them is taken.
void CmdLine::xorAdd(std::vector<std::shared_ptr<Arg>>& group) {
    xorHandler_.add(group);
    for (const auto& member : group) {
        member->forceRequired();
        member->setRequireLabel("OR required");
        add(member);
    }
}

void CmdLine::xorAdd(std::shared_ptr<Arg> a, std::shared_ptr<Arg> b) {
    std::vector<std::shared_ptr<Arg>> group{std::move(a), std::move(b)};
    xorAdd(group);
}

namespace {

std::vector<std::string> tokensOf(int argc, const char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

}  // namespace

void CmdLine::parse(int argc, const char** argv) { parseTokens(tokensOf(argc, argv), RequiredCheck::Tally); }

void CmdLine::parseWithoutRequiredCheck(int argc, const char** argv) {
    parseTokens(tokensOf(argc, argv), RequiredCheck::None);
}

// Parses a further command line over options that may already hold values. A tally would count
// this pass alone, so the check asks each required option whether it is set, which lets values
// from an earlier pass count. The permission to set again is withdrawn on both ways out, including
// when the parse throws.
void CmdLine::parseAgain(int argc, const char** argv) {
    Arg::setIgnoreRest(false);
    for (const auto& arg : argList_) arg->allowSettingAgain(true);
    try {
        parseTokens(tokensOf(argc, argv), RequiredCheck::EachSet);
    } catch (...) {
        for (const auto& arg : argList_) arg->allowSettingAgain(false);
        throw;
    }
    for (const auto& arg : argList_) arg->allowSettingAgain(false);
}

void CmdLine::parseTokens(std::vector<std::string> args, RequiredCheck check) {
    try {
        // Kept in a member so that checkRequired can be called later, after
        // parseWithoutRequiredCheck.
        lastTally_ = runParseLoop(args);
        if (check == RequiredCheck::Tally) checkRequired();
        if (check == RequiredCheck::EachSet) {
            const bool missing = std::any_of(argList_.begin(), argList_.end(), [](const auto& arg) {
                return arg->isRequired() && !arg->isSetByItself();
            });
            if (missing) missingArgsException();
        }
    } catch (const ArgException& e) {
        handleException(e);
    } catch (const ExitException& e) {
        exitWith(e.getExitStatus());
    }
}

int CmdLine::runParseLoop(std::vector<std::string>& args) {
    requiredTaken_.clear();
    if (!args.empty()) {
        programName_ = args.front();
        args.erase(args.begin());
    }
    int requiredTally = 0;
    // The index is handed to the options by pointer, so one that takes its value from the
    // following token can move it past that token.
    for (int i = 0; static_cast<std::size_t>(i) < args.size(); ++i) {
        // As given: a switch group blanks the letters it takes.
        const std::string given = args[static_cast<std::size_t>(i)];
        try {
            if (offerToken(i, args, requiredTally)) continue;
            const std::string& token = args[static_cast<std::size_t>(i)];
            // Read after the offer, because options may have blanked letters in the token. A dash
            // followed by nothing but blanks is a group whose letters were all taken; an empty
            // token or a lone dash that no option took is passed over too.
            const bool consumedGroup =
                token.empty() || (token[0] == '-' && token.find_first_not_of(Arg::kBlankChar, 1) == std::string::npos);
            if (consumedGroup || Arg::ignoreRest()) continue;
            throw CmdLineParseException("Couldn't find match for argument", token);
        } catch (const ArgException& e) {
            const std::string remedy = remedyForToken(given);
            // Without advice the original exception goes on with its own type; with advice it is
            // replaced by a CmdLineParseException that carries the longer text.
            if (remedy.empty()) throw;
            throw CmdLineParseException(e.error() + " " + remedy, e.id());
        }
    }
    return requiredTally;
}

namespace {

/// The edit distance of two texts (a swap of two neighbouring letters is one edit), letter case
/// ignored.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // The cast to unsigned char is needed because std::tower functions such as std::tolower are
    // undefined for negative values, which a plain char can hold.
    const auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    };
    // d[i][j] is the distance between the first i letters of a and the first j of b, so row 0 and
    // column 0 are pure insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] =
                std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
            // A swap is taken from the cell two back in both directions: "raed" against "read"
            // costs 1 here instead of 2 replacements.
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

// Returns an empty text when there is nothing to suggest, which tells the parse loop to pass on
// the error unchanged.
std::string CmdLine::remedyForToken(const std::string& token) const {
    if (token.size() < 2 || token[0] != '-') return "";
    const bool twoDashes = token.rfind(Arg::kNameStart, 0) == 0;
    std::string name = token.substr(twoDashes ? 2 : 1);
    if (const auto equals = name.find('='); equals != std::string::npos) name.erase(equals);
    if (name.empty()) return "";
    if (!twoDashes) {
        // One letter after a single dash is an ordinary flag, not a long name short of a dash.
        if (name.size() < 2) return "";
        for (const auto& arg : argList_) {
            if (arg->getName() == name) {
                return "(" + token + ": long options take two dashes: " + Arg::kNameStart + name + ")";
            }
        }
        return "";
    }
    // A misspelt name: the nearest one within a few letters (a third of its length at most).
    // A name that matches was refused for its value, which says so itself.
    const auto same = [&](const auto& arg) { return arg->getName() == name; };
    if (std::any_of(argList_.begin(), argList_.end(), same)) return "";
    const Arg* nearest = nullptr;
    // One more than the largest distance allowed, because the comparison below is strict. A name
    // of 4 letters allows 1 edit and starts at 2; one of 9 or more allows 3 and starts at 4. On a
    // tie the option earlier in the list stays.
    std::size_t best = std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 3)) + 1;
    for (const auto& arg : argList_) {
        const std::size_t d = editDistance(name, arg->getName());
        if (d < best) {
            best = d;
            nearest = arg.get();
        }
    }
    if (nearest == nullptr) return "";
    return std::string("(did you mean ") + Arg::kNameStart + nearest->getName() + "?)";
}

// The first option in list order that accepts the token gets it, and the rest are not asked. The
// group check runs after the option has processed its token, so a conflict shows up only then.
bool CmdLine::offerToken(int& i, std::vector<std::string>& args, int& requiredTally) {
    for (const auto& arg : argList_) {
        if (!arg->processArg(&i, args)) continue;
        // The help and version switches have printed their text: the run ends here.
        if (arg->getName() == "version" || arg->getName() == "help") throw ExitException(0);
        requiredTally += xorHandler_.check(arg.get());
        // Counted apart from the tally, where a group member adds the size of its group rather
        // than 1.
        if (arg->isRequired()) ++requiredTaken_[arg.get()];
        return true;
    }
    return false;
}

void CmdLine::checkRequired() {
    // Called on its own after parseWithoutRequiredCheck: its errors leave as the parse's do.
    try {
        if (lastTally_ < numRequired_) missingArgsException();
        // The count cannot say which option was too many: name it before the count's error.
        if (lastTally_ > numRequired_) {
            logRepeatedRequired();
            throw CmdLineParseException("Too many arguments!", "undefined");
        }
        // A repeated required option makes up in the count for a missing one.
        const bool missing = std::any_of(argList_.begin(), argList_.end(),
                                         [](const auto& arg) { return arg->isRequired() && !arg->isSet(); });
        // With two required options, one taken twice and the other not at all, the tally is 2 of
        // 2, so only this look at each option finds the gap.
        if (missing) {
            logRepeatedRequired();
            missingArgsException();
        }
    } catch (const ArgException& e) {
        handleException(e);
    }
}

void CmdLine::logRepeatedRequired() const {
    const auto log = vexo::logging::Logger::getLogger("vexo.cmdline.parse");
    for (const auto& arg : argList_) {
        const auto taken = requiredTaken_.find(arg.get());
        if (taken == requiredTaken_.end() || taken->second < 2) continue;
        VEXO_LOG_ERROR(log) << "The required option " << arg->toString() << " was given " << taken->second
                            << " times; give it once.";
    }
}

void CmdLine::missingArgsException() {
    int count = 0;
    std::string names;
    for (const auto& arg : argList_) {
        if (arg->isRequired() && !arg->isSetByItself()) {
            names += arg->getName() + ", ";
            ++count;
        }
    }
    // Drops the ", " after the last name.
    if (names.length() >= 2) names.erase(names.length() - 2);
    // The names alone do not say how to give them. A tally short of the count with every required
    // option set (set before this parse, by the configuration file) names none and gets no hint.
    const std::string hint = count == 0  ? ""
                             : count < 2 ? " (give it as --" + names + " <value>)"
                                         : " (give each as --<name> <value>)";
    // One missing option "ff" gives "Required argument missing: ff (give it as --ff <value>)".
    const std::string text =
        (count < 2 ? "Required argument missing: " : "Required arguments missing: ") + names + hint;
    throw CmdLineParseException(text, "undefined");
}

// Does not return. When it throws, the caller receives a plain ArgException whatever the derived
// type was; the kind of error survives only in the type description.
void CmdLine::handleException(const ArgException& e) {
    if (!handleExceptions_) throw ArgException(e.error(), e.id(), e.typeDescription());
    ArgException copy(e.error(), e.id(), e.typeDescription());
    try {
        // The output object may choose the exit status by throwing ExitException; if it returns
        // normally, the status is 1.
        output_->failure(*this, copy);
    } catch (const ExitException& exit) {
        std::exit(exit.getExitStatus());
    }
    std::exit(1);
}

void CmdLine::exitWith(int status) {
    if (handleExceptions_) std::exit(status);
    throw ExitException(status);
}

// The tally and the counts of taken options need no clearing here, since the next parse replaces
// them.
void CmdLine::reset() {
    for (const auto& arg : argList_) arg->reset();
    programName_.clear();
}

}  // namespace TCLAPS
