#pragma once
// Adds one calibration state to the "calibration.sqlite" of an acquisition.
//
//   CalibrationWriterSqlite writer(analysisDirectory, "nupf");
//   writer.setEssentialCalibrationInformation(false, info);
//   writer.addFrameTransformators(1, *mzTrafo, *mobilityTrafo, true);
//   ...
//   writer.commit();
//   std::string key = writer.getCalibrationStateKey();
//
// The writer holds the store's write lock from construction to destruction (WAL
// journal: readers go on reading the last committed data). Nothing is visible
// before `commit`; destroying the writer rolls back everything written since the
// last commit (without any commit: the whole state). After a failed operation the
// writer is to be destroyed.

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/tims/transformator.hpp>
#include <vexo/io/calibration/essential_calibration_information.hpp>
#include <vexo/logging/logger.hpp>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::io::calibration {

/// Diagnostics of one lock-mass trace of a lock-mass recalibration.
struct LockMassCalibrationDiagnostic {
    double LockMass = 0.0;      ///< reference m/z
    float PercentFound = 0.0f;  ///< 0 ... 100
    std::vector<double> RetentionTimesInSeconds;
    std::vector<double> MassDeviationInDa;  ///< measured - reference for each spectrum, NaN where not found
};

class CalibrationWriterSqliteImpl;

class CalibrationWriterSqlite {
public:
    /// Creates the store when missing and opens a new state of `source`. Throws
    /// std::runtime_error for a missing directory, an incompatible store ("Invalid
    /// sqlite format in <path>") or a lock held by another writer for longer than
    /// the busy timeout. `busyTimeoutMs` replaces the default waiting time for
    /// locks (1000 ms on a store this writer created, 60000 ms otherwise).
    CalibrationWriterSqlite(const boost::filesystem::path& analysisDirectory, const std::string& source,
                            boost::optional<int> busyTimeoutMs = boost::none);
    ~CalibrationWriterSqlite();
    CalibrationWriterSqlite(const CalibrationWriterSqlite&) = delete;
    CalibrationWriterSqlite& operator=(const CalibrationWriterSqlite&) = delete;

    /// The m/z calibration of a frame (frames count from 1). With `fillGaps`, the
    /// frames between the previous one and this one are mapped to the previous
    /// frame's calibration. A frame given twice throws "Transformator already set
    /// for id <frame>".
    void addFrameMzTransformator(std::int64_t frameId, const vexo::calibration::ICalibrationTransformator& mzTrafo,
                                 bool fillGaps);
    void addFrameMzTransformator(std::int64_t frameId, const vexo::calibration::ICalibrationTransformatorPtr& mzTrafo,
                                 bool fillGaps);
    /// The m/z and the mobility calibration of a frame; identical mobility
    /// calibrations share one stored row.
    void addFrameTransformators(std::int64_t frameId, const vexo::calibration::ICalibrationTransformator& mzTrafo,
                                const vexo::calibration::tims::ITransformator& mobilityTrafo, bool fillGaps);
    void addFrameTransformators(std::int64_t frameId, const vexo::calibration::ICalibrationTransformatorPtr& mzTrafo,
                                const vexo::calibration::tims::ITransformator& mobilityTrafo, bool fillGaps);

    /// Maps frames first ... last to the calibration of frame `sourceFrame`.
    void cloneFrameMzTransformator(std::int64_t sourceFrame, std::int64_t firstFrame, std::int64_t lastFrame);
    void cloneMobilityTransformator(std::int64_t sourceFrame, std::int64_t firstFrame, std::int64_t lastFrame);

    void addLockMassDiagnostic(const LockMassCalibrationDiagnostic& diagnostic);
    /// The 25 calibration-information values of one polarity (once per polarity).
    void setEssentialCalibrationInformation(bool negativePolarity, const EssentialCalibrationInformation& info);

    /// Makes everything written so far durable and opens the next transaction.
    /// Never throws once the data is durable.
    void commit();

    /// The Key (uuid) of the new state.
    std::string getCalibrationStateKey() const;

private:
    template <class F>
    void guardedFrameOperation(std::int64_t frameId, F&& operation);

    logging::Logger logger_;
    boost::filesystem::path analysisDirectory_;
    boost::filesystem::path filePath_;
    std::unique_ptr<CalibrationWriterSqliteImpl> impl_;
};

}  // namespace vexo::io::calibration
