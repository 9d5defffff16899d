#pragma once
// Where recalibrations of an older-format data set come from: the data set's
// calibration store ("calibration.sqlite") and the instrument's calibrator file
// ("Calibrator.ovu"). The library reaches both through these interfaces; the
// program installs the implementations with setCalibrationSources.

#include <vexo/io/ruv2sql/transformator_from_blob.hpp>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexo::io {

/// The calibration state a selector chose.
struct CalibrationSelection {
    int mode = 2;  // 1 first, 2 last, 3 lastIncomplete, 4 uuid
    boost::optional<std::string> uuid;
    boost::optional<std::string> source;
};

/// Choice of one calibration state of the calibration store.
class CalibrationStateSelector {
public:
    virtual ~CalibrationStateSelector() = default;
    virtual bool namesUuid() const = 0;
    virtual bool admitsIncomplete() const = 0;
    virtual void setAnalysisInfo(std::int64_t frameCount, bool positivePresent, bool negativePresent,
                                 bool mobilityCalibrationsRequired) = 0;
    virtual CalibrationSelection getSelection() const = 0;
};

/// A calibration store open on the chosen state.
class CalibrationStoreReader {
public:
    virtual ~CalibrationStoreReader() = default;
    virtual bool hasFrameCalibrators() const = 0;
    virtual TransformatorPtr getMzTrafo(std::uint64_t spectrumId) const = 0;
    virtual TransformatorPtr getCompensatedMzTrafo(std::uint64_t spectrumId, bool negativePolarity, double t1,
                                                   double t2, bool withTemperatureCompensation) const = 0;
    virtual std::string getCalibrationStateUuid() const = 0;
};

/// Reader of the instrument's calibrator file.
class CalibratorFileReader {
public:
    virtual ~CalibratorFileReader() = default;
    virtual bool open(const boost::filesystem::path& path) = 0;
    /// polarity: 0 positive, 1 negative.
    virtual bool getCalibrator(std::uint64_t spectrumIndex, int polarity, TransformatorPtr& transformator) = 0;
};

struct TemperatureCompensationInfo {
    std::vector<double> temperatures;
    std::vector<double> coefficients;
    int mode = 0;
};

struct CalibrationSources {
    /// Empty result when the store cannot be opened or has no matching state.
    std::function<std::unique_ptr<CalibrationStoreReader>(const boost::filesystem::path& acquisitionDirectory,
                                                          CalibrationStateSelector& selector)>
        createStoreReader;
    std::function<std::unique_ptr<CalibratorFileReader>()> createCalibratorFileReader;
    std::function<TemperatureCompensationInfo(const TransformatorPtr&)> temperatureCompensationInfo;
};

/// Installs the calibration sources and returns the previous ones. Without a store
/// reader factory every store counts as having no matching state; without a
/// calibrator-file reader factory the calibrator file is never used.
CalibrationSources setCalibrationSources(CalibrationSources sources);
CalibrationSources getCalibrationSources();

}  // namespace vexo::io
