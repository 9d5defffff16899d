#pragma once
// damage-run: seeded damage of generated acquisitions of both formats, each read in a
// resource-limited child process and classified as a clean error, a plausible read or
// a failure (signal, timeout, allocation failure, implausible output, changed input).
// The program-level run (program.hpp) runs the program zarn end to end instead and adds
// the classes of runs that end with exit 0 but wrote implausible values or an ERROR record.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vexo::damage {

/// Deterministic random numbers (SplitMix64): one stream per variant, the same on every
/// platform, so that a seed and a variant number reproduce a damaged set.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    bool chance(double p) { return double(next() >> 11) * 0x1.0p-53 < p; }

private:
    std::uint64_t state_;
};

/// ImplausibleOutput and ErrorRecord are runs of the program that ended with exit 0; the
/// readers' run counts implausible values read as a Failure.
enum class Outcome { CleanError, Plausible, Failure, ImplausibleOutput, ErrorRecord };

/// What a child reported, and how it was classified.
struct Verdict {
    Outcome outcome = Outcome::Failure;
    std::string detail;  ///< error text, implausibility, signal or timeout
};

struct Limits {
    double cpuSeconds = 10.0;
    double wallSeconds = 30.0;
    std::uint64_t addressSpace = 1000000000;  ///< bytes; not set under the address sanitizer
};

/// Runs `read` in a child process under the limits. `read` returns "" for a plausible
/// read or the reason the output is implausible, and throws for a reader error; the
/// child's std::bad_alloc or std::length_error is an allocation failure.
Verdict runChild(const std::function<std::string()>& read, const Limits& limits);

/// One format's damage: the names of its kinds, and how a variant is made and read.
struct Format {
    std::string name;
    std::vector<std::string> kinds;
    /// Writes the base sets into `work` (called once); their directories.
    std::function<std::vector<std::filesystem::path>(const std::filesystem::path& work)> prepare;
    /// Copies a base set to `dir` and damages it with kind `kind`; returns a description.
    std::function<std::string(Random& rng, std::size_t kind, const std::filesystem::path& dir)> damage;
    /// Reads the set at `dir` as the program does; "" or the implausibility (throws on errors).
    std::function<std::string(const std::filesystem::path& dir)> read;
    /// Files whose bytes a read must not change, relative to a set directory.
    std::vector<std::string> inputs;
};

Format timsFormat();
Format ruvFormat();

// Damage helpers on files.
void truncateFile(const std::filesystem::path& file, Random& rng);
void flipBits(const std::filesystem::path& file, Random& rng);
void zeroRange(const std::filesystem::path& file, Random& rng);
/// Replaces the file by a directory, a FIFO or a symbolic link to /dev/zero; its name.
std::string replaceFile(const std::filesystem::path& file, Random& rng);
std::vector<unsigned char> readBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, const std::vector<unsigned char>& bytes);
void putU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value);
std::uint32_t getU32(const std::vector<unsigned char>& bytes, std::size_t at);
/// A boundary value of 32-bit fields: 0, 1, 7, 8, 2^17, 2^30, 2^31 - 1, 2^32 - 1 and their neighbours.
std::uint32_t boundaryU32(Random& rng);
/// Copies the regular files of `from` into the new directory `to`.
void copySet(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vexo::damage
