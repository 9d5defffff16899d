#pragma once
// An option without a value: given once, it takes the opposite of its default.
// One-letter switches may be given together ("-ab").

#include "vexo/zarn/tclaps/arg.hpp"

namespace TCLAPS {

/// A boolean option. Given twice (two tokens, or its letter twice in one group) it fails
/// with CmdLineParseException "Argument already set!". Main thread only.
class SwitchArg : public Arg {
public:
    SwitchArg(const std::string& flag, const std::string& name, const std::string& description, bool defaultValue,
              std::shared_ptr<Visitor> visitor = nullptr);

    bool processValueText(const std::string& text) override;
    bool processArg(int* i, std::vector<std::string>& args) override;
    void reset() override;
    void print() override;
    void allowSettingAgain(bool allow) override;

    bool getValue() const { return value_; }

private:
    /// Blanks the first occurrence of the flag letter in a group token; true when found.
    bool combinedSwitchesMatch(std::string& token) const;
    void commonProcessing();

    bool value_;
    bool defaultValue_;
    bool mayRepeat_ = false;
};

}  // namespace TCLAPS
