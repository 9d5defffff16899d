/*
 * Checks the reader against calibrator files generated in memory. OvuStream builds the object
 * stream, ovuFile wraps it, and load writes the result to a scratch directory, opens it and
 * returns the outcome, error text and log together. A table of such files covers the versions and
 * the damaged inputs. Other tests read single records from memory, or call getCalibrator, Find and
 * the conversion functions directly to pin down which calibrator wins and whether the caller's
 * object is left alone.
 */
#include "vexo/io/calibrator_ovu_reader.hpp"
#include "vexo/io/ovu_reader/records.hpp"

#include <vexo/testing/exceptions.hpp>
#include <vexo/testing/hang_guard.hpp>
#include <vexo/testing/log_capture.hpp>
#include <vexo/testing/scratch_directory.hpp>

#include <vexo/binaryio/heap_binary.hpp>
#include <vexo/calibration/constants/makers.hpp>
#include <vexo/calibration/testing/CalibrationBlobBuilder.hpp>
#include <vexo/calibration/transformation/CalibrationTemperatureCompensator.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorTOF.hpp>
#include <vexo/calibration/transformation/temperature_compensation.hpp>
#include <vexo/io/calibration/testing/ovu_builder.hpp>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace vexo::io;
using namespace vexo::io::ovu_reader;
using vexo::io::calibration::testing::ovuFile;
using vexo::io::calibration::testing::OvuStream;
using vexo::io::calibration::testing::writeOvuFile;
namespace fixtureTags = vexo::io::calibration::testing::ovu_tags;
namespace cal = vexo::calibration;
using TempDir = vexo::testing::ScratchDirectory;
using vexo::testing::LogCapture;

// Every logger's records go into the log capture.
const bool logsCaptured = vexo::testing::captureLoggers({{""}});
using vexo::testing::messageOf;
using Bytes = std::vector<unsigned char>;

namespace {

// Gives a calibrator of type 1. Tests pass different c0 values so that MassToRaw shows whose
// functional constants ended up in a result.
cal::ICalibrationTransformatorPtr tof1(double c0 = 120.5) {
    return cal::makeTransformatorTOFQuadratic(cal::makeConstantsFunctionalTOF1(c0, 2.5e7, 1e-6),
                                              cal::makeConstantsPhysicalTOF(150.0, 0.25));
}
// Gives a calibrator of type 12, which has no conversion rule towards type 1. That makes it the
// caller for the cases where nothing may change.
cal::ICalibrationTransformatorPtr tof2() {
    return cal::makeTransformatorTOF2Cubic(cal::makeConstantsFunctionalTOF2(110.0, 2.4e7, 2e-6, 3e-9, 0.25),
                                           cal::makeConstantsPhysicalTOF(140.0, 0.25));
}
Bytes blobOf(const cal::ICalibrationTransformatorPtr& t) { return cal::testing::CalibrationBlobBuilder::build(*t); }

/// A calibrator blob cut short: its decoding fails.
const Bytes garbage = [] {
    Bytes b = blobOf(tof1());
    b.resize(b.size() / 2);
    return b;
}();

// The organizer reads a lock-mass record whatever its version, so even a file without lock-mass
// data needs this empty one.
OvuStream emptyLockMass() { return OvuStream().lockMassMgr(0, {}); }

OvuStream refs(std::uint16_t minor, const std::vector<OvuStream>& entries) {
    return OvuStream().referenceCalibrators(minor, entries);
}
// The default minor version 3 is the only one whose payload gets decoded; 1 and 2 are passed
// explicitly by the cases that expect an exception.
OvuStream rc(std::uint32_t polarity, const OvuStream& payload, std::uint16_t minor = 3) {
    return OvuStream().referenceCalibrator(minor, polarity, 0, payload);
}
OvuStream blobPayload(const Bytes& blob) { return OvuStream().payloadBlob(blob); }

// Builds organizer 1.2, the version with the lock-mass flag but without a calibrator manager.
// Cases about the manager have to build 1.0 or 1.1 themselves.
OvuStream organizerWith(const boost::optional<OvuStream>& references, const OvuStream& lockMass = emptyLockMass(),
                        bool useLockMass = false) {
    return OvuStream().organizer(1, 2, references, lockMass, useLockMass);
}

/// What loading a generated file gives.
struct Loaded {
    bool opened = false;
    std::string error;  // what() of the loading error, if any
    std::unique_ptr<CalibratorOvuReader> reader;
    std::string log;
};

Loaded load(const Bytes& file) {
    TempDir dir;
    writeOvuFile(dir / "Calibrator.ovu", file);
    Loaded result;
    // Created outside the try block, so that a failed load still returns a reader whose organizer
    // can be checked for being closed.
    result.reader = std::make_unique<CalibratorOvuReader>();
    // Starts after the file was written, so the captured text covers the opening alone.
    LogCapture log;
    try {
        result.opened = result.reader->open(dir / "Calibrator.ovu");
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    result.log = log.text();
    return result;
}

// Gives 0 both for a missing set and for a set emptied by the cleanup. A test that must tell them
// apart has to look at the set pointer.
std::size_t referenceCount(const CalibratorOvuReader& r) {
    const auto& set = r.organizer().referenceCalibrators();
    return set ? set->entries().size() : 0;
}

}  // namespace

// The generated files prove something only if the builder and the reader agree on the tags. The
// fixture keeps its own numbers, and this test compares them with the values the reader computes
// from names.
TEST(OvuTagsTest, TagValuesFollowTheNameRule) {
    EXPECT_EQ(vexo::binaryio::MagicNumber("abc").value(), 0xBFA02463u);
    EXPECT_EQ(vexo::binaryio::MagicNumber("").value(), 0xBFA00000u);
    // The reader's tags are functions that return a reference, so the table holds function
    // pointers and the loop below calls them.
    const std::pair<const vexo::binaryio::MagicNumber& (*)(), std::uint32_t> table[] = {
        {ovu_reader::tags::dataFileCalibrationOrganizer, fixtureTags::Organizer},
        {ovu_reader::tags::referenceCalibrators, fixtureTags::ReferenceCalibrators},
        {ovu_reader::tags::referenceCalibrator, fixtureTags::ReferenceCalibrator},
        {ovu_reader::tags::singleCalibratorManager, fixtureTags::SingleCalibratorManager},
        {ovu_reader::tags::multiCalibratorManager, fixtureTags::MultiCalibratorManager},
        {ovu_reader::tags::calibrationStati, fixtureTags::CalibrationStati},
        {ovu_reader::tags::calibrationStatus, fixtureTags::CalibrationStatus},
        {ovu_reader::tags::calibrationData, fixtureTags::CalibrationData},
        {ovu_reader::tags::calibrationQualityCheck, fixtureTags::CalibrationQualityCheck},
        {ovu_reader::tags::dateTimeTZI, fixtureTags::DateTimeTZI},
        {ovu_reader::tags::dateTime, fixtureTags::DateTime},
        {ovu_reader::tags::lockMassCalibrationMgr, fixtureTags::LockMassCalibrationMgr},
        {ovu_reader::tags::lockMassCalibrationData, fixtureTags::LockMassCalibrationData},
        {ovu_reader::tags::lockMassRecalibrationParams, fixtureTags::LockMassRecalibrationParams},
        {ovu_reader::tags::referenceMassList, fixtureTags::ReferenceMassList},
    };
    for (const auto& [tag, value] : table) EXPECT_EQ(tag().value(), value) << std::hex << value;
    // The array and string tags are not among the reader's tag functions, so they are compared one
    // by one.
    EXPECT_EQ(vexo::binaryio::arrayMagic().value(), fixtureTags::Array);
    EXPECT_EQ(vexo::binaryio::MagicNumber("CString-ASCII").value(), fixtureTags::CStringAscii);
    EXPECT_EQ(vexo::binaryio::MagicNumber("std_string_ascii").value(), fixtureTags::StdStringAscii);
}

TEST(OvuLoadingTest, GeneratedFiles) {
    const Bytes tofBlob = blobOf(tof1());
    const auto status = [](std::uint16_t major, std::uint16_t minor) {
        return OvuStream().calibrationStatus(major, minor);
    };
    const auto container = [](const std::vector<OvuStream>& s) { return OvuStream().calibrationContainer(1, s); };
    // Uses reference set 0.2, since a set of 0.1 would not have its container read. The valid
    // reference calibrator in front makes sure that the container is reached at the right offset.
    const auto withContainer = [&](const OvuStream& c) {
        return organizerWith(OvuStream().referenceCalibrators(2, {rc(0, blobPayload(tofBlob))}, c));
    };
    // The flag is written as true and its byte is then cut off. A false result therefore shows
    // that the missing byte was read as zero and not taken from the file.
    auto truncated = ovuFile(organizerWith(refs(3, {rc(0, blobPayload(tofBlob))}), emptyLockMass(), true));
    truncated.pop_back();  // the lock-mass flag reads as zero

    // One row of the table. Besides a prefix, the error may be "?", which accepts any non-empty
    // text where the wording comes from the blob decoder. The check runs only for rows that are
    // expected to load.
    struct Case {
        std::string name;
        Bytes file;
        std::string error;  // "" loads; otherwise the start of the error text
        std::function<void(const Loaded&)> check;
    };
    const std::vector<Case> cases = {
        {"empty organizer 1.0", ovuFile(OvuStream().organizer(1, 0, {}, emptyLockMass(), true)), "",
         [](const Loaded& l) {
             EXPECT_FALSE(l.reader->organizer().referenceCalibrators());
             // The builder was asked for a set flag, but version 1.0 has no place for it, so the
             // value from Reset must remain.
             EXPECT_FALSE(l.reader->organizer().useLockMassCalibration());
             EXPECT_NE(l.log.find("read 0 lock-mass calibrators."), std::string::npos);
         }},
        {"organizer 1.3", ovuFile(OvuStream().organizer(1, 3, {}, emptyLockMass(), false)),
         "CACException Unsupported VersionNumber 1.3  0", {}},
        {"organizer 1.2: flag follows the lock-mass record", ovuFile(organizerWith({}, emptyLockMass(), true)), "",
         [](const Loaded& l) { EXPECT_TRUE(l.reader->organizer().useLockMassCalibration()); }},
        {"manager kind 7 reads nothing more", ovuFile(OvuStream().organizer(1, 1, {}, emptyLockMass(), true, 7u)), "",
         [](const Loaded& l) { EXPECT_TRUE(l.reader->organizer().useLockMassCalibration()); }},
        {"single manager", ovuFile(OvuStream().organizer(1, 1, {}, emptyLockMass(), true, 0u)), "", {}},
        {"multi manager", ovuFile(OvuStream().organizer(1, 0, {}, emptyLockMass(), false, 1u)), "", {}},
        {"single manager 0.5",
         ovuFile(OvuStream().object(fixtureTags::Organizer, 1, 0).boolean(false).append(emptyLockMass()).boolean(true).u32(0)
                     .object(fixtureTags::SingleCalibratorManager, 0, 5).byteArray({})),
         "", {}},
        {"single manager 1.2",
         ovuFile(OvuStream().object(fixtureTags::Organizer, 1, 0).boolean(false).append(emptyLockMass()).boolean(true).u32(0)
                     .object(fixtureTags::SingleCalibratorManager, 1, 2).byteArray({})),
         "CACException Unsupported VersionNumber 1.2  0", {}},
        {"cleanup keeps polarities 0 and 1",
         ovuFile(organizerWith(refs(3, {rc(0, blobPayload(tofBlob)), rc(2, blobPayload(tofBlob)),
                                        rc(1, blobPayload(blobOf(tof2())))}))),
         "",
         [](const Loaded& l) {
             const auto& entries = l.reader->organizer().referenceCalibrators()->entries();
             // An ASSERT inside a lambda leaves only that lambda. The indexing below is protected,
             // and the loop still goes on to the next row.
             ASSERT_EQ(entries.size(), 2u);
             // The polarities went in as 0, 2, 1. The middle one is the any-polarity code and is
             // removed, and the other two keep their order.
             EXPECT_EQ(entries[0].polarity, 0);
             EXPECT_EQ(entries[1].polarity, 1);
             // Type 12 shows that the surviving second entry is the tof2 one and that no
             // calibrators were swapped by the erase.
             EXPECT_EQ(entries[1].calibrator->GetTransformatorType(), 12);
             // The log gives the count before and after the cleanup, so 3 and 2 together confirm
             // that all entries were read first.
             EXPECT_NE(l.log.find("read 3 reference calibrators."), std::string::npos);
             EXPECT_NE(l.log.find("after cleanup: 2 reference calibrators."), std::string::npos);
         }},
        {"undecodable and empty blobs drop their entries",
         ovuFile(organizerWith(refs(3, {rc(0, blobPayload(garbage)), rc(0, blobPayload({})),
                                        rc(1, blobPayload(tofBlob))}))),
         "", [](const Loaded& l) { EXPECT_EQ(referenceCount(*l.reader), 1u); }},
        {"payload 0.1", ovuFile(organizerWith(refs(3, {rc(0, OvuStream().payload(0, 1))}))), "",
         [](const Loaded& l) {
             // The payload throws while it is being decoded, but the error is logged and the entry
             // is left with an empty calibrator. The cleanup then drops it, so the file as a whole
             // still loads.
             EXPECT_EQ(referenceCount(*l.reader), 0u);
             EXPECT_NE(l.log.find("Failed to deserialize reference transformator. calibration-core exception: "
                                  "Untested code path. - assuming"),
                       std::string::npos);
         }},
        {"payload 0.2 text that does not decode",
         ovuFile(organizerWith(refs(3, {rc(0, OvuStream().payload(0, 2, std::string("V9.9CCalibrator nonsense")))}))),
         "", [](const Loaded& l) { EXPECT_EQ(referenceCount(*l.reader), 0u); }},
        {"payload 0.3", ovuFile(organizerWith(refs(3, {rc(0, OvuStream().payload(0, 3))}))), "Shouldn't happen.", {}},
        {"payload 1.1 leaves the stream behind its version",
         ovuFile(organizerWith(refs(3, {rc(0, OvuStream().payload(1, 1).byteArray(tofBlob))}))), "Found bfa00001x", {}},
        {"reference calibrator 0.1", ovuFile(organizerWith(refs(3, {rc(0, OvuStream().cstring("old"), 1)}))),
         "Untested code path.", {}},
        {"reference calibrator 0.2", ovuFile(organizerWith(refs(3, {rc(0, OvuStream().byteArray({1}), 2)}))),
         "Untested code path.", {}},
        {"reference set 0.1 has no container", ovuFile(organizerWith(refs(1, {rc(1, blobPayload(tofBlob))}))), "",
         [](const Loaded& l) {
             // A 0.1 set ends after its entries, so the container must be empty and the lock-mass
             // record must be found directly behind.
             EXPECT_TRUE(l.reader->organizer().referenceCalibrators()->GetCalibrationContainer().statuses().empty());
         }},
        {"statuses 1.1, 1.2, 1.3", ovuFile(withContainer(container({status(1, 1), status(1, 2), status(1, 3)}))), "",
         [](const Loaded& l) {
             const auto& s = l.reader->organizer().referenceCalibrators()->GetCalibrationContainer().statuses();
             // The three versions lie in one array. A field read too many or too few in one status
             // would break the header check of the next, so the count alone already tests the 1.1
             // and 1.2 layouts.
             ASSERT_EQ(s.size(), 3u);
             // Ids are stored from 1.3 on, so index 0, a 1.1 status, has none, while index 2 has
             // both.
             EXPECT_EQ(s[0].spectrumId, "");
             EXPECT_EQ(s[2].spectrumId, "spectrum 17");
             EXPECT_EQ(s[2].chromatogramId, "chromatogram 3");
             EXPECT_EQ(s[1].note, "note");
             // Uses at(), so that a status without calibration data throws here and is not read
             // out of bounds.
             EXPECT_EQ(s[1].calibrationData.at(0).value3, 9.0);
             EXPECT_FALSE(s[1].firstCalibrator);
             EXPECT_NE(l.log.find(" spectrum id = spectrum 17, chromatogram id = chromatogram 3"), std::string::npos);
         }},
        {"status 1.0", ovuFile(withContainer(container({status(1, 0)}))), "Untested code path.", {}},
        {"status 0.2", ovuFile(withContainer(container({status(0, 2)}))), "Untested code path.", {}},
        {"container 0.2", ovuFile(withContainer(OvuStream().calibrationContainer(2, {}))),
         "CACException Unsupported VersionNumber 0.2  0", {}},
        {"date and time 1.1",
         ovuFile(withContainer(container({OvuStream()
                                              .object(fixtureTags::CalibrationStatus, 1, 1)
                                              .u32(1).cstring("d").cstring("s").floatArray({})
                                              .byteArray({}).byteArray({}).u32(1).cstring("n").arrayHeader(0)
                                              .dateTimeTZI(1, 1)}))),
         "Found V1.1 but expecting V1.0", {}},
        {"lock-mass record 1.1 with entries",
         ovuFile(organizerWith({}, OvuStream().lockMassMgr(
                                       1,
                                       {OvuStream().lockMassEntry(2, {}), OvuStream().lockMassEntry(2, tofBlob, true),
                                        OvuStream().lockMassEntry(3, tofBlob), OvuStream().lockMassEntry(2, garbage),
                                        OvuStream().lockMassEntry(1, blobOf(tof2()))},
                                       true, container({status(1, 3)})),
                               true)),
         "",
         [](const Loaded& l) {
             const auto& m = l.reader->organizer().lockMassCalibrationMgr();
             // Entries that lack a usable calibrator still count, because the index is the
             // spectrum number. Dropping entry 0 or 3 would shift the ones behind them.
             ASSERT_EQ(m.entryCount(), 5u);
             // This entry was written without a calibrator blob, so its pointer stays empty.
             EXPECT_FALSE(m.GetCalibrationPtr(0));
             EXPECT_TRUE(m.GetCalibrationPtr(1));
             EXPECT_TRUE(m.GetCalibrationPtr(2));
             // Entry 3 holds the blob cut short. In version 1.2 this gives an empty calibrator and
             // the load continues; the row with a 1.1 entry shows the same blob failing the load.
             EXPECT_FALSE(m.GetCalibrationPtr(3));
             // Version 1.1 decodes its bytes directly, and type 12 shows that the tof2 blob came
             // through.
             EXPECT_EQ(m.GetCalibrationPtr(4)->GetTransformatorType(), 12);
             // The status container comes after all the entries, so finding its one status shows
             // that every entry consumed exactly its own bytes.
             EXPECT_EQ(m.statusRecords().statuses().size(), 1u);
             ASSERT_TRUE(m.parameters());
             // The default is 100.0, as the parameter test below shows, so 50.0 must come from the
             // stream.
             EXPECT_EQ(m.parameters()->secondParameter, 50.0);
             EXPECT_EQ(m.parameters()->referenceMassList.entries.size(), 2u);
             // Checked on the working list, which is not in the stream itself but copied from the
             // list that was read. The second text also shows that the fourth field of a 1.0 entry
             // was taken.
             EXPECT_EQ(m.parameters()->workingReferenceMassList.entries.at(1).secondText, "second");
         }},
        {"lock-mass entry 1.0 with calibrator", ovuFile(organizerWith({}, OvuStream().lockMassMgr(0, {OvuStream().lockMassEntry(0, tofBlob)}))),
         "Untested code path.", {}},
        {"lock-mass entry 1.1 that does not decode",
         ovuFile(organizerWith({}, OvuStream().lockMassMgr(0, {OvuStream().lockMassEntry(1, garbage)}))), "?", {}},
        {"truncated stream reads zeros", truncated, "",
         [](const Loaded& l) { EXPECT_FALSE(l.reader->organizer().useLockMassCalibration()); }},
        {"stream length 0", ovuFile(OvuStream(), 2, 0u), "Trying to read 4 bytes from buffer of size 0 at offset 0", {}},
        {"stream cut in the middle", ovuFile(OvuStream().object(fixtureTags::Organizer, 1, 2).boolean(true), 2, 60u),
         "Found 0x (<unknown number>) but expected bfa36df5x", {}},
        {"huge object array count",
         ovuFile(OvuStream().object(fixtureTags::Organizer, 1, 2).boolean(true).object(fixtureTags::ReferenceCalibrators, 0, 3)
                     .arrayHeader(0xFFFFFFFFu)),
         "Trying to read", {}},
        {"huge reference mass list",
         ovuFile(organizerWith({}, OvuStream().object(fixtureTags::LockMassCalibrationMgr, 1, 0).boolean(true)
                                       .object(fixtureTags::LockMassRecalibrationParams, 1, 0).f64(1.0)
                                       .object(fixtureTags::ReferenceMassList, 1, 0).cstring("a").cstring("b").u32(0xFFFFFFFFu))),
         "Trying to read", {}},
        {"declared stream of 4 GiB", ovuFile(OvuStream().u32(7), 2, 0xFFFFFFFFu),
         "Calibrator.ovu declares an object stream of 4294967295 bytes", {}},
        {"zero-length CString", ovuFile(OvuStream().object(fixtureTags::Organizer, 1, 2).boolean(true)
                                            .object(fixtureTags::ReferenceCalibrators, 0, 3).arrayHeader(1)
                                            .object(fixtureTags::ReferenceCalibrator, 0, 1).u32(0).u32(0)
                                            .u32(fixtureTags::CStringAscii).u32(0)),
         "Terminated string of length 0", {}},
    };
    for (const Case& c : cases) {
        // Names the row in each failure message, as the assertions below are shared by all rows.
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        if (c.error.empty()) {
            // Compared first, so that an unexpected failure prints its message and not just a
            // false flag.
            EXPECT_EQ(l.error, "");
            EXPECT_TRUE(l.opened);
            EXPECT_TRUE(l.reader->organizer().isOpened());
            if (c.check) c.check(l);
        } else {
            EXPECT_FALSE(l.opened);
            // A load that throws must also leave the organizer closed, no matter how many records
            // were read before the error.
            EXPECT_FALSE(l.reader->organizer().isOpened());
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. Rows can leave out the tail of a message.
            if (c.error != "?") EXPECT_EQ(l.error.rfind(c.error, 0), 0u) << l.error;
            else EXPECT_NE(l.error, "");
        }
    }
}

// Reads single records from memory, without a file or an organizer around them, to check the
// string encodings and the older record layouts.
TEST(OvuLoadingTest, StringForms) {
    OvuStream s;
    // Mixes the two string encodings in one stream. Both are read by the same operator, so each
    // string has to be recognized by its own tag.
    s.cstring("").stdString("").cstring("abc").stdString("de");
    vexo::binaryio::IHeapBinary in(s.bytes().data(), s.bytes().size());
    // The first two start as "x", so an empty result shows that the read overwrote them; starting
    // empty, they would prove nothing.
    std::string a = "x", b = "x", c, d;
    in >> a >> b >> c >> d;
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "");
    EXPECT_EQ(c, "abc");
    EXPECT_EQ(d, "de");
    // CalibrationData 0.2 converts its double series to floats.
    OvuStream data;
    // The 0.3 record directly behind the 0.2 one acts as a check: had the older layout consumed
    // the wrong number of bytes, the next header would not match.
    data.calibrationData(0, 2).calibrationData(0, 3);
    vexo::binaryio::IHeapBinary in2(data.bytes().data(), data.bytes().size());
    CCalibrationStatus::CalibrationData old, newer;
    in2 >> old >> newer;
    // Compared exactly, because narrowing doubles and writing float literals give the same values
    // here. Both versions must end up with the same series.
    EXPECT_EQ(old.singlePrecisionSeries, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // Only version 1.0 holds this value, so it must still have its default.
    EXPECT_EQ(old.value2, 0.0);
    EXPECT_EQ(newer.singlePrecisionSeries, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // Parameters 0.1 keep the default second parameter; reference mass list 0.1 has three fields per entry.
    OvuStream params;
    params.object(fixtureTags::LockMassRecalibrationParams, 0, 1).f64(0.5).referenceMassList(0, 1, 2);
    vexo::binaryio::IHeapBinary in3(params.bytes().data(), params.bytes().size());
    CKelpMethodMSLockMassRecalibrationParams p;
    p.ExtractFromBlob(in3);
    EXPECT_EQ(p.firstParameter, 0.5);
    // Version 0.1 ends after the mass list, so the second parameter is never read and keeps 100.0.
    EXPECT_EQ(p.secondParameter, 100.0);
    ASSERT_EQ(p.referenceMassList.entries.size(), 2u);
    EXPECT_EQ(p.referenceMassList.entries[1].mass, 623.02896);
    // A 0.1 list has no second text, and the entry must show an empty one.
    EXPECT_EQ(p.referenceMassList.entries[1].secondText, "");
    // Being at the end shows that the 0.1 layout took all its bytes. A field left unread would not
    // show up in the values above.
    EXPECT_TRUE(in3.eof());
}

// Separates the inputs for which open returns false from the one that makes it throw. The same
// reader is used throughout, so a refused file must not get in the way of the next call.
TEST(OvuReaderTest, OpenFalseCases) {
    TempDir dir;
    CalibratorOvuReader reader;
    // Each call has its own capture, so a message from an earlier path cannot satisfy the check.
    auto info = [&](const boost::filesystem::path& path, const std::string& ending) {
        LogCapture log;
        EXPECT_FALSE(reader.open(path));
        EXPECT_TRUE(log.has("INFO", ending)) << log.text();
    };
    info(dir / "Calibrator.ovu", "Specified OVU file '" + (dir / "Calibrator.ovu").string() + "' doesn't exist.");
    // The directory exists, so it gets past the first test and must be refused for not being a
    // regular file.
    info(dir.path(), "'" + dir.path().string() + "' is not a regular file (expecting name of Calibrator.ovu).");
    // Versions on both sides of the supported ones are refused quietly: the version appears at
    // debug level, and the search with an empty ending makes sure that there is no INFO record.
    for (std::uint32_t version : {3u, 0u}) {
        writeOvuFile(dir / "Calibrator.ovu", ovuFile(organizerWith({}), version));
        LogCapture log;
        EXPECT_FALSE(reader.open(dir / "Calibrator.ovu"));
        EXPECT_TRUE(log.has("DEBUG", "OVU file version = " + std::to_string(version)));
        EXPECT_FALSE(log.has("INFO", ""));
    }
    // An empty file has not even a version to read and is refused without an exception.
    writeOvuFile(dir / "Calibrator.ovu", {});
    EXPECT_FALSE(reader.open(dir / "Calibrator.ovu"));
    // File version 1 is recognized but not read, so it throws, unlike versions 0 and 3 which
    // return false.
    writeOvuFile(dir / "Calibrator.ovu", ovuFile(organizerWith({}), 1));
    EXPECT_EQ(messageOf<std::runtime_error>([&] { reader.open(dir / "Calibrator.ovu"); }), "Untested code path.");
    cal::ICalibrationTransformatorPtr calibrator = tof1();
    // No file was opened by any of the calls above, so the query must throw even though the
    // calibrator passed in is valid.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { reader.getCalibrator(0, ovu_reader::ePositive, calibrator); }),
              "No Calibrator.ovu opened.");
}

// Walks through the decisions of getCalibrator in order: the spectrum range, the lock-mass
// calibrator, the caller's calibrator and finally the reference.
TEST(OvuReaderTest, GetCalibratorDecisions) {
    // Reference, lock mass and caller use c0 values of 100, 90 and 130, so the numbers show which
    // one a result was built from.
    const auto reference = tof1(100.0);
    const auto lockMass = tof1(90.0);
    std::vector<OvuStream> entries;
    // Ten entries make 10 the first invalid spectrum number. Only entry 3 has a calibrator, so
    // spectrum 3 and spectrum 0 take different paths in the same file.
    for (int i = 0; i < 10; ++i) {
        entries.push_back(i == 3 ? OvuStream().lockMassEntry(3, blobOf(lockMass)) : OvuStream().lockMassEntry(3, {}));
    }
    const auto references = refs(3, {rc(0, blobPayload(blobOf(reference))), rc(1, blobPayload(blobOf(tof2())))});

    // The file differs only in the flag, so each difference in the results comes from it.
    for (bool useLockMass : {true, false}) {
        SCOPED_TRACE(useLockMass);
        const Loaded l = load(ovuFile(organizerWith(references, OvuStream().lockMassMgr(0, entries), useLockMass)));
        ASSERT_TRUE(l.opened) << l.error;
        const CalibratorOvuReader& r = *l.reader;
        cal::ICalibrationTransformatorPtr calibrator;
        // The calibrator is empty here, yet the range error comes first. It is expected in both
        // rounds, because the number is checked even when the flag is off.
        EXPECT_EQ(messageOf<std::out_of_range>([&] { r.getCalibrator(10, ovu_reader::ePositive, calibrator); }),
                  "Spectrum number out of range.");
        // Type 12 differs from the lock-mass calibrator's type, which shows that this path neither
        // compares types nor converts.
        calibrator = tof2();
        if (useLockMass) {
            EXPECT_TRUE(r.getCalibrator(3, ovu_reader::eNegative, calibrator));
            // Compares addresses: the caller receives the stored object itself, not a clone and
            // not an adapted version.
            EXPECT_EQ(calibrator.get(), r.organizer().lockMassCalibrationMgr().GetCalibrationPtr(3).get());
        } else {
            // The reference of the polarity (type 1) is used with the caller's physical constants.
            auto own = tof1(130.0);
            // The value 151.0 differs from the 150.0 that tof1 gives the reference, so the
            // expected result below can only be met with the caller's physical constants.
            own->SetPhysicalConstants(cal::makeConstantsPhysicalTOF(151.0, 0.25));
            const auto before = own;
            const double rawBefore = before->MassToRaw(500.0);
            cal::ICalibrationTransformatorPtr c = own;
            EXPECT_TRUE(r.getCalibrator(3, ovu_reader::ePositive, c));
            // The result must be a new object. Other holders of the old pointer would otherwise
            // see their calibrator change, which the next line rules out by value.
            EXPECT_NE(c.get(), before.get());
            EXPECT_EQ(before->MassToRaw(500.0), rawBefore);
            // Types match, so no conversion takes place, and type 1 needs no temperature
            // compensation. What remains is the reference's functional constants with the caller's
            // physical ones.
            const auto expected = cal::makeTransformatorTOFQuadratic(reference->GetFunctionalConstants(),
                                                                     cal::makeConstantsPhysicalTOF(151.0, 0.25));
            EXPECT_EQ(c->MassToRaw(500.0), expected->MassToRaw(500.0));
        }
        // An empty caller's calibrator is left alone.
        cal::ICalibrationTransformatorPtr none;
        // Spectrum 0 has no lock-mass calibrator, so even with the flag set the call goes on to
        // the caller's pointer and stops there, since it is empty.
        EXPECT_FALSE(r.getCalibrator(0, ovu_reader::ePositive, none));
        EXPECT_FALSE(none);
    }

    {
        // Reference of type 1, caller of type 12: unchanged, but decided.
        const Loaded l = load(ovuFile(organizerWith(refs(3, {rc(0, blobPayload(blobOf(reference)))}))));
        ASSERT_TRUE(l.opened) << l.error;
        auto c = tof2();
        const auto before = c;
        // There is no rule from type 12 to type 1. The answer is still true, as a reference was
        // found, and the caller keeps its own object.
        EXPECT_TRUE(l.reader->getCalibrator(0, ovu_reader::ePositive, c));
        EXPECT_EQ(c.get(), before.get());
        // No reference for negative ions.
        EXPECT_FALSE(l.reader->getCalibrator(0, ovu_reader::eNegative, c));
        // Polarity code 2 takes the first reference.
        c = tof1(130.0);
        EXPECT_TRUE(l.reader->getCalibrator(0, ovu_reader::eAnyPolarity, c));
        // Caller and reference were both made with the default physical constants, so after taking
        // over the functional ones they must agree exactly.
        EXPECT_EQ(c->MassToRaw(500.0), reference->MassToRaw(500.0));
    }
    {
        // No reference set at all.
        const Loaded l = load(ovuFile(organizerWith({})));
        ASSERT_TRUE(l.opened);
        auto c = tof1();
        // Nothing speaks for or against the caller's calibrator here, so the answer is false, in
        // contrast to the type mismatch above.
        EXPECT_FALSE(l.reader->getCalibrator(0, ovu_reader::ePositive, c));
    }
}

TEST(OvuReaderTest, FindAndConversions) {
    CReferenceCalibrators set;
    const ICalibrationTransformatorPtr* out = nullptr;
    // An empty set must report a miss and also set the pointer to null, so that a caller cannot go
    // on with an old value.
    EXPECT_FALSE(set.Find(1, 0, out));
    EXPECT_EQ(out, nullptr);
    set.Add(0, 0, tof1());
    set.Add(0, 0, tof2());
    EXPECT_FALSE(set.Find(1, 0, out));
    // Code 2 asks for any polarity. Both entries would match, and the first one added has to win.
    ASSERT_TRUE(set.Find(2, 0, out));
    // Comparing addresses shows that Find hands out the stored member and makes no copy, so the
    // pointer depends on the set staying unchanged.
    EXPECT_EQ(out, &set.entries()[0].calibrator);
    CReferenceCalibrators one;
    one.Add(1, 0, tof1());
    CReferenceCalibrators empty;
    // The receiving set is empty, so no keys are compared and the single entry is simply added.
    empty.Merge(one);
    EXPECT_EQ(empty.entries().size(), 1u);
    // This set already has entries, which leads to the key comparison, and that one throws.
    EXPECT_THROW(set.Merge(one), std::runtime_error);

    auto c = tof1();
    // Type 1 towards 12 is accepted and replaces the pointer. The next line uses the replaced
    // calibrator with a reference type for which no rule exists.
    EXPECT_TRUE(ConvertCalibratorToReferenceType(12, c));
    EXPECT_FALSE(ConvertCalibratorToReferenceType(2, c));
    auto t2 = tof2();
    // A type 12 caller has no rule towards type 1; this is the refusal behind the unchanged
    // calibrator in the decision test.
    EXPECT_FALSE(ConvertCalibratorToReferenceType(1, t2));
}

namespace {

/// A calibrator of the undefined kind (type id 5).
class UndefinedKindTransformator : public cal::Transformation::CalibrationTransformatorTOFLinear {
public:
    // Valid constants make this a working calibrator, so a refusal can come only from the type id
    // reported below.
    UndefinedKindTransformator()
        : CalibrationTransformatorTOFLinear(cal::makeConstantsFunctionalTOF1(120.5, 2.5e7, 0.0),
                                            cal::makeConstantsPhysicalTOF(150.0, 0.25)) {}
    int GetTransformatorType() const override { return 5; }
};

}  // namespace

TEST(OvuReaderTest, UndefinedCallerCalibratorAndTemperatureCompensatedReferences) {
    const Loaded l = load(ovuFile(organizerWith(refs(3, {rc(0, blobPayload(blobOf(tof1(100.0))))}))));
    ASSERT_TRUE(l.opened) << l.error;
    cal::ICalibrationTransformatorPtr undefined = boost::make_shared<UndefinedKindTransformator>();
    const auto before = undefined;
    // The file has a reference for this polarity, so the false result shows that type 5 is refused
    // before any reference is looked up.
    EXPECT_FALSE(l.reader->getCalibrator(0, ovu_reader::ePositive, undefined));
    EXPECT_EQ(undefined.get(), before.get());

    // A temperature-compensated TOF2 reference (13) and a compensated TOF caller (9): the caller is rebuilt
    // from its own constants and then compensated against the reference.
    cal::TemperatureCompensationInfo referenceInfo;
    referenceInfo.temperatures = {30.0, 25.0};
    referenceInfo.correctionFactors = {0.5, 0.0};
    referenceInfo.compensationMode =
        cal::ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_MULTIPLE;
    const auto reference = cal::addTemperatureCompensationInfo(tof2(), referenceInfo);
    // Makes sure of the setup: adding compensation data turns type 12 into 13, the type that takes
    // the compensation path in AdaptCalibratorToReference.
    ASSERT_EQ(reference->GetTransformatorType(), 13);
    cal::TemperatureCompensationInfo callerInfo;
    // The first temperature is 31.0 against 30.0 in the reference, which gives the compensation a
    // difference to work on. No correction factors are set for the caller.
    callerInfo.temperatures = {31.0, 25.0};
    callerInfo.compensationMode =
        cal::ICalibrationConstantsFunctionalTemperatureCompensation::TEMPERATURE_COMPENSATION_NOT_ADAPTED;
    auto caller = cal::addTemperatureCompensationInfo(tof1(), callerInfo);
    // In the same way type 1 becomes 9, so the pair 9 and 13 uses the first conversion rule.
    ASSERT_EQ(caller->GetTransformatorType(), 9);
    const auto original = caller;
    ASSERT_TRUE(ConvertCalibratorToReferenceType(13, caller));
    EXPECT_NE(caller.get(), original.get());
    // The rebuilt calibrator is a new object made from the same constants, so it must give exactly
    // the same numbers. The reference has had no influence yet.
    EXPECT_EQ(caller->MassToRaw(500.0), original->MassToRaw(500.0));
    const auto rebuilt = caller;
    // Called directly with a new compensator, so the conversion and the compensation can be
    // checked as two separate steps.
    AdaptCalibratorToReference(caller, reference, cal::makeCalibrationTemperatureCompensator());
    ASSERT_TRUE(caller);
    EXPECT_NE(caller.get(), rebuilt.get());
    // The result is the reference's model, compensated to the caller's temperatures.
    EXPECT_EQ(caller->GetTransformatorType(), 13);
    // Conversion alone left the numbers equal, so a difference here must come from the
    // compensation against the reference.
    EXPECT_NE(caller->MassToRaw(500.0), rebuilt->MassToRaw(500.0));
}

TEST(OvuLoadingTest, OnlyARegularFileIsOpenedAndAFifoNeverBlocks) {
    // No writer ever opens the FIFO: an open that blocked would never return.
    const vexo::testing::HangGuard guard("opening a FIFO or a device as the calibrator file");
    TempDir dir{"ovu-fifo"};
    const auto fifo = dir / "Calibrator.ovu";
    // Creates the pipe under the usual file name, so the name gives the reader no reason to refuse
    // it; only the kind of file does.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    vexo::io::CalibratorOvuReader reader;
    EXPECT_FALSE(reader.open(fifo));
    const auto link = dir / "zero.ovu";
    // A link to a device that delivers zeros without end. The reader has to judge the target and
    // not the link, as reading the whole content would never finish.
    boost::filesystem::create_symlink("/dev/zero", link);
    EXPECT_FALSE(reader.open(link));
}
