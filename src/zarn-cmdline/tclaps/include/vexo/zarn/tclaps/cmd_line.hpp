#pragma once
// The registry of command-line options and its parse loop, the built-in help, version and
// ignore-rest switches, mutually exclusive groups, and the configuration file "name=value"
// that the registry writes from and reads into its options.
//
//   TCLAPS::CmdLine cmd("Welcome", ' ', "none");
//   auto input = std::make_shared<TCLAPS::ValueArg<std::string>>("i", "input", "the input", true, "", "string");
//   cmd.add(input);
//   cmd.parse(argc, argv);          // ArgException on a bad command line, ExitException after --help
//   cmd.writeConfigFile("zarn.config");

#include "vexo/zarn/tclaps/arg.hpp"
#include "vexo/zarn/tclaps/arg_exception.hpp"

#include <istream>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace TCLAPS {

/// The largest configuration file that is read (1 MB); one line per option needs a few KB.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

class CmdLineOutput;
class CmdLineInterface;

/// The mutually exclusive groups of a registry.
class XorHandler {
public:
    void add(const std::vector<std::shared_ptr<Arg>>& group) { orList_.push_back(group); }
    /// How much a given option adds to the required tally; marks the other members of its
    /// group. Throws CmdLineParseException "Mutually exclusive argument already set!" when
    /// another member was given itself.
    int check(const Arg* arg);
    const std::vector<std::vector<std::shared_ptr<Arg>>>& getXorList() const { return orList_; }

private:
    std::vector<std::vector<std::shared_ptr<Arg>>> orList_;
};

class HelpVisitor : public Visitor {
public:
    explicit HelpVisitor(CmdLineInterface* cmd) : cmd_(cmd) {}
    void visit() override;

private:
    CmdLineInterface* cmd_;
};

class VersionVisitor : public Visitor {
public:
    explicit VersionVisitor(CmdLineInterface* cmd) : cmd_(cmd) {}
    void visit() override;

private:
    CmdLineInterface* cmd_;
};

class IgnoreRestVisitor : public Visitor {
public:
    void visit() override { Arg::setIgnoreRest(true); }
};

class CmdLineInterface {
public:
    virtual ~CmdLineInterface() = default;
    virtual void add(std::shared_ptr<Arg> arg) = 0;
    virtual void xorAdd(std::vector<std::shared_ptr<Arg>>& group) = 0;
    virtual void xorAdd(std::shared_ptr<Arg> a, std::shared_ptr<Arg> b) = 0;
    virtual void parse(int argc, const char** argv) = 0;
    virtual std::shared_ptr<CmdLineOutput> getOutput() = 0;
    virtual void setOutput(std::shared_ptr<CmdLineOutput> output) = 0;
    virtual std::string getVersion() = 0;
    virtual std::string getProgramName() = 0;
    virtual std::list<std::shared_ptr<Arg>>& getArgList() = 0;
    virtual XorHandler& getXorHandler() = 0;
    virtual char getDelimiter() = 0;
    virtual std::string& getMessage() = 0;
    virtual bool hasHelpAndVersion() = 0;
    virtual void reset() = 0;
};

/// The registry. Options stand in its list in the reverse order of registration, the
/// built-in switches ignore_rest, version and help last. Exception handling is off: every
/// parse error leaves as a plain ArgException ("<id> -- <text>"), and the help and version
/// switches leave `parse` with ExitException(0) after printing their text. Main thread
/// only; the ignore-rest flag is process-wide, so two registries must not parse at once.
class CmdLine : public CmdLineInterface {
public:
    /// Registers the help ("-h", "--help") and version switches when `helpAndVersion`, and always
    /// the ignore-rest switch ("--", "--ignore_rest"); clears the ignore-rest flag.
    explicit CmdLine(const std::string& message, char delimiter = ' ', const std::string& version = "none",
                     bool helpAndVersion = true);

    /// Throws ArgException "Argument with same flag/name already exists!" (id: the new option's
    /// long identifier) or "NullPtrException".
    void add(std::shared_ptr<Arg> arg) override;
    void xorAdd(std::vector<std::shared_ptr<Arg>>& group) override;
    void xorAdd(std::shared_ptr<Arg> a, std::shared_ptr<Arg> b) override;
    /// Parses the tokens (the first is the program's name) and checks the required tally.
    void parse(int argc, const char** argv) override;
    /// The same without the check of the required options, so that a caller may take
    /// missing ones from elsewhere; `checkRequired` runs it afterwards.
    void parseWithoutRequiredCheck(int argc, const char** argv);
    /// The required-count check of the last parse: "Required argument(s) missing: ..." or
    /// "Too many arguments!", thrown as `parse` throws them (a plain ArgException). Before
    /// either error that a repeated required option caused, one ERROR record on
    /// "vexo.cmdline.parse" names each required option given more than once; a repeated one
    /// does not make up for a missing one.
    void checkRequired();
    /// A second pass over the same tokens after values came from elsewhere (a configuration
    /// file): every token is applied again (switches that are on accept their token again,
    /// value options overwrite), the ignore-rest flag starts clear, and afterwards every
    /// required option must hold a value, else "Required argument(s) missing: ...".
    void parseAgain(int argc, const char** argv);

    std::shared_ptr<CmdLineOutput> getOutput() override { return output_; }
    void setOutput(std::shared_ptr<CmdLineOutput> output) override { output_ = std::move(output); }
    std::string getVersion() override { return version_; }
    std::string getProgramName() override { return programName_; }
    std::list<std::shared_ptr<Arg>>& getArgList() override { return argList_; }
    XorHandler& getXorHandler() override { return xorHandler_; }
    char getDelimiter() override { return delimiter_; }
    std::string& getMessage() override { return message_; }
    bool hasHelpAndVersion() override { return helpAndVersion_; }
    /// Every option back to its default; the program name empty.
    void reset() override;
    void setExceptionHandling(bool handle) { handleExceptions_ = handle; }
    bool getExceptionHandling() const { return handleExceptions_; }
    void setArgPrinter(std::shared_ptr<ArgPrinter> printer) { argPrinter_ = std::move(printer); }

    /// Writes every registered option into a new file at `path`: "name=value" per value option,
    /// "name" per switch that is on. Refuses (message on standard output, false) when anything
    /// exists at the path or the file cannot be written completely. Throws
    /// std::filesystem::filesystem_error when the path's status cannot be queried.
    bool writeConfigFile(const std::string& path);
    bool writeConfigStream(const std::shared_ptr<std::ostream>& out);
    /// Reads "name=value" lines (delimiter '=') into the options; '#' lines are comments,
    /// empty lines are skipped, a final "\r" is dropped, unknown names are warned about on
    /// "vexo.cmdline.readconfig". False (message on standard output) when the file is missing
    /// or unreadable; unreadable is also anything but a regular file (after following symbolic
    /// links) of at most kMaxConfigFileBytes, which is never waited for (a FIFO) nor read
    /// endlessly (a device), the reason in a WARN record on "vexo.cmdline.readconfig". A bad
    /// value throws as on the command line, leaving the rest unread.
    bool readConfigFile(const std::string& path, bool overwrite, char delimiter);
    bool readConfigStream(std::istream& in, bool overwrite, char delimiter);

private:
    enum class RequiredCheck { Tally, None, EachSet };

    void parseTokens(std::vector<std::string> args, RequiredCheck check);
    /// The loop over the tokens; returns the required tally.
    int runParseLoop(std::vector<std::string>& args);
    /// Offers token i to the options; true when one took it.
    bool offerToken(int& i, std::vector<std::string>& args, int& requiredTally);
    /// What a refused token leaves open: "-ff" is the long option "--ff" with one dash, and
    /// "--Workflow.massTolerence" is probably "--Workflow.massTolerance". Empty when nothing fits.
    std::string remedyForToken(const std::string& token) const;
    [[noreturn]] void missingArgsException();
    /// The ERROR records of the required options that the last parse took more than once.
    void logRepeatedRequired() const;
    [[noreturn]] void handleException(const ArgException& e);
    [[noreturn]] void exitWith(int status);
    void addBuiltInSwitches();

    std::list<std::shared_ptr<Arg>> argList_;
    std::string programName_ = "not_set_yet";
    std::string message_;
    std::string version_;
    int numRequired_ = 0;
    int lastTally_ = 0;
    /// How often the last parse took each required option.
    std::map<const Arg*, int> requiredTaken_;
    char delimiter_;
    XorHandler xorHandler_;
    std::shared_ptr<CmdLineOutput> output_;
    bool handleExceptions_ = false;
    bool helpAndVersion_;
    bool optionalUnlabeled_ = false;
    std::shared_ptr<ArgPrinter> argPrinter_;
};

}  // namespace TCLAPS
