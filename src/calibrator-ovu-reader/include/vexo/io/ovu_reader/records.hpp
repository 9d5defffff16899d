#pragma once
// The records of "Calibrator.ovu" and their loaders: calibration status records,
// lock-mass calibrations, reference calibrators, calibrator managers and the
// top-level organizer. Each loader reads one object at the stream position and
// leaves the position behind it.

#include "vexo/io/ovu_reader/framing.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexo::io::ovu_reader {

using vexo::calibration::ICalibrationTransformatorPtr;

// ---------------------------------------------------------------------------------------------------------------
// Calibration status records

struct CalibrationQualityCheck {
    ICalibrationTransformatorPtr calibrator;
    std::vector<double> seriesA, seriesB;
    double value = 0.0;
    std::vector<double> seriesC, seriesD, seriesE, seriesF;
};
binaryio::IBinaryBase& operator>>(binaryio::IBinaryBase& in, CalibrationQualityCheck& check);

/// Skips a date-and-time record with its zone part.
struct CDateTimeTZI {};
binaryio::IBinaryBase& operator>>(binaryio::IBinaryBase& in, CDateTimeTZI&);

class CCalibrationStatus {
public:
    struct CalibrationData {
        std::vector<double> series1, series2, series3, series4;
        std::vector<float> singlePrecisionSeries;
        std::vector<double> series6;
        double value1 = 0.0, value2 = 0.0, value3 = 0.0;
    };

    void ExtractFromBlob(binaryio::IBinaryBase& in);

    std::uint32_t firstNumber = 0;
    std::string description;
    std::string spectrumDescription;
    std::vector<float> spectrumValues;
    ICalibrationTransformatorPtr firstCalibrator, secondCalibrator;
    std::uint32_t secondNumber = 65535;
    std::string note;
    std::vector<CalibrationData> calibrationData;
    std::int32_t polarity = -1;
    CMSMSInfo::EMSMSType msmsType = 0;
    CalibrationQualityCheck qualityCheck;
    ICalibrationTransformatorPtr firstReferenceCalibrator, secondReferenceCalibrator;
    std::string spectrumId;
    std::string chromatogramId;
};
binaryio::IBinaryBase& operator>>(binaryio::IBinaryBase& in, CCalibrationStatus::CalibrationData& data);

class CCalibrationContainer {
public:
    void ExtractFromBlob(binaryio::IBinaryBase& in);
    const std::vector<CCalibrationStatus>& statuses() const { return statuses_; }

private:
    std::vector<CCalibrationStatus> statuses_;
};

// ---------------------------------------------------------------------------------------------------------------
// Lock-mass calibrations

class CReferenceMassList {
public:
    struct Entry {
        std::string text;
        double mass = 0.0;
        std::int32_t number = 0;
        std::string secondText;
    };

    void ExtractFromBlob(binaryio::IBinaryBase& in);

    std::string name = "ESI";
    std::string description = "<not set>";
    std::vector<Entry> entries;
    bool flag = false;
};

class CKelpMethodMSLockMassRecalibrationParams {
public:
    void ExtractFromBlob(binaryio::IBinaryBase& in);

    bool unusedFlag = false;
    CReferenceMassList referenceMassList;
    CReferenceMassList workingReferenceMassList;
    bool referenceMassListLoaded = false;
    double firstParameter = 0.1;
    double secondParameter = 100.0;
};

class CLockMassCalibrationMgr {
public:
    class CCalibrationData {
    public:
        void ExtractFromBlob(binaryio::IBinaryBase& in);
        ICalibrationTransformatorPtr calibrator;
    };

    void ExtractFromBlob(binaryio::IBinaryBase& in);

    /// The calibrator of spectrum `spectrum` (counted from 0), possibly empty;
    /// std::out_of_range "Spectrum number out of range." beyond the entries.
    const ICalibrationTransformatorPtr& GetCalibrationPtr(const unsigned int spectrum) const;
    bool HasCalibrations() const { return !entries_.empty(); }

    const boost::shared_ptr<CKelpMethodMSLockMassRecalibrationParams>& parameters() const { return parameters_; }
    std::size_t entryCount() const { return entries_.size(); }
    const CCalibrationContainer& statusRecords() const { return statusRecords_; }

private:
    boost::shared_ptr<CKelpMethodMSLockMassRecalibrationParams> parameters_;
    std::vector<CCalibrationData> entries_;
    CCalibrationContainer statusRecords_;
};

// ---------------------------------------------------------------------------------------------------------------
// Reference calibrators and calibrator managers

class CReferenceCalibrator {
public:
    void ExtractFromBlob(binaryio::IBinaryBase& in);

    std::int32_t polarity = 0;
    CMSMSInfo::EMSMSType msmsType = 0;
    ICalibrationTransformatorPtr calibrator;
};

class IReferenceCalibrators {
public:
    virtual ~IReferenceCalibrators() = default;
    virtual void Add(std::int32_t polarity, CMSMSInfo::EMSMSType msmsType,
                     const ICalibrationTransformatorPtr& calibrator) = 0;
    /// The first entry for the polarity (2 on either side matches any); `out`
    /// points to its calibrator pointer, or is null when there is none.
    virtual bool Find(std::int32_t polarity, CMSMSInfo::EMSMSType msmsType,
                      const ICalibrationTransformatorPtr*& out) const = 0;
    virtual void Merge(const IReferenceCalibrators& other) = 0;
    virtual void Append(const IReferenceCalibrators& other) = 0;
    virtual std::int32_t GetProperty() const = 0;
    virtual void SetProperty(std::int32_t value) = 0;
    virtual void ExtractFromBlob(binaryio::IBinaryBase& in) = 0;
    virtual bool IsEmpty() const = 0;
    virtual const CCalibrationContainer& GetCalibrationContainer() const = 0;
    virtual CCalibrationContainer& GetCalibrationContainer() = 0;
};

class CReferenceCalibrators : public IReferenceCalibrators {
public:
    void Add(std::int32_t polarity, CMSMSInfo::EMSMSType msmsType,
             const ICalibrationTransformatorPtr& calibrator) override;
    bool Find(std::int32_t polarity, CMSMSInfo::EMSMSType msmsType,
              const ICalibrationTransformatorPtr*& out) const override;
    void Merge(const IReferenceCalibrators& other) override;
    void Append(const IReferenceCalibrators& other) override;
    std::int32_t GetProperty() const override { return property_; }
    void SetProperty(std::int32_t value) override { property_ = value; }
    void ExtractFromBlob(binaryio::IBinaryBase& in) override;
    bool IsEmpty() const override { return entries_.empty(); }
    const CCalibrationContainer& GetCalibrationContainer() const override { return container_; }
    CCalibrationContainer& GetCalibrationContainer() override { return container_; }

    const std::vector<CReferenceCalibrator>& entries() const { return entries_; }

private:
    void CompareKeys(const CReferenceCalibrator& a, const CReferenceCalibrator& b) const;

    std::vector<CReferenceCalibrator> entries_;
    std::int32_t property_ = 1;
    CCalibrationContainer container_;
};

class ICalibratorManager {
public:
    virtual ~ICalibratorManager() = default;
    virtual void ExtractFromBlobClean(binaryio::IBinaryBase& in) = 0;
    virtual int GetKind() const = 0;
};

class CSingleCalibratorManager : public ICalibratorManager {
public:
    void ExtractFromBlobClean(binaryio::IBinaryBase& in) override;
    int GetKind() const override { return 0; }
};

class CMultiCalibratorManager : public ICalibratorManager {
public:
    void ExtractFromBlobClean(binaryio::IBinaryBase& in) override;
    int GetKind() const override { return 1; }
};

// ---------------------------------------------------------------------------------------------------------------
// The top-level record

class CDataFileCalibrationOrganizer {
public:
    CDataFileCalibrationOrganizer();

    /// Not opened, nothing loaded, a new temperature compensator.
    void Reset();
    /// Resets, then loads the organizer record and marks the tree opened.
    void ExtractFromBlob(binaryio::IBinaryBase& in);

    /// Chooses the calibration of a spectrum: its lock-mass calibration, or the
    /// reference calibration of the polarity adapted to `calibrator`.
    bool GetCalibrator(unsigned int spectrum, EPolarity polarity, CMSMSInfo::EMSMSType msmsType,
                       ICalibrationTransformatorPtr& calibrator) const;
    bool RetrieveReferenceCalibrator(EPolarity polarity, CMSMSInfo::EMSMSType msmsType,
                                     const ICalibrationTransformatorPtr*& out) const;

    bool isOpened() const { return opened_; }
    bool useLockMassCalibration() const { return useLockMassCalibration_; }
    const boost::shared_ptr<CReferenceCalibrators>& referenceCalibrators() const { return referenceCalibrators_; }
    const CLockMassCalibrationMgr& lockMassCalibrationMgr() const { return lockMassCalibrationMgr_; }

private:
    boost::shared_ptr<CReferenceCalibrators> referenceCalibrators_;
    CLockMassCalibrationMgr lockMassCalibrationMgr_;
    bool useLockMassCalibration_ = false;
    vexo::calibration::ICalibrationTemperatureCompensatorPtr temperatureCompensator_;
    bool opened_ = false;
};

/// Makes `calibrator` a transformator of the reference's type where a conversion
/// exists; false (nothing changed) otherwise.
bool ConvertCalibratorToReferenceType(int referenceType, ICalibrationTransformatorPtr& calibrator);
/// Replaces `calibrator` by the reference's fit on the calibrator's instrument
/// constants, or by its temperature compensation against a compensated reference.
void AdaptCalibratorToReference(ICalibrationTransformatorPtr& calibrator, const ICalibrationTransformatorPtr& reference,
                                const vexo::calibration::ICalibrationTemperatureCompensatorPtr& compensator);

/// The largest object stream that is loaded (256 MiB).
inline constexpr std::uint32_t MaxObjectStreamSize = 256u * 1024u * 1024u;

}  // namespace vexo::io::ovu_reader
