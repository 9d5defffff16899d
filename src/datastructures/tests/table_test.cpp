/*
 * Checks the column table and the helpers built on it: row views, interval filters, lists of row
 * handles and a flattened view over nested peak lists. Most tests get their data from makePeaks
 * and compare single columns or rows afterwards. Failure cases compare the exact message through
 * messageOf, so rewording an exception breaks them. Several also check that a refused call left
 * its data unchanged.
 */
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/datastructures/table/table.hpp"
#include "vexo/datastructures/table/zoomed_table_view.hpp"

#include "vexo/testing/exceptions.hpp"

#include <gtest/gtest.h>

#include <boost/iterator/filter_iterator.hpp>

namespace {

using vexo::testing::messageOf;
using namespace vexo::algorithm;
using Peaks = TableC<Attribute<tags::MZ, double>, Attribute<tags::Index, double>, Attribute<tags::Intensity, float>>;

// Derives the other columns from the position, so a row can be recognised after an operation: row
// i has index i and intensity 10 * (i + 1). The lengths are read before mz is moved away.
Peaks makePeaks(std::vector<double> mz) {
    std::vector<double> index(mz.size());
    std::vector<float> intensity(mz.size());
    for (std::size_t i = 0; i < mz.size(); ++i) {
        index[i] = static_cast<double>(i);
        intensity[i] = static_cast<float>(10 * (i + 1));
    }
    return Peaks(std::move(mz), std::move(index), std::move(intensity));
}

TEST(TableC, MoveFromVectorsChecksLengthsBeforeTakingOver) {
    std::vector<double> mz{1, 2, 3}, index{1, 2, 3};
    std::vector<float> intensity{1, 2};
    // std::move is only a cast, so the vectors keep their contents until the constructor takes
    // them. Intensity has 2 elements against 3, and the check must fail before that happens.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { Peaks(std::move(mz), std::move(index), std::move(intensity)); }),
              "TableC move from vectors: columns all need to have the same length!");
    EXPECT_EQ(mz.size(), 3u);  // nothing was taken over

    Peaks empty(std::vector<double>{}, std::vector<double>{}, std::vector<float>{});
    EXPECT_EQ(empty.size(), 0u);

    // Uses the same mz and index again, which works only because the failed attempt left them
    // whole.
    Peaks p(std::move(mz), std::move(index), std::vector<float>{5, 6, 7});
    EXPECT_EQ(p.size(), 3u);
    EXPECT_TRUE(mz.empty());
    EXPECT_EQ(p.getColumn<tags::Intensity>()[2], 7.0f);
}

TEST(TableC, CopyMoveResizeAndPushBackKeepColumnsAligned) {
    Peaks p = makePeaks({100, 200, 300});
    Peaks copy = p;
    EXPECT_EQ(copy, p);
    Peaks moved = std::move(p);
    // A moved-from table must report size 0 and have empty columns, so that its size and its
    // columns still agree.
    EXPECT_EQ(p.size(), 0u);
    EXPECT_TRUE(p.getColumn<tags::MZ>().empty());
    EXPECT_EQ(moved, copy);
    Peaks assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(assigned.size(), 3u);

    assigned.push_back(400.0, 3.0, 40.0f);
    // Grows from 4 rows to 6. All columns must grow together, and the new rows hold zeros until
    // setRow fills row 5.
    assigned.resize(6);
    EXPECT_EQ(assigned.size(), 6u);
    EXPECT_EQ(assigned.getColumn<tags::Index>().size(), 6u);
    EXPECT_EQ(assigned.value<tags::MZ>(3), 400.0);
    EXPECT_EQ(assigned.value<tags::Intensity>(5), 0.0f);
    assigned.setRow(5, 600.0, 5.0, 60.0f);
    EXPECT_EQ(get<tags::MZ>(assigned[5]), 600.0);
}

TEST(TableC, SetColumnRangeChecksLengthAndTouchesOnlyItsColumn) {
    Peaks p = makePeaks({1, 2, 3, 4, 5});
    const std::vector<double> six(6, 9.0);
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { p.setColumnRange<tags::MZ>(six); }),
              "Range size does not match TableC size: range.size() = 6 and table size = 5");
    // The first value is still 1, so the length was checked before anything was written.
    EXPECT_EQ(p.value<tags::MZ>(0), 1.0);

    const std::vector<double> five{10, 20, 30, 40, 50};
    p.setColumnRange<tags::MZ>(five.begin(), five.end());
    EXPECT_EQ(p.getColumn<tags::MZ>(), five);
    // The neighbouring column must keep its values from makePeaks.
    EXPECT_EQ(p.getColumn<tags::Index>(), (std::vector<double>{0, 1, 2, 3, 4}));
    p.setColumnRange<tags::Intensity>(std::vector<float>{1, 1, 1, 1, 1});
    EXPECT_EQ(p.value<tags::Intensity>(4), 1.0f);
}

TEST(TableC, RowIteratorsReadAndWriteThroughViews) {
    Peaks p = makePeaks({3, 1, 2});
    double sum = 0;
    // Each row is a view into the table, not a copy of its values, so taking it by value is cheap
    // and still refers to the table.
    for (auto row : p) sum += get<tags::MZ>(row) * get<tags::Intensity>(row);
    EXPECT_DOUBLE_EQ(sum, 3 * 10 + 1 * 20 + 2 * 30);
    auto it = p.begin() + 2;
    EXPECT_EQ(it - p.begin(), 2);
    EXPECT_EQ((*it).index(), 2u);
    // The dereferenced iterator is a temporary, yet the assignment reaches the table because the
    // view refers to its cells.
    get<tags::MZ>(*it) = 7.0;
    EXPECT_EQ(p.value<tags::MZ>(2), 7.0);
    // A row_type holds values of its own; assigning it to p[1] writes them into the table's row 1.
    Peaks::row_type r = p[0];
    p[1] = r;
    EXPECT_EQ(p.rowValues(1), p.rowValues(0));
}

TEST(Subset, ClosedIntervalsIncludeBothEnds) {
    using Criterion =
        TableRow<Attribute<tags::MZ, ClosedInterval<double>>, Attribute<tags::Intensity, ClosedInterval<float>>>;
    // The criterion names only two of the three columns, so Index plays no part. The intensities
    // run from 10 to 50 and all lie within 0 to 1000, which leaves the mass interval to decide.
    Criterion criterion(ClosedInterval<double>{100, 200}, ClosedInterval<float>{0, 1000});
    subset::itemInside<Criterion> inside(criterion);
    Peaks p = makePeaks({99.999, 100, 150, 200, 200.001});
    std::vector<double> kept;
    // The filter iterator also needs the end of the table, so that its search for the next match
    // stops there.
    auto first = boost::make_filter_iterator(inside, p.begin(), p.end());
    auto last = boost::make_filter_iterator(inside, p.end(), p.end());
    for (auto it = first; it != last; ++it) kept.push_back(get<tags::MZ>(*it));
    EXPECT_EQ(kept, (std::vector<double>{100, 150, 200}));

    // A filter built without a criterion can exist, but calling it must throw.
    subset::itemInside<Criterion> unset;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { unset(p[0]); }),
              "Trying to call operator() default-constructed itemInside.");
}

TEST(RowwiseHandleTable, OneTablePerListAndCheckedRowAccess) {
    auto table = std::make_shared<Peaks>(makePeaks({1, 2, 3}));
    auto other = std::make_shared<Peaks>(makePeaks({1}));
    RowwiseHandleTable<Peaks> rows;
    // Handles keep the order in which they are added, not the order of the table: list row 0 is
    // table row 2, with mass 3.
    rows.push_back(TableRowHandle<Peaks>(table, 2));
    rows.push_back(TableRowHandle<Peaks>(table, 0));
    // The first handle fixed the table for the whole list. A handle to another table is refused,
    // and the size stays at 2.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { rows.push_back(TableRowHandle<Peaks>(other, 0)); }),
              "Cannot use row handles with different table pointers in the same rowwise table "
              "(RowwiseHandleTable).");
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(get<tags::MZ>(rows.getRow(0)), 3.0);
    // index() gives the position in the underlying table, so the last list row reports 0.
    EXPECT_EQ(rows.getRow(rows.size() - 1).index(), 0u);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { rows.getRow(rows.size()); }),
              "RowwiseHandleTable<T>::getRow: i >= rows->size()");
    auto copy = rows;
    // Copying the list shares the table instead of duplicating it.
    EXPECT_EQ(copy.table(), table);

    RowwiseHandleTable<ClusterRows4d> fresh;
    auto rowTable = std::make_shared<ClusterRows4d>();
    rowTable->push_back(std::uint64_t{7}, 500.0, 10.0f, 1.0f, 3.0f, ClosedInterval<double>{499, 501},
                        ClosedInterval<float>{9, 11}, ClosedInterval<float>{0.9f, 1.1f});
    fresh.push_back(TableRowHandle<ClusterRows4d>(rowTable, 0));
    EXPECT_EQ(get<tags::ID>(fresh.getRow(0)), 7u);
    EXPECT_EQ(get<PeakInterval<tags::MZ>>(fresh.getRow(0)).upper, 501.0);
}

TEST(ZoomedTableView, VisitsEveryPeakOnceAndSkipsEmptySpectra) {
    // Empty spectra stand at the start, in the middle and at the end, so the iterator must skip
    // them when it begins, between spectra and before it reaches the end.
    LCMSMap map;
    map.push_back(1.0f, 0, 10, makePeaks({}), nullptr);
    map.push_back(2.0f, 1, 11, makePeaks({100, 101}), nullptr);
    map.push_back(3.0f, 2, 12, makePeaks({}), nullptr);
    map.push_back(4.0f, 3, 13, makePeaks({200}), nullptr);
    map.push_back(5.0f, 4, 14, makePeaks({}), nullptr);

    ZoomedTableView<LCMSMap, tags::Peaklist> view(map);
    std::vector<std::pair<float, double>> seen;
    for (auto it = view.begin(); it != view.end(); ++it) {
        // Each item joins an outer row with one of its peaks, so the retention time and the mass
        // are read from the same object.
        auto item = *it;
        EXPECT_TRUE(it.isInsideQuery());
        seen.emplace_back(get<tags::RT>(item), get<tags::MZ>(item));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<float, double>>{{2.0f, 100}, {2.0f, 101}, {4.0f, 200}}));

    ZoomedTableView<LCMSMap, tags::Peaklist> boxed(map, [](const auto& item) { return get<tags::MZ>(item) > 150.0; });
    int inside = 0;
    // Counts by isInsideQuery and not by steps, so the result is 1 whether or not the iterator
    // also stops at peaks outside the box. Only mass 200 exceeds 150.
    for (auto it = boxed.begin(); it != boxed.end(); ++it) inside += it.isInsideQuery() ? 1 : 0;
    EXPECT_EQ(inside, 1);

    LCMSMap allEmpty;
    allEmpty.push_back(1.0f, 0, 10, makePeaks({}), nullptr);
    ZoomedTableView<LCMSMap, tags::Peaklist> emptyView(allEmpty);
    // With no peaks at all, begin has to run straight to the end, or the loop would read a peak
    // that does not exist.
    EXPECT_TRUE(emptyView.begin() == emptyView.end());

    // An iterator can be default-constructed without a box, but passing an empty predicate to the
    // other constructor must throw at once.
    zoom::Iterator<LCMSMap, tags::Peaklist> noBox;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { zoom::Iterator<LCMSMap, tags::Peaklist>(&map, 0, {}); }),
              "Trying to call operator() default-constructed isItemInsideBox.");
}

}  // namespace
