#pragma once
// The description of one input data set that every reading node starts from.

#include "vexo/algorithm/spectral-characteristics/peak_width_estimation.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/io/data_format_detection.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vexo::io {

/// A retention-time segment of the acquisition.
struct CalibrationSegment {
    int id = 0;
    double firstTime = 0.0;  ///< seconds
    double lastTime = 0.0;   ///< seconds
    bool isCalibrationSegment = false;
};

struct MsInputInfo {
    std::string sampleName;
    std::string fileName;      ///< as given by the "filename" parameter
    std::string analysisName;  ///< name of the directory holding the file
    DataFormat::type dataFormat = DataFormat::ruv;
    std::string polarity;   ///< "positive" or "negative"
    bool denoised = false;  ///< denoised during acquisition
    std::int32_t instrumentFamily = 65535;
    std::string instrumentType = "oTOF";
    vexo::algorithm::PeakWidthEstimator peakWidthEstimation;
    std::int32_t msmsType = 0;  ///< 0 none, 2 AutoMsms, 8 DORIX
    std::uint64_t numberMsSpectra = 0;
    std::uint64_t numberMsmsSpectra = 0;
    std::uint64_t numberPrecursors = 0;
    boost::optional<vexo::io::calibration::CalibrationStateSelector> calibrationStateSelector;
    /// The first opening of the run, with a first or last choice, used no stored calibration
    /// state (its reader answered no uuid, so the selector stays unpinned): every later opening
    /// of the run opens no calibration store either (selectorForReading).
    bool noStoredCalibrationState = false;
    std::vector<CalibrationSegment> calibrationSegments;
    /// Lower end of the acquired m/z range of the MS data; empty when the data set does not record it.
    boost::optional<double> lowestMz;
    /// Upper end of the acquired m/z range of the MS data; empty when the data set does not record it.
    boost::optional<double> highestMz;
};

}  // namespace vexo::io

namespace vexo::io::nupf {
using vexo::io::CalibrationSegment;
using vexo::io::DataFormat;
using vexo::io::MsInputInfo;

/// The directory part of a file name (before its last '/' or '\'), empty when
/// there is no separator.
std::string parentDirectory(const std::string& fileName);
/// The name the outputs of the acquisition file `fileName` are named after: the last element of
/// its directory once empty and "." elements are dropped and "x/.." folded ("x.d/.", "x.d//",
/// "./x.d/" and "x.d/../x.d" all give "x.d"). Where that leaves no element, or only "..", the
/// directory is named as pwd shows it: from $PWD when that names the working directory (same
/// device and inode), else from the physical directory; a name given through a symbolic link
/// keeps the link's name. Empty for the root directory; the file name itself when it has no
/// directory part.
std::string analysisNameOf(const std::string& fileName);
/// The selector with which a reader opens the data set after the run's first opening: none where
/// that opening used no stored state (noStoredCalibrationState) for the run's first or last
/// choice, else calibrationStateSelector.
inline boost::optional<vexo::io::calibration::CalibrationStateSelector> selectorForReading(const MsInputInfo& info) {
    return vexo::io::calibration::selectorForLaterOpening(info.calibrationStateSelector, info.noStoredCalibrationState);
}
/// A UTF-8 path as a wide string.
std::wstring widePath(const std::string& path);
}  // namespace vexo::io::nupf
