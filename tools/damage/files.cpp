/*
 * Supplies the random stream and the file operations from which a damaged variant is built.
 * Content damage reads the whole file into memory, changes it there and writes it back. The
 * randomness comes from the caller's generator, so the result depends on the order and number of
 * draws: one draw added or removed shifts everything drawn after it.
 */
#include "damage.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vexo::damage {

namespace fs = std::filesystem;

std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<unsigned char> readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened yields an empty vector rather than an error.
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& file, const std::vector<unsigned char>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Stores the low byte first and drops bytes past the end, so the vector never grows: 0x00020001
// becomes 01 00 02 00, or just 01 00 if two bytes remain.
void putU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = static_cast<unsigned char>(value >> (8 * k));
}

std::uint32_t getU32(const std::vector<unsigned char>& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4 && at + k < bytes.size(); ++k) v |= std::uint32_t(bytes[at + k]) << (8 * k);
    return v;
}

std::uint32_t boundaryU32(Random& rng) {
    static const std::uint32_t values[] = {0,          1,          7,          8,          9,          24,
                                           0xFFFF,     0x10000,    0x10001,    0x20000,    0x20001,    0x3FFFFFFF,
                                           0x40000000, 0x40000001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
    return values[rng.below(std::size(values))];
}

// The new size is below the old one: 100 bytes become 0 to 99, and an empty file stays empty
// because below(0) is 0.
void truncateFile(const fs::path& file, Random& rng) { fs::resize_file(file, rng.below(fs::file_size(file))); }

void flipBits(const fs::path& file, Random& rng) {
    auto bytes = readBytes(file);
    if (bytes.empty()) return;
    const std::uint64_t flips = 1 + rng.below(8);
    for (std::uint64_t k = 0; k < flips; ++k)
        bytes[rng.below(bytes.size())] ^= static_cast<unsigned char>(1u << rng.below(8));
    writeBytes(file, bytes);
}

void zeroRange(const fs::path& file, Random& rng) {
    auto bytes = readBytes(file);
    if (bytes.empty()) return;
    const std::size_t at = rng.below(bytes.size());
    // The range is 1 to 512 bytes, cut at the end of the file: from offset 90 of 100 bytes at most
    // 10 are cleared.
    const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng.below(512));
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, 0);
    writeBytes(file, bytes);
}

std::string replaceFile(const fs::path& file, Random& rng) {
    // The name must be free first, since mkfifo and create_symlink fail on an existing path.
    fs::remove(file);
    switch (rng.below(3)) {
        case 0: fs::create_directory(file); return "directory";
        case 1:
            if (::mkfifo(file.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
            return "fifo";
        default: fs::create_symlink("/dev/zero", file); return "symlink to /dev/zero";
    }
}

void copySet(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& e : fs::directory_iterator(from))
        if (e.is_regular_file()) fs::copy_file(e.path(), to / e.path().filename());
}

}  // namespace vexo::damage
