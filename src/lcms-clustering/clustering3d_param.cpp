/*
 * Ties each setting of the traced clustering to its key in one table, and declares, reads, prints
 * and looks up settings through it. readParameters takes the node's values first and then lets an
 * optional parameter file replace them; readFile expects that file to hold each key of the table,
 * including those that are not node keys. Reading does not check ranges. That is left to
 * firstViolation, which the code running the clustering has to call before it uses the values.
 */
#include "vexo/algorithm/lcms-clustering/clustering3d_param.hpp"

#include "vexo/algorithm/lcms-clustering/tims_errors.hpp"
#include "vexo/nupf/parameters/parameter_table.hpp"
#include "vexo/sys/parse_number.hpp"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

namespace vexo::algorithm::timsclustering {

namespace {

using P = Clustering3DParam;
using nupf::row;

/// Settings that are node keys as well (prefix "C3D"); the others come only from the file.
constexpr unsigned kNodeKeys = 1u;
// The groups are bits of a mask, tested with & in firstViolation, so a new group needs a bit of
// its own.
constexpr unsigned kFileOnly = 2u;

/// Every setting in the parameter file's reading order; printed with the resolve grid before
/// the merge grid. Defaults are the record's.
const nupf::ParameterTable<P>& table() {
    // Built on the first call and kept until the program ends, so references to its rows, such as
    // those from fieldNamed, stay valid.
    static const nupf::ParameterTable<P> all({
        row("parallel", &P::parallel),
        row("seed", &P::seed).only(kFileOnly),
        row("numGenerations", &P::numGenerations),
        row("iterationsMultiplier", &P::iterationsMultiplier),
        row("samplingFactor", &P::samplingFactor),
        row("samplingFactorMultiplier", &P::samplingFactorMultiplier).only(kFileOnly),
        row("minQuality", &P::minQuality),
        row("minSumg", &P::minSumg),
        row("sumgyPow", &P::sumgyPow),
        row("initRtSd", &P::initRtSd),
        row("initMobSd", &P::initMobSd),
        row("initMzSd", &P::initMzSd),
        row("minRtSd", &P::minRtSd),
        row("minMobSd", &P::minMobSd),
        row("minMzSd", &P::minMzSd),
        row("maxMzSd", &P::maxMzSd),
        row("convergeDelta", &P::convergeDelta),
        row("initConflictScaleSd", &P::initConflictScaleSd),
        row("conflictScaleSd", &P::conflictScaleSd),
        row("scaleSd", &P::scaleSd),
        row("scaleSdWide", &P::scaleSdWide),
        row("qualityScale1", &P::qualityScale1),
        row("qualityScale2", &P::qualityScale2),
        row("qualityScaleMax", &P::qualityScaleMax),
        row("aggregateScale1", &P::aggregateScale1),
        row("aggregateScale2", &P::aggregateScale2),
        row("maxDeltaFactor", &P::maxDeltaFactor),
        row("buckSizeRt", &P::buckSizeRt).only(kFileOnly),
        row("buckSizeMob", &P::buckSizeMob).only(kFileOnly),
        row("buckSizeMz", &P::buckSizeMz).only(kFileOnly),
        row("mergeBuckSizeRt", &P::mergeBuckSizeRt).only(kFileOnly),
        row("mergeBuckSizeMob", &P::mergeBuckSizeMob).only(kFileOnly),
        row("mergeBuckSizeMz", &P::mergeBuckSizeMz).only(kFileOnly),
        row("resolveBuckSizeRt", &P::resolveBuckSizeRt).only(kFileOnly).after("buckSizeMz"),
        row("resolveBuckSizeMob", &P::resolveBuckSizeMob).only(kFileOnly).after("resolveBuckSizeRt"),
        row("resolveBuckSizeMz", &P::resolveBuckSizeMz).only(kFileOnly).after("resolveBuckSizeMob"),
        row("allToOut", &P::allToOut).only(kFileOnly),
        row("doPlotting", &P::doPlotting).only(kFileOnly),
        row("plotSampling", &P::plotSampling).only(kFileOnly),
        row("plotRt0", &P::plotRt0).only(kFileOnly),
        row("plotRt1", &P::plotRt1).only(kFileOnly),
        row("plotMob0", &P::plotMob0).only(kFileOnly),
        row("plotMob1", &P::plotMob1).only(kFileOnly),
        row("plotMz0", &P::plotMz0).only(kFileOnly),
        row("plotMz1", &P::plotMz1).only(kFileOnly),
        row("plotJitterRt", &P::plotJitterRt).only(kFileOnly),
        row("plotJitterMob", &P::plotJitterMob).only(kFileOnly),
        row("plotJitterMz", &P::plotJitterMz).only(kFileOnly),
        row("doTraceRect", &P::doTraceRect).only(kFileOnly),
        row("traceId", &P::traceId).only(kFileOnly),
        row("traceRt0", &P::traceRt0).only(kFileOnly),
        row("traceRt1", &P::traceRt1).only(kFileOnly),
        row("traceMob0", &P::traceMob0).only(kFileOnly),
        row("traceMob1", &P::traceMob1).only(kFileOnly),
        row("traceMz0", &P::traceMz0).only(kFileOnly),
        row("traceMz1", &P::traceMz1).only(kFileOnly),
    });
    return all;
}

// An unknown name is a programming error here, hence a logic error: names come from the literals
// in firstViolation and have to match a row's key exactly.
const nupf::ParameterRow<P>& fieldNamed(const std::string& name) {
    if (const auto* r = table().find(name)) return *r;
    throwLogic("no traced clustering setting " + name);
}

const char* const kNodePrefix = "C3D";

constexpr std::size_t kLineBuffer = 100000;

}  // namespace

// Reads key=value lines into a map. If the file cannot be opened, ok() stays false and the caller
// decides what to do.
VariableReader::VariableReader(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) return;
    std::vector<char> buffer(kLineBuffer);
    while (true) {
        in.getline(buffer.data(), static_cast<std::streamsize>(kLineBuffer));
        if (in.gcount() >= static_cast<std::streamsize>(kLineBuffer - 1))
            std::cout << "buffer too small !!!" << std::endl;
        // The test comes after the read so that the failed attempt at the end of the file is not
        // taken for a line. A last line without a newline sets just the end-of-file bit and is
        // still kept.
        if (in.fail() || in.bad()) break;
        const std::string line(buffer.data());
        // A comment needs its # in the first column; an indented one is treated like any other
        // line.
        if (!line.empty() && line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The first = splits the line, so a=b=c stores b=c under a. Blanks are not trimmed and
        // remain part of key and value. If a key occurs twice, the later line wins.
        values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Reports that the file was opened, not that it has the expected keys; a missing key shows up
    // later, in find.
    ok_ = true;
}

// Throws instead of falling back to a default, so an incomplete file is noticed. The reference
// points into the map and lives as long as the reader.
const std::string& VariableReader::find(const std::string& key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) throwRuntime("VariableReader: key not found: " + key);
    return it->second;
}

int VariableReader::getInt(const std::string& key) const { return sys::parseLeadingNumber<int>(find(key)); }
double VariableReader::getDouble(const std::string& key) const { return sys::parseLeadingNumber<double>(find(key)); }

void Clustering3DParam::declareParameters(nupf::ParameterSet& set) {
    table().declare(set, kNodeKeys, kNodePrefix);
    // Added by hand because it is no field of the record and has no row. readParameters asks for
    // it by the same literal, so both must change together.
    set.addParameter("C3DparamFile", "", boost::any(std::string()), false);
}

void Clustering3DParam::readParameters(const nupf::IParameterSet& set) {
    table().read(*this, set, kNodeKeys, kNodePrefix);
    const auto file = set.getParameterValue<std::string>("C3DparamFile");
    // Runs after the node's values are read, so the file wins for each setting it shares with the
    // node.
    if (!file.empty()) readFile(file);
    // A derived value that must follow each change of scaleSdWide; readFile repeats it for callers
    // that use it directly.
    scaleSdWideSquared = scaleSdWide * scaleSdWide;
}

void Clustering3DParam::readFile(const std::string& path) {
    const VariableReader reader(path);
    if (!reader.ok()) throwRuntime("Clustering3DParam: parameter file not found: " + path);
    // A default record serves just to show the type of each field; its values are not used.
    const Clustering3DParam defaults;
    // A key missing from the file throws in the middle of the loop, and the rows before it have
    // then already been assigned.
    for (const auto& r : table().rows()) {
        // Flags and counts are read as integers, the rest as real numbers.
        const boost::any declared = r.value(defaults);
        if (declared.type() == typeid(bool)) {
            // Any non-zero integer counts as true, so parallel=2 switches it on just as parallel=1
            // does.
            r.assign(*this, boost::any(reader.getInt(r.key) != 0));
        } else if (declared.type() == typeid(int)) {
            r.assign(*this, boost::any(reader.getInt(r.key)));
        } else {
            r.assign(*this, boost::any(reader.getDouble(r.key)));
        }
    }
    scaleSdWideSquared = scaleSdWide * scaleSdWide;
}

void Clustering3DParam::print(const logging::Logger& logger) const {
    // Returns early so that the text is not built when nobody would see it.
    if (!logger.isEnabled(logging::Level::INFO)) return;
    std::ostringstream os;
    os << "TimsClustering3D parameters: ";
    table().write(os, *this);
    VEXO_LOG_INFO(logger) << os.str();
}

// Returns the message for the first broken rule, or an empty string if all hold; runSteps turns a
// message into an exception. Finite settings are checked first, then positive ones, then the
// generations.
std::string Clustering3DParam::firstViolation() const {
    std::ostringstream os;
    const auto violation = [&](const char* name, const char* rule, auto value) {
        // The message uses the key as the user writes it: minQuality is reported as C3DminQuality,
        // while buckSizeRt, found just in the file, keeps its plain name.
        const bool nodeKey = (fieldNamed(name).groups & kNodeKeys) != 0;
        const std::string key = nodeKey ? kNodePrefix + std::string(name) : std::string(name);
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
        // any_cast to double throws for a field of another type, so just double settings may stand
        // in these two lists.
        const double v = boost::any_cast<double>(fieldNamed(name).value(*this));
        if (!std::isfinite(v)) return violation(name, "finite", v);
    }
    for (const char* name : positive) {
        const double v = boost::any_cast<double>(fieldNamed(name).value(*this));
        // Written as !(v > 0) so that NaN fails as well; the second test is there for infinity.
        if (!(v > 0) || !std::isfinite(v)) return violation(name, "positive and finite", v);
    }
    // Zero generations are accepted; the loop below then does not run and samplingFactor goes
    // unchecked.
    if (numGenerations < 0) return violation("numGenerations", "at least 0", numGenerations);
    // Each generation samples every divisor-th peak: the divisor must be at least 1.
    for (int j = 0; j < numGenerations; ++j) {
        // With factor 2, multiplier 3 and three generations the divisors are 18, 6 and 2. The last
        // one is samplingFactor itself, so that must be at least 1. A multiplier below 1 shrinks
        // the early divisors: with 0.5 the first is 2 * 0.25 = 0.5 and is refused.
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
