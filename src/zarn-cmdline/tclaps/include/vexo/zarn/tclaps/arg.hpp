#pragma once
// The base of every command-line option: matching a token by flag ("-i") or name
// ("--input"), the identifiers that the usage and the error texts show, the set and
// exclusion state, and the printer through which an option writes its configuration line.

#include <boost/any.hpp>

#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace TCLAPS {

/// Called each time an option has been set by a token (the help, version and ignore-rest
/// switches use it; the program's own options have none).
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void visit() {}
};

/// Receives one option's name and value text; this one writes the configuration-file line
/// "name" or "name=value" to standard output.
class ArgPrinter {
public:
    virtual ~ArgPrinter() = default;
    /// The name, then "=" and the value when the value is not empty, then a line end.
    virtual void print(const std::string& name, const std::string& value);
    /// "name=value" even when the value is empty: a value option always writes its "=",
    /// so that an empty text reads back as the empty text.
    virtual void printValue(const std::string& name, const std::string& value);

protected:
    static void write(std::ostream& out, const std::string& name, const std::string& value, bool withValue);
};

/// Writes the same lines into a configuration-file stream.
class ConfigOstreamArgPrinter : public ArgPrinter {
public:
    explicit ConfigOstreamArgPrinter(std::shared_ptr<std::ostream> out) : out_(std::move(out)) {}
    void print(const std::string& name, const std::string& value) override;
    void printValue(const std::string& name, const std::string& value) override;

private:
    std::shared_ptr<std::ostream> out_;
};

/// One option. Lives in a std::shared_ptr (registration takes a pointer from the option
/// itself). Used on one thread: the ignore-rest flag is one unsynchronised process-wide value.
class Arg : public std::enable_shared_from_this<Arg> {
public:
    /// The character that replaces a letter of a group of one-letter switches ("-ab") once taken.
    static constexpr char kBlankChar = '\a';
    static constexpr const char* kFlagStart = "-";
    static constexpr const char* kNameStart = "--";
    static constexpr const char* kIgnoreName = "ignore_rest";

    /// While set, every ignoreable option declines every token.
    static bool ignoreRest();
    static void setIgnoreRest(bool value);

    virtual ~Arg() = default;
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;

    /// Inserts this option at the front of a registry's list. Throws std::bad_weak_ptr when
    /// the option is not owned by a shared pointer.
    virtual void addToList(std::list<std::shared_ptr<Arg>>& argList);
    virtual boost::any getValueAsAny() const { return {}; }
    virtual bool processValueText(const std::string& text) = 0;
    /// Offers token *i; true when the option took it (i then points at the last token used).
    /// Throws ArgException family errors naming this option.
    virtual bool processArg(int* i, std::vector<std::string>& args) = 0;
    /// Same non-empty flag, or same name.
    virtual bool operator==(const Arg& other) const;
    virtual bool isRequired() const { return required_; }
    /// "-" + flag (non-empty flag) or "--" + name, exactly.
    virtual bool argMatches(const std::string& token) const;
    /// "-i (--input)" or "(--ff)".
    virtual std::string toString() const;
    /// "-i <string>", "[--readconfig <string>]", "[-o]".
    virtual std::string shortID(const std::string& valueText = "val") const;
    /// "-i <string>,  --input <string>".
    virtual std::string longID(const std::string& valueText = "val") const;
    /// Splits "name<delimiter>value" at the first delimiter found at index 2 or later.
    virtual void trimFlag(std::string& flag, std::string& value) const;
    virtual bool allowMore() { return false; }
    virtual bool acceptsMultipleValues() { return acceptsMultipleValues_; }
    /// Back to the default value, not set, not excluded.
    virtual void reset();
    /// Hands name and value text to the printer.
    virtual void print();
    virtual bool isUnlabeled() const { return false; }

    const std::string& getName() const { return name_; }
    const std::string& getFlag() const { return flag_; }
    /// "(required)  " + help text for a required option, else the help text.
    std::string getDescription() const;
    bool isSet() const { return alreadySet_; }
    bool isXorSet() const { return xorSet_; }
    /// Set by a token (or the configuration file) of its own, not only through its exclusive group.
    bool isSetByItself() const { return alreadySet_ && !xorSet_; }
    bool isValueRequired() const { return valueRequired_; }
    void setRequireLabel(const std::string& label) { requireLabel_ = label; }
    void forceRequired() { required_ = true; }
    /// Marks the option as set through its exclusive group.
    void xorSet() {
        alreadySet_ = true;
        xorSet_ = true;
    }
    void setPrinter(std::shared_ptr<ArgPrinter> printer) { printer_ = std::move(printer); }
    char getDelimiter() const { return delimiter_; }
    void setDelimiter(char delimiter) { delimiter_ = delimiter; }
    /// While allowed, a switch that is on accepts its token once more (the second pass over
    /// the command line after a configuration file); value options always do.
    virtual void allowSettingAgain(bool /*allow*/) {}

protected:
    /// Throws SpecificationException for a flag longer than one character, a flag "-", "--"
    /// or " " (except for "ignore_rest"), or a name that begins with "-" or holds a space.
    Arg(const std::string& flag, const std::string& name, const std::string& description, bool required,
        bool valueRequired, std::shared_ptr<Visitor> visitor);

    /// trimFlag's split; true when a delimiter was found at index 2 or later.
    bool splitAtDelimiter(std::string& flag, std::string& value) const;

    std::string flag_;
    std::string name_;
    std::string description_;
    bool required_;
    std::string requireLabel_ = "required";
    bool valueRequired_;
    bool alreadySet_ = false;
    std::shared_ptr<Visitor> visitor_;
    std::shared_ptr<ArgPrinter> printer_;
    bool ignoreable_ = true;
    bool xorSet_ = false;
    bool acceptsMultipleValues_ = false;
    char delimiter_ = ' ';
};

}  // namespace TCLAPS
