// Option values into the parameters of the top-level workflow: every key that an option row of
// the table names (and the fixed ones) is set in the order the rows give it, in the parameter's
// own type, converted as the row says.

#include "option_table.hpp"

#include "vexo/algorithm/lcms-calibration/calibration_model.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/zarn/zarn-cmdline/zarn_cmd_line.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace vexo::zarn {
namespace {

constexpr std::size_t kNoOption = static_cast<std::size_t>(-1);
constexpr std::string_view kNoParameterText = "n/a";

/// One key to set: the target and the table index of the option that feeds it (kNoOption for a
/// fixed value).
struct Setting {
    const TargetKey* target;
    std::size_t option;
};

std::vector<std::string> calibrationModelNames() {
    std::vector<std::string> names;
    for (auto model : {algorithm::CalibrationModel::EnhancedQuadratic, algorithm::CalibrationModel::Quadratic,
                       algorithm::CalibrationModel::Linear, algorithm::CalibrationModel::LinearMinimalPeaks}) {
        names.push_back(algorithm::CalibrationModel::toString(model));
    }
    return names;
}

/// The keys that the chosen feature finder's run sets, in the order of setting.
std::vector<Setting> settingsFor(bool lcms) {
    const auto applies = [lcms](const TargetKey& target) {
        return target.order != 0 && (target.finder == Finder::Both || (target.finder == Finder::Lcms) == lcms);
    };
    std::vector<Setting> settings;
    const auto rows = optionTable();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        for (const TargetKey& target : rows[index].keys) {
            if (applies(target)) settings.push_back({&target, index});
        }
    }
    for (const TargetKey& target : fixedKeys()) {
        if (applies(target)) settings.push_back({&target, kNoOption});
    }
    std::sort(settings.begin(), settings.end(),
              [](const Setting& a, const Setting& b) { return a.target->order < b.target->order; });
    return settings;
}

/// The value of one key; empty when the key is not set.
boost::any valueOf(const ZarnCmdLine& cmdLine, const Setting& setting) {
    const std::size_t index = setting.option;
    switch (setting.target->conversion) {
        case Conversion::Copy:
            // A switch has no value object of its own.
            if (optionTable()[index].kind == OptionKind::Switch) return isOnAt(cmdLine, index);
            return cmdLine.options()[index]->getValueAsAny();
        case Conversion::Negate: return !isOnAt(cmdLine, index);
        case Conversion::OrStoreMonoisotopic:
            return isOnAt(cmdLine, index) || isOnAt(cmdLine, option::kStoreMonoisotopicPeaks);
        case Conversion::EnableDenoising: return valueAt<std::string>(cmdLine, index) != "off";
        case Conversion::DenoisingMode: {
            const std::string& mode = valueAt<std::string>(cmdLine, index);
            return mode == "off" ? boost::any() : boost::any(mode);
        }
        case Conversion::AtLeastOne: return std::max(valueAt<int>(cmdLine, index), 1);
        case Conversion::RecalibParameter: {
            const std::string& text = valueAt<std::string>(cmdLine, index);
            return text == kNoParameterText ? std::string() : text;
        }
        case Conversion::FixedOne: return 1;
        case Conversion::FixedTrue: return true;
        case Conversion::FixedCalibrationModels: return calibrationModelNames();
    }
    throw std::logic_error("unknown conversion");
}

}  // namespace

void ZarnCmdLine::fillParameterSet(nupf::ParameterSet& parameters) const {
    const bool lcms = getFeatureFinderType() == "3d";
    const std::string prefix = lcms ? "ZarnWorkflow" : "MerleWorkflow";
    for (const Setting& setting : settingsFor(lcms)) {
        const boost::any value = valueOf(*this, setting);
        if (value.empty()) continue;
        const std::string_view key = setting.target->key;
        const std::string fullKey = key.front() == '.' ? prefix + std::string(key) : std::string(key);
        try {
            parameters.setParameterValue(fullKey, value);
        } catch (const nupf::ParameterException& e) {
            // The parameter's own text is a dump of its internals: name the option instead.
            if (setting.option == kNoOption) throw;
            VEXO_THROW(std::runtime_error(options_[setting.option]->toString() + ": " + e.message()));
        }
    }
}

}  // namespace vexo::zarn
