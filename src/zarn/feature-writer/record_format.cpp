// Writing and reading the text of commit records.

#include "record_format.hpp"

#include "record_text.hpp"

#include "vexo/sys/parse_number.hpp"
#include "vexo/sys/work_directory.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

namespace vexo::zarn::commit {

namespace fs = std::filesystem;

namespace {

// Turns the outputs of a commit into the text of a record, and reads a record file back only when
// its form, its names and the kept copies beside it agree. recordText writes one line for each
// output and seals them with endLine. readRecord opens the file, bounds its size, lets parseRecord
// check the text, then compares the result with the expected output names and with what
// keptCopiesIn finds on disk. A text that was read but fails a check goes through readableLines,
// which saves the lines that make sense alone. Writer and reader share the field order and
// endLine, so they must change together.
constexpr const char* kHeader = "zarn commit 3";
constexpr const char* kEarlierHeader = "zarn commit 2";  // the previous release's: read for one release
constexpr const char* kEnd = "end";
// A record names two outputs in well under 3 KiB: a larger file is read no further, so that many
// large files planted as records do not slow every run.
constexpr long long kLargestRecord = 64 * 1024;

// An unknown id becomes an empty field, which parseFileId takes back as a default FileId.
std::string fileIdText(const FileId& id) {
    return id.known() ? fmt::format("{}:{}", static_cast<unsigned long long>(id.device),
                                    static_cast<unsigned long long>(id.inode))
                      : std::string();
}

// Keeps two results apart: an empty field is valid and gives a default FileId, while text without
// a colon, or with a part that is no number, gives nullopt and makes its line malformed. For
// example, 2049:77 gives device 2049 and inode 77.
std::optional<FileId> parseFileId(const std::string& text) {
    if (text.empty()) return FileId{};
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    const auto device = sys::parseNumber<unsigned long long>(text.substr(0, colon));
    const auto inode = sys::parseNumber<unsigned long long>(text.substr(colon + 1));
    if (!device || !inode) return std::nullopt;
    return FileId{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

/// The outputs of a record's text, or why it is no record this program wrote.
struct Parsed {
    // Without a value exactly when problem holds a reason; a record that lists no outputs gives an
    // empty vector instead.
    std::optional<std::vector<RecordedOutput>> outputs;
    std::string problem;
};

/// The last line of a record this release writes: what it says is whole, with the CRC-32 of
/// every byte before it.
std::string endLine(const std::string& text) {
    // parseRecord calls this function again on the bytes before the last line and compares the two
    // lines as text, so the eight lower-case hex digits with their leading zeros are part of the
    // format.
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
    return fmt::format("{}\t{:08x}\n", kEnd, static_cast<unsigned long>(crc));
}

// Checks from the outside in: header, closing newline, end line, then the output lines one by one.
// The first failure ends the parse with its reason, so a partly parsed list is never handed out.
Parsed parseRecord(const std::string& text) {
    // This release's records end with a line that says they are whole; the previous release's
    // ("zarn commit 2", read for one release) only with the newline of their last line.
    const bool whole = text.compare(0, std::strlen(kHeader) + 1, std::string(kHeader) + "\n") == 0;
    // The newline is compared too, so that a longer first line such as "zarn commit 20" does not
    // match.
    const bool earlierFormat =
        !whole && text.compare(0, std::strlen(kEarlierHeader) + 1, std::string(kEarlierHeader) + "\n") == 0;
    if (!whole && !earlierFormat) return {std::nullopt, "its first line is not '" + std::string(kHeader) + "'"};
    // A header matched, so the text is not empty and back() is valid.
    if (text.back() != '\n') return {std::nullopt, "its last line is cut"};
    std::string body = text.substr(std::strlen(whole ? kHeader : kEarlierHeader) + 1);
    if (whole) {
        // The search starts before the closing newline and so finds the end of the line before the
        // last. A text of the header alone has none: last is npos, last + 1 wraps to 0, lastLine
        // is the header itself and the next check refuses it.
        const auto last = text.rfind('\n', text.size() - 2);
        const std::string lastLine = text.substr(last + 1);
        if (lastLine.rfind(std::string(kEnd) + "\t", 0) != 0) return {std::nullopt, "it ends before its last line"};
        if (lastLine != endLine(text.substr(0, last + 1))) return {std::nullopt, "it was changed after it was written"};
        // Cuts off the end line as well as the 14 bytes of header. In a record without outputs
        // last + 1 is 14 too, and the body is empty.
        body = text.substr(std::strlen(kHeader) + 1, last + 1 - (std::strlen(kHeader) + 1));
    }
    std::vector<RecordedOutput> outputs;
    std::istringstream in(body);
    int number = 1;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const auto fields = recordfile::splitFields(line);
        const auto malformed = [number] { return Parsed{std::nullopt, fmt::format("line {} is malformed", number)}; };
        if (fields.size() != 5 || (fields[0] != "earlier" && fields[0] != "none")) return malformed();
        const auto finalName = recordfile::unescaped(fields[1]);
        const auto temporary = recordfile::unescaped(fields[2]);
        const auto kept = recordfile::unescaped(fields[3]);
        const auto made = parseFileId(fields[4]);
        // The negations ask whether a field could be decoded, not whether it is empty: an empty
        // temporary, kept name or id passes here and is judged by the checks below.
        if (!finalName || !temporary || !kept || !made || !recordfile::isPlainName(*finalName)) return malformed();
        if ((fields[0] == "earlier") != !kept->empty()) return malformed();
        // Only names numbered from their final name may a record make the undoing rename.
        if (!kept->empty() && !AcquisitionDirectory::isNumbered(*kept, *finalName, kKeptInfix)) return malformed();
        // A temporary and the id of the new file come together or not at all. Equality is the
        // error: both true is an id without a temporary, both false a temporary without an id.
        if (temporary->empty() == made->known()) return malformed();
        outputs.push_back({*finalName, *temporary, *kept, *made});
    }
    return {std::move(outputs), {}};
}

/// The lines of `text` that read as an output's line, whatever else is wrong with it.
std::vector<RecordedOutput> readableLines(const std::string& text) {
    std::vector<RecordedOutput> lines;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the first line
    while (std::getline(in, line)) {
        const auto fields = recordfile::splitFields(line);
        // The end line has two fields, so it drops out here just as a cut line does.
        if (fields.size() != 5 || (fields[0] != "earlier" && fields[0] != "none")) continue;
        const auto finalName = recordfile::unescaped(fields[1]);
        const auto kept = recordfile::unescaped(fields[3]);
        const auto made = parseFileId(fields[4]);
        if (finalName && kept && made) lines.push_back({*finalName, {}, *kept, *made});
    }
    return lines;
}

// Gives nullopt for a read error and for more than `limit` bytes. The caller has already looked at
// the file's size, but the file may grow between that look and the reading. The descriptor stays
// open for the caller to close.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::nullopt;
    }
}

}  // namespace

// An output without an earlier file, with the temporary S.mgf.new-3 and the id 2049:77, becomes
// the fields none, S.mgf, S.mgf.new-3, an empty one and 2049:77.
std::string recordText(const std::vector<RecordedOutput>& outputs) {
    std::string text = std::string(kHeader) + "\n";
    for (const auto& o : outputs) {
        text += std::string(o.kept.empty() ? "none" : "earlier") + "\t" + recordfile::escaped(o.finalName) + "\t" +
                recordfile::escaped(o.temporary) + "\t" + recordfile::escaped(o.kept) + "\t" + fileIdText(o.made) +
                "\n";
    }
    return text + endLine(text);
}

// Errors do not throw: a directory that cannot be listed gives an empty list, and one that fails
// midway gives what was found so far.
std::vector<KeptCopy> keptCopiesIn(const fs::path& access) {
    std::vector<KeptCopy> found;
    std::error_code ec;
    for (fs::directory_iterator it(access, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The last infix counts, since a final name may contain it: "a.kept-1.kept-2" is a copy of
        // "a.kept-1".
        const auto infix = name.rfind(kKeptInfix);
        if (infix == std::string::npos || infix == 0) continue;
        const std::string finalName = name.substr(0, infix);
        if (AcquisitionDirectory::isNumbered(name, finalName, kKeptInfix)) found.push_back({name, finalName});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return found;
}

bool temporaryIn(const fs::path& access, const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it(access, ec), end; !ec && it != end; it.increment(ec)) {
        if (AcquisitionDirectory::isNumbered(it->path().filename().string(), name, ".new-")) return true;
    }
    return false;
}

ReadRecord readRecord(const fs::path& directory, const sys::FoundWorkDirectory& found,
                      const std::vector<std::string>& outputNames) {
    const fs::path access = found.access();
    const fs::path path = access / kRecordName;
    // O_NOFOLLOW makes a symbolic link at this name an error, and O_NONBLOCK keeps the open from
    // waiting for a writer if the name is a FIFO, which the check for a regular file then turns
    // away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return {};
    const auto unread = [](const std::string& why, uid_t writer) {
        ReadRecord read;
        read.problem = why;
        read.writer = writer;
        // Drops the leading "it " so that a message can supply its own subject; each reason passed
        // to this lambda must therefore start with those three characters.
        read.unread = why.substr(std::strlen("it "));
        return read;
    };
    if (fd < 0) return unread(std::string("it cannot be read (") + std::strerror(errno) + ")", 0);
    struct stat st {};
    std::optional<std::string> text;
    // Asks the open descriptor, not the path, so that type, size and owner belong to the very file
    // that is read.
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > kLargestRecord) {
        ::close(fd);
        return unread(fmt::format("it is larger than any record this program writes ({} bytes), so it was not read",
                                  static_cast<long long>(st.st_size)),
                      st.st_uid);
    }
    if (regular) text = readAll(fd, static_cast<std::size_t>(kLargestRecord));
    ::close(fd);
    if (!text) return unread("it cannot be read whole", st.st_uid);
    const auto unusable = [&](const std::string& why) {
        ReadRecord read;
        read.problem = why;
        read.writer = st.st_uid;
        read.readable = readableLines(*text);
        return read;
    };
    Parsed parsed = parseRecord(*text);
    if (!parsed.outputs) return unusable("it is not a record this program writes: " + parsed.problem);
    std::set<std::string> named;
    std::set<std::string> kept;
    for (const auto& o : *parsed.outputs) {
        if (std::find(outputNames.begin(), outputNames.end(), o.finalName) == outputNames.end()) {
            return unusable("it names '" + o.finalName + "', not an output of this acquisition");
        }
        // insert reports false in `second` when the name was already there.
        if (!named.insert(o.finalName).second) return unusable("it names '" + o.finalName + "' twice");
        if (!o.kept.empty()) kept.insert(o.kept);
    }
    // Every kept copy is named in the record before it is made: one the record does not name
    // shows a record that lost lines or was changed.
    for (const auto& copy : keptCopiesIn(access)) {
        if (kept.count(copy.name) == 0) {
            return unusable("it does not name the kept copy '" + (found.path().filename() / copy.name).string() + "'");
        }
    }
    ReadRecord read;
    read.record = std::make_unique<Record>(directory, found.path(), access, std::move(*parsed.outputs));
    read.writer = st.st_uid;
    return read;
}

}  // namespace vexo::zarn::commit
