#pragma once
// The outputs of one run, written under temporary names beside their final names and put in
// place together once the run has finished well, or removed when it has not.
//
//   #include "vexo/zarn/feature-writer/pending_outputs.hpp"   // target: zarn-feature-writer
//
//   PendingOutputs outputs;                 // owned by the top level of a run
//   PendingOutputs::Scope scope(outputs);   // the sinks of this process find it as current()
//   ...                                     // sinks: create(final, rank, onReplace) and write there
//   outputs.commit();                       // or discard(): earlier outputs stay as they were
//
// A temporary is "<final>.new-<number>", created exclusively with mode 0600 and held under an
// exclusive advisory lock (flock) by this process until it is committed or removed. Creating
// the first temporary of a final name removes the temporaries of that name that a killed run
// left behind (those whose lock can be taken; never a locked one) with their SQLite companions.
// commit() renames the temporaries onto their final names by rising rank (then in the order
// they were created), each rename atomic, after giving them the mode an ordinary new file gets
// (0666 less the umask); it calls the replacement note of an output whose final name exists
// just before its rename, and logs "Committed output file '<final>'" at INFO afterwards.
// Thread-safe.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vexo::zarn {

/// The order in which the outputs of a run are committed.
enum class OutputRank { FeatureFile = 0, MgfFile = 1, DensityView = 2 };

class PendingOutputs {
public:
    /// Called with the final path just before an existing output of that name is replaced.
    using ReplaceNote = std::function<void(const std::string& finalPath)>;

    PendingOutputs();
    /// Removes whatever was neither committed nor discarded.
    ~PendingOutputs();
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;

    /// Makes `outputs` the registry of the run in progress while the scope lives.
    class Scope {
    public:
        explicit Scope(PendingOutputs& outputs);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PendingOutputs* previous_;
    };
    /// The registry of the run in progress, or nullptr when no run owns one.
    static PendingOutputs* current();

    /// A new temporary for `finalPath`, registered for commit. Throws std::runtime_error
    /// "Cannot create a file next to <final>: <reason>".
    std::filesystem::path create(const std::filesystem::path& finalPath, OutputRank rank, ReplaceNote onReplace = {});
    /// The registered temporary of `finalPath`, if any.
    std::optional<std::filesystem::path> temporaryOf(const std::filesystem::path& finalPath) const;
    /// Removes the registered `temporary` with its SQLite companions and forgets it.
    void drop(const std::filesystem::path& temporary) noexcept;
    /// Whether anything is registered.
    bool empty() const;

    /// Puts every registered temporary in place (see above) and forgets it. Throws
    /// std::filesystem::filesystem_error when a rename fails; what was not yet in place is removed.
    void commit();
    /// Removes every registered temporary with its SQLite companions; errors are ignored.
    void discard() noexcept;

    /// Removes the temporaries of `finalPath` left by runs that no longer hold them, and their
    /// companions; returns how many temporaries were removed. Errors are ignored.
    static std::size_t removeAbandoned(const std::filesystem::path& finalPath) noexcept;

private:
    struct Entry;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace vexo::zarn
