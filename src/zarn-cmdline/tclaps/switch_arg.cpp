/*
 * Sets a boolean option from a token of its own or from its letter in a group such as "-ab". In a
 * group each switch blanks its letter in the caller's token, so the switches share progress
 * through that text, and only the one that takes the last letter reports the token as used. Both
 * ways end in commonProcessing().
 */
#include "vexo/zarn/tclaps/switch_arg.hpp"

#include "vexo/zarn/tclaps/arg_exception.hpp"

namespace TCLAPS {

SwitchArg::SwitchArg(const std::string& flag, const std::string& name, const std::string& description,
                     bool defaultValue, std::shared_ptr<Visitor> visitor)
    : Arg(flag, name, description, false, false, std::move(visitor)),
      value_(defaultValue),
      defaultValue_(defaultValue) {}

bool SwitchArg::combinedSwitchesMatch(std::string& token) const {
    if (!token.empty() && token[0] != kFlagStart[0]) return false;
    if (token.rfind(kNameStart, 0) == 0) return false;
    if (token.find(delimiter_) != std::string::npos) return false;
    for (std::size_t i = 1; i < token.length(); ++i) {
        // A switch without a flag cannot be grouped, and the flag "-" is never looked for inside a
        // group.
        if (!flag_.empty() && token[i] == flag_[0] && flag_[0] != kFlagStart[0]) {
            token[i] = kBlankChar;
            return true;
        }
    }
    return false;
}

void SwitchArg::commonProcessing() {
    if (xorSet_) throw CmdLineParseException("Mutually exclusive argument already set!", toString());
    if (alreadySet_ && !mayRepeat_) throw CmdLineParseException("Argument already set!", toString());
    mayRepeat_ = false;
    alreadySet_ = true;
    // Starts from the default, not from the current value, so a permitted repeat does not switch
    // the option back.
    value_ = !defaultValue_;
    if (visitor_) visitor_->visit();
}

bool SwitchArg::processValueText(const std::string& text) {
    if (!argMatches(text)) return false;
    commonProcessing();
    return true;
}

bool SwitchArg::processArg(int* i, std::vector<std::string>& args) {
    if (ignoreable_ && ignoreRest()) return false;
    std::string& token = args[static_cast<std::size_t>(*i)];
    if (argMatches(token)) {
        commonProcessing();
        return true;
    }
    if (!combinedSwitchesMatch(token)) return false;
    // The first call blanked one letter; a second hit means the letter was doubled, as in "-aa".
    if (combinedSwitchesMatch(token)) throw CmdLineParseException("Argument already set!", toString());
    commonProcessing();
    // The group token counts as taken only once every letter has been.
    return token.find_first_not_of(kBlankChar, 1) == std::string::npos;
}

void SwitchArg::reset() {
    Arg::reset();
    value_ = defaultValue_;
    mayRepeat_ = false;
}

void SwitchArg::print() {
    if (value_ && printer_) printer_->print(name_, "");
}

// Grants one repeat, which commonProcessing() uses up. A switch not yet set needs no permission
// for its first use.
void SwitchArg::allowSettingAgain(bool allow) { mayRepeat_ = allow && alreadySet_ && !xorSet_; }

}  // namespace TCLAPS
