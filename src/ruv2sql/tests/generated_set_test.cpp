// Reading every block of a synthetic acquisition gives back what the generator wrote.

#include "fixture_util.hpp"

#include <vexo/io/ruv2sql/array_id.hpp>
#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/ruv_blocked_reader.hpp>
#include <vexo/io/ruv2sql/ruvlib/metadata_blocks.hpp>
#include <vexo/io/ruv2sql/ruvlib/spectrum_blocks.hpp>

#include <vexo/compression/compressor.hpp>

#include <ruv_synth/ruv_synth.hpp>

#include <boost/uuid/string_generator.hpp>

#include <map>

using namespace vexo::io;
using namespace VEXO::io::RUV;
using namespace ruvtest;

namespace {

// The fixtures use Boost paths while the generator takes standard ones; the conversion goes
// through the string form.
std::filesystem::path stdPath(const fs::path& p) { return std::filesystem::path(p.string()); }

struct IndexedSpectrum {
    // Zero stands for "no such block", the same convention as the manifest's offsets, so the two
    // can be compared directly even for a spectrum without lines or profile.
    std::uint64_t condition = 0, line = 0, scan = 0;
};

// What readSet found in the three files. A null pointer means that the resource did not occur,
// which the tests use to check for left-out headers and instrument information.
struct SetContents {
    std::map<std::uint32_t, IndexedSpectrum> index;  // by id
    // Types the index walk does not know are collected instead of failing, so that a test can
    // state exactly which ones it expects.
    std::vector<std::uint16_t> unexpectedIndexTypes;
    std::shared_ptr<ANALYSIS_HEADER> header;
    std::shared_ptr<COMPRESSION_INFO> compression;
    std::shared_ptr<INSTRUMENT_INFO> instrument;
    std::vector<std::shared_ptr<SEGMENT_CONDITION>> segments;
    std::map<std::uint32_t, std::shared_ptr<SPECTRUM_CONDITION>> conditions;
    std::map<std::uint32_t, QuickInfoRecord> records;
    std::vector<std::uint16_t> mainOrder;  // resource types of the main file in walk order
};

// Walks the index, main and extra files in turn, each with its own reader. Reader errors are not
// caught, because the tests of faulty sets expect them to come out of here. It returns a value, so
// checks inside can be EXPECT but not ASSERT.
SetContents readSet(const fs::path& dir) {
    SetContents set;
    {
        RUVBlockedReader idx(dir / "analysis.ruv_idx");
        // Resources up to and including the entries marker start with an ordinary header; after
        // the marker come bare 24-byte entries. The flag switches from one reading to the other.
        bool entries = false;
        // The id of the latest spectrum condition. Line and scan entries are assigned to it by
        // their order in the file, so the order of the walk matters.
        std::optional<std::uint32_t> pending;
        for (std::uint64_t n; (n = idx.nextResource()) != 0; idx.advance()) {
            if (!entries) {
                unsigned char h[8];
                idx.read(h, 8);
                entries = _RESOURCE_HEADER::fromBytes(h).type == RESTYPE_IDX_ENTRIES;
                continue;
            }
            EXPECT_EQ(n, 24u);
            unsigned char raw[24];
            idx.read(raw, 24);
            const auto e = FILE_CONTAINER_INDEX_ENTRY::fromBytes(raw);
            switch (e.type) {
                case RESTYPE_SPECTRUM_CONDITION:
                    // Entries count spectra from 0 and ids start at 1, so entry number 0 belongs
                    // to spectrum 1.
                    pending = e.number + 1;
                    set.index[*pending].condition = e.position;
                    break;
                // A data entry that comes before any condition lands under id 0, apart from the
                // real spectra.
                case RESTYPE_LINE_SPECTRUM: set.index[pending.value_or(0)].line = e.position; break;
                case RESTYPE_SCAN_SPECTRUM: set.index[pending.value_or(0)].scan = e.position; break;
                // These entries are expected but hold nothing the tests compare, so they are
                // passed over without being reported as unexpected.
                case RESTYPE_SEGMENT_CONDITION:
                case RESTYPE_ANALYSIS_HEADER:
                case RESTYPE_INSTRUMENT_INFO: break;
                default: set.unexpectedIndexTypes.push_back(e.type);
            }
        }
    }
    {
        RUVBlockedReader main(dir / "analysis.ruv");
        for (std::uint64_t n; (n = main.nextResource()) != 0; main.advance()) {
            const std::uint64_t start = main.tell();
            unsigned char h[8];
            main.read(h, 8);
            // The 8 bytes were read just to learn the type. The Read methods below start at the
            // resource header, so the reader has to go back to it.
            main.seek(start);
            // Every type is noted, even those skipped by the switch, so firstOf can compare
            // positions in the whole walk.
            set.mainOrder.push_back(_RESOURCE_HEADER::fromBytes(h).type);
            switch (_RESOURCE_HEADER::fromBytes(h).type) {
                case RESTYPE_ANALYSIS_HEADER:
                    set.header = std::make_shared<ANALYSIS_HEADER>();
                    set.header->Read(main);
                    break;
                case RESTYPE_COMPRESSION_INFO:
                    set.compression = std::make_shared<COMPRESSION_INFO>();
                    set.compression->Read(main);
                    break;
                case RESTYPE_INSTRUMENT_INFO:
                    set.instrument = std::make_shared<INSTRUMENT_INFO>();
                    set.instrument->Read(main);
                    break;
                case RESTYPE_SEGMENT_CONDITION: {
                    auto s = std::make_shared<SEGMENT_CONDITION>();
                    s->Read(main);
                    set.segments.push_back(s);
                    break;
                }
                case RESTYPE_SPECTRUM_CONDITION: {
                    auto s = std::make_shared<SPECTRUM_CONDITION>();
                    s->Read(main);
                    // The number is used as it is, without the + 1 of the index entries;
                    // checkAgainstManifest looks it up by the manifest's id.
                    set.conditions[s->spectrumNumber()] = s;
                    break;
                }
                // Line and scan blocks end up here. checkAgainstManifest reads them later from the
                // offsets in the manifest.
                default: break;
            }
        }
    }
    {
        RUVBlockedReader xtr(dir / "analysis.ruv_xtr");
        // Same scheme as in the index: headers up to the marker, then records without a resource
        // type.
        bool records = false;
        for (std::uint64_t n; (n = xtr.nextResource()) != 0; xtr.advance()) {
            if (!records) {
                unsigned char h[8];
                xtr.read(h, 8);
                records = _RESOURCE_HEADER::fromBytes(h).type == RESTYPE_XTR_RECORDS;
                continue;
            }
            QuickInfoRecord q;
            // Read is given the absolute offset at which the record ends: a record of length 200
            // at offset 1000 ends at 1200.
            q.Read(xtr, xtr.currentResourcePosition() + xtr.lastResourceLength());
            // Should two records carry the same number, the later one replaces the earlier.
            set.records[q.spectrumNumber()] = q;
        }
    }
    return set;
}

// Reads n values of the stored type T from where the reader stands and widens them. Float to
// double is exact, so the results can be compared with the manifest without a tolerance.
template <class T>
std::vector<double> readField(RUVBlockedReader& r, std::uint64_t n) {
    std::vector<T> v(n);
    // An empty field needs no read, and data() of an empty vector may be null.
    if (n) r.read(v.data(), n * sizeof(T));
    return std::vector<double>(v.begin(), v.end());
}

// Compares the set with the manifest in both directions of access: through the index and by
// seeking to the manifest's offsets. A failed ASSERT leaves this function alone, so the calling
// test goes on with its next steps.
void checkAgainstManifest(const fs::path& dir, const ruvsynth::Manifest& m, int lineKind) {
    const SetContents set = readSet(dir);
    ASSERT_TRUE(set.header);
    ASSERT_TRUE(set.compression);
    vexo::compression::ICompressorPtr codec;
    // The first entry's GUID selects the compressor. Without an entry the codec stays null and is
    // handed to the scan block like that.
    if (!set.compression->entries.empty()) {
        EXPECT_EQ(set.compression->entries[0].guidText(), m.compressorGuid);
        codec = vexo::compression::createCompressor(boost::uuids::string_generator()(m.compressorGuid));
    }
    // A separate reader, since this one jumps between blocks while readSet walked the file from
    // start to end.
    RUVBlockedReader main(dir / "analysis.ruv");
    for (const auto& s : m.spectra) {
        SCOPED_TRACE("spectrum " + std::to_string(s.id));
        ASSERT_TRUE(set.index.count(s.id));
        const auto& ix = set.index.at(s.id);
        EXPECT_EQ(ix.condition, s.conditionOffset);
        EXPECT_EQ(ix.line, s.lineBlockOffset);
        EXPECT_EQ(ix.scan, s.scanBlockOffset);
        ASSERT_TRUE(set.conditions.count(s.id));
        EXPECT_EQ(set.conditions.at(s.id)->segmentNumber(), s.segment);
        if (s.lineBlockOffset) {
            // The first and last ids are the two ends of the list: the line index comes first and
            // the m/z last, both built on the same block offset.
            EXPECT_EQ(s.lineArrayIds.front(), ArrayId(s.lineBlockOffset, kLineIndex));
            EXPECT_EQ(s.lineArrayIds.back(), ArrayId(s.lineBlockOffset, kLineMz));
            LineSpectrumBlock line;
            main.seek(s.lineBlockOffset);
            ASSERT_TRUE(line.ReadHeaderAndSeekToFieldData(main, 16));
            // Kind 1 stores its values as type 1, read as float below; kinds 2 and 3 store type 2,
            // read as double.
            EXPECT_EQ(line.valueType(), lineKind == 1 ? 1 : 2);
            EXPECT_EQ(
                line.valueType() == 2 ? readField<double>(main, line.count()) : readField<float>(main, line.count()),
                s.lineIndices);
            // The previous call left the reader inside the field data, so each request for a field
            // starts again from the block's offset.
            main.seek(s.lineBlockOffset);
            ASSERT_TRUE(line.ReadHeaderAndSeekToFieldData(main, 17));
            EXPECT_EQ(
                line.valueType() == 2 ? readField<double>(main, line.count()) : readField<float>(main, line.count()),
                s.intensities);
            main.seek(s.lineBlockOffset);
            // A field the block does not hold is reported by a false return, not by an exception.
            EXPECT_FALSE(line.ReadHeaderAndSeekToFieldData(main, 21));
        }
        if (s.scanBlockOffset) {
            EXPECT_EQ(s.profileIntensityId, ArrayId(s.scanBlockOffset, kProfileIntensity));
            ScanSpectrumBlock scan;
            main.seek(s.scanBlockOffset);
            // The same call serves compressed and plain profiles; the codec made from the
            // compression entry does the unpacking where one is needed.
            scan.Read(main, codec);
            std::vector<std::uint32_t> profile;
            scan.GetScanDataSave(profile);
            EXPECT_EQ(profile, s.profile);
        }
        ASSERT_TRUE(set.records.count(s.id));
        const auto& q = set.records.at(s.id);
        EXPECT_EQ(q.msLevel(), s.key.msLevel);
        EXPECT_EQ(q.scanMode(), s.key.scanMode);
        EXPECT_EQ(q.polarity(), s.key.polarity);
        EXPECT_EQ(q.precursorMasses.size(), s.precursorMz.size());
        for (std::size_t i = 0; i < q.precursorMasses.size(); ++i)
            EXPECT_FLOAT_EQ(q.precursorMasses[i], static_cast<float>(s.precursorMz[i]));
        // Ticks times microseconds per tick times 1e-6 gives seconds: 1500 ticks of 1000
        // microseconds are 1.5 s. The tolerance of a millisecond allows for the rounding to whole
        // ticks.
        EXPECT_NEAR(q.retentionTicks() * set.header->timeBaseMicroseconds() * 1e-6, s.rt, 1e-3);
        EXPECT_EQ(q.calibrationBlob().size(), 44u);
        EXPECT_EQ(q.maxIntensity(), s.maxIntensity);
    }
}

}  // namespace

TEST(GeneratedSet, ReadingEveryBlockReproducesTheManifest) {
    struct Case {
        const char* name;
        ruvsynth::Codec codec;
        int lineKind;
        bool wrap;
    };
    // The rows mix codecs, line kinds and container wrapping, so each line kind is met at least
    // once and wrapping is tried with two different codecs.
    const std::vector<Case> cases = {
        {"plain lines", ruvsynth::Codec::None, 1, false},
        {"vlc profiles", ruvsynth::Codec::Vlc, 3, false},
        {"vli2 wrapped", ruvsynth::Codec::Vli2, 2, true},
        {"zlib profiles", ruvsynth::Codec::Zlib, 1, false},
        {"plain profiles, unsupported code", ruvsynth::Codec::PlainUnsupported, 3, true},
    };
    TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ruvsynth::Scenario s;
        // A fixed seed makes a failing case come out the same on the next run.
        s.seed = 11;
        s.ms1Spectra = 12;
        s.msmsTopN = 2;
        s.codec = tc.codec;
        s.profiles = true;
        s.lineKind = tc.lineKind;
        s.wrapInContainers = tc.wrap;
        s.everyVariableType = true;
        s.extendedSegmentTables = true;
        // The cases share one path, so a set has to be checked before the next one is generated
        // over it.
        const fs::path set = dir.path() / "x.d";
        const auto m = ruvsynth::generate(s, stdPath(set));
        // Twelve MS1 spectra were asked for; more than that shows that MS/MS spectra were written
        // as well.
        ASSERT_GT(m.spectra.size(), 12u);
        checkAgainstManifest(set, m, tc.lineKind);
        // Read once more for the metadata that the manifest comparison does not cover.
        const SetContents contents = readSet(set);
        ASSERT_TRUE(contents.header->variableDescriptions);
        EXPECT_EQ(contents.header->description->instrumentFamily(), 9);
        EXPECT_EQ(contents.header->calibrations.size(), 2u);
        EXPECT_EQ(contents.instrument->strings[1], "AB");
        // Index 3 holds the third serial part: "123" here, and "1.2" in the variant test that sets
        // serialPart3.
        EXPECT_EQ(contents.instrument->strings[3], "123");
        ASSERT_EQ(contents.segments.size(), 1u);
        EXPECT_EQ(contents.segments[0]->extendedValueTables.size(), 2u);
    }
}

TEST(GeneratedSet, FaultyVariantsFailWithFormatErrors) {
    TempDir dir;
    struct Case {
        const char* name;
        std::function<void(ruvsynth::Scenario&)> apply;
    };
    // The first number of a truncation selects the file, 0 for the main and 2 for the extra file.
    // The last two rows keep the file's length but spoil a resource header.
    const std::vector<Case> cases = {
        {"truncated main file",
         [](ruvsynth::Scenario& s) {
             s.truncate = ruvsynth::Scenario::Truncation{0, 30};
         }},
        {"truncated extra file",
         [](ruvsynth::Scenario& s) {
             s.truncate = ruvsynth::Scenario::Truncation{2, 20};
         }},
        {"size-0 resource", [](ruvsynth::Scenario& s) { s.zeroSizeResource = true; }},
        {"version 0xBFA1", [](ruvsynth::Scenario& s) { s.badVersionType = 0x2002; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ruvsynth::Scenario s;
        s.ms1Spectra = 5;
        tc.apply(s);
        ruvsynth::generate(s, stdPath(dir.path() / "x.d"));
        // Walking the files is enough to meet each of these faults, so no spectrum data has to be
        // read.
        EXPECT_THROW(readSet(dir.path() / "x.d"), Ruv2SqlFileFormatError);
    }
    // A line block claiming more peaks than it holds.
    ruvsynth::Scenario s;
    s.ms1Spectra = 3;
    // readSet does not open line blocks and would not notice this fault, so the block is read
    // directly below.
    s.countsBeyondFile = true;
    const auto m = ruvsynth::generate(s, stdPath(dir.path() / "y.d"));
    RUVBlockedReader main(dir.path() / "y.d" / "analysis.ruv");
    main.seek(m.spectra[0].lineBlockOffset);
    LineSpectrumBlock line;
    // The excessive count must be refused when the field is looked up, before a caller sizes a
    // buffer by it.
    EXPECT_THROW(line.ReadHeaderAndSeekToFieldData(main, 17), Ruv2SqlFileFormatError);
}

TEST(GeneratedSet, IndexVariantsShowUpInTheIndex) {
    TempDir dir;
    ruvsynth::Scenario s;
    s.ms1Spectra = 4;
    // Three deviations on different spectra fit into one set, as each is checked in a different
    // place.
    s.indexType9999 = true;
    s.spectrumWithoutData = 2;
    s.spectrumWithoutQuickInfo = 3;
    const auto m = ruvsynth::generate(s, stdPath(dir.path() / "x.d"));
    const SetContents set = readSet(dir.path() / "x.d");
    EXPECT_EQ(set.unexpectedIndexTypes, (std::vector<std::uint16_t>{0x9999}));
    // Spectrum 2 is still indexed, or at() would throw, but it has no line block. Its neighbour 1
    // shows that the others keep theirs.
    EXPECT_EQ(set.index.at(2).line, 0u);
    EXPECT_NE(set.index.at(1).line, 0u);
    EXPECT_FALSE(set.records.count(3));
    // Spectrum 4 still has its record under its own number, so the gap at 3 has not shifted the
    // ones after it.
    EXPECT_TRUE(set.records.count(4));
}

namespace {

// Looks up a variable by index in the condition's value table. The caller must say whether it is
// stored as a double; integers are widened. An empty result means no table or no such entry, so a
// plain truth check tests presence and a stored 0 still counts as present.
std::optional<double> conditionValue(const SPECTRUM_CONDITION& c, std::uint16_t index, bool isDouble) {
    if (!c.valueTable) return std::nullopt;
    for (const auto& e : c.valueTable->elements)
        if (e.index == index) return isDouble ? e.asDouble() : e.asInt();
    return std::nullopt;
}

// Position of the first resource of a type in walk order. A type that does not occur gives
// order.size(), which is greater than the position of any that does.
std::size_t firstOf(const std::vector<std::uint16_t>& order, std::uint16_t type) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), type) - order.begin());
}

}  // namespace

TEST(GeneratedSet, EveryVariantIsWrittenAsAsked) {
    using Scenario = ruvsynth::Scenario;
    using Check = std::function<void(const SetContents&, const ruvsynth::Manifest&)>;
    // apply changes the default scenario, and check gets both what was read back and what the
    // generator says it wrote.
    struct Case {
        const char* name;
        std::function<void(Scenario&)> apply;
        Check check;
    };
    const std::vector<Case> cases = {
        {"second compression entry",
         [](Scenario& s) {
             s.codec = ruvsynth::Codec::Vlc;
             s.secondCompressionEntry = true;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) { EXPECT_EQ(c.compression->entries.size(), 2u); }},
        {"compression info without entry",
         [](Scenario& s) {
             s.codec = ruvsynth::Codec::Vlc;
             s.compressionEntry = false;
         },
         [](const SetContents& c, const ruvsynth::Manifest& m) {
             // Profiles are coded but the entry is left out, so neither the file nor the manifest
             // may name a compressor.
             EXPECT_TRUE(c.compression->entries.empty());
             EXPECT_TRUE(m.compressorGuid.empty());
         }},
        {"missing analysis header", [](Scenario& s) { s.analysisHeader = false; },
         [](const SetContents& c, const ruvsynth::Manifest&) { EXPECT_FALSE(c.header); }},
        {"segments 1, 2, 4",
         [](Scenario& s) {
             s.segmentNumbers = {1, 2, 4};
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             ASSERT_EQ(c.segments.size(), 3u);
             // The gap must survive: the third segment carries number 4 rather than its position.
             EXPECT_EQ(c.segments[2]->segmentNumber(), 4u);
         }},
        {"spectrum condition before any segment", [](Scenario& s) { s.spectrumConditionBeforeSegment = true; },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             EXPECT_LT(firstOf(c.mainOrder, 0x2002), firstOf(c.mainOrder, 0x2001));
         }},
        {"time-zone offset 1440", [](Scenario& s) { s.timeZoneOffset = 1440; },
         [](const SetContents& c, const ruvsynth::Manifest&) { EXPECT_EQ(c.header->timeZoneOffsetMinutes(), 1440); }},
        {"conditions before the header", [](Scenario& s) { s.conditionsBeforeHeader = true; },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             EXPECT_LT(firstOf(c.mainOrder, 0x2002), firstOf(c.mainOrder, 0x3001));
         }},
        {"MS/MS before MS1",
         [](Scenario& s) {
             s.msmsBeforeMs1 = true;
             s.msmsTopN = 1;
         },
         [](const SetContents& c, const ruvsynth::Manifest& m) {
             EXPECT_EQ(c.records.at(1).msLevel(), 1);
             // The first spectrum is an MS/MS spectrum with no MS1 before it, so there is nothing
             // it could have as a parent.
             EXPECT_FALSE(m.spectra[0].parentId);
         }},
        {"family 3",
         [](Scenario& s) {
             s.family = 3;
             s.msmsTopN = 2;
         },
         [](const SetContents& c, const ruvsynth::Manifest& m) {
             EXPECT_EQ(c.header->description->instrumentFamily(), 3);
             // No spectrum may name a parent, although MS/MS spectra were requested.
             for (const auto& sp : m.spectra) EXPECT_FALSE(sp.parentId);
         }},
        {"family 512, DM 3, no TD",
         [](Scenario& s) {
             s.family = 512;
             s.msmsTopN = 1;
             s.detectionMethod = 3;
             s.ftmsTd = false;
         },
         [](const SetContents& c, const ruvsynth::Manifest& m) {
             const auto& cond = *c.conditions.at(1);
             // Index 40 is DM, 41 is MW_low, stored as a double, and 42 is TD, as the cases below
             // show by leaving each one out in turn.
             EXPECT_EQ(conditionValue(cond, 40, false), 3.0);
             EXPECT_EQ(conditionValue(cond, 41, true), 100.0);
             EXPECT_FALSE(conditionValue(cond, 42, false));
             for (const auto& sp : m.spectra) EXPECT_FALSE(sp.parentId);
         }},
        {"family 512, DM 0",
         [](Scenario& s) {
             s.family = 512;
             s.msmsTopN = 1;
             s.detectionMethod = 0;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             const auto& cond = *c.conditions.at(1);
             // A DM of 0 must be present with the value 0. An empty optional does not equal 0.0,
             // so a missing entry would fail here.
             EXPECT_EQ(conditionValue(cond, 40, false), 0.0);
             EXPECT_TRUE(conditionValue(cond, 41, true));
             EXPECT_TRUE(conditionValue(cond, 42, false));
         }},
        {"family 512, DM 1 by default",
         [](Scenario& s) {
             s.family = 512;
             s.msmsTopN = 1;
         },
         [](const SetContents& c, const ruvsynth::Manifest& m) {
             // The default has to hold for every spectrum, so the check runs over the whole
             // manifest and not just over the first condition.
             for (const auto& sp : m.spectra) {
                 SCOPED_TRACE(sp.id);
                 const auto& cond = *c.conditions.at(sp.id);
                 EXPECT_EQ(conditionValue(cond, 40, false), 1.0);
                 EXPECT_TRUE(conditionValue(cond, 41, true));
                 EXPECT_TRUE(conditionValue(cond, 42, false));
             }
         }},
        {"family 512 without DM",
         [](Scenario& s) {
             s.family = 512;
             s.msmsTopN = 1;
             s.ftmsDm = false;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             const auto& cond = *c.conditions.at(1);
             EXPECT_FALSE(conditionValue(cond, 40, false));
             EXPECT_TRUE(conditionValue(cond, 41, true));
             EXPECT_TRUE(conditionValue(cond, 42, false));
         }},
        {"family 512 without MW_low",
         [](Scenario& s) {
             s.family = 512;
             s.msmsTopN = 1;
             s.ftmsMwLow = false;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             const auto& cond = *c.conditions.at(1);
             EXPECT_EQ(conditionValue(cond, 40, false), 1.0);
             EXPECT_FALSE(conditionValue(cond, 41, true));
             EXPECT_TRUE(conditionValue(cond, 42, false));
         }},
        {"ids out of Rt order", [](Scenario& s) { s.idsOutOfRtOrder = true; },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             // Spectrum 1 is the later one in time, so ids no longer follow retention time.
             EXPECT_GT(c.records.at(1).retentionTicks(), c.records.at(2).retentionTicks());
         }},
        {"two MS/MS spectra with equal Rt",
         [](Scenario& s) {
             s.msmsTopN = 2;
             s.equalRtMsms = true;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             // The map is ordered by id, so the first two entries are the MS/MS spectra with the
             // lowest ids.
             std::vector<std::uint64_t> ticks;
             for (const auto& [id, q] : c.records)
                 if (q.msLevel() > 0) ticks.push_back(q.retentionTicks());
             ASSERT_GE(ticks.size(), 2u);
             EXPECT_EQ(ticks[0], ticks[1]);
         }},
        {"unroundable and equal acquisition ranges",
         [](Scenario& s) {
             s.unroundableRange = true;
             s.equalAcqRange = false;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             // 1e9 can be held exactly by a float, so an exact comparison works.
             EXPECT_EQ(c.records.at(1).acquisitionRangeUpper(), 1e9f);
         }},
        {"equal acquisition range", [](Scenario& s) { s.equalAcqRange = true; },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             EXPECT_EQ(c.records.at(1).acquisitionRangeLower(), c.records.at(1).acquisitionRangeUpper());
         }},
        {"chosen references",
         [](Scenario& s) {
             // Each reference is a four-byte key and a flag. The last one, with the flag set, is
             // written without its key.
             s.references = {{{1, 0, 0, 0}, false}, {{0, 9, 9, 9}, false}, {{0, 2, 0, 0}, true}};
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             ASSERT_EQ(c.header->calibrations.size(), 3u);
             const auto& first = c.header->calibrations[0]->data;
             // A keyed calibration is 48 bytes: 44 of data and then the 4 key bytes, here 1, 0, 0,
             // 0. The one without a key ends at 44, and its first byte is 1 instead of 4.
             ASSERT_EQ(first.size(), 48u);
             EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 44, first.end()),
                       (std::vector<std::uint8_t>{1, 0, 0, 0}));
             EXPECT_EQ(first[0], 4);
             EXPECT_EQ(c.header->calibrations[2]->data.size(), 44u);
             EXPECT_EQ(c.header->calibrations[2]->data[0], 1);
         }},
        {"instrument information missing", [](Scenario& s) { s.instrumentInfo = false; },
         [](const SetContents& c, const ruvsynth::Manifest&) { EXPECT_FALSE(c.instrument); }},
        {"serial parts AB and 1.2", [](Scenario& s) { s.serialPart3 = "1.2"; },
         [](const SetContents& c, const ruvsynth::Manifest&) { EXPECT_EQ(c.instrument->strings[3], "1.2"); }},
        {"variables of every type, twice and mistyped",
         [](Scenario& s) {
             s.msmsTopN = 1;
             s.everyVariableType = true;
             s.valueSetTwice = true;
             s.wrongTableType = true;
             s.collisionEnergyIndex = 17;
             // DM is given index 5 here, unlike the 40 of the family 512 cases, so it has to be
             // found by name and not by a fixed number.
             s.extraVariables = {{"DM", 5, 5, false}};
         },
         [](const SetContents& c, const ruvsynth::Manifest& m) {
             const auto& descs = c.header->variableDescriptions->entries;
             std::map<std::string, std::pair<int, bool>> byName;
             // Keyed by permanent name; if a name were listed twice, the last description would
             // stay.
             for (const auto& d : descs) byName[d->permanentName()] = {d->index(), d->isVector()};
             EXPECT_EQ(byName.at("DM").first, 5);
             EXPECT_EQ(byName.at("Collision_Energy_Act").first, 17);
             EXPECT_TRUE(byName.at("Synth_StringVector").second);
             EXPECT_TRUE(byName.count("Synth_Unsupported"));
             // Ends up at the last MS/MS spectrum of the manifest. The pointer stays valid because
             // the contents own the condition.
             const SPECTRUM_CONDITION* msms = nullptr;
             for (const auto& sp : m.spectra)
                 if (sp.key.msLevel > 0) msms = c.conditions.at(sp.id).get();
             ASSERT_TRUE(msms);
             int ce = 0;
             // Adding the comparison counts the matches. The value was set twice, so both entries
             // must be in the table, not one merged entry.
             for (const auto& e : msms->valueTable->elements) ce += e.index == 17;
             EXPECT_EQ(ce, 2);
             ASSERT_TRUE(msms->stringVectorTable);
             EXPECT_EQ(msms->stringVectorTable->elements[0].values, (std::vector<std::string>{"a", "b", "c"}));
             ASSERT_TRUE(msms->stringTable);
             bool mistyped = false;
             // The mistyped variable, index 8, is looked for in the string table.
             for (const auto& e : msms->stringTable->elements) mistyped |= e.index == 8;
             EXPECT_TRUE(mistyped);
         }},
        {"segment tables",
         [](Scenario& s) {
             s.extendedSegmentTables = true;
             s.plainSegmentValueTable = true;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             const auto& seg = *c.segments[0];
             // The plain table and the keyed ones must exist side by side; asking for one kind may
             // not replace the other.
             EXPECT_TRUE(seg.valueTable);
             ASSERT_EQ(seg.extendedValueTables.size(), 2u);
             // The second extended value table has its own acquisition key, which is compared byte
             // by byte.
             EXPECT_EQ(seg.extendedValueTables[1]->header.key, (AcquisitionKeyBytes{1, 7, 3, 9}));
             EXPECT_EQ(seg.extendedStringTables.size(), 1u);
             EXPECT_EQ(seg.extendedIntTables.size(), 1u);
         }},
        {"both polarities, no noise",
         [](Scenario& s) {
             s.bothPolarities = true;
             s.noise = false;
         },
         [](const SetContents& c, const ruvsynth::Manifest&) {
             // The first two spectra have opposite polarity, 0 and then 1.
             EXPECT_EQ(c.records.at(1).polarity(), 0);
             EXPECT_EQ(c.records.at(2).polarity(), 1);
         }},
    };
    TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Scenario s;
        // Set before apply runs, so that a case could still choose another number.
        s.ms1Spectra = 6;
        tc.apply(s);
        const auto m = ruvsynth::generate(s, stdPath(dir.path() / "v.d"));
        const SetContents c = readSet(dir.path() / "v.d");
        // readSet has loaded everything into memory, so the check does not depend on the files,
        // which the next case writes anew. An ASSERT that fails inside it ends that check, and the
        // loop continues.
        tc.check(c, m);
    }
}
