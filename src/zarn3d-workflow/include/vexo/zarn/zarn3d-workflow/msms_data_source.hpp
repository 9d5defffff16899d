#pragma once
// The MS/MS line spectra of an older-format acquisition, one chunk (precursor, peak list) per
// spectrum in retention-time order: the body of the chunk producer "MsmsSource" and the
// one-spectrum reader it drives.
//
//   #include "vexo/zarn/zarn3d-workflow/msms_data_source.hpp"   // target: zarn3d-workflow
//
//   MSMSDataSource source;                   // parameters "filename", "enable", "expectedSpectra"
//   source.setParameters(set);
//   source.callback = &callback;
//   while (!source.isExhausted()) source.process(selector, precursor, peaks);
//
// The first call opens the acquisition with the given calibration state (the instrument
// calibration when none), checks that its MS/MS spectra suit the run and compares their number
// with the number the run was set up for ("expectedSpectra", -1: not compared): more spectra
// than expected raise "MsmsReaderError" before any is read (the run would lose them silently);
// fewer are logged. Each call then delivers one spectrum; the call that delivers the last one
// leaves the body exhausted, so k spectra give exactly k calls.

#include "vexo/algorithm/precursor_info.hpp"
#include "vexo/datastructures/table/layouts.hpp"
#include "vexo/io/calibration/calibration_state_selector.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/core/generic_node_base.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/nodes/type_list.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"

#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

class CppSQLite3DB;

namespace vexo::io {
template <class Table>
class SequentialPeaklistReaderRUV;
}

namespace vexo::zarn {

using MsmsReader = io::SequentialPeaklistReaderRUV<algorithm::MsmsPeaklist>;
using OptionalCalibrationState = boost::optional<io::calibration::CalibrationStateSelector>;

/// Pulls one spectrum and its precursor at a time from a configured reader, reporting progress
/// and honouring cancellation through its callback. One thread at a time.
class IncrementalMSMSReader {
public:
    IncrementalMSMSReader();
    static void declareParameters(nupf::ParameterSet& set);
    void setParameters(const nupf::IParameterSet& set);
    /// True when a spectrum was delivered; false at the end or when cancelled. Throws
    /// std::runtime_error "No reader instance supplied." or "Progress/cancel not initialized.".
    bool produce(algorithm::MsmsPeaklist& peaks, double& retentionTime, algorithm::PrecursorInfo& precursor,
                 nupf::IMetaData& metaData);

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    logging::Logger logger_;
    std::shared_ptr<MsmsReader> reader_;
    std::uint64_t read_ = 0;
};

class MSMSDataSource {
public:
    using input_typelist = nupf::TypeList<OptionalCalibrationState>;
    using output_typelist = nupf::TypeList<algorithm::PrecursorInfo, algorithm::MsmsPeaklist>;

    MSMSDataSource();
    ~MSMSDataSource();
    static void declareParameters(nupf::ParameterSet& set);
    static void declareEvents(std::set<std::string>& events);
    void setParameters(const nupf::IParameterSet& set);
    /// Fills one chunk; raises the node's events as ProcessingEvent (details: the file name).
    void process(const OptionalCalibrationState& selector, algorithm::PrecursorInfo& precursor,
                 algorithm::MsmsPeaklist& peaks);
    /// No spectrum left for this trigger (also before the first call when reading is off or
    /// the run expects none).
    bool isExhausted() const { return exhausted_; }
    /// Closes the reader; the next call opens the acquisition again.
    void reset();

    nupf::IAlgorithmCallback* callback = nullptr;

private:
    void open(const OptionalCalibrationState& selector);
    void checkSuitability(CppSQLite3DB& db);
    void compareWithExpected(std::int64_t available);
    void readOne(algorithm::PrecursorInfo& precursor, algorithm::MsmsPeaklist& peaks);
    bool nothingToRead() const { return !enable_ || expectedSpectra_ == 0; }

    logging::Logger logger_;
    std::string fileName_;
    bool enable_ = true;
    int expectedSpectra_ = -1;
    bool exhausted_ = false;
    std::shared_ptr<MsmsReader> reader_;
    std::shared_ptr<IncrementalMSMSReader> readerAlgorithm_;
};

}  // namespace vexo::zarn
