// Instantiates every table layout: construction, a pushed row, copy, move and column access.
#include "vexo/datastructures/table/layouts.hpp"

#include <gtest/gtest.h>

namespace vexo::algorithm::utils {
// The underlying type is fixed to int, and any other declaration of this enum has to name the same
// one. The values are not contiguous: border is 4.
enum kindOfCharacteristicPoint : int { maximum = 0, minimum = 1, border = 4 };
}

// Every member of every layout is compiled.
template class vexo::algorithm::TableC<vexo::algorithm::Attribute<vexo::algorithm::tags::MZ, double>,
                                       vexo::algorithm::Attribute<vexo::algorithm::tags::Index, double>,
                                       vexo::algorithm::Attribute<vexo::algorithm::tags::Intensity, float>>;

namespace vexo::algorithm {
// Ordinary use of a class template compiles only the member functions that are called, so an error
// in another member would go unnoticed; these lines compile them all. An explicit instantiation
// cannot name a type alias, so the attribute lists are written out. Changing the order or type of
// an attribute here names a different class.
template class TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>,
                      Attribute<tags::FWHM<tags::MZ>, double>>;
template class TableC<Attribute<tags::Index, double>, Attribute<tags::Intensity, float>,
                      Attribute<tags::FWHM<tags::MZ>, double>>;
template class TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, std::uint64_t>,
                      Attribute<tags::Intensity, float>, Attribute<tags::FWHM<tags::MZ>, double>,
                      Attribute<PredictedMz, double>, Attribute<NeutralMass, double>>;
template class TableC<Attribute<tags::MZ, double>, Attribute<tags::Intensity, float>>;
// Here a column's element is itself a table, so each row carries a whole peak list and the members
// must cope with nested tables.
template class TableC<Attribute<tags::Mobility, float>, Attribute<tags::Peaklist, ScanPeakList>>;
template class TableC<Attribute<tags::IndexRT, std::uint64_t>, Attribute<tags::RT, float>,
                      Attribute<tags::Frame, TimsFrame>>;
template class TableC<Attribute<tags::RT, float>, Attribute<tags::IndexRT, std::uint64_t>,
                      Attribute<tags::SpectrumId, std::uint64_t>, Attribute<tags::Peaklist, PeakList>,
                      Attribute<tags::Trafo, TrafoPtr>>;
template class TableC<Attribute<tags::MZ, double>, Attribute<tags::RT, float>, Attribute<tags::Intensity, float>,
                      Attribute<tags::Peaklist, Peaks3d>, Attribute<CharacteristicPoints, CharacteristicPointList>>;
template class TableC<Attribute<tags::ID, std::int64_t>, Attribute<tags::QualityFactor, std::int64_t>,
                      Attribute<tags::MZ, double>, Attribute<tags::RT, double>, Attribute<tags::Mobility, double>,
                      Attribute<tags::Intensity, double>, Attribute<tags::Peaklist, Peaks4d>>;
// This one instantiates TableR instead of TableC, with closed intervals as column values.
template class TableR<Attribute<tags::ID, std::uint64_t>, Attribute<tags::MZ, double>, Attribute<tags::RT, float>,
                      Attribute<tags::Intensity, float>, Attribute<PeakInterval<tags::MZ>, ClosedInterval<double>>,
                      Attribute<PeakInterval<tags::RT>, ClosedInterval<float>>, Attribute<tags::Peaklist, Peaks3dRtMz>>;
}  // namespace vexo::algorithm

namespace {

using namespace vexo::algorithm;

// Returns 2 when every step works: the default row survives the copy and the move, and a second
// row comes from the source table. A copy or move that loses the row would give 1. Pushing t[0]
// also checks that push_back accepts what operator[] returns, besides a row_type.
template <class Table>
std::size_t exercise() {
    Table t;
    t.push_back(typename Table::row_type{});
    Table copy = t;
    Table moved = std::move(copy);
    moved.push_back(t[0]);
    return moved.size();
}

// A shorter run for the row tables: it neither moves the table nor pushes the result of
// operator[], so the expected size is 1.
template <class Table>
std::size_t exerciseRows() {
    Table t;
    t.push_back(typename Table::row_type{});
    Table copy = t;
    return copy.size();
}

// The sizes are only a light runtime check. Much of the test's worth lies in the fact that each
// call has to compile for its layout, so a new layout needs a line here.
TEST(Layouts, EveryLayoutInstantiates) {
    EXPECT_EQ(exercise<PeakList>(), 2u);
    EXPECT_EQ(exercise<MsmsPeaklist>(), 2u);
    EXPECT_EQ(exercise<RawMsmsPeaklist>(), 2u);
    EXPECT_EQ(exercise<DeconvolutionPeakTable>(), 2u);
    EXPECT_EQ(exercise<ScanPeakList>(), 2u);
    EXPECT_EQ(exercise<TimsFrame>(), 2u);
    EXPECT_EQ(exercise<TimsFrameTable>(), 2u);
    EXPECT_EQ(exercise<LCMSMap>(), 2u);
    EXPECT_EQ(exercise<Peaks4d>(), 2u);
    EXPECT_EQ(exercise<Peaks4dRtMobilityMz>(), 2u);
    EXPECT_EQ(exercise<Peaks4dDouble>(), 2u);
    EXPECT_EQ(exercise<Peaks3d>(), 2u);
    EXPECT_EQ(exercise<Peaks3dRtMz>(), 2u);
    EXPECT_EQ(exercise<LcmsClusterTable>(), 2u);
    EXPECT_EQ(exercise<TimsClusterTable>(), 2u);
    EXPECT_EQ(exercise<CalibrantPeaks>(), 2u);
    EXPECT_EQ(exercise<Mobilogram>(), 2u);
    EXPECT_EQ(exerciseRows<ClusterRows3d>(), 1u);
    EXPECT_EQ(exerciseRows<ClusterRows4d>(), 1u);

    LcmsClusterTable clusters;
    // Passes one argument per column, in column order, instead of a finished row. The peak list
    // may be empty, and the list of two characteristic points must arrive as the value of a single
    // cell.
    clusters.push_back(500.0, 60.0f, 1e4f, Peaks3d{}, CharacteristicPointList{{utils::border, 0}, {utils::maximum, 3}});
    EXPECT_EQ(clusters.value<CharacteristicPoints>(0).size(), 2u);
}

}  // namespace
