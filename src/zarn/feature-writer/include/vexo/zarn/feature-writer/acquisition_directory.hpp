#pragma once
// One listing of an acquisition directory and the names in it that runs made: the work
// directories of runs (vexo/sys/work_directory.hpp), and the commit record, temporaries and kept
// copies that the previous release kept beside the outputs, told apart by one rule. Inside a
// work directory the same names are this release's temporaries and kept copies.
//
//   #include "vexo/zarn/feature-writer/acquisition_directory.hpp"   // target: zarn-feature-writer
//
//   const AcquisitionDirectory listing("x.d");        // lists the directory once
//   listing.workDirectories();                        // {"zarn.work-a1B2c3"}
//   listing.named("x.d.features", Kind::Kept);        // {"x.d.features.kept-41"}
//
// For a base name B (an output's file name or "zarn.commit"): "B.new-<n>" is a temporary, with
// the companions "-wal", "-shm" and "-journal" that SQLite makes beside it; "B.kept-<n>" is a
// kept copy, with the companions "-wal" and "-shm" of the database it was; <n> is decimal
// digits. Any other name is none of these, whatever it begins with.
//
// A listing is what the directory held when it was made: a name in it may be gone by the time
// it is used, and each use checks the file itself. Not thread-safe; const members are.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vexo::zarn {

/// The name of the commit record in the outputs' directory (see commit_record.hpp).
inline constexpr const char* kCommitRecordName = "zarn.commit";

class AcquisitionDirectory {
public:
    /// Lists `directory` once; a directory that cannot be listed lists as empty.
    explicit AcquisitionDirectory(std::filesystem::path directory);

    const std::filesystem::path& path() const { return directory_; }

    enum class Kind { Temporary, Kept };
    /// What `name` is to `base`: a temporary or a kept copy ("companion" set to its companion's
    /// suffix when it is one), or nothing.
    struct Name {
        Kind kind;
        std::string of;         // the temporary or kept copy itself ("B.new-5" for "B.new-5-wal")
        std::string companion;  // "" for the file itself, else "-wal", "-shm" or "-journal"
    };
    static std::optional<Name> classify(const std::string& name, const std::string& base);
    /// Whether `name` is `base`, `infix` and a number, as a record's temporaries and kept names
    /// must be.
    static bool isNumbered(const std::string& name, const std::string& base, const std::string& infix);
    /// The companions that SQLite may make beside a file of `kind`.
    static std::span<const char* const> companions(Kind kind);

    /// The names of the listing that are `kind` of `base` (without companions), sorted.
    std::vector<std::string> named(const std::string& base, Kind kind) const;
    /// The names of the listing that are `kind` of `base` or one of its companions, sorted.
    std::vector<std::string> withCompanions(const std::string& base, Kind kind) const;
    /// The names of the listing that have the form of a work directory's, sorted.
    std::vector<std::string> workDirectories() const;
    /// Whether the listing holds `name`.
    bool holds(const std::string& name) const;

    /// Removes the temporaries of `bases` whose writer holds their lock no longer, with their
    /// companions, and companions whose temporary is gone: only regular files of the user this
    /// process runs as, since another user's file at such a name is not this program's to take.
    /// Locked ones (of a live run) stay. Returns how many temporaries were removed; never throws.
    std::size_t removeAbandonedTemporaries(const std::vector<std::string>& bases) const noexcept;
    /// Removes the kept copies of `outputs` (with their companions) that are regular files of the
    /// user this process runs as: those of finished commits. Never throws.
    void removeKeptCopies(const std::vector<std::string>& outputs) const noexcept;

private:
    std::filesystem::path directory_;
    std::vector<std::string> names_;  // sorted
};

}  // namespace vexo::zarn
