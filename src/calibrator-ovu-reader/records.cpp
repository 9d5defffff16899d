/*
 * Decodes a tagged, versioned binary object stream into calibration records and then picks or
 * adapts the calibrator for a spectrum. Records start with a header whose version decides which
 * fields follow, and fields carry no offsets, so even unused ones must be read in stream order or
 * the next header is misread. CDataFileCalibrationOrganizer is the root: its ExtractFromBlob loads
 * the reference calibrators and the lock-mass record, and marks itself opened only at the very
 * end. GetCalibrator refuses to work before that; it prefers an enabled lock-mass calibrator, and
 * otherwise converts the caller's calibrator and adapts it to the reference found for the
 * polarity.
 */
#include "vexo/io/ovu_reader/records.hpp"

#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/interfaces/cloneable.hpp>
#include <vexo/calibration/interfaces/constants/functional_temperaturecompensation.hpp>
#include <vexo/calibration/transformation/CalibrationTemperatureCompensator.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/serialization/blob.hpp>
#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>

#include <sstream>
#include <stdexcept>

namespace vexo::io::ovu_reader {

namespace cal = vexo::calibration;
using binaryio::IBinaryBase;
using binaryio::VersionNumber;

namespace {

const VersionNumber V0_1(0, 1), V0_2(0, 2), V0_3(0, 3), V1_0(1, 0), V1_1(1, 1), V1_2(1, 2), V1_3(1, 3);

/// Reads an array of objects: all elements are created, then read in order.
template <class T, class Read>
std::vector<T> readObjectArray(IBinaryBase& in, Read&& read) {
    // All elements exist before the first one is read, so T needs a default constructor. Callers
    // assign the returned vector, so when a read throws, their old contents stay as they were.
    const std::uint32_t count = readObjectArrayCount(in);
    std::vector<T> items(count);
    for (T& item : items) read(item);
    return items;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Calibration status records

IBinaryBase& operator>>(IBinaryBase& in, CalibrationQualityCheck& check) {
    const VersionNumber version = readObjectHeader(in, tags::calibrationQualityCheck());
    requireVersion(version, {V0_1, V0_2});
    // A 0.1 record has one more calibrator, read straight from the stream, ahead of the blob that
    // both versions carry. Leaving this read out would start the blob read at the wrong offset.
    if (version == V0_1) ExtractFromStream(in, check.calibrator);
    ReadBlobCalibrator(in, check.calibrator);
    in >> check.seriesA >> check.seriesB >> check.value >> check.seriesC >> check.seriesD >> check.seriesE >>
        check.seriesF;
    return in;
}

// Moves the stream past a date without keeping it, which is why the parameter has no name. Both
// the outer and the nested header must be exactly 1.0; a 1.1 header throws instead of being read
// on a guess.
IBinaryBase& operator>>(IBinaryBase& in, CDateTimeTZI&) {
    in >> binaryio::expected(tags::dateTimeTZI()) >> binaryio::expected(V1_0);
    in >> binaryio::expected(tags::dateTime()) >> binaryio::expected(V1_0);
    std::uint16_t year = 0, milliseconds = 0;
    std::uint8_t month = 0, day = 0, hour = 0, minute = 0;
    in >> year >> month >> day >> hour >> minute >> milliseconds;
    bool daylight = false;
    std::uint16_t zone = 0;
    in >> daylight >> zone;
    return in;
}

IBinaryBase& operator>>(IBinaryBase& in, CCalibrationStatus::CalibrationData& data) {
    const VersionNumber version = readObjectHeader(in, tags::calibrationData());
    requireVersion(version, {V0_1, V0_2, V0_3, V1_0});
    in >> data.series1 >> data.series2 >> data.series3 >> data.series4;
    // Versions 0.1 and 0.2 store this series in double precision, later ones in single precision.
    // The wide values go through a temporary and are narrowed one by one, so the member has the
    // same type whatever the version.
    if (version == V0_1 || version == V0_2) {
        std::vector<double> wide;
        in >> wide;
        data.singlePrecisionSeries.assign(wide.begin(), wide.end());
    } else {
        in >> data.singlePrecisionSeries;
    }
    in >> data.series6 >> data.value1;
    // Only 1.0 holds these two values; for older records the members keep what they had before the
    // read.
    if (version == V1_0) in >> data.value2 >> data.value3;
    return in;
}

void CCalibrationStatus::ExtractFromBlob(IBinaryBase& in) {
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader.calibrationStatus");
    const VersionNumber version = readObjectHeader(in, tags::calibrationStatus());
    requireVersion(version, {V0_1, V0_2, V0_3, V1_0, V1_1, V1_2, V1_3});
    VEXO_LOG_DEBUG(log) << "version = " << version.toString();
    // The number and the description come with 0.3; for 0.1 and 0.2 the spectrum description
    // follows the header directly.
    if (version >= V0_3) {
        in >> firstNumber >> description;
        VEXO_LOG_DEBUG(log) << " description = " << description;
    }
    in >> spectrumDescription >> spectrumValues;
    VEXO_LOG_DEBUG(log) << " spectrum description = " << spectrumDescription;
    // Versions 0.1 to 1.0 pass the check above but end here with an exception, after their
    // spectrum fields were read. Only 1.1 to 1.3 get to the calibrators below.
    if (version <= V1_0) throwUntestedCodePath();
    ReadBlobCalibrator(in, firstCalibrator);
    ReadBlobCalibrator(in, secondCalibrator);
    in >> secondNumber >> note;
    calibrationData = readObjectArray<CalibrationData>(in, [&](CalibrationData& d) { in >> d; });
    // One date is stored up to 1.1 and two from 1.2 on. Neither is kept, but both must be consumed
    // because polarity follows right behind them.
    CDateTimeTZI skipped;
    in >> skipped;
    if (version >= V1_2) in >> skipped;
    in >> polarity >> msmsType;
    VEXO_LOG_DEBUG(log) << " polarity = " << polarity << ", msmstype = " << msmsType;
    in >> qualityCheck;
    DeserializeReferenceCalibrator(in, firstReferenceCalibrator);
    DeserializeReferenceCalibrator(in, secondReferenceCalibrator);
    // The two ids exist in 1.3 only, so a record of 1.1 or 1.2 leaves them unset.
    if (version == V1_3) {
        in >> spectrumId >> chromatogramId;
        VEXO_LOG_DEBUG(log) << " spectrum id = " << spectrumId << ", chromatogram id = " << chromatogramId;
    }
}

void CCalibrationContainer::ExtractFromBlob(IBinaryBase& in) {
    const VersionNumber version = readObjectHeader(in, tags::calibrationStati());
    requireVersion(version, {V0_1});
    // The lambda captures the stream, so each status continues where the previous one ended. A
    // single status that throws makes the whole container fail and leaves statuses_ unchanged.
    statuses_ = readObjectArray<CCalibrationStatus>(in, [&](CCalibrationStatus& s) { s.ExtractFromBlob(in); });
}

// ---------------------------------------------------------------------------------------------------------------
// Lock-mass calibrations

void CReferenceMassList::ExtractFromBlob(IBinaryBase& in) {
    const VersionNumber version = readObjectHeader(in, tags::referenceMassList());
    requireVersion(version, {V0_1, V1_0});
    in >> name >> description;
    std::uint32_t count = 0;
    in >> count;
    // An entry takes at least a string header, its mass and its number.
    binaryio::checkedByteCount(in, count, 20);
    // The count must pass the check above before this allocation. A count of 4294967295 in a short
    // stream thus ends in an exception and not in a request for that many entries. The assign also
    // removes entries of an earlier read.
    entries.assign(count, Entry{});
    for (Entry& e : entries) {
        in >> e.text >> e.mass >> e.number;
        // Entries of 0.1 have three fields, those of 1.0 a fourth. Reading the fourth from a 0.1
        // list would eat into the next entry.
        if (version == V1_0) in >> e.secondText;
    }
}

void CKelpMethodMSLockMassRecalibrationParams::ExtractFromBlob(IBinaryBase& in) {
    const VersionNumber version = readObjectHeader(in, tags::lockMassRecalibrationParams());
    requireVersion(version, {V0_1, V0_2, V0_3, V1_0});
    in >> firstParameter;
    referenceMassList.ExtractFromBlob(in);
    // What follows the list depends on the version: nothing for 0.1, a flag for 0.2, the flag and
    // then a parameter with a number for 0.3, and only the parameter with the number for 1.0. The
    // flag and the number are read just to keep the position.
    if (version == V0_2 || version == V0_3) {
        bool dropped = false;
        in >> dropped;
    }
    if (version == V0_3 || version == V1_0) {
        std::uint32_t dropped = 0;
        in >> secondParameter >> dropped;
    }
    // The working list starts as a copy of the list just read. Both lines come last, so a read
    // that throws does not set the loaded mark.
    workingReferenceMassList = referenceMassList;
    referenceMassListLoaded = true;
}

void CLockMassCalibrationMgr::CCalibrationData::ExtractFromBlob(IBinaryBase& in) {
    const VersionNumber version = readObjectHeader(in, tags::lockMassCalibrationData());
    requireVersion(version, {V1_0, V1_1, V1_2, V1_3});
    std::uint32_t hasCalibrator = 0;
    in >> hasCalibrator;
    // Without the flag no calibrator bytes follow and the member is left alone. That is also how a
    // 1.0 entry can load, since its calibrator branch ends in an exception.
    if (hasCalibrator != 0) {
        calibrator.reset();
        if (version == V1_0) {
            std::string text;
            in >> text;
            std::istringstream stream(text);
            std::string word;
            stream >> word;
            throwUntestedCodePath();
        } else if (version == V1_1) {
            std::vector<std::uint8_t> bytes;
            in >> bytes;
            // Version 1.1 decodes the bytes directly, so an undecodable blob fails the whole load.
            // The later versions go through ReadBlobCalibrator, where such a blob leaves the entry
            // with an empty calibrator and the load goes on.
            calibrator = cal::deserializeFromRuvBlob(bytes);
        } else {
            ReadBlobCalibrator(in, calibrator);
        }
    }
    // Entries up to 1.2 may have a whole status record attached. It is parsed into a temporary
    // just to find its end, so an error inside it still fails the load.
    if (version <= V1_2) {
        std::uint32_t hasStatus = 0;
        in >> hasStatus;
        if (hasStatus != 0) {
            CCalibrationStatus dropped;
            dropped.ExtractFromBlob(in);
        }
    }
}

void CLockMassCalibrationMgr::ExtractFromBlob(IBinaryBase& in) {
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader.lockMassCalibrationMgr");
    const VersionNumber version = readObjectHeader(in, tags::lockMassCalibrationMgr());
    requireVersion(version, {V1_0, V1_1});
    VEXO_LOG_DEBUG(log) << " version = " << version.toString();
    bool hasParameters = false;
    in >> hasParameters;
    if (hasParameters) {
        // The parameters are filled through a local pointer and stored afterwards, so parameters_
        // never points to a half-read object.
        auto parameters = boost::make_shared<CKelpMethodMSLockMassRecalibrationParams>();
        parameters->ExtractFromBlob(in);
        parameters_ = parameters;
    }
    // The position in this array is the spectrum number that GetCalibrationPtr takes, so entries
    // without a calibrator must keep their place.
    entries_ = readObjectArray<CCalibrationData>(in, [&](CCalibrationData& d) { d.ExtractFromBlob(in); });
    VEXO_LOG_DEBUG(log) << " read " << entries_.size() << " lock-mass calibrators.";
    // The status container follows the entries in 1.1 only.
    if (version == V1_1) statusRecords_.ExtractFromBlob(in);
}

// With 10 entries, spectrum 9 is the last valid number and 10 throws. The returned reference
// points into entries_, so it holds only until the entries are read again or the manager is
// replaced, and the pointer behind it may be empty.
const ICalibrationTransformatorPtr& CLockMassCalibrationMgr::GetCalibrationPtr(const unsigned int spectrum) const {
    if (spectrum >= entries_.size()) VEXO_THROW(std::out_of_range("Spectrum number out of range."));
    return entries_[spectrum].calibrator;
}

// ---------------------------------------------------------------------------------------------------------------
// Reference calibrators and calibrator managers

void CReferenceCalibrator::ExtractFromBlob(IBinaryBase& in) {
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader.referenceCalibrator");
    const VersionNumber version = readObjectHeader(in, tags::referenceCalibrator());
    requireVersion(version, {V0_1, V0_2, V0_3});
    VEXO_LOG_DEBUG(log) << "version = " << version.toString();
    // Both codes are stored as unsigned 32-bit numbers, so they are read into locals of that width
    // and then cast to the member types.
    std::uint32_t storedPolarity = 0, storedMsmsType = 0;
    in >> storedPolarity >> storedMsmsType;
    polarity = static_cast<std::int32_t>(storedPolarity);
    msmsType = static_cast<CMSMSInfo::EMSMSType>(storedMsmsType);
    VEXO_LOG_DEBUG(log) << " polarity = " << polarity << ", msmstype = " << msmsType;
    // Versions 0.1 and 0.2 hold the calibrator as text or as plain bytes. Each is read and then
    // ends in an exception, so only 0.3 gets to the payload read at the end.
    if (version == V0_1) {
        std::string older;
        in >> older;
        throwUntestedCodePath();
    }
    if (version == V0_2) {
        std::vector<std::uint8_t> older;
        in >> older;
        throwUntestedCodePath();
    }
    DeserializeReferenceCalibrator(in, calibrator);
}

// Stores the entry unchecked: duplicates and empty calibrators are accepted, since the cleanup
// belongs to ExtractFromBlob. The order of the calls matters because Find returns the first match.
void CReferenceCalibrators::Add(std::int32_t polarity, CMSMSInfo::EMSMSType msmsType,
                                const ICalibrationTransformatorPtr& calibrator) {
    CReferenceCalibrator entry;
    entry.polarity = polarity;
    entry.msmsType = msmsType;
    entry.calibrator = calibrator;
    entries_.push_back(entry);
}

// Searches in stored order and takes the first hit; the MS/MS type plays no part. The any-polarity
// code matches from either side: with two entries of polarity 0, asking for 1 finds nothing, and
// asking for any polarity gives the first. The pointer handed out refers to the stored entry, so
// adding entries can invalidate it.
bool CReferenceCalibrators::Find(std::int32_t polarity, CMSMSInfo::EMSMSType /*msmsType*/,
                                 const ICalibrationTransformatorPtr*& out) const {
    for (const CReferenceCalibrator& entry : entries_) {
        if (entry.polarity == eAnyPolarity || polarity == eAnyPolarity || entry.polarity == polarity) {
            out = &entry.calibrator;
            return true;
        }
    }
    out = nullptr;
    return false;
}

// Throws for whatever keys it gets, so a caller that reaches it cannot continue.
void CReferenceCalibrators::CompareKeys(const CReferenceCalibrator&, const CReferenceCalibrator&) const {
    VEXO_THROW(
        std::runtime_error("CReferenceCalibrators::CompareKeys: keys of reference calibrators cannot be compared."));
}

void CReferenceCalibrators::Merge(const IReferenceCalibrators& other) {
    const auto* set = dynamic_cast<const CReferenceCalibrators*>(&other);
    if (set == nullptr)
        VEXO_THROW(std::runtime_error("CReferenceCalibrators::Merge: unsupported reference calibrators."));
    for (const CReferenceCalibrator& entry : set->entries_) {
        // The comparison throws, so an entry can be added only while this set is empty. One entry
        // merged into an empty set succeeds; a second one throws, with the first already added.
        if (!entries_.empty()) CompareKeys(entries_.front(), entry);
        entries_.push_back(entry);
    }
}

void CReferenceCalibrators::Append(const IReferenceCalibrators& other) { Merge(other); }

void CReferenceCalibrators::ExtractFromBlob(IBinaryBase& in) {
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader.referenceCalibrators");
    const VersionNumber version = readObjectHeader(in, tags::referenceCalibrators());
    requireVersion(version, {V0_1, V0_2, V0_3});
    VEXO_LOG_DEBUG(log) << "version = " << version.toString();
    entries_ = readObjectArray<CReferenceCalibrator>(in, [&](CReferenceCalibrator& e) { e.ExtractFromBlob(in); });
    VEXO_LOG_DEBUG(log) << "read " << entries_.size() << " reference calibrators.";
    // Runs from the back so that an erase moves only entries already visited. For polarities 0, 2,
    // 1 it keeps index 2, erases index 1 and keeps index 0, leaving 0 and 1. Decrementing inside
    // the condition ends the loop at 0 without wrapping the unsigned index.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        const CReferenceCalibrator& entry = entries_[i];
        // An any-polarity entry would match every search in Find and hide the entries behind it.
        // Empty calibrators come from payloads that could not be decoded. After the erase, entry
        // no longer refers to the same element, hence the continue.
        if (entry.polarity == eAnyPolarity || !entry.calibrator) {
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // Only sets older than 0.3 are checked here: a type 13 calibrator with exactly one
        // temperature makes the load fail. Entries removed above are not looked at.
        if (version < V0_3 && entry.calibrator->GetTransformatorType() == 13) {
            const auto constants =
                boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(
                    entry.calibrator->GetFunctionalConstants());
            if (constants && constants->GetTemperatures().size() == 1) {
                VEXO_THROW(std::runtime_error(
                    "CReferenceCalibrators::ExtractFromBlob: this OVU contains problematic information."));
            }
        }
    }
    VEXO_LOG_DEBUG(log) << "after cleanup: " << entries_.size() << " reference calibrators.";
    // Set version 0.1 ends after the entries; from 0.2 on a status container follows and must be
    // consumed before the lock-mass record.
    if (version >= V0_2) container_.ExtractFromBlob(in);
}

void CSingleCalibratorManager::ExtractFromBlobClean(IBinaryBase& in) {
    const VersionNumber version = readObjectHeader(in, tags::singleCalibratorManager());
    if (version > V1_1) VEXO_THROW(UnsupportedVersionError(version));
    std::vector<std::uint8_t> dropped;
    in >> dropped;
}

void CMultiCalibratorManager::ExtractFromBlobClean(IBinaryBase& in) {
    const VersionNumber version = readObjectHeader(in, tags::multiCalibratorManager());
    if (version > V1_1) VEXO_THROW(UnsupportedVersionError(version));
    std::uint32_t count = 0;
    in >> count;
    // Each array is read and dropped on its own, because its length is known only once it is
    // reached.
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> dropped;
        in >> dropped;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The organizer

CDataFileCalibrationOrganizer::CDataFileCalibrationOrganizer() { Reset(); }

// Also serves as the constructor's body, so a new organizer and one about to be loaded start in
// the same state, with a fresh temperature compensator.
void CDataFileCalibrationOrganizer::Reset() {
    opened_ = false;
    referenceCalibrators_.reset();
    lockMassCalibrationMgr_ = CLockMassCalibrationMgr();
    useLockMassCalibration_ = false;
    temperatureCompensator_ = cal::makeCalibrationTemperatureCompensator();
}

void CDataFileCalibrationOrganizer::ExtractFromBlob(IBinaryBase& in) {
    // Clearing first and setting opened_ last means that a load which throws halfway leaves the
    // organizer closed. Queries then throw too and cannot answer from partial data.
    Reset();
    const auto log = logging::Logger::getLogger("vexo.io.ovuReader.dataFileCalibrationOrganizer");
    const VersionNumber version = readObjectHeader(in, tags::dataFileCalibrationOrganizer());
    requireVersion(version, {V1_0, V1_1, V1_2});
    bool hasReferenceCalibrators = false;
    in >> hasReferenceCalibrators;
    VEXO_LOG_DEBUG(log) << "version = " << version.toString() << ", flag = " << (hasReferenceCalibrators ? 1 : 0);
    if (hasReferenceCalibrators) {
        auto calibrators = boost::make_shared<CReferenceCalibrators>();
        calibrators->ExtractFromBlob(in);
        referenceCalibrators_ = calibrators;
    }
    lockMassCalibrationMgr_.ExtractFromBlob(in);
    // Versions 1.0 and 1.1 may hold a calibrator manager between the lock-mass record and the
    // flag. Its contents are not used, only passed over.
    if (version == V1_0 || version == V1_1) {
        bool hasCalibratorManager = false;
        in >> hasCalibratorManager;
        if (hasCalibratorManager) {
            std::uint32_t kind = 0;
            in >> kind;
            // Kinds other than 0 and 1 consume nothing further, so after kind 7 the next field is
            // read at once.
            if (kind == 0) CSingleCalibratorManager().ExtractFromBlobClean(in);
            else if (kind == 1) CMultiCalibratorManager().ExtractFromBlobClean(in);
        }
    }
    // Version 1.0 has no such flag and keeps the false set by Reset.
    if (version == V1_1 || version == V1_2) in >> useLockMassCalibration_;
    opened_ = true;
}

// False means that there is no reference set or no entry for the polarity, and out is null in both
// cases. A true result may still point to an empty calibrator.
bool CDataFileCalibrationOrganizer::RetrieveReferenceCalibrator(EPolarity polarity, CMSMSInfo::EMSMSType msmsType,
                                                                const ICalibrationTransformatorPtr*& out) const {
    if (!opened_) VEXO_THROW(std::runtime_error("No Calibrator.ovu opened."));
    out = nullptr;
    if (!referenceCalibrators_) return false;
    return referenceCalibrators_->Find(polarity, msmsType, out);
}

// The result tells whether the question was decided, not whether the calibrator changed: several
// paths return true and leave it as it was. False means that there is nothing to go by.
bool CDataFileCalibrationOrganizer::GetCalibrator(unsigned int spectrum, EPolarity polarity,
                                                  CMSMSInfo::EMSMSType msmsType,
                                                  ICalibrationTransformatorPtr& calibrator) const {
    if (!opened_) VEXO_THROW(std::runtime_error("No Calibrator.ovu opened."));
    if (lockMassCalibrationMgr_.HasCalibrations()) {
        // The lookup comes before the flag test, so a spectrum number out of range throws even
        // when lock-mass calibration is switched off.
        const ICalibrationTransformatorPtr& lockMass = lockMassCalibrationMgr_.GetCalibrationPtr(spectrum);
        if (useLockMassCalibration_ && lockMass) {
            calibrator = lockMass;
            return true;
        }
    }
    if (!calibrator || calibrator->GetTransformatorType() == 5) return false;
    const ICalibrationTransformatorPtr* reference = nullptr;
    if (!RetrieveReferenceCalibrator(polarity, msmsType, reference)) return false;
    if (reference == nullptr || !*reference) return true;
    // Without a conversion rule the caller's calibrator stays in use. With a reference of type 1
    // and a caller of type 12, for example, the result is true and the pointer is unchanged.
    if (calibrator->GetTransformatorType() != (*reference)->GetTransformatorType() &&
        !ConvertCalibratorToReferenceType((*reference)->GetTransformatorType(), calibrator)) {
        return true;
    }
    AdaptCalibratorToReference(calibrator, *reference, temperatureCompensator_);
    return true;
}

// Knows three cases: type 9 or 1 towards a reference of 12 or 13, and type 13 towards 9. It
// replaces the caller's pointer and leaves the old object alone; on false the pointer is
// untouched. For 12 and 13 the new object is made from the caller's own constants, as the
// reference itself is applied later by AdaptCalibratorToReference.
bool ConvertCalibratorToReferenceType(int referenceType, ICalibrationTransformatorPtr& calibrator) {
    const int type = calibrator->GetTransformatorType();
    const auto functional = calibrator->GetFunctionalConstants();
    const auto physicalTof =
        boost::dynamic_pointer_cast<cal::ICalibrationConstantsPhysicalTOF>(calibrator->GetPhysicalConstants());
    const auto factory = cal::makeCalibrationTransformatorFactory();
    if ((referenceType == 12 || referenceType == 13) && type == 9) {
        calibrator = factory->createTransformator(
            boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(functional),
            physicalTof);
        return true;
    }
    if ((referenceType == 12 || referenceType == 13) && type == 1) {
        calibrator = factory->createTransformator(
            boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTOF1>(functional), physicalTof);
        return true;
    }
    if (referenceType == 9 && type == 13) {
        // Going from 13 to 9 needs the same constants object seen in two ways, as TOF2 values and
        // as compensation data. C0, C1, C2 and the compensation data are carried over, and the
        // remaining TOF2 values are left behind.
        const auto tof2 = boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTOF2>(functional);
        const auto physical = calibrator->GetPhysicalConstants();
        if (!tof2 || !physical) return false;
        const auto compensation =
            boost::dynamic_pointer_cast<cal::ICalibrationConstantsFunctionalTemperatureCompensation>(functional);
        if (!compensation) return false;
        const auto constants = cal::makeConstantsFunctionalTOF1TemperatureCompensation(
            tof2->GetC0(), tof2->GetC1(), tof2->GetC2(), compensation->GetTemperatures(),
            compensation->GetCorrectionFactors(), static_cast<int>(compensation->GetCompensationMode()));
        calibrator = factory->createTransformator(constants, physical);
        return true;
    }
    return false;
}

void AdaptCalibratorToReference(ICalibrationTransformatorPtr& calibrator, const ICalibrationTransformatorPtr& reference,
                                const cal::ICalibrationTemperatureCompensatorPtr& compensator) {
    const int referenceType = reference->GetTransformatorType();
    // Other types need no temperature handling: the result takes the functional constants of the
    // reference and keeps the caller's physical ones.
    if (referenceType != 9 && referenceType != 13) {
        calibrator = cal::makeCalibrationTransformatorFactory()->createTransformator(
            reference->GetFunctionalConstants(), calibrator->GetPhysicalConstants());
        return;
    }
    // Initializing ties a compensator to one reference, so it is done on a clone and the
    // organizer's own compensator stays usable for the next call. The release hands the clone's
    // ownership to the new pointer.
    cal::ICalibrationTemperatureCompensatorPtr copy(
        cal::cloneAs<cal::ICalibrationTemperatureCompensator>(*compensator).release());
    copy->InitializeFromReference(reference);
    // Only the compensation step is translated into a CACException; errors from the initialization
    // above pass through as they are. The assignment happens on success, so a failure leaves the
    // caller's calibrator in place.
    try {
        calibrator = copy->CompensateTransformator(calibrator);
    } catch (const std::exception& e) {
        VEXO_THROW(
            CACException("The analysis contains invalid internal data. The internal calibration information is "
                         "invalid. Please reload the raw data. (Hint: '" +
                             std::string(e.what()) + "')",
                         "", 0));
    }
}

}  // namespace vexo::io::ovu_reader
