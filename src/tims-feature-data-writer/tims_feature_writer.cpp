// The feature-file writer: one transaction per writer, finished explicitly or at destruction.

#include "vexo/io/timsfeature/tims_feature_writer.hpp"

#include "sqlite_handler.hpp"

#include "vexo/logging/logger.hpp"

#include <exception>

namespace vexo::io::timsfeature {

struct TimsFeatureWriter::Impl {
    Impl(const std::filesystem::path& path, const std::string& identifier, const std::filesystem::path& shownPath,
         int fileFd)
        : logger(logging::Logger::getLogger("TimsFeatureWriter")), handler(path, identifier, shownPath, fileFd) {}

    // The write methods all pass through here. An exception from the handler marks the writer as
    // failed before it is rethrown, so the caller sees the error and finish() later rolls back
    // instead of committing a partly written batch.
    template <class F>
    void write(F&& f) {
        try {
            f(handler);
        } catch (...) {
            failed = true;
            throw;
        }
    }

    logging::Logger logger;
    SQLiteHandler handler;
    // Sticky: no code resets it, so one failed write makes finish() discard the successful ones as
    // well.
    bool failed = false;
    bool finished = false;
};

TimsFeatureWriter TimsFeatureWriter::create(const std::filesystem::path& path, const std::string& analysisIdentifier,
                                            const std::filesystem::path& shownPath, int fileFd) {
    auto impl = std::make_unique<Impl>(path, analysisIdentifier, shownPath, fileFd);
    // The transaction opened here spans all later writes until finish(). If opening it throws, no
    // writer exists yet, so no destructor tries to finish it.
    impl->handler.beginTransaction();
    return TimsFeatureWriter(std::move(impl));
}

TimsFeatureWriter::TimsFeatureWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TimsFeatureWriter::TimsFeatureWriter(TimsFeatureWriter&&) noexcept = default;

TimsFeatureWriter& TimsFeatureWriter::operator=(TimsFeatureWriter&& other) noexcept {
    if (this != &other) {
        // The target's own transaction has to be ended before its Impl is replaced. Without the
        // self-assignment check above, this would finish a writer still in use.
        finishQuietly();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

TimsFeatureWriter::~TimsFeatureWriter() { finishQuietly(); }

void TimsFeatureWriter::finishQuietly() noexcept {
    // impl_ is null once the writer has been moved from; its transaction then belongs to the new
    // owner.
    if (!impl_ || impl_->finished) return;
    try {
        finish();
    } catch (const std::exception& e) {
        // Nobody can be told from a destructor; the file keeps what was committed before.
        VEXO_LOG_ERROR(logging::Logger::getLogger("vexo.io.tims.FeatureWriter.SQLiteHandler"))
            << "Finishing the feature file failed: " << e.what();
    } catch (...) {
        VEXO_LOG_ERROR(logging::Logger::getLogger("vexo.io.tims.FeatureWriter.SQLiteHandler"))
            << "Finishing the feature file failed.";
    }
}

void TimsFeatureWriter::writeClusters(const ClusterBatch& batch, bool writeRawPeaks) {
    impl_->write([&](SQLiteHandler& h) { h.insertClusters(batch, writeRawPeaks); });
}
void TimsFeatureWriter::writeFeatures(const std::vector<FeatureRow>& rows) {
    impl_->write([&](SQLiteHandler& h) { h.insertFeatures(rows); });
}
void TimsFeatureWriter::writePrecursorInfos(const std::vector<algorithm::PrecursorInfo>& precursors) {
    impl_->write([&](SQLiteHandler& h) { h.insertPrecursors(precursors); });
}
void TimsFeatureWriter::writeFeaturePrecursorAssignments(const PrecursorAssignments& assignments) {
    impl_->write([&](SQLiteHandler& h) { h.insertAssignments(assignments); });
}
void TimsFeatureWriter::writeProcessingParameters(const ParameterRows& parameters, bool withAnalysis) {
    impl_->write([&](SQLiteHandler& h) { h.insertParameters(parameters, withAnalysis); });
}
void TimsFeatureWriter::writeMsmsPeaklist(const ChargeStateRows& chargeStates, const MsmsPeakRows& peaks,
                                          const std::vector<std::uint64_t>& precursorIds) {
    impl_->write([&](SQLiteHandler& h) { h.insertMsmsPeaklist(chargeStates, peaks, precursorIds); });
}

bool TimsFeatureWriter::failed() const { return impl_->failed; }

void TimsFeatureWriter::finish() {
    if (impl_->finished) return;
    // Set before any work, so when a step below throws, the destructor does not try to finish a
    // second time.
    impl_->finished = true;
    auto& handler = impl_->handler;
    // After a failed write, the rollback drops the writer's rows, the analysis is selected again
    // under the same identifier, and a new transaction gives the commit below something to end.
    if (impl_->failed) {
        try {
            handler.rollbackTransaction();
            handler.selectAnalysis(handler.analysisIdentifier(), true);
            handler.beginTransaction();
        } catch (...) {
            // The error may have struck with or without an open transaction, so this rollback may
            // itself fail. That second error is swallowed, and the first one reaches the caller
            // after the handler is closed.
            try {
                handler.rollbackTransaction();
            } catch (...) {
            }
            handler.close();
            throw;
        }
    }
    // Reached by both paths: with the written rows after success, or with only what the fresh
    // transaction holds after a failure.
    handler.commitWithIndicesAndClose();
}

std::unique_ptr<TimsFeatureWriter> makeTimsFeatureWriter(const std::string& path, const std::string& analysisIdentifier,
                                                         const std::string& shownPath, int fileFd) {
    return std::make_unique<TimsFeatureWriter>(TimsFeatureWriter::create(
        std::filesystem::path(path), analysisIdentifier, std::filesystem::path(shownPath), fileFd));
}

}  // namespace vexo::io::timsfeature
