/*
 * Turns code addresses of the running process into module, function, file and line. symbolize
 * answers from a mutex-guarded cache and passes the rest to symbolizeUncached, which groups them
 * by loaded module and makes them module-relative. For each module, ElfFile opens the binary,
 * findFunctions scans its symbol table, and findLines streams .debug_line through a SectionReader
 * and replays units with LineUnit; a separate debug file is tried when the binary lacks line data
 * or a full symbol table. A LineLookup is carried through the line passes and counts what is still
 * missing, so that work can stop early. Unreadable or damaged data gives fewer details rather than
 * an error.
 */
#include "symbolizer.hpp"

#include <boost/core/demangle.hpp>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace vexo::diag::detail {
namespace {

// Size of the input buffer for compressed sections and of the batches in which the symbol table is
// read.
constexpr std::size_t kChunkBytes = 64 * 1024;
/// Line-table units and string sections above this size are skipped, not loaded.
constexpr std::uint64_t kMaxLoadedBytes = 64ull << 20;
// readString gives up on a name with no terminator within this many bytes and returns an empty
// string.
constexpr std::size_t kMaxNameBytes = 64 * 1024;
// symbolize empties the whole cache when a new batch would take it past this count; there is no
// eviction of single entries.
constexpr std::size_t kMaxCachedLocations = 8192;

// DWARF constants of the line table.
constexpr std::uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;
// These are the forms readForm can step over. An entry format with another form makes the unit
// unreadable, because the length of its value is not known.
constexpr std::uint64_t kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06, kFormData8 = 0x07,
                        kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f,
                        kFormUdata = 0x0f, kFormSdata = 0x0d;

/// An ELF file's section headers; reads at offsets.
class ElfFile {
public:
    // A failed open or a rejected header leaves sections_ empty, and ok() reports that. No
    // exception signals it, so callers must test ok() before they trust an empty answer.
    explicit ElfFile(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) readSections();
    }
    ~ElfFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the descriptor, and a copy would close it twice.
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    bool ok() const { return !sections_.empty(); }

    /// The section of that name that has bytes in the file, or nullptr.
    const Elf64_Shdr* section(std::string_view name) const {
        // Sections of type SHT_NOBITS are passed over because their offset leads to no bytes of
        // their own. Separate debug files keep such placeholders for the code and data they leave
        // out. The comparison may read names_ as a C string because readSections adds a final NUL.
        for (const auto& s : sections_) {
            if (s.sh_type != SHT_NOBITS && s.sh_name < names_.size() && name == names_.data() + s.sh_name) return &s;
        }
        return nullptr;
    }
    // Lookup by index serves links between sections, such as sh_link from a symbol table to its
    // strings. Unlike the lookup by name, it does not filter out SHT_NOBITS.
    const Elf64_Shdr* section(std::size_t index) const {
        return index < sections_.size() ? &sections_[index] : nullptr;
    }

    // Reads exactly n bytes or returns false, continuing after short reads and interrupted calls.
    // End of file counts as failure, and the destination may then be partly written. pread leaves
    // the descriptor's file position alone, so readers of the same file do not disturb one
    // another.
    bool readAt(std::uint64_t offset, void* destination, std::size_t n) const {
        auto* out = static_cast<char*>(destination);
        while (n > 0) {
            const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            out += got;
            offset += static_cast<std::uint64_t>(got);
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    /// The NUL-terminated text at `offset`, read no further than `end`.
    std::string readString(std::uint64_t offset, std::uint64_t end) const {
        std::string text;
        char piece[256];
        // Names are fetched in small pieces since most end within the first. If `end` or the size
        // limit comes before a NUL, the text is dropped rather than returned cut short.
        while (offset < end && text.size() < kMaxNameBytes) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, end - offset));
            if (!readAt(offset, piece, n)) return {};
            const void* nul = std::memchr(piece, '\0', n);
            if (nul != nullptr)
                return text.append(piece, static_cast<std::size_t>(static_cast<const char*>(nul) - piece));
            text.append(piece, n);
            offset += n;
        }
        return {};
    }

private:
    void readSections() {
        Elf64_Ehdr h{};
        // Only 64-bit little-endian files pass, since the headers are read straight into the Elf64
        // structs. The entry size must match as well, because the table is loaded as one array.
        if (!readAt(0, &h, sizeof h) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 ||
            h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
            h.e_shentsize != sizeof(Elf64_Shdr) || h.e_shoff == 0)
            return;
        std::uint64_t count = h.e_shnum;
        std::uint64_t namesIndex = h.e_shstrndx;
        // ELF's extended numbering: when the header fields are too narrow, section 0 holds the
        // real section count in sh_size and the index of the name table in sh_link.
        if (count == 0 || namesIndex == SHN_XINDEX) {
            Elf64_Shdr first{};
            if (!readAt(h.e_shoff, &first, sizeof first)) return;
            if (count == 0) count = first.sh_size;
            if (namesIndex == SHN_XINDEX) namesIndex = first.sh_link;
        }
        // The cap bounds the allocation that a damaged count could ask for: 100000 headers of 64
        // bytes are 6.4 MB.
        if (count == 0 || count > 100000 || namesIndex >= count) return;
        std::vector<Elf64_Shdr> sections(count);
        if (!readAt(h.e_shoff, sections.data(), count * sizeof(Elf64_Shdr))) return;
        const Elf64_Shdr& names = sections[namesIndex];
        if (names.sh_size > kMaxLoadedBytes || (names.sh_flags & SHF_COMPRESSED) != 0) return;
        // The extra byte stays NUL, so a name that runs to the end of the table is still
        // terminated.
        names_.resize(names.sh_size + 1, '\0');
        if (!readAt(names.sh_offset, names_.data(), names.sh_size)) return;
        // Assigned last, so that ok() is true only when both the headers and their names were
        // loaded.
        sections_ = std::move(sections);
    }

    int fd_ = -1;
    std::vector<Elf64_Shdr> sections_;
    std::vector<char> names_;
};

/// A section's bytes in order, inflated on the way when the section is zlib-compressed.
class SectionReader {
public:
    // Leaves ok_ false on every early return, so a section that wraps around, is too short or uses
    // another compression reads as failed. For a compressed section, size_ is the inflated size
    // from its header, while offset_ and end_ bound the compressed bytes in the file.
    SectionReader(const ElfFile& file, const Elf64_Shdr& section) : file_(file) {
        offset_ = section.sh_offset;
        end_ = section.sh_offset + section.sh_size;
        if (end_ < offset_) return;
        if ((section.sh_flags & SHF_COMPRESSED) != 0) {
            Elf64_Chdr header{};
            if (section.sh_size < sizeof header || !file.readAt(offset_, &header, sizeof header) ||
                header.ch_type != ELFCOMPRESS_ZLIB)
                return;
            // The zlib stream's two header bytes are skipped and its data inflated raw: the
            // Adler-32 check at its end would cost a tenth of a pass, and a damaged stream
            // still fails in the inflation.
            offset_ += sizeof header + 2;
            size_ = header.ch_size;
            if (section.sh_size < sizeof header + 2 || inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return;
            // Set only after inflateInit2 succeeded, because the destructor calls inflateEnd on
            // the strength of it.
            inflating_ = true;
            input_.resize(kChunkBytes);
        } else {
            size_ = section.sh_size;
        }
        ok_ = true;
    }
    ~SectionReader() {
        if (inflating_) inflateEnd(&stream_);
    }
    SectionReader(const SectionReader&) = delete;
    SectionReader& operator=(const SectionReader&) = delete;

    bool ok() const { return ok_; }
    // Counts uncompressed bytes, also for a compressed section. It means something only while ok()
    // holds.
    std::uint64_t remaining() const { return size_ - position_; }

    /// Exactly n bytes; false (and no further reads) at the end or on damage.
    bool read(void* destination, std::uint64_t n) {
        // Failure is sticky: asking for more than remains also clears ok_, so a caller can test
        // once after several reads.
        if (!ok_ || n > remaining()) return ok_ = false;
        if (!inflating_) {
            if (!file_.readAt(offset_ + position_, destination, static_cast<std::size_t>(n))) return ok_ = false;
            position_ += n;
            return true;
        }
        auto* out = static_cast<Bytef*>(destination);
        for (std::uint64_t left = n; left > 0;) {
            // zlib counts output in a uInt, so a large request is split into pieces of at most 1
            // GiB that fit it.
            const auto piece = static_cast<uInt>(std::min<std::uint64_t>(left, 1u << 30));
            stream_.next_out = out;
            stream_.avail_out = piece;
            while (stream_.avail_out > 0) {
                if (stream_.avail_in == 0 && !refill()) return ok_ = false;
                const int rc = inflate(&stream_, Z_NO_FLUSH);
                // The stream ended before it delivered the size its header promised. An end that
                // coincides with a full output buffer is fine and leaves the loop normally.
                if (rc == Z_STREAM_END && stream_.avail_out > 0) return ok_ = false;
                if (rc != Z_OK && rc != Z_STREAM_END) return ok_ = false;
            }
            out += piece;
            left -= piece;
        }
        position_ += n;
        return true;
    }

    // Plain sections only move the position. Deflate data cannot be entered in the middle, so a
    // compressed section is inflated into a scratch buffer and thrown away, which costs nearly as
    // much as reading it.
    bool skip(std::uint64_t n) {
        if (!inflating_) {
            if (!ok_ || n > remaining()) return ok_ = false;
            position_ += n;
            return true;
        }
        std::array<unsigned char, 4096> scratch;
        for (; n > 0;) {
            const std::uint64_t piece = std::min<std::uint64_t>(n, scratch.size());
            if (!read(scratch.data(), piece)) return false;
            n -= piece;
        }
        return true;
    }

private:
    bool refill() {
        // No compressed input is left; read() turns this into a failure, since it still wanted
        // output.
        if (compressedPosition_ >= end_ - offset_) return false;
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), end_ - offset_ - compressedPosition_));
        if (!file_.readAt(offset_ + compressedPosition_, input_.data(), n)) return false;
        compressedPosition_ += n;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(n);
        return true;
    }

    // Held by reference, so the ElfFile must outlive the reader.
    const ElfFile& file_;
    std::uint64_t offset_ = 0, end_ = 0, size_ = 0, position_ = 0, compressedPosition_ = 0;
    bool ok_ = false, inflating_ = false;
    // Zeroed on purpose: null allocator fields make zlib use its defaults, and avail_in of 0 makes
    // the first read call refill().
    z_stream stream_{};
    std::vector<unsigned char> input_;
};

/// A whole (small) section, or empty.
std::vector<unsigned char> loadSection(const ElfFile& file, const Elf64_Shdr* section) {
    std::vector<unsigned char> bytes;
    if (section == nullptr) return bytes;
    SectionReader reader(file, *section);
    // remaining() is the inflated size, so the cap is applied before the memory for a compressed
    // section is allocated.
    if (!reader.ok() || reader.remaining() > kMaxLoadedBytes) return bytes;
    bytes.resize(reader.remaining());
    if (!reader.read(bytes.data(), bytes.size())) bytes.clear();
    return bytes;
}

/// Bounds-checked reading of little-endian DWARF data.
class Cursor {
public:
    Cursor(const unsigned char* begin, const unsigned char* end) : p_(begin), end_(end) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return p_ >= end_; }
    const unsigned char* position() const { return p_; }
    // Never negative, because p_ stays at or before end_: every advance is checked first, and
    // fail() sets p_ to end_.
    std::uint64_t left() const { return static_cast<std::uint64_t>(end_ - p_); }

    // Copies with memcpy because DWARF fields need not be aligned. The bytes are taken in native
    // order, which symbolize allows only on little-endian hosts. Past the end it returns zero and
    // marks the cursor failed, so callers can read several fields and check ok() once.
    template <class T>
    T fixed() {
        T v{};
        if (left() < sizeof(T)) return fail(), v;
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }
    // Section offsets and the header length are 8 bytes wide in 64-bit DWARF and 4 bytes
    // otherwise.
    std::uint64_t offset(bool dwarf64) { return dwarf64 ? fixed<std::uint64_t>() : fixed<std::uint32_t>(); }
    // Seven bits per byte, lowest first, with the top bit set on all but the last byte. The bytes
    // 0xac 0x02 give 0x2c + (2 << 7) = 44 + 256 = 300. Bits beyond 64 are dropped, but their bytes
    // are still consumed, so the cursor stays in step.
    std::uint64_t uleb() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (atEnd()) return fail(), 0;
            const unsigned char b = *p_++;
            if (shift < 64) v |= std::uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
    }
    std::int64_t sleb() {
        std::uint64_t v = 0;
        int shift = 0;
        unsigned char b = 0;
        do {
            if (atEnd()) return fail(), 0;
            b = *p_++;
            if (shift < 64) v |= std::uint64_t(b & 0x7f) << shift;
            shift += 7;
        } while ((b & 0x80) != 0);
        // Bit 0x40 of the last byte is the sign and is extended upwards. The single byte 0x7b
        // gives 123, and setting all bits from bit 7 up turns it into 123 - 128 = -5.
        if (shift < 64 && (b & 0x40) != 0) v |= ~std::uint64_t(0) << shift;
        return static_cast<std::int64_t>(v);
    }
    // The view points into the underlying buffer and lives no longer than it. An empty result can
    // be a real empty string or a failure; only ok() tells them apart.
    std::string_view cstring() {
        const void* nul = std::memchr(p_, '\0', left());
        if (nul == nullptr) return fail(), std::string_view();
        const std::string_view s(reinterpret_cast<const char*>(p_), static_cast<const unsigned char*>(nul) - p_);
        p_ += s.size() + 1;
        return s;
    }
    void skip(std::uint64_t n) {
        if (n > left()) return fail();
        p_ += n;
    }
    // Moves forwards only. A target behind the cursor means that something was read past the end
    // of its enclosing block, and that counts as damage.
    void seek(const unsigned char* p) {
        if (p < p_ || p > end_) return fail();
        p_ = p;
    }
    /// Marks the data as damaged: every further read fails.
    void fail() {
        ok_ = false;
        p_ = end_;
    }

private:
    const unsigned char* p_;
    const unsigned char* end_;
    bool ok_ = true;
};

/// The string sections that line-table entries point into.
struct StringSections {
    std::vector<unsigned char> lineStrings;  ///< .debug_line_str

    // An offset out of range or a string without a terminator gives an empty view. Otherwise the
    // view points into lineStrings, which must stay unchanged while the view is in use.
    std::string_view lineString(std::uint64_t offset) const {
        if (offset >= lineStrings.size()) return {};
        const auto* s = lineStrings.data() + offset;
        const void* nul = std::memchr(s, '\0', lineStrings.size() - offset);
        return nul == nullptr
                   ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(s), static_cast<const unsigned char*>(nul) - s);
    }
};

struct FileLine {
    std::string file;
    int line = 0;
};

/// Sorted module-relative addresses and what was found for them.
struct LineLookup {
    std::vector<std::uint64_t> addresses;
    std::vector<std::optional<FileLine>> found;
    std::size_t missing = 0;
};

/// One unit of the line table: its file table and its line program.
class LineUnit {
public:
    LineUnit(const unsigned char* begin, const unsigned char* end, bool dwarf64, const StringSections& strings)
        : c_(begin, end), dwarf64_(dwarf64), strings_(strings) {}

    // A header that cannot be read drops the whole unit and leaves the lookup as it was.
    void run(LineLookup& lookup) {
        if (readHeader()) execute(lookup);
    }

private:
    struct FileEntry {
        std::string name;
        std::uint64_t directory = 0;
    };

    // Reads the fields in file order, which differs by version, and leaves the cursor at the first
    // instruction of the line program.
    bool readHeader() {
        version_ = c_.fixed<std::uint16_t>();
        if (version_ < 2 || version_ > 5) return false;
        if (version_ >= 5) {
            addressSize_ = c_.fixed<std::uint8_t>();
            c_.fixed<std::uint8_t>();  // segment selector size
        }
        const std::uint64_t headerLength = c_.offset(dwarf64_);
        if (!c_.ok() || headerLength > c_.left()) return false;
        // The program's start comes from the header length rather than from where the tables end,
        // so extra header data after the tables is stepped over.
        program_ = c_.position() + headerLength;
        minInstruction_ = c_.fixed<std::uint8_t>();
        if (version_ >= 4) c_.fixed<std::uint8_t>();  // operations per instruction: 1 outside VLIW
        c_.fixed<std::uint8_t>();                     // default is_stmt
        lineBase_ = c_.fixed<std::int8_t>();
        lineRange_ = c_.fixed<std::uint8_t>();
        opcodeBase_ = c_.fixed<std::uint8_t>();
        // lineRange_ is a divisor in execute(), and opcodeBase_ must be at least 1 for the table
        // of operand counts to make sense.
        if (!c_.ok() || lineRange_ == 0 || opcodeBase_ == 0) return false;
        // Operand counts of the standard opcodes, numbered from 1 to opcodeBase_ - 1. They let
        // execute() step over opcodes it does not interpret.
        for (int i = 1; i < opcodeBase_; ++i) standardLengths_[i] = c_.fixed<std::uint8_t>();
        const bool tables = version_ >= 5 ? readEntryTables() : readLegacyTables();
        if (!tables || !c_.ok()) return false;
        // Fails if the tables ran past the declared header length, because seek refuses to go
        // back.
        c_.seek(program_);
        return c_.ok();
    }

    /// Version 5: formats, then entries, for directories and then files.
    bool readEntryTables() {
        std::vector<FileEntry> directories;
        if (!readEntries(directories)) return false;
        for (auto& d : directories) directories_.push_back(std::move(d.name));
        // Both tables index from 0, and the file register starts at 1.
        return readEntries(files_);
    }

    bool readEntries(std::vector<FileEntry>& entries) {
        const std::uint8_t formatCount = c_.fixed<std::uint8_t>();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> formats;
        // Each pair says what a field means and how it is encoded. The type is read in its own
        // statement so that it is surely consumed before the form.
        for (int i = 0; i < formatCount && c_.ok(); ++i) {
            const std::uint64_t type = c_.uleb();
            formats.emplace_back(type, c_.uleb());
        }
        const std::uint64_t count = c_.uleb();
        // Bounds the loop and the memory by the bytes at hand, so a damaged count cannot ask for
        // billions of entries.
        if (!c_.ok() || count > c_.left()) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            FileEntry entry;
            for (const auto& [type, form] : formats) {
                std::string_view text;
                std::uint64_t number = 0;
                // Every field is decoded, even of a type that is not kept, since the next field
                // starts where this one ends.
                if (!readForm(form, text, number)) return false;
                if (type == kLnctPath) entry.name = std::string(text);
                if (type == kLnctDirectoryIndex) entry.directory = number;
            }
            entries.push_back(std::move(entry));
        }
        return c_.ok();
    }

    // Must consume exactly the bytes of the value, whether or not it is used. Text forms set
    // `text` and numeric ones `number`; the skipped forms leave both as the caller initialised
    // them.
    bool readForm(std::uint64_t form, std::string_view& text, std::uint64_t& number) {
        switch (form) {
            case kFormString: text = c_.cstring(); break;
            case kFormLineStrp: text = strings_.lineString(c_.offset(dwarf64_)); break;
            case kFormStrp: c_.offset(dwarf64_); break;  // not read: the compiler writes line strings
            case kFormUdata: number = c_.uleb(); break;
            case kFormSdata: number = static_cast<std::uint64_t>(c_.sleb()); break;
            case kFormData1: number = c_.fixed<std::uint8_t>(); break;
            case kFormData2: number = c_.fixed<std::uint16_t>(); break;
            case kFormData4: number = c_.fixed<std::uint32_t>(); break;
            case kFormData8: number = c_.fixed<std::uint64_t>(); break;
            case kFormData16: c_.skip(16); break;
            case kFormBlock: c_.skip(c_.uleb()); break;
            default: return false;
        }
        return c_.ok();
    }

    /// Versions 2 to 4: directory 0 is the (unrecorded) compilation directory, file 0 unused.
    bool readLegacyTables() {
        // The placeholders here and in files_ make the recorded entries start at index 1. With
        // \"inc\" as the first directory, a file \"a.h\" of directory 1 becomes \"inc/a.h\", while
        // one of directory 0 stays \"a.h\".
        directories_.emplace_back();
        for (std::string_view d = c_.cstring(); c_.ok() && !d.empty(); d = c_.cstring()) directories_.emplace_back(d);
        files_.emplace_back();
        // An empty string ends the table. A failed read also gives an empty string, so ok() is
        // checked at the end to tell the two apart.
        for (std::string_view f = c_.cstring(); c_.ok() && !f.empty(); f = c_.cstring()) {
            FileEntry entry{std::string(f), c_.uleb()};
            c_.uleb();  // modification time
            c_.uleb();  // length
            files_.push_back(std::move(entry));
        }
        return c_.ok();
    }

    // Joins directory and name unless the name is absolute or the directory is unknown or empty,
    // in which case the name stands alone. A bad index gives an empty string.
    std::string fileName(std::uint64_t index) const {
        if (index >= files_.size() || files_[index].name.empty()) return {};
        const FileEntry& f = files_[index];
        if (f.name.front() == '/' || f.directory >= directories_.size() || directories_[f.directory].empty())
            return f.name;
        return directories_[f.directory] + "/" + f.name;
    }

    // The defaults are the state DWARF prescribes at the start of each sequence; emit() restores
    // them after a sequence ends.
    struct Row {
        std::uint64_t address = 0;
        std::uint64_t file = 1;
        std::int64_t line = 1;
    };

    /// The addresses in [row.address, end) get the row's file and line.
    void match(const Row& row, std::uint64_t end, LineLookup& lookup) const {
        auto it = std::lower_bound(lookup.addresses.begin(), lookup.addresses.end(), row.address);
        for (; it != lookup.addresses.end() && *it < end; ++it) {
            auto& found = lookup.found[static_cast<std::size_t>(it - lookup.addresses.begin())];
            // The first row found for an address wins, so running a unit again in the full pass
            // changes nothing already known.
            if (found) continue;
            // The line register can be driven out of range by the program's signed advances; such
            // values are reported as 0.
            const int line = row.line > 0 && row.line <= INT_MAX ? static_cast<int>(row.line) : 0;
            found = FileLine{fileName(row.file), line};
            --lookup.missing;
        }
    }

    void execute(LineLookup& lookup) {
        Row state, previous;
        bool havePrevious = false;
        // The smallest address sought at or above the previous row's: rows only move forward
        // within a sequence, so one comparison per row tells whether a sought address passed.
        std::uint64_t next = 0;
        // When no sought address is left at or above `from`, the result is the largest value. No
        // row address can exceed it, so the cheap test in emit() then stays false.
        const auto nextFrom = [&](std::uint64_t from) {
            const auto it = std::lower_bound(lookup.addresses.begin(), lookup.addresses.end(), from);
            return it == lookup.addresses.end() ? ~std::uint64_t(0) : *it;
        };
        const auto emit = [&](bool endSequence) __attribute__((always_inline)) {
            if (havePrevious && state.address > next && state.address > previous.address && next >= previous.address) {
                match(previous, state.address, lookup);
                next = nextFrom(state.address);
            }
            // The end row closes the last range but opens none, so the gap up to the next sequence
            // is not credited to any line.
            if (endSequence) {
                havePrevious = false;
                state = Row{};
            } else {
                // A new sequence, or an address that went backwards, makes `next` stale, so it is
                // searched for again.
                if (!havePrevious || state.address < previous.address) next = nextFrom(state.address);
                havePrevious = true;
                previous = state;
            }
        };
        // The address part of special opcode 255, which opcode 8 adds without emitting a row. With
        // opcodeBase_ 13 and lineRange_ 14 it is 242 / 14 = 17.
        const std::uint64_t lineAdvanceStep = (255u - opcodeBase_) / lineRange_;
        while (c_.ok() && !c_.atEnd() && lookup.missing > 0) {
            const std::uint8_t op = c_.fixed<std::uint8_t>();
            if (op >= opcodeBase_) {
                // A special opcode advances address and line together and emits a row. With
                // opcodeBase_ 13, lineBase_ -5 and lineRange_ 14, opcode 75 gives 62: the address
                // moves by 62 / 14 = 4 instructions and the line by -5 + 62 % 14 = 1.
                const int adjusted = op - opcodeBase_;
                state.address += std::uint64_t(adjusted / lineRange_) * minInstruction_;
                state.line += lineBase_ + adjusted % lineRange_;
                emit(false);
                continue;
            }
            switch (op) {
                case 0: extended(state, emit); break;
                case 1: emit(false); break;                                         // copy
                case 2: state.address += c_.uleb() * minInstruction_; break;        // advance pc
                case 3: state.line += c_.sleb(); break;                             // advance line
                case 4: state.file = c_.uleb(); break;                              // set file
                case 8: state.address += lineAdvanceStep * minInstruction_; break;  // const add pc
                // This operand is a plain two-byte number and, unlike the other advances, is not
                // multiplied by the minimum instruction length.
                case 9: state.address += c_.fixed<std::uint16_t>(); break;          // fixed advance pc
                default:
                    // Covers opcodes that change only state not tracked here, such as the column,
                    // and any that the header declares beyond the known ones.
                    for (int k = 0; k < standardLengths_[op]; ++k) c_.uleb();
                    break;
            }
        }
    }

    template <class Emit>
    void extended(Row& state, Emit& emit) {
        const std::uint64_t length = c_.uleb();
        if (!c_.ok() || length == 0 || length > c_.left()) return c_.fail();
        // The length counts the sub-opcode byte too. Jumping to `next` at the end skips unknown
        // operations whole, and fails if an operand was read beyond the declared length.
        const unsigned char* next = c_.position() + length;
        switch (c_.fixed<std::uint8_t>()) {
            case 1: emit(true); break;  // end sequence
            case 2:                     // set address
                if (addressSize_ == 8) state.address = c_.fixed<std::uint64_t>();
                else if (addressSize_ == 4) state.address = c_.fixed<std::uint32_t>();
                break;
            default: break;
        }
        c_.seek(next);
    }

    Cursor c_;
    const unsigned char* program_ = nullptr;
    bool dwarf64_;
    // Held by reference; the strings must outlive the unit.
    const StringSections& strings_;
    std::uint16_t version_ = 0;
    // Versions before 5 do not record an address size in this header, so 8 applies to them.
    std::uint8_t addressSize_ = 8;
    std::uint8_t minInstruction_ = 1;
    std::int8_t lineBase_ = 0;
    std::uint8_t lineRange_ = 1;
    std::uint8_t opcodeBase_ = 1;
    std::array<std::uint8_t, 256> standardLengths_{};
    std::vector<std::string> directories_;
    std::vector<FileEntry> files_;
};

/// For each line-table unit, by its place in .debug_line, whether it may hold a sought address;
/// nullopt without usable address ranges. The ranges of .debug_aranges name the compilation
/// unit that holds each address, and the linker lays out the objects' compilation units and
/// line tables in the same order, so the n-th unit by .debug_info offset owns the n-th line
/// table. `covered` tells for each sought address whether some range holds it.
std::optional<std::vector<bool>> unitsHolding(const ElfFile& file, const LineLookup& lookup,
                                              std::vector<bool>& covered) {
    const std::vector<unsigned char> bytes = loadSection(file, file.section(".debug_aranges"));
    if (bytes.empty()) return std::nullopt;
    struct Range {
        std::uint64_t start, length, unit;
    };
    std::vector<Range> ranges;
    std::vector<std::uint64_t> unitOffsets;
    Cursor c(bytes.data(), bytes.data() + bytes.size());
    while (c.ok() && !c.atEnd()) {
        const unsigned char* setStart = c.position();
        std::uint64_t length = c.fixed<std::uint32_t>();
        const bool dwarf64 = length == 0xffffffffu;
        if (dwarf64) length = c.fixed<std::uint64_t>();
        else if (length >= 0xfffffff0u) return std::nullopt;
        if (!c.ok() || length > c.left()) return std::nullopt;
        const unsigned char* setEnd = c.position() + length;
        const auto version = c.fixed<std::uint16_t>();
        const std::uint64_t unit = c.offset(dwarf64);
        const auto addressSize = c.fixed<std::uint8_t>();
        const auto segmentSize = c.fixed<std::uint8_t>();
        if (!c.ok() || version != 2 || (addressSize != 4 && addressSize != 8) || segmentSize != 0) return std::nullopt;
        // The pairs start at a multiple of their size from the set's start.
        const auto pair = static_cast<std::uint64_t>(2 * addressSize);
        const auto header = static_cast<std::uint64_t>(c.position() - setStart);
        // With 32-bit DWARF the header is 4 + 2 + 4 + 1 + 1 = 12 bytes. For 8-byte addresses a
        // pair takes 16, so 4 bytes of padding are skipped; the outer remainder makes the padding
        // 0 when the header already fits.
        c.skip((pair - header % pair) % pair);
        // Recorded even if the set has no ranges, because each unit counts towards the ordinals.
        unitOffsets.push_back(unit);
        while (c.ok() && c.position() + pair <= setEnd) {
            const std::uint64_t start = addressSize == 8 ? c.fixed<std::uint64_t>() : c.fixed<std::uint32_t>();
            const std::uint64_t size = addressSize == 8 ? c.fixed<std::uint64_t>() : c.fixed<std::uint32_t>();
            if (start == 0 && size == 0) break;
            ranges.push_back(Range{start, size, unit});
        }
        c.seek(setEnd);
    }
    if (!c.ok()) return std::nullopt;
    std::sort(unitOffsets.begin(), unitOffsets.end());
    // Two sets for one unit would leave it unclear how the offsets map to ordinals.
    if (std::adjacent_find(unitOffsets.begin(), unitOffsets.end()) != unitOffsets.end()) return std::nullopt;
    std::vector<bool> wanted(unitOffsets.size(), false);
    covered.assign(lookup.addresses.size(), false);
    for (std::size_t i = 0; i < lookup.addresses.size(); ++i) {
        for (const Range& r : ranges) {
            // One unsigned comparison tests both ends. For start 0x1000 and length 0x20, address
            // 0x1010 gives 0x10 and is inside, while 0x0ff0 wraps to a huge value and is outside.
            if (lookup.addresses[i] - r.start >= r.length) continue;
            // The rank of the unit's offset is its ordinal: with offsets 0, 0x500 and 0x900, a
            // range of unit 0x500 marks wanted[1], the second line table.
            wanted[static_cast<std::size_t>(std::lower_bound(unitOffsets.begin(), unitOffsets.end(), r.unit) -
                                            unitOffsets.begin())] = true;
            covered[i] = true;
        }
    }
    return wanted;
}

/// Streams the module's line table unit by unit and runs the units for which `run(ordinal)` is
/// true; stops at the end, on damage, after `units` units, or when every address is found.
template <class Run>
void walkLines(const ElfFile& file, const Elf64_Shdr& lines, const StringSections& strings, LineLookup& lookup,
               std::size_t units, Run run) {
    SectionReader reader(file, lines);
    std::vector<unsigned char> unit;
    for (std::size_t ordinal = 0; ordinal < units && reader.ok() && reader.remaining() > 0 && lookup.missing > 0;
         ++ordinal) {
        std::uint32_t length32 = 0;
        if (!reader.read(&length32, sizeof length32)) break;
        std::uint64_t length = length32;
        // A first word of all ones announces 64-bit DWARF, with the real length in the next 8
        // bytes.
        const bool dwarf64 = length32 == 0xffffffffu;
        if (dwarf64 && !reader.read(&length, sizeof length)) break;
        if (!dwarf64 && length32 >= 0xfffffff0u) break;
        if (length > reader.remaining()) break;
        // The unit is passed over but still counted, so the ordinals stay in step with those from
        // unitsHolding.
        if (length > kMaxLoadedBytes || !run(ordinal)) {
            if (!reader.skip(length)) break;
            continue;
        }
        unit.resize(length);
        if (!reader.read(unit.data(), length)) break;
        // The unit works on its own copy of the bytes, so damage inside it does not move the
        // reader, which already stands at the next unit. Names are copied into the lookup, which
        // lets the buffer be reused.
        LineUnit(unit.data(), unit.data() + unit.size(), dwarf64, strings).run(lookup);
    }
}

/// Finds the lines of the sought addresses: first by running only the line-table units that
/// the address ranges name (a trace touches a few of hundreds, and the line programs cost more
/// than inflating the section), then, when that leaves an address of some range unfound, by
/// running every unit.
void findLines(const ElfFile& file, LineLookup& lookup) {
    const Elf64_Shdr* lines = file.section(".debug_line");
    if (lines == nullptr) return;
    StringSections strings;
    strings.lineStrings = loadSection(file, file.section(".debug_line_str"));
    std::vector<bool> covered;
    if (const auto wanted = unitsHolding(file, lookup, covered)) {
        // Up to the last unit wanted; the ones between are inflated but not run.
        std::size_t last = wanted->size();
        while (last > 0 && !(*wanted)[last - 1]) --last;
        walkLines(file, *lines, strings, lookup, last, [&](std::size_t ordinal) { return (*wanted)[ordinal]; });
        // An address outside every range has no line: the full pass would not find it either.
        bool coveredFound = true;
        for (std::size_t i = 0; i < covered.size(); ++i)
            coveredFound = coveredFound && (!covered[i] || lookup.found[i]);
        if (coveredFound) return;
    }
    walkLines(file, *lines, strings, lookup, std::numeric_limits<std::size_t>::max(), [](std::size_t) { return true; });
}

/// The function symbols that contain the sorted module-relative addresses.
std::vector<std::string> findFunctions(const ElfFile& file, const std::vector<std::uint64_t>& addresses) {
    std::vector<std::string> names(addresses.size());
    // .symtab also lists local functions; .dynsym, which survives stripping, has only the dynamic
    // symbols.
    const Elf64_Shdr* symbols = file.section(".symtab");
    if (symbols == nullptr) symbols = file.section(".dynsym");
    if (symbols == nullptr || symbols->sh_entsize != sizeof(Elf64_Sym) || (symbols->sh_flags & SHF_COMPRESSED) != 0)
        return names;
    // sh_link of a symbol table is the index of the string section that its names refer to.
    const Elf64_Shdr* strings = file.section(symbols->sh_link);
    if (strings == nullptr || (strings->sh_flags & SHF_COMPRESSED) != 0) return names;

    // Only the name's offset is kept during the scan. The strings are read and demangled
    // afterwards, for the winners alone.
    struct Best {
        std::uint64_t start = 0;
        std::uint32_t name = 0;
        bool found = false;
    };
    std::vector<Best> best(addresses.size());
    // A batch holds 65536 / 24 = 2730 symbols, so memory stays constant however large the table
    // is.
    std::vector<Elf64_Sym> chunk(kChunkBytes / sizeof(Elf64_Sym));
    const std::uint64_t count = symbols->sh_size / sizeof(Elf64_Sym);
    for (std::uint64_t first = 0; first < count; first += chunk.size()) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count - first));
        if (!file.readAt(symbols->sh_offset + first * sizeof(Elf64_Sym), chunk.data(), n * sizeof(Elf64_Sym))) break;
        for (std::size_t k = 0; k < n; ++k) {
            const Elf64_Sym& s = chunk[k];
            const int type = ELF64_ST_TYPE(s.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || s.st_shndx == SHN_UNDEF || s.st_name == 0) continue;
            // A symbol of size 0, as hand-written assembly may leave, covers just its own address.
            const std::uint64_t end = s.st_value + std::max<std::uint64_t>(s.st_size, 1);
            auto it = std::lower_bound(addresses.begin(), addresses.end(), s.st_value);
            for (; it != addresses.end() && *it < end; ++it) {
                Best& b = best[static_cast<std::size_t>(it - addresses.begin())];
                // Where symbols overlap, the one that starts closest below the address wins: for
                // 0x1090, a symbol at 0x1080 of size 0x20 beats one at 0x1000 of size 0x100. Among
                // equal starts the first in the table stays.
                if (!b.found || s.st_value > b.start) b = Best{s.st_value, s.st_name, true};
            }
        }
    }
    for (std::size_t i = 0; i < best.size(); ++i) {
        if (!best[i].found) continue;
        const std::string raw =
            file.readString(strings->sh_offset + best[i].name, strings->sh_offset + strings->sh_size);
        if (!raw.empty()) names[i] = boost::core::demangle(raw.c_str());
    }
    return names;
}

/// The separate debug file that Debian's debug packages install by build id, or "".
std::string buildIdDebugFile(const ElfFile& file) {
    const Elf64_Shdr* note = file.section(".note.gnu.build-id");
    if (note == nullptr || note->sh_size < sizeof(Elf64_Nhdr) || note->sh_size > 4096) return {};
    std::vector<unsigned char> bytes(note->sh_size);
    if (!file.readAt(note->sh_offset, bytes.data(), bytes.size())) return {};
    Elf64_Nhdr h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    // The note's name is padded to a multiple of 4. For a 4-byte name the id starts at 12 + 4 =
    // 16.
    const std::size_t descStart = sizeof h + ((h.n_namesz + 3u) & ~3u);
    // At least two id bytes are needed, since the first names the directory and the rest the file.
    if (h.n_type != NT_GNU_BUILD_ID || h.n_descsz < 2 || h.n_descsz > 64 || descStart + h.n_descsz > bytes.size())
        return {};
    static const char* const kHex = "0123456789abcdef";
    std::string path = "/usr/lib/debug/.build-id/";
    for (std::size_t i = 0; i < h.n_descsz; ++i) {
        const unsigned char b = bytes[descStart + i];
        path += kHex[b >> 4];
        path += kHex[b & 15];
        // The first byte becomes a directory: an id starting ab cd ef gives \"ab/cdef\" and so on.
        if (i == 0) path += '/';
    }
    return path + ".debug";
}

/// Symbolises the addresses of one module (module-relative, sorted, unique).
void symbolizeModule(const std::string& path, const std::vector<std::uint64_t>& addresses,
                     std::vector<std::string>& functions, std::vector<std::optional<FileLine>>& lines) {
    // If the file cannot be read, both outputs stay empty instead of having one entry per address,
    // so the caller must check their sizes.
    ElfFile file(path);
    if (!file.ok()) return;
    functions = findFunctions(file, addresses);
    LineLookup lookup{addresses, std::vector<std::optional<FileLine>>(addresses.size()), addresses.size()};
    findLines(file, lookup);

    const bool noSymbols = file.section(".symtab") == nullptr;
    // The debug file keeps the module's addresses, so the same relative addresses and the same
    // lookup serve for it. Lines already found are kept, and names from .dynsym are replaced only
    // where the debug file has one.
    if (file.section(".debug_line") == nullptr || noSymbols) {
        const std::string debugPath = buildIdDebugFile(file);
        if (!debugPath.empty()) {
            ElfFile debug(debugPath);
            if (debug.ok()) {
                if (noSymbols) {
                    auto more = findFunctions(debug, addresses);
                    for (std::size_t i = 0; i < more.size(); ++i)
                        if (!more[i].empty()) functions[i] = std::move(more[i]);
                }
                findLines(debug, lookup);
            }
        }
    }
    lines = std::move(lookup.found);
}

// `relative` is gathered in input order with duplicates, then sorted and made unique just before
// symbolizeModule, which relies on both.
struct ModuleAddresses {
    std::string file;  ///< the file to read
    std::vector<std::uint64_t> relative;
};

std::mutex& cacheMutex() {
    static std::mutex m;
    return m;
}

// To be used only with cacheMutex() held. It also keeps addresses for which nothing was found, so
// they are not looked up again until the cache is emptied.
std::map<std::uintptr_t, SourceLocation>& cache() {
    static std::map<std::uintptr_t, SourceLocation> c;
    return c;
}

// Works in two passes: the first asks the dynamic linker which module holds each address, the
// second reads each module's file once for all its addresses. `where` remembers the module and
// relative address of each input, so that results find their way back.
std::vector<SourceLocation> symbolizeUncached(const std::vector<std::uintptr_t>& addresses) {
    std::vector<SourceLocation> out(addresses.size());
    std::map<const void*, ModuleAddresses> modules;  // by link map
    std::vector<std::pair<const void*, std::uint64_t>> where(addresses.size(), {nullptr, 0});
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        Dl_info info{};
        link_map* map = nullptr;
        if (addresses[i] == 0 ||
            dladdr1(reinterpret_cast<void*>(addresses[i]), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
            continue;
        if (info.dli_fname != nullptr) out[i].module = info.dli_fname;
        // A first answer from the dynamic symbols, which stands if the module's file yields no
        // better name.
        if (info.dli_sname != nullptr) out[i].function = boost::core::demangle(info.dli_sname);
        if (map == nullptr) continue;
        auto& m = modules[map];
        // The main program's link map has an empty name, so its file is reached through /proc.
        if (m.file.empty()) m.file = map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : "/proc/self/exe";
        // The load base is subtracted because symbol and line tables hold link-time addresses:
        // 0x7f0000001234 in a module loaded at 0x7f0000000000 becomes 0x1234.
        const std::uint64_t relative = addresses[i] - map->l_addr;
        m.relative.push_back(relative);
        where[i] = {map, relative};
    }
    for (auto& [map, m] : modules) {
        std::sort(m.relative.begin(), m.relative.end());
        m.relative.erase(std::unique(m.relative.begin(), m.relative.end()), m.relative.end());
        std::vector<std::string> functions;
        std::vector<std::optional<FileLine>> lines;
        symbolizeModule(m.file, m.relative, functions, lines);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (where[i].first != map) continue;
            // The search hits exactly, since every relative address in `where` was also put into
            // this module's list.
            const auto k = static_cast<std::size_t>(
                std::lower_bound(m.relative.begin(), m.relative.end(), where[i].second) - m.relative.begin());
            if (k < functions.size() && !functions[k].empty()) out[i].function = functions[k];
            if (k < lines.size() && lines[k]) {
                out[i].file = lines[k]->file;
                out[i].line = lines[k]->line;
            }
        }
    }
    return out;
}

}  // namespace

// Returns one entry per address, in the caller's order and with duplicates kept. Any exception,
// including failed allocation, is caught and gives an empty vector, so callers must not index the
// result without checking its size.
std::vector<SourceLocation> symbolize(const std::vector<std::uintptr_t>& addresses) noexcept {
    try {
        std::vector<SourceLocation> out(addresses.size());
        // The readers copy file bytes straight into integers and structs, so on a big-endian host
        // the entries are returned blank.
        if constexpr (std::endian::native != std::endian::little) return out;
        // One lookup at a time: the cache is shared, and a second reader of the same tables
        // would only double the memory at hand.
        std::lock_guard lock(cacheMutex());
        auto& known = cache();
        std::vector<bool> done(addresses.size(), false);
        std::vector<std::uintptr_t> unknown;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const auto found = known.find(addresses[i]);
            if (found == known.end()) {
                unknown.push_back(addresses[i]);
            } else {
                out[i] = found->second;
                done[i] = true;
            }
        }
        if (unknown.empty()) return out;
        // Sorting and removing duplicates means each address is resolved once, and the results can
        // be found again by bisection.
        std::sort(unknown.begin(), unknown.end());
        unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
        auto found = symbolizeUncached(unknown);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            if (done[i]) continue;
            out[i] = found[static_cast<std::size_t>(std::lower_bound(unknown.begin(), unknown.end(), addresses[i]) -
                                                    unknown.begin())];
        }
        // A batch larger than the limit is still stored whole, so the limit can be exceeded by one
        // big request.
        if (known.size() + found.size() > kMaxCachedLocations) known.clear();
        // This moves the entries out of `found`, so it has to come after the loop that copies them
        // to the result.
        for (std::size_t i = 0; i < unknown.size(); ++i) known[unknown[i]] = std::move(found[i]);
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace vexo::diag::detail
