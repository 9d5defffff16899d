#pragma once
// Settings of the traced 3D clustering: 25 of them are node parameters (prefix "C3D"),
// all 56 can come from a key=value parameter file.

#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace vexo::algorithm::timsclustering {

/// The key=value lines of one parameter file. A line starting with '#' or without '='
/// is skipped; key and value are not trimmed; a later key replaces an earlier one.
class VariableReader {
public:
    /// Loads the file; a file that cannot be opened leaves the reader empty and not ok().
    /// A line of 99,999 characters or more prints "buffer too small !!!" on standard
    /// output; a longer one ends the reading.
    explicit VariableReader(const std::string& path);

    bool ok() const { return ok_; }
    /// The value's numeric prefix as the C library reads it in the "C" locale (0 when
    /// there is none), whatever the process locale. Throw std::runtime_error
    /// "VariableReader: key not found: <key>" for a missing key.
    int getInt(const std::string& key) const;
    double getDouble(const std::string& key) const;
    const std::map<std::string, std::string>& values() const { return values_; }

private:
    const std::string& find(const std::string& key) const;

    std::map<std::string, std::string> values_;
    bool ok_ = false;
};

/// The traced clustering's settings; defaults as listed.
struct Clustering3DParam {
    bool parallel = true;
    int seed = 1;
    int numGenerations = 5;
    double iterationsMultiplier = 1.0;
    int samplingFactor = 12;
    double samplingFactorMultiplier = 2.0;
    double minQuality = 1.1;
    double minSumg = 10.0;
    double sumgyPow = 1.5;
    double initRtSd = 4.0;
    double initMobSd = 0.014;
    double initMzSd = 0.01;
    double minRtSd = 2.0;
    double minMobSd = 0.01;
    double minMzSd = 0.007;
    double maxMzSd = 1000000.0;
    double convergeDelta = 0.03;
    double initConflictScaleSd = 2.0;
    double conflictScaleSd = 1.0;
    double scaleSd = 2.5;
    double scaleSdWide = 3.0;
    double qualityScale1 = 2.0;
    double qualityScale2 = 10.0;
    double qualityScaleMax = 3.0;
    double aggregateScale1 = 1.7;
    double aggregateScale2 = 20.0;
    double maxDeltaFactor = 3.5;
    double buckSizeRt = 1000000.0;
    double buckSizeMob = 1000000.0;
    double buckSizeMz = 0.05;
    double resolveBuckSizeRt = 20.0;
    double resolveBuckSizeMob = 0.2;
    double resolveBuckSizeMz = 0.1;
    double mergeBuckSizeRt = 160.0;
    double mergeBuckSizeMob = 100000.0;
    double mergeBuckSizeMz = 0.2;
    bool allToOut = false;
    bool doPlotting = false;
    int plotSampling = 1;
    float plotRt0 = 0, plotRt1 = 0;
    float plotMob0 = 0, plotMob1 = 0;
    double plotMz0 = 0, plotMz1 = 0;
    double plotJitterRt = 0.5;
    double plotJitterMob = 0.0007;
    double plotJitterMz = 0.0025;
    bool doTraceRect = false;
    int traceId = -1;
    float traceRt0 = 0, traceRt1 = 0;
    float traceMob0 = 0, traceMob1 = 0;
    double traceMz0 = 0, traceMz1 = 0;
    /// scaleSdWide squared; recomputed after every reading.
    double scaleSdWideSquared = 9.0;

    /// Adds the 25 "C3D" settings and "C3DparamFile" (no description, not required, no constraint).
    static void declareParameters(nupf::ParameterSet& set);
    /// Reads the 25 node settings, then the file named by "C3DparamFile" when it is not empty.
    /// Errors of the set and of readFile propagate (settings read before stay read).
    void readParameters(const nupf::IParameterSet& set);
    /// Reads all 56 settings from the file, in order. Throws std::runtime_error
    /// "Clustering3DParam: parameter file not found: <path>" or the reader's key-not-found error.
    void readFile(const std::string& path);
    /// One INFO record "TimsClustering3D parameters: parallel: 1, seed: 1, ...".
    void print(const logging::Logger& logger) const;
    bool isTracing() const { return doTraceRect || traceId >= 0; }
    /// The first violated rule of the traced clustering's settings as
    /// "<key> must be <rule> (<key> = <value>)", or an empty text.
    std::string firstViolation() const;
};

}  // namespace vexo::algorithm::timsclustering
