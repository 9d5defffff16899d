#pragma once
// Support for tests over generated acquisitions: the calibration blob reader of the
// generator's calibrations, log capture and generated data sets in temporary
// directories.

#include "fixture_util.hpp"

#include <vexo/io/ruv2sql/transformator_from_blob.hpp>

#include <vexo/calibration/interfaces/factory.hpp>
#include <vexo/calibration/interfaces/transformator.hpp>
#include <vexo/calibration/transformation/CalibrationTransformatorFactory.hpp>
#include <vexo/calibration/transformation/MeasurementModeInfo.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>

#include <ruv_synth/ruv_synth.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ruvtest {

/// The generator's blobs: type, reserved word, time delay, time base, c0, c1, c2,
/// then for types other than 1 the measurement mode (polarity, acquisition mode,
/// MS level, scan mode).
inline vexo::io::TransformatorPtr deserializeSynthBlob(const std::vector<std::uint8_t>& blob) {
    if (blob.size() < 44) throw std::runtime_error("DeserializeFromBlob: Invalid serialization: blob too short.");
    std::uint16_t type;
    std::memcpy(&type, blob.data(), 2);
    if (type == 0xFFFF) return {};
    if (type != 1 && type != 4)
        throw std::runtime_error("DeserializeFromBlob: Invalid serialization: transformator type unknown.");
    double v[5];
    std::memcpy(v, blob.data() + 4, sizeof v);
    auto t = vexo::calibration::makeCalibrationTransformatorFactory()->createTransformatorTofFromValues(v[0], v[1], v[2],
                                                                                                       v[3], v[4]);
    if (type == 4 && blob.size() >= 48)
        t->SetMeasurementModeInfo(vexo::calibration::makeMeasurementModeInfo(blob[45], blob[44], blob[47], blob[46]));
    else
        t->SetMeasurementModeInfo({});
    return t;
}

/// Installs the generator's blob reader for the lifetime of the object.
class SynthDeserializer {
public:
    SynthDeserializer() : previous_(vexo::io::setRuvBlobDeserializer(&deserializeSynthBlob)) {}
    ~SynthDeserializer() { vexo::io::setRuvBlobDeserializer(previous_); }

private:
    vexo::io::RuvBlobDeserializer previous_;
};

/// Captures standard error (the library's log records) while alive.
class LogCapture {
public:
    LogCapture() { testing::internal::CaptureStderr(); }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

/// A generated data set x.d in its own temporary directory.
struct GeneratedSet {
    TempDir tmp;
    fs::path dir;
    ruvsynth::Manifest manifest;
    explicit GeneratedSet(const ruvsynth::Scenario& s) : dir(tmp.path() / "x.d") {
        fs::create_directories(dir);
        manifest = ruvsynth::generate(s, std::filesystem::path(dir.string()));
    }
    fs::path cache() const { return dir / "analysis.sqlite"; }
};

inline ruvsynth::Scenario smallScenario() {
    ruvsynth::Scenario s;
    s.ms1Spectra = 12;
    s.drawnCompounds = 3;
    s.msmsTopN = 2;
    return s;
}

inline std::string scalarText(CppSQLite3DB& db, const std::string& sql) {
    auto q = db.execQuery(sql);
    if (q.eof()) return "<no row>";
    if (q.fieldIsNull(0)) return "<NULL>";
    return q.getStringField(0);
}

}  // namespace ruvtest
