#pragma once
// The command-line parser's exceptions: argument errors naming the option they concern,
// and the exit status that the help and version switches carry out of the parser.

#include <exception>
#include <string>

namespace TCLAPS {

/// An error of the option parser: what went wrong (`error`), which option (`argId`) and a
/// fixed sentence per kind of error (`typeDescription`, carried but never printed).
/// what() reads "<argument id> -- <error text>". Each exception keeps its own what() text,
/// so the texts of two exceptions never overwrite each other; thread-safe as any value.
class ArgException : public std::exception {
public:
    explicit ArgException(std::string text = "undefined exception", std::string id = "undefined",
                          std::string typeDescription = "Generic ArgException");

    /// The error text.
    std::string error() const { return errorText_; }
    /// " " for the argument id "undefined", otherwise "Argument: " followed by the id.
    std::string argId() const;
    /// The argument id as given ("undefined" when no option is concerned).
    const std::string& id() const { return argId_; }
    const std::string& typeDescription() const { return typeDescription_; }
    const char* what() const noexcept override { return whatText_.c_str(); }

private:
    std::string errorText_;
    std::string argId_;
    std::string typeDescription_;
    std::string whatText_;
};

/// A value text that the option could not read.
class ArgParseException : public ArgException {
public:
    explicit ArgParseException(const std::string& text = "undefined exception", const std::string& id = "undefined");
};

/// Tokens that do not fit the registered options.
class CmdLineParseException : public ArgException {
public:
    explicit CmdLineParseException(const std::string& text = "undefined exception",
                                   const std::string& id = "undefined");
};

/// An option defined wrongly by the program itself.
class SpecificationException : public ArgException {
public:
    explicit SpecificationException(const std::string& text = "undefined exception",
                                    const std::string& id = "undefined");
};

/// An empty option pointer handed to the registry.
class ArgNullPtrException : public ArgException {
public:
    explicit ArgNullPtrException(const std::string& id = "undefined");
};

/// The exit status with which the parser wants the program to end (0 after the usage or
/// version text, 1 after a reported parse error). Deliberately not a std::exception, so
/// that handlers of errors do not take it for one.
class ExitException {
public:
    explicit ExitException(int status) : status_(status) {}
    int getExitStatus() const { return status_; }

private:
    int status_;
};

}  // namespace TCLAPS
