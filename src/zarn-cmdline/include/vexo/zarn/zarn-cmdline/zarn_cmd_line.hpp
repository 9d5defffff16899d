#pragma once
// The program's command line: its 115 options (111 of them accepted), parsing with the
// configuration file "zarn.config", and the copying of the option values into the
// parameters of the top-level workflow.
//
//   vexo::zarn::ZarnCmdLine cmdLine;
//   cmdLine.setup();
//   cmdLine.parse(argc, argv);                 // may throw TCLAPS::ExitException(status)
//   const bool is4d = cmdLine.getFeatureFinderType() != "3d";
//   nupf::ParameterSet parameters = workflow.getParameters();
//   cmdLine.fillParameterSet(parameters);

#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/zarn/tclaps/cmd_line.hpp"
#include "vexo/zarn/tclaps/switch_arg.hpp"
#include "vexo/zarn/tclaps/value_arg.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vexo::zarn {

/// The command-line object of the program entry. Built, parsed, read and destroyed on the
/// main thread only.
class ZarnCmdLine {
public:
    ZarnCmdLine() = default;
    ~ZarnCmdLine();
    ZarnCmdLine(const ZarnCmdLine&) = delete;
    ZarnCmdLine& operator=(const ZarnCmdLine&) = delete;

    /// Builds the command line and every option at its default. Argument-parse errors while
    /// building are logged on "vexo.algorithm.zarn.setup"; any other error is thrown.
    void setup();

    /// Parses the process arguments (the program's name first):
    /// - "--write": writes "zarn.config" in the working directory from the values given (the
    ///   rest at their defaults; missing required options are allowed, any other error is
    ///   thrown) and throws TCLAPS::ExitException with 0, or 1 when nothing was written;
    /// - "--readconfig <path>": reads the file, then applies the command line again, so that
    ///   command-line values win; afterwards every required option must hold a value;
    /// - "--help", "--version": throw TCLAPS::ExitException(0) after their text.
    /// Then (and before writing) every value must meet the rule of its option: a value that
    /// no run can use (a negative tolerance, a count of 0, an element list the chemistry cannot
    /// read) throws std::runtime_error "<option>: must be <rule> (got <value>)"; so does a value
    /// that the parser's constraint refuses for an option with a rule (-c 101 names the rule's
    /// range, not the constraint's "in [0,100]"). A word after the value of -i that no option takes
    /// throws the parser's "Couldn't find match for argument" with a note that a run reads one
    /// acquisition.
    /// Errors leave as TCLAPS::ArgException ("<option> -- <text>") or std::runtime_error.
    void parse(int argc, const char** argv);

    /// The value of "ff": "4d" until a parse sets it.
    std::string getFeatureFinderType() const;

    /// Copies every option value that the chosen feature finder uses into the top-level
    /// workflow's parameters under its dotted key, in the parameter's own type. A value that
    /// breaks the parameter's constraint throws std::runtime_error naming the option:
    /// "-c (--MsDeisotoping.upperCharge): Value '11' does not meet constraint: in [1,10] (int)";
    /// otherwise throws what ParameterSet::setParameterValue throws (undeclared key, other
    /// type). Values set before a failure stay.
    void fillParameterSet(nupf::ParameterSet& parameters) const;

    /// The registry (after setup), e.g. for its usage text.
    TCLAPS::CmdLine& cmdLine() const;
    /// The option of that name, registered or not; nullptr for an unknown name.
    std::shared_ptr<TCLAPS::Arg> option(const std::string& name) const;
    /// All options in the order of the option table.
    const std::vector<std::shared_ptr<TCLAPS::Arg>>& options() const { return options_; }

    /// The value of a value option / a switch. Throws std::logic_error for an unknown name or
    /// another kind of option.
    template <class T>
    const T& value(const std::string& name) const;
    bool isOn(const std::string& name) const;

private:
    /// `parse` without its rewording of the parser's errors.
    void parseInOrder(int argc, const char** argv);

    std::shared_ptr<TCLAPS::CmdLine> cmd_;
    std::vector<std::shared_ptr<TCLAPS::Arg>> options_;
    std::map<std::string, std::shared_ptr<TCLAPS::Arg>> byName_;
};

}  // namespace vexo::zarn
