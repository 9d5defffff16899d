#pragma once
// The header lines of MGF blocks in the three dialects: Pelorin ("pelorin"), Tolvane
// ("tolvane") and Kestrel ("kestrel", also "tamber"), for a precursor without feature, for all
// assigned features in one block, and for one assigned feature per block.
//
//   #include "vexo/zarn/algos/mgf_formatters.hpp"   // target: zarn-algos
//
//   MgfFormatterKestrel<FeatureFinder4d> kestrel;
//   std::ostringstream block;
//   kestrel.writeFeatureHeader(block, row, compound, input, 1, bestId, 1.0);
//
// Every line ends with "\n". Formatters hold no state and are thread-compatible.

#include "vexo/zarn/algos/msms_peaks.hpp"
#include "vexo/zarn/results/zarn_compound.hpp"

#include "vexo/io/nupf/ms_input_info.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <type_traits>
#include <vector>

namespace vexo::zarn {

/// The proton mass the headers subtract to get a neutral mass, Da.
inline constexpr double kProtonMass = 1.00727645216054;

/// "-" for z < 1, else "+".
const char* signBelowOne(std::int32_t z);
/// "-" for z < 0, else "+".
const char* signBelowZero(std::int32_t z);
/// "?" for 0, "+" above, "-" below.
const char* signOrUnknown(std::int32_t z);

/// The precursor as the Kestrel titles describe it (no line break).
void describeMsmsSpectrum(std::ostream& os, const algorithm::PrecursorInfo& precursor);
/// A feature as the Kestrel titles describe it (no line break); 3d rows show no mobility.
void describeKestrelFeature(std::ostream& os, const FeatureRow<FeatureFinder3d>& row);
void describeKestrelFeature(std::ostream& os, const FeatureRow<FeatureFinder4d>& row);

/// The feature value of the titles: the area when the row has one, else the intensity.
template <class Row>
double featureValue(const Row& row) {
    const auto& area = row.template get<algorithm::tags::Area>();
    return area ? *area : row.template get<algorithm::tags::Intensity>();
}

template <class FF>
class IMgfFormatter {
public:
    using Row = FeatureRow<FF>;
    virtual ~IMgfFormatter() = default;

    /// Returns the largest neutral mass a fragment may have when `cut` is on and the precursor
    /// charge is known: |z| × (PEPMASS − proton mass); otherwise nothing.
    virtual std::optional<double> writeNoFeatureHeader(std::ostream& os, bool cut,
                                                       const algorithm::PrecursorInfo& precursor,
                                                       const io::MsInputInfo& input) const = 0;
    virtual void writeMultiPeptideHeader(std::ostream& os, const ZarnCompound& compound, const io::MsInputInfo& input,
                                         const std::vector<double>& featurePifs) const = 0;
    /// `candidate` counts from 1; `bestFeatureId` is the first assigned feature's id.
    virtual void writeFeatureHeader(std::ostream& os, const Row& feature, const ZarnCompound& compound,
                                    const io::MsInputInfo& input, std::uint64_t candidate, std::uint64_t bestFeatureId,
                                    double featurePif) const = 0;
};

template <class FF>
class MgfFormatterPelorin : public IMgfFormatter<FF> {
public:
    using Row = FeatureRow<FF>;
    std::optional<double> writeNoFeatureHeader(std::ostream& os, bool cut, const algorithm::PrecursorInfo& precursor,
                                               const io::MsInputInfo& input) const override;
    void writeMultiPeptideHeader(std::ostream& os, const ZarnCompound& compound, const io::MsInputInfo& input,
                                 const std::vector<double>& featurePifs) const override;
    void writeFeatureHeader(std::ostream& os, const Row& feature, const ZarnCompound& compound,
                            const io::MsInputInfo& input, std::uint64_t candidate, std::uint64_t bestFeatureId,
                            double featurePif) const override;
};

template <class FF>
class MgfFormatterTolvane : public IMgfFormatter<FF> {
public:
    using Row = FeatureRow<FF>;
    std::optional<double> writeNoFeatureHeader(std::ostream& os, bool cut, const algorithm::PrecursorInfo& precursor,
                                               const io::MsInputInfo& input) const override;
    void writeMultiPeptideHeader(std::ostream& os, const ZarnCompound& compound, const io::MsInputInfo& input,
                                 const std::vector<double>& featurePifs) const override;
    void writeFeatureHeader(std::ostream& os, const Row& feature, const ZarnCompound& compound,
                            const io::MsInputInfo& input, std::uint64_t candidate, std::uint64_t bestFeatureId,
                            double featurePif) const override;
};

template <class FF>
class MgfFormatterKestrel : public IMgfFormatter<FF> {
public:
    using Row = FeatureRow<FF>;
    std::optional<double> writeNoFeatureHeader(std::ostream& os, bool cut, const algorithm::PrecursorInfo& precursor,
                                               const io::MsInputInfo& input) const override;
    void writeMultiPeptideHeader(std::ostream& os, const ZarnCompound& compound, const io::MsInputInfo& input,
                                 const std::vector<double>& featurePifs) const override;
    void writeFeatureHeader(std::ostream& os, const Row& feature, const ZarnCompound& compound,
                            const io::MsInputInfo& input, std::uint64_t candidate, std::uint64_t bestFeatureId,
                            double featurePif) const override;
};

extern template class MgfFormatterPelorin<FeatureFinder3d>;
extern template class MgfFormatterPelorin<FeatureFinder4d>;
extern template class MgfFormatterTolvane<FeatureFinder3d>;
extern template class MgfFormatterTolvane<FeatureFinder4d>;
extern template class MgfFormatterKestrel<FeatureFinder3d>;
extern template class MgfFormatterKestrel<FeatureFinder4d>;

}  // namespace vexo::zarn
