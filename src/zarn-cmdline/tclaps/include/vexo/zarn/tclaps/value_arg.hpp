#pragma once
// An option with one value of type T: int, double, std::string, std::vector<int>,
// std::vector<double> or std::vector<std::vector<double>>. The value comes from the next
// token ("--input x"), or after the delimiter in the same token ("input=x" in the file).

#include "vexo/zarn/tclaps/arg.hpp"
#include "vexo/zarn/tclaps/constraint.hpp"

#include <memory>
#include <string>
#include <vector>

namespace TCLAPS {

/// A value option. A later occurrence overrides an earlier one after the line
/// "Argument already set - overwriting: <toString>" on standard output. Conversion and
/// constraint errors are thrown as ArgException family errors naming this option; a list
/// text that cannot be read throws std::runtime_error "<toString> -- <list error>". A value
/// that fails leaves the option's value unchanged. Main thread only.
template <class T>
class ValueArg : public Arg {
public:
    ValueArg(const std::string& flag, const std::string& name, const std::string& description, bool required, T value,
             const std::string& typeDesc, std::shared_ptr<Visitor> visitor = nullptr);
    ValueArg(const std::string& flag, const std::string& name, const std::string& description, bool required, T value,
             std::shared_ptr<Constraint<T>> constraint, std::shared_ptr<Visitor> visitor = nullptr);

    boost::any getValueAsAny() const override { return boost::any(value_); }
    bool processValueText(const std::string& text) override;
    bool processArg(int* i, std::vector<std::string>& args) override;
    std::string shortID(const std::string& valueText = "val") const override;
    std::string longID(const std::string& valueText = "val") const override;
    void reset() override;
    /// "name=value": doubles as the shortest text that reads back to the same double
    /// ("1221.990637", "1.7976931348623157e+308"), lists in their list form, "name=" for an empty text.
    void print() override;

    const T& getValue() const { return value_; }
    const std::string& getTypeDesc() const { return typeDesc_; }
    /// The value as the configuration file writes it.
    std::string valueText() const;
    /// The text that the value was last read from (command line or configuration file); empty
    /// while the option holds its default.
    const std::string& givenText() const { return givenText_; }

private:
    /// Reads the text into the value and applies the constraint.
    void extractAndCheck(const std::string& text);
    /// "name=" in the configuration file: the empty text for a string option.
    void takeEmptyValue();
    void checkConstraint(const T& candidate) const;

    T value_;
    T defaultValue_;
    std::string typeDesc_;
    std::shared_ptr<Constraint<T>> constraint_;
    std::string givenText_;
};

extern template class ValueArg<int>;
extern template class ValueArg<double>;
extern template class ValueArg<std::string>;
extern template class ValueArg<std::vector<int>>;
extern template class ValueArg<std::vector<double>>;
extern template class ValueArg<std::vector<std::vector<double>>>;

}  // namespace TCLAPS
