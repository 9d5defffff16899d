#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include "option_rules.hpp"
#include "option_table.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/zarn/tclaps/arg_exception.hpp"
#include "vexo/zarn/tclaps/constraint.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace vexo::zarn {
namespace {

using TCLAPS::RangeConstraint;
using TCLAPS::ValueArg;
using TCLAPS::ValuesConstraint;

/// The constraint objects, each made once and shared by the options that name it; the value
/// lists are made right before the first option that uses them.
struct Constraints {
    std::shared_ptr<RangeConstraint<int>> c1 = std::make_shared<RangeConstraint<int>>(0, 100);
    std::shared_ptr<RangeConstraint<double>> c2 =
        std::make_shared<RangeConstraint<double>>(0.0, std::numeric_limits<double>::max());
    std::shared_ptr<ValuesConstraint<std::string>> c3, c4, c5;

    std::shared_ptr<ValuesConstraint<std::string>> values(OptionLimit limit) {
        const auto make = [](std::shared_ptr<ValuesConstraint<std::string>>& c, std::vector<std::string> allowed) {
            if (!c) c = std::make_shared<ValuesConstraint<std::string>>(std::move(allowed));
            return c;
        };
        switch (limit) {
            case OptionLimit::C3: return make(c3, {"3d", "4d"});
            case OptionLimit::C4: return make(c4, {"topN", "threshold"});
            case OptionLimit::C5: return make(c5, {"Da", "ppm"});
            default: throw std::logic_error("not a list of values");
        }
    }
};

template <class T>
std::shared_ptr<TCLAPS::Arg> makeValueOption(const OptionRow& row, T value) {
    return std::make_shared<ValueArg<T>>(std::string(row.flag), std::string(row.name), std::string(row.help),
                                         row.required, std::move(value), std::string(row.typeText));
}

template <class T>
std::shared_ptr<TCLAPS::Arg> makeConstrained(const OptionRow& row, T value,
                                             std::shared_ptr<TCLAPS::Constraint<T>> constraint) {
    return std::make_shared<ValueArg<T>>(std::string(row.flag), std::string(row.name), std::string(row.help),
                                         row.required, std::move(value), std::move(constraint));
}

std::shared_ptr<TCLAPS::Arg> makeOption(const OptionRow& row, Constraints& constraints) {
    switch (row.kind) {
        case OptionKind::Switch:
            return std::make_shared<TCLAPS::SwitchArg>(std::string(row.flag), std::string(row.name),
                                                       std::string(row.help), false);
        case OptionKind::Int: {
            const int value = static_cast<int>(row.numberDefault);
            if (row.limit == OptionLimit::C1) return makeConstrained<int>(row, value, constraints.c1);
            return makeValueOption<int>(row, value);
        }
        case OptionKind::Double:
            if (row.limit == OptionLimit::C2) return makeConstrained<double>(row, row.numberDefault, constraints.c2);
            return makeValueOption<double>(row, row.numberDefault);
        case OptionKind::String: {
            std::string value(row.textDefault);
            if (row.limit != OptionLimit::None) {
                return makeConstrained<std::string>(row, std::move(value), constraints.values(row.limit));
            }
            return makeValueOption<std::string>(row, std::move(value));
        }
        case OptionKind::DoubleList: return makeValueOption<std::vector<double>>(row, {});
        case OptionKind::IntList: return makeValueOption<std::vector<int>>(row, {});
        case OptionKind::DoubleLists: return makeValueOption<std::vector<std::vector<double>>>(row, {});
    }
    throw std::logic_error("unknown option kind");
}

/// Whether the arguments choose "--ff 3d" (the last choice wins): a parse that fails early has not
/// read "ff" yet.
bool givesLcms(int argc, const char** argv) {
    bool lcms = false;
    for (int i = 1; i < argc; ++i) {
        const std::string token = argv[i];
        if (token == "--ff" && i + 1 < argc) lcms = std::string(argv[i + 1]) == "3d";
        if (token.rfind("--ff=", 0) == 0) lcms = token == "--ff=3d";
    }
    return lcms;
}

/// Whether the argument at `i` (from 2) follows the value of the input option: a second acquisition.
bool followsTheInput(int i, const char** argv) {
    const std::string option = argv[i - 2];
    return option == "-i" || option == "--input";
}

/// A parser refusal said as the program means it, or nothing to add: a value outside the range of
/// the parser's constraint names the range that the option's rule enforces (the constraint
/// "in [0,100]" of -c would name charges that the de-isotoping refuses), and a word after the
/// input's value says that a run reads one acquisition.
void explainParseError(const ZarnCmdLine& cmdLine, const TCLAPS::ArgException& e, int argc, const char** argv) {
    const std::string& error = e.error();
    const std::string valueStart = "Value '";
    const std::string valueEnd = "' does not meet constraint: ";
    if (error.rfind(valueStart, 0) == 0 && error.find(valueEnd) != std::string::npos) {
        const auto& options = cmdLine.options();
        for (std::size_t index = 0; index < options.size(); ++index) {
            const OptionRow& row = optionTable()[index];
            if (options[index]->toString() != e.id() || row.rule.kind == RuleKind::None) continue;
            const bool ionMobility = row.ionMobilityRule.kind != RuleKind::None && !givesLcms(argc, argv);
            const ValueRule& rule = ionMobility ? row.ionMobilityRule : row.rule;
            const std::string got = error.substr(valueStart.size(), error.find(valueEnd) - valueStart.size());
            VEXO_THROW(std::runtime_error(fmt::format("{}: must be {} (got {})", e.id(), rule.text, got)));
        }
    }
    if (error == "Couldn't find match for argument") {
        for (int i = 2; i < argc; ++i) {
            if (argv[i] != e.id() || !followsTheInput(i, argv)) continue;
            throw TCLAPS::CmdLineParseException(
                error + " (a run reads one acquisition: give -i one directory and run zarn once for each)", e.id());
        }
    }
}

}  // namespace

ZarnCmdLine::~ZarnCmdLine() {
    // The options go in the reverse order of their creation, the command line last.
    while (!options_.empty()) options_.pop_back();
    byName_.clear();
    cmd_.reset();
}

void ZarnCmdLine::setup() {
    const auto log = logging::Logger::getLogger("vexo.algorithm.zarn.setup");
    cmd_ = std::make_shared<TCLAPS::CmdLine>(kWelcomeMessage, ' ', "none");
    options_.clear();
    byName_.clear();
    try {
        Constraints constraints;
        for (const OptionRow& row : optionTable()) {
            std::shared_ptr<TCLAPS::Arg> option = makeOption(row, constraints);
            options_.push_back(option);
            byName_[std::string(row.name)] = option;
            if (row.registered) cmd_->add(option);
        }
    } catch (const TCLAPS::ArgParseException& e) {
        // The program goes on with what was built; definition errors (a taken flag or name)
        // are the program's own faults and leave.
        VEXO_LOG_ERROR(log) << "Error while parsing cmd line arguments: " << e.what();
    }
}

void ZarnCmdLine::parse(int argc, const char** argv) {
    try {
        parseInOrder(argc, argv);
    } catch (const TCLAPS::ArgException& e) {
        explainParseError(*this, e, argc, argv);
        throw;
    }
}

void ZarnCmdLine::parseInOrder(int argc, const char** argv) {
    if (!cmd_) {
        VEXO_LOG_ERROR(logging::Logger::getLogger("vexo.zarn.setup"))
            << "Cmdline object ptr not initialized. Can't parse.";
        return;
    }
    const auto given = [this](std::size_t index) {
        return index < options_.size() && options_[index]->isSetByItself();
    };

    try {
        cmd_->parseWithoutRequiredCheck(argc, argv);
    } catch (const TCLAPS::ArgException&) {
        // A configuration file may supply what the command line lacks, and the second pass
        // reports every bad token again; a written file must hold nothing but valid values.
        if (!given(option::kReadconfig) || given(option::kWrite)) throw;
    }

    if (given(option::kWrite)) {
        // A written file holds only values that a run takes.
        checkOptionValues(*this);
        const bool written = cmd_->writeConfigFile("zarn.config");
        throw TCLAPS::ExitException(written ? 0 : 1);
    }

    if (given(option::kReadconfig)) {
        cmd_->readConfigFile(valueAt<std::string>(*this, option::kReadconfig), true, '=');
        cmd_->parseAgain(argc, argv);
    } else {
        cmd_->checkRequired();
    }

    if (!given(option::kFeatureFinder)) VEXO_THROW(std::runtime_error("Missing argument: --ff [3d|4d]"));
    checkOptionValues(*this);
}

std::string ZarnCmdLine::getFeatureFinderType() const { return valueAt<std::string>(*this, option::kFeatureFinder); }

TCLAPS::CmdLine& ZarnCmdLine::cmdLine() const {
    if (!cmd_) throw std::logic_error("ZarnCmdLine: setup() has not run");
    return *cmd_;
}

std::shared_ptr<TCLAPS::Arg> ZarnCmdLine::option(const std::string& name) const {
    const auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

template <class T>
const T& ZarnCmdLine::value(const std::string& name) const {
    const auto arg = std::dynamic_pointer_cast<TCLAPS::ValueArg<T>>(option(name));
    if (!arg) throw std::logic_error("ZarnCmdLine: no value option '" + name + "' of that type");
    return arg->getValue();
}

bool ZarnCmdLine::isOn(const std::string& name) const {
    const auto arg = std::dynamic_pointer_cast<TCLAPS::SwitchArg>(option(name));
    if (!arg) throw std::logic_error("ZarnCmdLine: no switch '" + name + "'");
    return arg->getValue();
}

template const int& ZarnCmdLine::value<int>(const std::string&) const;
template const double& ZarnCmdLine::value<double>(const std::string&) const;
template const std::string& ZarnCmdLine::value<std::string>(const std::string&) const;
template const std::vector<int>& ZarnCmdLine::value<std::vector<int>>(const std::string&) const;
template const std::vector<double>& ZarnCmdLine::value<std::vector<double>>(const std::string&) const;
template const std::vector<std::vector<double>>& ZarnCmdLine::value<std::vector<std::vector<double>>>(
    const std::string&) const;

}  // namespace vexo::zarn
