// Flat cluster blocks and the structured-block cursor.

#include "vexo/algorithm/cluster-deisotoping/flat_cluster_container.hpp"

#include "vexo/algorithm/cluster-deisotoping/helper.hpp"
#include "vexo/algorithm/lcms-clustering/structured_cluster_writer.hpp"
#include "vexo/datastructures/hash.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cfloat>
#include <cstring>
#include <exception>

namespace vexo::algorithm::lcms_cluster_deisotoping {

namespace {

// Stores peak clusters as byte blocks carved from a memory pool and addressed by the order they
// were added. Two layouts occur: flat blocks hold a peak count followed by four columns, while
// structured records nest peaks in spectra and spectra in frames behind a header. The reader steps
// through a structured record, and addStructured uses it to expand one into a flat block.
// getCluster, copyCluster and hash interpret a block as flat, so they must not be used on
// structured records.
constexpr std::uint64_t kInitialPoolBlock = 1'000'000;
constexpr std::uint64_t kMaxPoolBlock = 100'000'000;

// Copying through memcpy allows reads at any offset; the header has doubles at byte 20 and 44,
// where a direct double read would be misaligned.
template <class T>
T load(const std::byte* at) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return v;
}

template <class T>
void store(std::byte* at, const T& v) {
    std::memcpy(at, &v, sizeof(T));
}

// Eight bytes for the count, then 4 + 4 + 8 + 4 bytes per peak, so 3 peaks take 68 bytes.
std::uint64_t flatSize(std::uint64_t n) { return 8 + 20 * n; }

/// Column starts of a flat block of n peaks.
struct FlatLayout {
    // Putting the two 4-byte columns before mz makes its start 8 + 8n, a multiple of 8 for any n.
    // For 3 peaks the columns start at 8, 20, 32 and 56.
    explicit FlatLayout(std::uint64_t n) : rt(8), mobility(8 + 4 * n), mz(8 + 8 * n), intensity(8 + 16 * n) {}
    std::uint64_t rt, mobility, mz, intensity;
};

}  // namespace

StructuredClusterReader::StructuredClusterReader()
    : rtInterval_{-FLT_MAX, FLT_MAX}, mobilityInterval_{-FLT_MAX, FLT_MAX}, mzInterval_{-DBL_MAX, DBL_MAX} {}

// Keeps a pointer into the record instead of copying it, so the record must outlive the reader.
StructuredClusterReader::StructuredClusterReader(const std::byte* header)
    : numberOfPeaks_(load<std::uint64_t>(header)),
      meanIntensity_(load<float>(header + 8)),
      apexRt_(load<float>(header + 12)),
      apexMobility_(load<float>(header + 16)),
      apexMz_(load<double>(header + 20)),
      rtInterval_{load<float>(header + 28), load<float>(header + 32)},
      mobilityInterval_{load<float>(header + 36), load<float>(header + 40)},
      mzInterval_{load<double>(header + 44), load<double>(header + 52)},
      framesLeft_(load<std::uint32_t>(header + 60)),
      position_(header + kHeaderSize) {}

// An absent header leaves the widest possible intervals of the default reader in place.
StructuredClusterReader::StructuredClusterReader(const std::optional<const std::byte*>& header)
    : StructuredClusterReader() {
    if (header) *this = StructuredClusterReader(*header);
}

// Returns 0 after entering a frame, 1 after entering a spectrum and 2 at the end. The spectra of
// the current frame are used up before the next frame is opened, so frames with 2 and 1 spectra
// give 0, 1, 1, 0, 1, 2.
int StructuredClusterReader::next() {
    if (spectraLeft_ > 0) {
        spectrumMobility_ = load<float>(position_);
        spectrumSize_ = load<std::uint32_t>(position_ + 4);
        mzBegin_ = position_ + 8;
        // For 3 peaks in a spectrum starting at byte p, mz begins at p + 8, intensity at p + 32,
        // and the next item at p + 44.
        intensityBegin_ = mzBegin_ + 8 * spectrumSize_;
        position_ = intensityBegin_ + 4 * spectrumSize_;
        --spectraLeft_;
        return 1;
    }
    if (framesLeft_ > 0) {
        frameRt_ = load<float>(position_);
        spectraLeft_ = load<std::uint32_t>(position_ + 4);
        position_ += 8;
        // Clearing the size keeps the previous spectrum's peaks from being read as part of the new
        // frame.
        spectrumSize_ = 0;
        --framesLeft_;
        return 0;
    }
    return 2;
}

double StructuredClusterReader::mz(std::uint64_t i) const { return load<double>(mzBegin_ + 8 * i); }

float StructuredClusterReader::intensity(std::uint64_t i) const { return load<float>(intensityBegin_ + 4 * i); }

FlatClusterContainer::FlatClusterContainer() : pool_(std::make_unique<MemoryPool>(kInitialPoolBlock, kMaxPoolBlock)) {}

void FlatClusterContainer::addTable(const Peaks4dRtMobilityMz& table) {
    const std::uint64_t n = table.size();
    auto* block = static_cast<std::byte*>(pool_->alloc(flatSize(n)));
    blocks_.push_back(block);
    const FlatLayout at(n);
    store(block, n);
    // An empty table still gets a block with count 0, so later indexes keep matching the tables
    // added.
    if (n == 0) return;
    std::memcpy(block + at.rt, table.getColumn<tags::RT>().data(), 4 * n);
    std::memcpy(block + at.mobility, table.getColumn<tags::Mobility>().data(), 4 * n);
    std::memcpy(block + at.mz, table.getColumn<tags::MZ>().data(), 8 * n);
    std::memcpy(block + at.intensity, table.getColumn<tags::Intensity>().data(), 4 * n);
}

// Reads the cursor to its end, so the reader must be fresh and cannot be reused afterwards.
// Retention time is stored once per frame and mobility once per spectrum; both are repeated here
// for each peak.
void FlatClusterContainer::addStructured(StructuredClusterReader& reader) {
    const std::uint64_t n = reader.numberOfPeaks();
    auto* block = static_cast<std::byte*>(pool_->alloc(flatSize(n)));
    blocks_.push_back(block);
    const FlatLayout at(n);
    store(block, n);
    std::uint64_t j = 0;
    for (int kind = reader.next(); kind != 2; kind = reader.next()) {
        if (kind != 1) continue;
        // The bound on j keeps the writes inside the block if the spectra hold more peaks than the
        // header's count.
        for (std::uint64_t i = 0; i < reader.spectrumSize() && j < n; ++i, ++j) {
            store(block + at.rt + 4 * j, reader.frameRt());
            store(block + at.mobility + 4 * j, reader.spectrumMobility());
            store(block + at.mz + 8 * j, reader.mz(i));
            store(block + at.intensity + 4 * j, reader.intensity(i));
        }
    }
}

void FlatClusterContainer::writeStructured(const Peaks4d& table, float minRtStep, float minMobilityStep) {
    const StructuredClusterWriter<Peaks4d> writer(table, minRtStep, minMobilityStep);
    addRecord(writer);
}

void FlatClusterContainer::writeStructured(std::span<const Peaks4d> tables, float minRtStep, float minMobilityStep) {
    const std::size_t k = tables.size();
    const auto writer = [&](std::size_t i) {
        return StructuredClusterWriter<Peaks4d>(tables[i], minRtStep, minMobilityStep);
    };
    // Exact sizes first, so that every block can be carved from the pool in order and
    // then filled by any worker.
    std::vector<std::size_t> sizes(k);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, k), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i < range.end(); ++i) sizes[i] = writer(i).recordSize();
    });
    // Reserving up front means the push_back calls at the end cannot reallocate and throw, which
    // would leave the remaining blocks without an owner.
    blocks_.reserve(blocks_.size() + k);
    std::vector<std::byte*> reserved;
    reserved.reserve(k);
    const auto giveBack = [&](std::size_t from) {
        for (std::size_t i = from; i < reserved.size(); ++i) pool_->free(reserved[i]);
    };
    try {
        for (std::size_t i = 0; i < k; ++i) reserved.push_back(static_cast<std::byte*>(pool_->alloc(sizes[i])));
    } catch (...) {
        giveBack(0);
        throw;
    }
    // Each worker writes only its own slot, and the errors are examined afterwards in table order,
    // so the lowest failing index decides which exception is thrown, whatever the thread timing.
    std::vector<std::exception_ptr> errors(k);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, k), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i < range.end(); ++i) {
            try {
                if (writer(i).write(reserved[i]) != sizes[i]) throwLogic("in writeStructured: record size changed");
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    });
    // Records before the first failure stay in the container; that one and all later ones go back
    // to the pool, even if written correctly. With 4 tables and a failure at index 2, tables 0 and
    // 1 remain.
    for (std::size_t i = 0; i < k; ++i) {
        if (errors[i]) {
            giveBack(i);
            std::rethrow_exception(errors[i]);
        }
        blocks_.push_back(reserved[i]);
    }
}

const std::byte* FlatClusterContainer::checkedBlock(std::size_t index) const {
    if (index >= blocks_.size() || blocks_[index] == nullptr) throwLogic("in FlatClusterContainer: bad index");
    return blocks_[index];
}

const std::byte* FlatClusterContainer::block(std::size_t index) const { return checkedBlock(index); }

// The index refers to the other container; the copy goes to the end of this one, so copying a
// subset closes the gaps.
void FlatClusterContainer::copyCluster(const FlatClusterContainer& other, std::size_t index) {
    const std::byte* source = other.checkedBlock(index);
    const std::uint64_t size = flatSize(load<std::uint64_t>(source));
    auto* block = static_cast<std::byte*>(pool_->alloc(size));
    std::memcpy(block, source, size);
    blocks_.push_back(block);
}

// The view points into the pool block and is valid only until that cluster is released.
FlatClusterView FlatClusterContainer::getCluster(std::size_t index) const {
    const std::byte* block = checkedBlock(index);
    const auto n = static_cast<std::size_t>(load<std::uint64_t>(block));
    const FlatLayout at(n);
    // Blocks start aligned for any scalar, and every column start is a multiple of
    // its element size, so the columns are read in place.
    return {{reinterpret_cast<const float*>(block + at.rt), n},
            {reinterpret_cast<const float*>(block + at.mobility), n},
            {reinterpret_cast<const double*>(block + at.mz), n},
            {reinterpret_cast<const float*>(block + at.intensity), n}};
}

// The slot is set to null, not erased, so other indexes stay valid. A second release of the same
// index throws in checkedBlock.
void FlatClusterContainer::release(std::size_t index) {
    checkedBlock(index);
    pool_->free(blocks_[index]);
    blocks_[index] = nullptr;
}

// Only peak values enter the hash, not cluster boundaries: the same three peaks split 2 + 1 or 1 +
// 2 give the same result. A released cluster makes it throw.
std::uint64_t FlatClusterContainer::hash() const {
    std::uint64_t h = 0;
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const FlatClusterView v = getCluster(b);
        for (std::size_t j = 0; j < v.rt.size(); ++j) {
            hashCombineMember(h, v.rt[j]);
            hashCombineMember(h, v.mobility[j]);
            hashCombineMember(h, v.mz[j]);
            hashCombineMember(h, v.intensity[j]);
        }
    }
    return h;
}

}  // namespace vexo::algorithm::lcms_cluster_deisotoping
