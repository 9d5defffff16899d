// The MGF header lines of the three dialects.

#include "vexo/zarn/algos/mgf_formatters.hpp"

#include <cstdlib>

namespace vexo::zarn {
namespace {

namespace tags = algorithm::tags;

// Widens to 64 bits before taking the absolute value, because the magnitude of the smallest 32-bit
// integer does not fit in 32 bits: -2147483648 becomes 2147483648 here.
std::int64_t magnitude(std::int32_t z) { return std::llabs(static_cast<long long>(z)); }

/// The precursor m/z, or the isolation m/z when it is not above `limit`.
double pepmass(const algorithm::PrecursorInfo& p, double limit) {
    // The comparison is strict and also false for NaN, so a missing or unusable monoisotopic m/z
    // falls back to the isolation m/z. The dialects pass different limits: with a monoisotopic m/z
    // of 0.5, Pelorin and Tolvane (limit 0.0) keep 0.5, while Kestrel (limit 1.0) takes the
    // isolation m/z.
    return p.monoisotopicMz > limit ? p.monoisotopicMz : p.isolationMz;
}

// `pm` must be the value the caller writes as PEPMASS, so that the peak cut and the header agree.
// Charge 2 with `pm` 500.5 gives 2 × (500.5 − 1.007276) ≈ 998.985447.
std::optional<double> neutralMassLimit(bool cut, const algorithm::PrecursorInfo& p, double pm) {
    // An unknown charge has to give "no limit" rather than a number: multiplying by 0 would give a
    // limit of 0 Da.
    if (!cut || p.charge == 0) return std::nullopt;
    return static_cast<double>(magnitude(p.charge)) * (pm - kProtonMass);
}

void chargeLine(std::ostream& os, std::int32_t z) {
    // An unknown charge leaves the whole line out. The number is written without sign and the sign
    // follows it, so 2 gives "CHARGE=2+" and -2 gives "CHARGE=2-"; writing `z` itself would double
    // the minus.
    if (z != 0) os << "CHARGE=" << magnitude(z) << signBelowOne(z) << "\n";
}

/// "<ce>eV, <rt in minutes> min #<n>" as the Pelorin titles end.
void pelorinTitleTail(std::ostream& os, const algorithm::PrecursorInfo& p) {
    // Stored times are in seconds, so 90 s reads "1.500000 min". No line break is added, because
    // the multi-peptide title goes on after this text. A value that is not finite throws after
    // part of the line is already in `os`; MGFOutput::consume() copes with that by building the
    // block in memory and dropping it.
    os << finiteFixed(p.collisionEnergy, 6, "collision energy") << "eV, "
       << finiteFixed(p.retentionTime / 60.0, 6, "retention time (min)") << " min "
       << "#" << p.precursorId;
}

/// The analysis name without its last two characters (the ".d" of an acquisition).
std::string rawFileName(const io::MsInputInfo& input) {
    const auto& name = input.analysisName;
    // Two characters are cut whatever they are: "run1.d" gives "run1", but a name without the ".d"
    // loses its last two letters as well. The size test keeps the unsigned subtraction from
    // wrapping for shorter names, which give an empty text.
    return name.size() >= 2 ? name.substr(0, name.size() - 2) : std::string();
}

// Counts the assigned features of the finder that `Row` belongs to. The choice is made at compile
// time, and any row type other than the 3d one counts the 4d list.
template <class Row>
std::size_t featureCount(const ZarnCompound& compound) {
    if constexpr (std::is_same_v<Row, FeatureRow<FeatureFinder3d>>) {
        return compound.assignedFeatures3d.size();
    } else {
        return compound.assignedFeatures4d.size();
    }
}

// Returns a reference into the compound, not a copy, so the result must not outlive `compound`.
// The branch must be `if constexpr`: the two lists have different element types, and only the one
// matching `Row` can bind to the return type.
template <class Row>
const std::vector<Row>& features(const ZarnCompound& compound) {
    if constexpr (std::is_same_v<Row, FeatureRow<FeatureFinder3d>>) {
        return compound.assignedFeatures3d;
    } else {
        return compound.assignedFeatures4d;
    }
}

template <class Row>
void describeFeatureCommon(std::ostream& os, const Row& row, bool withMobility) {
    const auto& rt = row.template get<RtInfoTag>();
    // The bounds must be finite and throw otherwise, whereas the FWHM goes through fixed(), so a
    // width that is not a number is printed as "nan" and does not stop the block.
    os << "Feature #" << row.template get<tags::ID>() << " {mz "
       << finiteFixed(row.template get<tags::MZ>(), 6, "feature m/z") << " Da"
       << " | rt " << finiteFixed(row.template get<tags::RT>(), 2, "feature retention time") << " ["
       << finiteFixed(rt.lower, 2, "feature retention time start") << ","
       << finiteFixed(rt.upper, 2, "feature retention time end") << "], FWHM rt " << fixed(rt.fwhm, 2);
    // Decided at compile time so that the mobility tags are not asked of a 3d row.
    if constexpr (std::is_same_v<Row, FeatureRow<FeatureFinder4d>>) {
        if (withMobility) {
            const auto& m = row.template get<MobilityInfoTag>();
            os << " | mobility " << finiteFixed(row.template get<tags::Mobility>(), 4, "feature mobility") << " ["
               << finiteFixed(m.lower, 4, "feature mobility lower bound") << ","
               << finiteFixed(m.upper, 4, "feature mobility upper bound") << "]";
        }
    } else {
        (void)withMobility;
        // Rows without mobility still get the field, with fixed "nan" texts, so the title has the
        // same sequence of fields for both finders.
        os << " | mobility nan [nan,nan]";
    }
    // This test for an area is the same one featureValue() makes, so the label names the value
    // printed after it. An area that is present but 0 still counts as an area. The charge is
    // printed as a plain signed number, unlike in the spectrum text.
    os << " | z " << row.template get<tags::Charge>() << " | "
       << (row.template get<tags::Area>() ? "I (area) " : "I (peak) ")
       << finiteFixed(featureValue(row), 0, "feature intensity") << "}";
}

}  // namespace

// The three sign functions differ only in what they return for 0: "-", "+" and "?". Exchanging one
// for another therefore changes just the texts of precursors or features with unknown charge.
const char* signBelowOne(std::int32_t z) { return z < 1 ? "-" : "+"; }
const char* signBelowZero(std::int32_t z) { return z < 0 ? "-" : "+"; }
const char* signOrUnknown(std::int32_t z) { return z == 0 ? "?" : (z > 0 ? "+" : "-"); }

void describeMsmsSpectrum(std::ostream& os, const algorithm::PrecursorInfo& p) {
    const auto z = p.charge;
    // Charge 2 at 500.5 gives "+MS2(500.500000, 2+), " and an unknown charge gives
    // "?MS2(500.500000, 0?), ".
    os << signOrUnknown(z) << "MS2(" << finiteFixed(p.isolationMz, 6, "isolation m/z") << ", " << magnitude(z)
       << signOrUnknown(z) << "), ";
    if (p.dorixInfo) {
        os << finiteFixed(p.dorixInfo->peakMobility, 4, "precursor mobility") << " 1/k0, ";
    } else {
        // The dashes hold the place of the mobility, so the fields after it keep their position.
        os << "---, ";
    }
    // The time is in seconds with two decimals here, while the Pelorin titles give minutes.
    os << finiteFixed(p.collisionEnergy, 2, "collision energy") << "eV, "
       << finiteFixed(p.retentionTime, 2, "retention time") << " s, "
       << "DORIXPrec./ScanNo " << p.precursorId << ", ";
    // Without this information the text ends in the ", " written after the precursor number.
    if (p.dorixInfo) {
        os << "MS frame #" << p.dorixInfo->parentFrameId << ", MSMSframes <";
        // The separator goes before every id but the first: ids 12 and 13 give "<12/13>", and an
        // empty list gives "<>".
        for (std::size_t i = 0; i < p.dorixInfo->msmsFrameIds.size(); ++i) {
            os << (i > 0 ? "/" : "") << p.dorixInfo->msmsFrameIds[i];
        }
        os << ">";
    }
}

void describeKestrelFeature(std::ostream& os, const FeatureRow<FeatureFinder3d>& row) {
    describeFeatureCommon(os, row, false);
}
void describeKestrelFeature(std::ostream& os, const FeatureRow<FeatureFinder4d>& row) {
    describeFeatureCommon(os, row, true);
}

// Pelorin

template <class FF>
std::optional<double> MgfFormatterPelorin<FF>::writeNoFeatureHeader(std::ostream& os, bool cut,
                                                                    const algorithm::PrecursorInfo& p,
                                                                    const io::MsInputInfo&) const {
    const auto z = p.charge;
    // `pm` serves both the PEPMASS line and the returned limit; keep one variable for the two.
    const double pm = pepmass(p, 0.0);
    os << "TITLE=Cmpd X, " << signBelowOne(z) << "MS2(" << finiteFixed(p.isolationMz, 6, "isolation m/z") << ", " << z
       << signBelowOne(z) << "), ";
    pelorinTitleTail(os, p);
    os << "\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 6, "retention time") << "\n";
    os << "PEPMASS=" << finiteFixed(pm, 6, "precursor m/z") << "\n";
    os << "SCANS=" << p.precursorId << "\n";
    chargeLine(os, z);
    return neutralMassLimit(cut, p, pm);
}

template <class FF>
void MgfFormatterPelorin<FF>::writeMultiPeptideHeader(std::ostream& os, const ZarnCompound& compound,
                                                      const io::MsInputInfo&, const std::vector<double>&) const {
    const auto& p = compound.precursorInfo;
    // The caller takes this path only when at least one feature is assigned. The features appear
    // only in the title, and the precursor shares passed in are not used.
    const auto& rows = features<Row>(compound);
    os << "TITLE=" << rows.size() << " Cmpds, " << signBelowZero(p.charge) << "MS2("
       << finiteFixed(p.isolationMz, 6, "isolation m/z") << "), ";
    pelorinTitleTail(os, p);
    // The ids of the further candidates stay on the title line.
    for (std::size_t i = 1; i < rows.size(); ++i) os << "Cmpd " << rows[i].template get<tags::ID>() << " ";
    os << "\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 6, "retention time") << "\n";
    // The adjacent literals join into one text with two blanks in the middle: "SCANS=MS: Y  MSMS:
    // 7" for precursor 7.
    os << "SCANS="
       << "MS: Y "
       << " MSMS: " << p.precursorId << "\n";
}

template <class FF>
void MgfFormatterPelorin<FF>::writeFeatureHeader(std::ostream& os, const Row& f, const ZarnCompound& compound,
                                                 const io::MsInputInfo&, std::uint64_t candidate, std::uint64_t,
                                                 double) const {
    const auto& p = compound.precursorInfo;
    // The sign and the CHARGE line come from the feature, not from the precursor, whose charge may
    // differ. The title still shows the isolation m/z; the feature's own m/z goes to PEPMASS.
    const auto fz = f.template get<tags::Charge>();
    os << "TITLE=Cmpd " << f.template get<tags::ID>() << ", " << signBelowOne(fz) << "MS2("
       << finiteFixed(p.isolationMz, 6, "isolation m/z") << "), ";
    pelorinTitleTail(os, p);
    os << "\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 6, "retention time") << "\n";
    // All blocks of one precursor share its number, so the candidate number is what tells their
    // SCANS lines apart.
    os << "SCANS="
       << "MS: Y "
       << " MSMS: " << p.precursorId << " candidate " << candidate << "\n";
    os << "PEPMASS=" << finiteFixed(f.template get<tags::MZ>(), 6, "feature m/z") << " "
       << finiteFixed(featureValue(f), 0, "feature intensity") << "\n";
    chargeLine(os, fz);
}

// Tolvane

template <class FF>
std::optional<double> MgfFormatterTolvane<FF>::writeNoFeatureHeader(std::ostream& os, bool cut,
                                                                    const algorithm::PrecursorInfo& p,
                                                                    const io::MsInputInfo& input) const {
    const double pm = pepmass(p, 0.0);
    // Fields that need a feature get fixed "NaN" or 0 texts, and RtApex takes the precursor's
    // retention time in place of a feature's apex.
    os << "TITLE=RawFile: " << rawFileName(input) << " Index: " << p.precursorId << " NoPrecursor "
       << "Charge: " << p.charge
       << " FeatureIntensity: 0 Feature#: NaN RtApex: " << finiteFixed(p.retentionTime, 6, "retention time")
       << " FeaturePif: NaN MS2Pif: 0 Ndp: 0 Ns: 0 Nip: 0 Seq: NaN Score: NaN #MS2: 1";
    if (p.dorixInfo) {
        os << " Mob: " << finiteFixed(p.dorixInfo->peakMobility, 6, "precursor mobility");
    } else {
        os << " Mob: NaN";
    }
    os << "\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 6, "retention time") << "\n";
    os << "PEPMASS=" << finiteFixed(pm, 6, "precursor m/z") << "\n";
    os << "SCANS=" << p.precursorId << "\n";
    chargeLine(os, p.charge);
    return neutralMassLimit(cut, p, pm);
}

template <class FF>
void MgfFormatterTolvane<FF>::writeMultiPeptideHeader(std::ostream& os, const ZarnCompound&, const io::MsInputInfo&,
                                                      const std::vector<double>&) const {
    os << "Multi-peptide mode not supported for tolvane format. Let me know how you want it formatted.\n";
}

template <class FF>
void MgfFormatterTolvane<FF>::writeFeatureHeader(std::ostream& os, const Row& f, const ZarnCompound& compound,
                                                 const io::MsInputInfo& input, std::uint64_t candidate,
                                                 std::uint64_t bestFeatureId, double featurePif) const {
    const auto& p = compound.precursorInfo;
    os << "TITLE=RawFile: " << rawFileName(input) << " Index: " << p.precursorId;
    if (candidate == 1) {
        os << " Precursor: 0 _multi_";
    } else {
        // Feature ids are raised by one in this dialect, here and in "Feature#" below. With a best
        // id of 41, the first block shows "Feature#: 42" and the later ones "Silind: 42", so both
        // must shift together.
        os << " Silind: " << bestFeatureId + 1;
    }
    // The share goes through fixed() because NaN is a regular result of
    // computeFeaturePrecursorIntensities(), for a feature without profile or a sum of 0;
    // finiteFixed() would refuse the whole precursor.
    os << " Charge: " << f.template get<tags::Charge>()
       << " FeatureIntensity: " << finiteFixed(featureValue(f), 6, "feature intensity")
       << " Feature#: " << f.template get<tags::ID>() + 1
       << " RtApex: " << finiteFixed(f.template get<tags::RT>(), 6, "feature retention time")
       << " FeaturePif: " << fixed(featurePif, 6)
       << " MS2Pif: 0 Ndp: 0 Ns: 0 Nip: " << f.template get<FeatureInfoTag>().clusterCount()
       << " Seq: NaN Score: NaN #MS2: 1";
    // A mobility is printed only for a 4d row whose precursor also carries the mobility
    // information. The flag lets both other cases share the single "NaN" text below.
    bool mobility = false;
    if constexpr (std::is_same_v<FF, FeatureFinder4d>) {
        if (p.dorixInfo) {
            os << " Mob: " << finiteFixed(f.template get<tags::Mobility>(), 6, "feature mobility");
            mobility = true;
        }
    }
    if (!mobility) os << " Mob: NaN";
    os << "\n";
    os << "INSTRUMENT=ESI-QUAD-TOF\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 6, "retention time") << "\n";
    os << "SCANS=" << p.precursorId << "\n";
}

// Kestrel

template <class FF>
std::optional<double> MgfFormatterKestrel<FF>::writeNoFeatureHeader(std::ostream& os, bool cut,
                                                                    const algorithm::PrecursorInfo& p,
                                                                    const io::MsInputInfo&) const {
    // The limit of 1.0 is particular to this dialect; the others accept any monoisotopic m/z above
    // 0.
    const double pm = pepmass(p, 1.0);
    os << "TITLE=No Feature, ";
    describeMsmsSpectrum(os, p);
    os << "\n";
    os << "PEPMASS=" << finiteFixed(pm, 6, "precursor m/z") << "\n";
    os << "SCANS=" << p.precursorId << "\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 2, "retention time") << "\n";
    chargeLine(os, p.charge);
    return neutralMassLimit(cut, p, pm);
}

template <class FF>
void MgfFormatterKestrel<FF>::writeMultiPeptideHeader(std::ostream& os, const ZarnCompound& compound,
                                                      const io::MsInputInfo&, const std::vector<double>&) const {
    const auto& p = compound.precursorInfo;
    const auto& rows = features<Row>(compound);
    os << "TITLE=" << rows.size() << " Features, ";
    describeMsmsSpectrum(os, p);
    os << ", ";
    for (const auto& row : rows) {
        describeKestrelFeature(os, row);
        os << " ";
    }
    os << "\n";
    // One PEPMASS line per feature, in the order of the title. The charge is the third field of
    // each line instead of a CHARGE line, since the features of one block can differ in charge: 3
    // gives "3+", -2 gives "2-", and an unknown charge is a bare "0".
    for (const auto& row : rows) {
        const auto z = row.template get<tags::Charge>();
        os << "PEPMASS=" << finiteFixed(row.template get<tags::MZ>(), 6, "feature m/z") << " "
           << finiteFixed(featureValue(row), 0, "feature intensity") << " ";
        if (z == 0) {
            os << "0";
        } else {
            os << magnitude(z) << signBelowZero(z);
        }
        os << "\n";
    }
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 2, "retention time") << "\n";
    os << "SCANS=" << p.precursorId << "\n";
}

template <class FF>
void MgfFormatterKestrel<FF>::writeFeatureHeader(std::ostream& os, const Row& f, const ZarnCompound& compound,
                                                 const io::MsInputInfo&, std::uint64_t candidate,
                                                 std::uint64_t bestFeatureId, double) const {
    const auto& p = compound.precursorInfo;
    os << "TITLE=";
    describeMsmsSpectrum(os, p);
    os << ", ";
    describeKestrelFeature(os, f);
    // `candidate` counts from 1 up to the number of assigned features. The best feature's id is
    // written as it is, without the shift by one of the Tolvane titles.
    os << ", candidate " << candidate << " of " << featureCount<Row>(compound) << ", best Feature #" << bestFeatureId
       << "\n";
    os << "RTINSECONDS=" << finiteFixed(p.retentionTime, 2, "retention time") << "\n";
    os << "SCANS=" << p.precursorId << "\n";
    os << "PEPMASS=" << finiteFixed(f.template get<tags::MZ>(), 6, "feature m/z") << " "
       << finiteFixed(featureValue(f), 0, "feature intensity") << "\n";
    chargeLine(os, f.template get<tags::Charge>());
}

// The member definitions exist only in this source, and the header declares these same six
// instantiations `extern`. A further finder or dialect needs its line in both places, or its users
// fail to link.
template class MgfFormatterPelorin<FeatureFinder3d>;
template class MgfFormatterPelorin<FeatureFinder4d>;
template class MgfFormatterTolvane<FeatureFinder3d>;
template class MgfFormatterTolvane<FeatureFinder4d>;
template class MgfFormatterKestrel<FeatureFinder3d>;
template class MgfFormatterKestrel<FeatureFinder4d>;

}  // namespace vexo::zarn
