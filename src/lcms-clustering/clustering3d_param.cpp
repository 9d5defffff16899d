#include "vexo/algorithm/lcms-clustering/clustering3d_param.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"
#include "vexo/sys/parse_number.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <variant>
#include <vector>

namespace vexo::algorithm::timsclustering {

namespace {

using Member = std::variant<bool Clustering3DParam::*, int Clustering3DParam::*, float Clustering3DParam::*,
                            double Clustering3DParam::*>;

struct Field {
    const char* name;
    Member member;
    bool nodeKey;
};

using P = Clustering3DParam;

/// Every setting in the parameter file's reading order.
const std::vector<Field>& fields() {
    static const std::vector<Field> all{
        {"parallel", &P::parallel, true},
        {"seed", &P::seed, false},
        {"numGenerations", &P::numGenerations, true},
        {"iterationsMultiplier", &P::iterationsMultiplier, true},
        {"samplingFactor", &P::samplingFactor, true},
        {"samplingFactorMultiplier", &P::samplingFactorMultiplier, false},
        {"minQuality", &P::minQuality, true},
        {"minSumg", &P::minSumg, true},
        {"sumgyPow", &P::sumgyPow, true},
        {"initRtSd", &P::initRtSd, true},
        {"initMobSd", &P::initMobSd, true},
        {"initMzSd", &P::initMzSd, true},
        {"minRtSd", &P::minRtSd, true},
        {"minMobSd", &P::minMobSd, true},
        {"minMzSd", &P::minMzSd, true},
        {"maxMzSd", &P::maxMzSd, true},
        {"convergeDelta", &P::convergeDelta, true},
        {"initConflictScaleSd", &P::initConflictScaleSd, true},
        {"conflictScaleSd", &P::conflictScaleSd, true},
        {"scaleSd", &P::scaleSd, true},
        {"scaleSdWide", &P::scaleSdWide, true},
        {"qualityScale1", &P::qualityScale1, true},
        {"qualityScale2", &P::qualityScale2, true},
        {"qualityScaleMax", &P::qualityScaleMax, true},
        {"aggregateScale1", &P::aggregateScale1, true},
        {"aggregateScale2", &P::aggregateScale2, true},
        {"maxDeltaFactor", &P::maxDeltaFactor, true},
        {"buckSizeRt", &P::buckSizeRt, false},
        {"buckSizeMob", &P::buckSizeMob, false},
        {"buckSizeMz", &P::buckSizeMz, false},
        {"mergeBuckSizeRt", &P::mergeBuckSizeRt, false},
        {"mergeBuckSizeMob", &P::mergeBuckSizeMob, false},
        {"mergeBuckSizeMz", &P::mergeBuckSizeMz, false},
        {"resolveBuckSizeRt", &P::resolveBuckSizeRt, false},
        {"resolveBuckSizeMob", &P::resolveBuckSizeMob, false},
        {"resolveBuckSizeMz", &P::resolveBuckSizeMz, false},
        {"allToOut", &P::allToOut, false},
        {"doPlotting", &P::doPlotting, false},
        {"plotSampling", &P::plotSampling, false},
        {"plotRt0", &P::plotRt0, false},
        {"plotRt1", &P::plotRt1, false},
        {"plotMob0", &P::plotMob0, false},
        {"plotMob1", &P::plotMob1, false},
        {"plotMz0", &P::plotMz0, false},
        {"plotMz1", &P::plotMz1, false},
        {"plotJitterRt", &P::plotJitterRt, false},
        {"plotJitterMob", &P::plotJitterMob, false},
        {"plotJitterMz", &P::plotJitterMz, false},
        {"doTraceRect", &P::doTraceRect, false},
        {"traceId", &P::traceId, false},
        {"traceRt0", &P::traceRt0, false},
        {"traceRt1", &P::traceRt1, false},
        {"traceMob0", &P::traceMob0, false},
        {"traceMob1", &P::traceMob1, false},
        {"traceMz0", &P::traceMz0, false},
        {"traceMz1", &P::traceMz1, false},
    };
    return all;
}

/// The printing order differs from the file's: the resolve grid comes before the merge grid.
const std::vector<const char*>& printOrder() {
    static const std::vector<const char*> order{"parallel",          "seed",
                                                "numGenerations",    "iterationsMultiplier",
                                                "samplingFactor",    "samplingFactorMultiplier",
                                                "minQuality",        "minSumg",
                                                "sumgyPow",          "initRtSd",
                                                "initMobSd",         "initMzSd",
                                                "minRtSd",           "minMobSd",
                                                "minMzSd",           "maxMzSd",
                                                "convergeDelta",     "initConflictScaleSd",
                                                "conflictScaleSd",   "scaleSd",
                                                "scaleSdWide",       "qualityScale1",
                                                "qualityScale2",     "qualityScaleMax",
                                                "aggregateScale1",   "aggregateScale2",
                                                "maxDeltaFactor",    "buckSizeRt",
                                                "buckSizeMob",       "buckSizeMz",
                                                "resolveBuckSizeRt", "resolveBuckSizeMob",
                                                "resolveBuckSizeMz", "mergeBuckSizeRt",
                                                "mergeBuckSizeMob",  "mergeBuckSizeMz",
                                                "allToOut",          "doPlotting",
                                                "plotSampling",      "plotRt0",
                                                "plotRt1",           "plotMob0",
                                                "plotMob1",          "plotMz0",
                                                "plotMz1",           "plotJitterRt",
                                                "plotJitterMob",     "plotJitterMz",
                                                "doTraceRect",       "traceId",
                                                "traceRt0",          "traceRt1",
                                                "traceMob0",         "traceMob1",
                                                "traceMz0",          "traceMz1"};
    return order;
}

const Field& fieldNamed(const std::string& name) {
    for (const auto& f : fields()) {
        if (name == f.name) return f;
    }
    throwLogic("no traced clustering setting " + name);
}

std::string nodeKey(const char* name) { return std::string("C3D") + name; }

constexpr std::size_t kLineBuffer = 100000;

}  // namespace

VariableReader::VariableReader(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return;
    std::vector<char> buffer(kLineBuffer);
    while (true) {
        in.getline(buffer.data(), static_cast<std::streamsize>(kLineBuffer));
        if (in.gcount() >= static_cast<std::streamsize>(kLineBuffer - 1))
            std::cout << "buffer too small !!!" << std::endl;
        if (in.fail() || in.bad()) break;
        const std::string line(buffer.data());
        if (!line.empty() && line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ok_ = true;
}

const std::string& VariableReader::find(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) throwRuntime("VariableReader: key not found: " + key);
    return it->second;
}

int VariableReader::getInt(const std::string& key) const { return sys::parseLeadingNumber<int>(find(key)); }
double VariableReader::getDouble(const std::string& key) const { return sys::parseLeadingNumber<double>(find(key)); }

void Clustering3DParam::declareParameters(nupf::ParameterSet& set) {
    const Clustering3DParam defaults;
    for (const auto& f : fields()) {
        if (!f.nodeKey) continue;
        std::visit([&](auto member) { set.addParameter(nodeKey(f.name), "", boost::any(defaults.*member), false); },
                   f.member);
    }
    set.addParameter("C3DparamFile", "", boost::any(std::string()), false);
}

void Clustering3DParam::readParameters(const nupf::IParameterSet& set) {
    for (const auto& f : fields()) {
        if (!f.nodeKey) continue;
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                this->*member = set.getParameterValue<T>(nodeKey(f.name));
            },
            f.member);
    }
    const auto file = set.getParameterValue<std::string>("C3DparamFile");
    if (!file.empty()) readFile(file);
    scaleSdWideSquared = scaleSdWide * scaleSdWide;
}

void Clustering3DParam::readFile(const std::string& path) {
    const VariableReader reader(path);
    if (!reader.ok()) throwRuntime("Clustering3DParam: parameter file not found: " + path);
    for (const auto& f : fields()) {
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                if constexpr (std::is_same_v<T, bool>) {
                    this->*member = reader.getInt(f.name) != 0;
                } else if constexpr (std::is_same_v<T, int>) {
                    this->*member = reader.getInt(f.name);
                } else {
                    this->*member = static_cast<T>(reader.getDouble(f.name));
                }
            },
            f.member);
    }
    scaleSdWideSquared = scaleSdWide * scaleSdWide;
}

void Clustering3DParam::print(const logging::Logger& logger) const {
    if (!logger.isEnabled(logging::Level::INFO)) return;
    std::ostringstream os;
    os << "TimsClustering3D parameters: ";
    bool first = true;
    for (const char* name : printOrder()) {
        os << (first ? "" : ", ") << name << ": ";
        first = false;
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(this->*member)>;
                if constexpr (std::is_same_v<T, bool>) {
                    os << (this->*member ? 1 : 0);
                } else {
                    os << this->*member;
                }
            },
            fieldNamed(name).member);
    }
    VEXO_LOG_INFO(logger) << os.str();
}

std::string Clustering3DParam::firstViolation() const {
    std::ostringstream os;
    const auto violation = [&](const char* name, const char* rule, auto value) {
        const Field& f = fieldNamed(name);
        const std::string key = f.nodeKey ? nodeKey(name) : std::string(name);
        os << key << " must be " << rule << " (" << key << " = " << value << ")";
        return os.str();
    };
    // Settings the traced clustering computes with: finite, and sizes and widths positive.
    static const char* const finite[] = {
        "iterationsMultiplier", "samplingFactorMultiplier", "minQuality",      "minSumg",       "sumgyPow",
        "convergeDelta",        "initConflictScaleSd",      "conflictScaleSd", "qualityScale1", "qualityScale2",
        "qualityScaleMax",      "aggregateScale1",          "aggregateScale2", "maxDeltaFactor"};
    static const char* const positive[] = {
        "buckSizeRt",        "buckSizeMob",     "buckSizeMz",       "resolveBuckSizeRt", "resolveBuckSizeMob",
        "resolveBuckSizeMz", "mergeBuckSizeRt", "mergeBuckSizeMob", "mergeBuckSizeMz",   "initRtSd",
        "initMobSd",         "initMzSd",        "minRtSd",          "minMobSd",          "minMzSd",
        "maxMzSd",           "scaleSd",         "scaleSdWide"};
    for (const char* name : finite) {
        const double v = this->*std::get<double P::*>(fieldNamed(name).member);
        if (!std::isfinite(v)) return violation(name, "finite", v);
    }
    for (const char* name : positive) {
        const double v = this->*std::get<double P::*>(fieldNamed(name).member);
        if (!(v > 0) || !std::isfinite(v)) return violation(name, "positive and finite", v);
    }
    if (numGenerations < 0) return violation("numGenerations", "at least 0", numGenerations);
    // Each generation samples every divisor-th peak: the divisor must be at least 1.
    for (int j = 0; j < numGenerations; ++j) {
        const double divisor = samplingFactor * std::pow(samplingFactorMultiplier, numGenerations - 1 - j);
        if (!(divisor >= 1.0)) {
            std::ostringstream rule;
            rule << "such that every generation's divisor samplingFactor * samplingFactorMultiplier^(numGenerations - "
                    "1 - j) "
                    "is at least 1 (generation "
                 << j << ": " << divisor << ")";
            const std::string r = rule.str();
            return violation("samplingFactor", r.c_str(), samplingFactor);
        }
    }
    return {};
}

}  // namespace vexo::algorithm::timsclustering
