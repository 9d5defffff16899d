#pragma once
// The events the nodes of the calibration workflows raise or report, and the lists the nodes
// declare.

namespace vexo::nupf_calibration::events {

inline constexpr const char* kFileDoesntExist = "FileDoesntExist";
inline constexpr const char* kFileCannotOpen = "FileCannotOpen";
inline constexpr const char* kDataCorrupt = "DataCorrupt";
inline constexpr const char* kFrameDataMissing = "FrameDataMissing";
inline constexpr const char* kUnsuitableData = "UnsuitableData";
inline constexpr const char* kMassAcquisitionRangeVaries = "MassAcquisitionRangeVaries";
inline constexpr const char* kReferenceCalibratorMissing = "ReferenceCalibratorMissing";
inline constexpr const char* kNotEnoughCalibrants = "NotEnoughCalibrants";
inline constexpr const char* kReaderException = "ReaderException";
inline constexpr const char* kProcessFramesError = "ProcessFramesError";
inline constexpr const char* kInvalidParameters = "InvalidParameters";
inline constexpr const char* kMobilityCalibrationError = "MobilityCalibrationError";
inline constexpr const char* kReferenceTransformatorMissing = "ReferenceTransformatorMissing";
inline constexpr const char* kUnsupportedCalibrationStrategy = "UnsupportedCalibrationStrategy";
inline constexpr const char* kCalibrantSpectraRTWindowInvalid = "CalibrantSpectraRTWindowInvalid";
inline constexpr const char* kWriteCalibrationIoError = "WriteCalibrationIoError";

/// The events of "ReadTimsCalibrants": the reading's twelve and the three its reference check
/// and mobility refit report.
inline constexpr const char* kReadTimsCalibrantsEvents[] = {kFileDoesntExist,
                                                            kFileCannotOpen,
                                                            kDataCorrupt,
                                                            kFrameDataMissing,
                                                            kUnsuitableData,
                                                            kMassAcquisitionRangeVaries,
                                                            kReferenceCalibratorMissing,
                                                            kNotEnoughCalibrants,
                                                            kReaderException,
                                                            kProcessFramesError,
                                                            kInvalidParameters,
                                                            kMobilityCalibrationError,
                                                            kReferenceTransformatorMissing,
                                                            kUnsupportedCalibrationStrategy,
                                                            kCalibrantSpectraRTWindowInvalid};

/// Events of "ReadTimsCalibrants" that end the run.
inline constexpr const char* kReadingAborts[] = {kFileDoesntExist, kFileCannotOpen, kDataCorrupt, kFrameDataMissing,
                                                 kUnsuitableData};

/// Events of "ReadTimsCalibrants" after which the acquisition goes on: the mass path is complete,
/// and the frames keep their old mobility calibration.
inline constexpr const char* kReadingContinues[] = {
    kReferenceCalibratorMissing,    kMassAcquisitionRangeVaries,     kNotEnoughCalibrants,
    kReferenceTransformatorMissing, kUnsupportedCalibrationStrategy, kCalibrantSpectraRTWindowInvalid};

}  // namespace vexo::nupf_calibration::events
