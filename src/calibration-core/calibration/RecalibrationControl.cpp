/*
 * Refits a mass calibration so that measured masses land on known reference masses. The references
 * are set first; a run then matches them to the measured masses within a relative tolerance,
 * refits a clone of the transformator on the matched pairs, and repeats with a shrinking
 * tolerance, keeping only passes that succeed. The run stores masses before and after, the
 * calibrant entries and a result code in members, and the two query methods read these, so they
 * describe the latest run.
 */
#include <vexo/calibration/calibration/RecalibrationControl.hpp>

#include <vexo/calibration/calibration/Calibrators.hpp>
#include <vexo/calibration/transformation/CalibrationTOFUtilities.hpp>
#include <vexo/diag/stack_trace.hpp>

#include <algorithm>
#include <cmath>

namespace vexo::calibration::Calibration {

bool RecalibrationControl::SetReferenceMasses(const std::vector<double>& masses) {
    referenceMasses_.clear();
    for (double m : masses) {
        // Near-zero references are dropped because matching and the error statistics divide by the
        // reference mass.
        if (std::fabs(m) > 1e-6) referenceMasses_.push_back(m);
    }
    entries_.resize(referenceMasses_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) entries_[i].referenceMass = referenceMasses_[i];
    return true;
}

// Any type not listed throws. RecalibrateTransformator doesn't catch this, so the exception
// reaches its caller before the caller's masses or transformator have been changed.
ICalibrationMode::ModeId RecalibrationControl::GetCalibModeByCalibratorType(
    const boost::shared_ptr<ICalibrationTransformator>& transformator) const {
    switch (transformator->GetTransformatorType()) {
        case 1:
        case 8:
        case 9:
        case 12:
        case 13: return static_cast<ICalibrationMode::ModeId>(6);
        case 4: return static_cast<ICalibrationMode::ModeId>(0);
        default: VEXO_THROW(std::runtime_error("unsupported calibration mode for recalibration"));
    }
}

// Picks for each reference the nearest mass by relative distance in parts per million: reference
// 1000 and mass 1000.005 are 5 apart. The comparison is strict, so a distance equal to the
// tolerance doesn't match. The two output vectors stay parallel and follow the order of the
// entries, while peakIndex refers to the sorted copy, which equals the caller's index only if the
// caller's masses ascend.
int RecalibrationControl::MatchCalibrants(double tolerance, std::vector<CalibrantEntry>& entries,
                                          const std::vector<double>& masses, std::vector<double>& matchedMasses,
                                          std::vector<double>& matchedReferences) {
    std::vector<double> sorted(masses);
    std::sort(sorted.begin(), sorted.end());
    matchedMasses.clear();
    matchedReferences.clear();
    int count = 0;
    for (CalibrantEntry& entry : entries) {
        const double r = entry.referenceMass;
        double best = tolerance;
        int candidate = -1;
        for (std::size_t j = 0; j < sorted.size(); ++j) {
            const double d = std::fabs((r - sorted[j]) / r * 1e6);
            if (d < best) {
                best = d;
                candidate = static_cast<int>(j);
            } else if (candidate >= 0 && d > best) {
                break;
            }
        }
        if (candidate >= 0) {
            matchedMasses.push_back(sorted[static_cast<std::size_t>(candidate)]);
            matchedReferences.push_back(r);
            entry.peakIndex = candidate;
            entry.state = 1;
            entry.distance = best;
            ++count;
        } else {
            entry.peakIndex = -1;
            entry.state = 0;
        }
    }
    return count;
}

// Works on a clone, so the transformator passed in keeps its own constants; c0 and c1 are carried
// over and only c2 is replaced.
boost::shared_ptr<ICalibrationTransformator> RecalibrationControl::withFixedC2(
    const boost::shared_ptr<ICalibrationTransformator>& transformator) const {
    auto copy = cloneShared(transformator);
    Utilities::CalibrationTOFUtilities utilities;
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
    utilities.GetMainCalibConstants(copy, c0, c1, c2);
    utilities.SetMainCalibConstants(copy, c0, c1, fixedC2_);
    return copy;
}

// Turns a failed fit into false. The transformator is assigned only after the fit has returned, so
// on failure the caller's pointer still refers to the old one.
bool RecalibrationControl::RecalibrateWithMode(boost::shared_ptr<ICalibrationTransformator>& transformator, int mode,
                                               const std::vector<double>& raws,
                                               const std::vector<double>& references) const {
    try {
        const auto calibrator = createCalibrator(*transformator);
        const auto refitted =
            calibrator->Recalibrate(*transformator, references, raws, static_cast<ICalibrationMode::ModeId>(mode));
        transformator = cloneShared(refitted);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

int RecalibrationControl::RecalibrateTransformator(std::vector<double>& masses,
                                                   boost::shared_ptr<ICalibrationTransformator>& transformator) {
    // Ascending order is required because peakIndex, found in a sorted copy, is later used to
    // index massesIn_ directly.
    if (!std::is_sorted(masses.begin(), masses.end())) {
        VEXO_THROW(std::invalid_argument("RecalibrationControl: the masses must be in ascending order"));
    }
    // Two separate clones: the iteration may replace working_, while backup_ keeps the starting
    // state for a run in which no pass is accepted.
    working_ = cloneShared(transformator);
    backup_ = cloneShared(transformator);
    log_.str("");
    log_.clear();
    massesIn_ = masses;
    massesOut_ = masses;
    const ICalibrationMode::ModeId mode = GetCalibModeByCalibratorType(working_);
    log_ << " No cycle" << '\n' << '\n' << "ReCalibration:" << '\n';

    std::vector<double> q(masses);
    result_ = IterateRecalibration(tolerance_, working_, q, mode);
    if (result_ == 1) {
        massesOut_ = q;
    } else {
        massesOut_ = massesIn_;
        working_ = backup_;
    }
    log_ << '\n' << " RecalibResult     = " << result_ << '\n';
    masses = massesOut_;
    // The caller gets its own clone, so later changes to it don't reach working_. After a failed
    // run this is a clone of the original calibration, and the masses come back unchanged.
    transformator = cloneShared(working_);
    return result_;
}

// Returns 1 if at least one pass was accepted, otherwise 0. An accepted pass replaces working, q
// and entries_ together; a rejected one leaves all three as they were, and the next, tighter pass
// still runs.
int RecalibrationControl::IterateRecalibration(double x, boost::shared_ptr<ICalibrationTransformator>& working,
                                               std::vector<double>& q, ICalibrationMode::ModeId mode) {
    const auto start = cloneShared(working);
    const std::vector<double> q0(q);
    // Ascending references make the first and last matched reference the ends of the covered
    // range, which the span below relies on.
    std::stable_sort(entries_.begin(), entries_.end(), [](const CalibrantEntry& a, const CalibrantEntry& b) {
        return a.referenceMass < b.referenceMass;
    });
    std::vector<double> matchedMasses, matchedReferences;
    // Matching on entries_ itself overwrites the states of an earlier run, so no entry keeps state
    // 2 if every pass fails.
    MatchCalibrants(x, entries_, q, matchedMasses, matchedReferences);
    log_ << "Start iteration" << '\n';

    double v = x;
    double w = 2.0 * toleranceFloor_;
    int result = 0;
    bool succeeded = false;
    for (int i = 0; i < iterations_; ++i) {
        // A pass runs only while the tolerance is still falling. With x = 100, a floor of 20 and a
        // factor of 0.5 the passes use 100, 50, 25 and 20; after that v stays equal to w and the
        // remaining rounds do nothing.
        if (i == 0 || v < w) {
            std::vector<CalibrantEntry> g(entries_);
            const int found = MatchCalibrants(v, g, q, matchedMasses, matchedReferences);
            log_ << "    iter" << i << "       dError=" << v << "  num=" << found << '\n';

            boost::shared_ptr<ICalibrationTransformator> refit;
            bool ok = false;
            // leastMatches_ has to be at least 1, since front() and back() need a non-empty
            // vector.
            if (found >= leastMatches_) {
                std::vector<double> raws;
                // The current working calibration produced q, so it is the one that must turn the
                // matched masses back into raw values.
                working->MassToRaw(matchedMasses, raws);
                refit = cloneShared(start);
                const double first = matchedReferences.front();
                const double last = matchedReferences.back();
                const double span = std::fabs(last - first);
                // True if the span is wide and some reference lies well away from both ends. With
                // wideSpan_ = 600, references 500, 800 and 1200 qualify: the span is 700, and 800
                // is more than 100 from each end.
                const bool inner =
                    span > wideSpan_ && std::any_of(matchedReferences.begin(), matchedReferences.end(), [&](double r) {
                        return std::fabs(r - first) > wideSpan_ / 6.0 && std::fabs(last - r) > wideSpan_ / 6.0;
                    });
                if (useFixedC2_) refit = withFixedC2(refit);
                const int refitMode = inner ? (useFixedC2_ ? 3 : static_cast<int>(mode)) : (span > mediumSpan_ ? 3 : 2);
                ok = RecalibrateWithMode(refit, refitMode, raws, matchedReferences);
            }
            // With no accepted pass so far, the starting calibration with the fixed c2 stands in
            // for a fit. It must still pass the shift check, and then counts as a success even if
            // too few references matched.
            if (!ok && !succeeded && useFixedC2_) {
                refit = withFixedC2(start);
                ok = true;
            }
            if (ok) {
                std::vector<double> m;
                bool failed = false;
                try {
                    std::vector<double> raws;
                    working->MassToRaw(q, raws);
                    refit->RawToMass(raws, m);
                    if (skipShiftCheck_ != 1) {
                        for (std::size_t k = 0; k < m.size(); ++k) {
                            // Shifts are measured against the input masses, not the previous pass,
                            // so small steps can't add up beyond x. With x = 50, a mass of 1000
                            // may move by 0.05. Multiplying instead of dividing keeps a zero mass
                            // valid here.
                            if (std::fabs(m[k] - q0[k]) * 1e6 > std::fabs(q0[k] * x)) {
                                if (!succeeded) {
                                    const double deviation = q0[k] > 1e-8 ? (m[k] - q0[k]) * 1e6 / q0[k] : m[k] - q0[k];
                                    log_ << " check fail m= " << q0[k] << " " << m[k] << " " << deviation << " " << x
                                         << '\n';
                                }
                                failed = true;
                                break;
                            }
                        }
                    }
                } catch (const std::exception&) {
                    failed = true;
                }
                if (!failed) {
                    for (CalibrantEntry& e : g) {
                        // State 2 marks matches that took part in an accepted pass;
                        // GetErrorStatistics counts only these.
                        if (e.state == 1) e.state = 2;
                    }
                    entries_ = g;
                    q = m;
                    working = cloneShared(refit);
                    result = 1;
                    succeeded = true;
                }
            }
            w = v;
        }
        v = std::max(toleranceFloor_, v * shrinkFactor_);
    }
    return result;
}

// Matches afresh against the output masses, on a copy, so the stored entries keep the states of
// the run. Entry numbers are positions in entries_, which a run sorts by reference mass. Residuals
// are signed, reference minus output mass, in mass units; only the mean uses absolute values.
void RecalibrationControl::GetMatchedPairs(double tolerance, std::vector<double>& massesBefore,
                                           std::vector<double>& massesAfter, std::vector<double>& referencesMatched,
                                           std::vector<unsigned int>& entryNumbers, std::vector<double>& residuals,
                                           double& meanAbsoluteResidual) const {
    massesBefore.clear();
    massesAfter.clear();
    referencesMatched.clear();
    entryNumbers.clear();
    residuals.clear();
    std::vector<CalibrantEntry> g(entries_);
    std::vector<double> matchedMasses, matchedReferences;
    MatchCalibrants(tolerance, g, massesOut_, matchedMasses, matchedReferences);
    double sum = 0.0;
    for (std::size_t e = 0; e < g.size(); ++e) {
        const int index = g[e].peakIndex;
        if (index < 0 || static_cast<std::size_t>(index) >= massesOut_.size() ||
            static_cast<std::size_t>(index) >= massesIn_.size()) {
            continue;
        }
        const auto k = static_cast<std::size_t>(index);
        massesBefore.push_back(massesIn_[k]);
        massesAfter.push_back(massesOut_[k]);
        referencesMatched.push_back(g[e].referenceMass);
        entryNumbers.push_back(static_cast<unsigned int>(e));
        residuals.push_back(g[e].referenceMass - massesOut_[k]);
        sum += std::fabs(residuals.back());
    }
    meanAbsoluteResidual = residuals.empty() ? 0.0 : sum / static_cast<double>(residuals.size());
}

// Both values are in parts per million and divide by count - 1: errors of 3 and 4 give sqrt(25 /
// 1) = 5. Below two entries they are 0, which avoids dividing by zero, though count still reports
// the true number. The return value is the result code of the last run.
int RecalibrationControl::GetErrorStatistics(unsigned int& count, double& rmsBefore, double& rmsAfter) const {
    double before = 0.0, after = 0.0;
    count = 0;
    for (const CalibrantEntry& e : entries_) {
        if (e.state != 2 || e.peakIndex < 0) continue;
        const auto k = static_cast<std::size_t>(e.peakIndex);
        if (k >= massesIn_.size() || k >= massesOut_.size()) continue;
        const double r = e.referenceMass;
        const double db = (r - massesIn_[k]) / r * 1e6;
        const double da = (r - massesOut_[k]) / r * 1e6;
        before += db * db;
        after += da * da;
        ++count;
    }
    rmsBefore = count < 2 ? 0.0 : std::sqrt(before / (count - 1));
    rmsAfter = count < 2 ? 0.0 : std::sqrt(after / (count - 1));
    return result_;
}

}  // namespace vexo::calibration::Calibration
