#pragma once
// The parser's console texts: the usage (synopsis and one block per option, wrapped at 75
// columns), the version line and the parse-error report.

#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/tclaps/cmd_line.hpp"

#include <ostream>
#include <string>

namespace TCLAPS {

class CmdLineOutput {
public:
    virtual ~CmdLineOutput() = default;
    virtual void usage(CmdLineInterface& cmd) = 0;
    virtual void version(CmdLineInterface& cmd) = 0;
    /// Reports the error and throws ExitException(1).
    [[noreturn]] virtual void failure(CmdLineInterface& cmd, ArgException& e) = 0;
};

/// Usage and version on standard output, the error report on standard error. Stateless.
class StdOutput : public CmdLineOutput {
public:
    void usage(CmdLineInterface& cmd) override;
    void version(CmdLineInterface& cmd) override;
    [[noreturn]] void failure(CmdLineInterface& cmd, ArgException& e) override;

    /// The synopsis: the program's name and every option's short identifier.
    void shortUsage(CmdLineInterface& cmd, std::ostream& os) const;
    /// One block per option (long identifier, description), then the message.
    void longUsage(CmdLineInterface& cmd, std::ostream& os) const;
    /// Writes `s` indented by `indentSpaces` and wrapped at `maxWidth` columns, breaking before
    /// a space (dropped), ',' or '|' (kept); lines after the first are indented by
    /// `secondLineOffset` more. A word longer than the line is cut.
    void spacePrint(std::ostream& os, const std::string& s, int maxWidth, int indentSpaces, int secondLineOffset) const;
};

}  // namespace TCLAPS
