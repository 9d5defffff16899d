#pragma once
// The instrument's calibrator file "Calibrator.ovu" of an older-format
// acquisition: reference calibrations per polarity and lock-mass calibrations per
// spectrum, handed to the converter of the older format.
//
//   CalibratorOvuReader reader;
//   if (reader.open(directory / "Calibrator.ovu"))
//       reader.getCalibrator(spectrumIndex, CalibratorOvuReader::EPolarity(polarityCode), calibrator);

#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/io/ovu_reader/framing.hpp>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>

namespace vexo::io {

namespace ovu_reader {
class CDataFileCalibrationOrganizer;
}

class CalibratorOvuReader {
public:
    using EPolarity = ovu_reader::EPolarity;

    CalibratorOvuReader();
    ~CalibratorOvuReader();
    CalibratorOvuReader(const CalibratorOvuReader&) = delete;
    CalibratorOvuReader& operator=(const CalibratorOvuReader&) = delete;

    /// Loads the file; false when it is missing, not a regular file, cannot be
    /// opened or has an unknown file version. Loading errors are thrown.
    bool open(const boost::filesystem::path& path);

    /// May replace `calibrator` by the spectrum's lock-mass calibration or by the
    /// reference calibration of the polarity adapted to it; true when the file
    /// decided the spectrum's calibration.
    bool getCalibrator(std::uint64_t spectrum, EPolarity polarity,
                       vexo::calibration::ICalibrationTransformatorPtr& calibrator) const;

    const ovu_reader::CDataFileCalibrationOrganizer& organizer() const { return *organizer_; }

private:
    std::unique_ptr<ovu_reader::CDataFileCalibrationOrganizer> organizer_;
};

}  // namespace vexo::io
