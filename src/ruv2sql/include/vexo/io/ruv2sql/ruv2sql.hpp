#pragma once
// The door to a data set of the older analysis format: opening (with its SQLite
// cache), the cache connection, spectrum transformators and arrays by array id.

#include <vexo/io/ruv2sql/array_id.hpp>
#include <vexo/io/ruv2sql/errors.hpp>
#include <vexo/io/ruv2sql/transformator_from_blob.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/io/calibration/calibration_state_selector.hpp>
#include <vexo/logging/logger.hpp>

#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

class CppSQLite3DB;

namespace vexo::io {

namespace ruv2sql_detail {
enum NativeType : int { Float32 = 1, Float64 = 2, UInt32 = 3, NotAvailable = 99 };
}

class Ruv2SqlImpl;

/// The m/z a spectrum may hold; an array with m/z beyond it, or not above 0, or with
/// non-finite positions or negative intensities, is corrupt data (Ruv2SqlFileFormatError
/// naming the spectrum) when it is read.
inline constexpr double kMaxPlausibleMz = 100000.0;
/// No ion is lighter than a proton (1.007 Da): an m/z array whose every value lies below this,
/// as a damaged calibration gives it (every m/z near 0), is a corrupt m/z calibration of the
/// spectrum (Ruv2SqlFileFormatError naming it).
inline constexpr double kMinPlausibleHighestMz = 1.0;

class Ruv2Sql {
public:
    struct CalibrationPrefs {
        /// Which state of the data set's calibration store to apply; empty: none requested.
        boost::optional<vexo::io::calibration::CalibrationStateSelector> selector;
        /// Whether "Calibrator.ovu" may supply calibrations when the store supplies none.
        bool useCalibratorFile = false;
    };
    struct VariablesPrefs {
        /// 2: every variable of the data set; any other value: only the named ones.
        int mode = 1;
        std::unordered_set<std::string> variables;
    };

    Ruv2Sql(const boost::filesystem::path& path, CalibrationPrefs calibration, VariablesPrefs variables);
    Ruv2Sql(Ruv2Sql&& other) noexcept;
    Ruv2Sql& operator=(Ruv2Sql&& other) noexcept;
    Ruv2Sql(const Ruv2Sql&) = delete;
    Ruv2Sql& operator=(const Ruv2Sql&) = delete;
    ~Ruv2Sql();

    std::shared_ptr<CppSQLite3DB> getDatabase();
    /// The cache file in use: beside the data, or a temporary one.
    const boost::filesystem::path& getCachePath() const;
    TransformatorPtr getRawTransformator(std::uint64_t transformatorId);
    /// The same for an id that `column` of the cache holds: a missing row is damaged data
    /// (Ruv2SqlFileFormatError naming the column and the id), not a wrong argument.
    TransformatorPtr getReferencedTransformator(std::uint64_t transformatorId, const char* column);
    TransformatorPtr getTransformatorForSpectrum(std::uint64_t spectrumId, bool withTemperatureCompensation);
    boost::optional<std::string> getCalibrationStateUuid() const;
    /// Whether a spectrum's transformator can differ from its stored one: true when a state of
    /// the calibration store or "Calibrator.ovu" supplies calibrations.
    bool appliesRecalibration() const;

    /// Errors of this and the array reads name the file they were found in (DamagedFileInfo,
    /// error_context.hpp): the main file for its blocks, the cache for the ids it holds.
    ruv2sql_detail::NativeType getNativeStorageFormat(std::uint64_t arrayId);
    template <class T>
    void readNativeArrayData(std::uint64_t arrayId, std::vector<T>& out);

    /// The array as T; false (out untouched) when the spectrum has no such array.
    template <class T>
    bool readArrayData(std::uint64_t arrayId, std::vector<T>& out);

    /// An id that the cache holds as text in `column` ("Table.Column"); text that is no unsigned
    /// decimal number is corrupt data: Ruv2SqlFileFormatError naming the cache file.
    std::uint64_t parseCachedId(const char* column, const char* text) const;

private:
    template <class T>
    void readNativeArrayDataUnchecked(std::uint64_t arrayId, std::vector<T>& out);
    void traceRead(const char* text) const;

    vexo::logging::Logger logger_;
    std::unique_ptr<Ruv2SqlImpl> impl_;
};

/// Throws std::runtime_error "<cache>: spectrum <id>: no usable transformator: …" when `stored`:
/// the spectrum's stored calibration holds none (type 65535) or none this program can read;
/// otherwise "<cache>: spectrum <id>: no stored transformator (…)": the spectrum names none.
[[noreturn]] void throwNoTransformator(const boost::filesystem::path& cache, std::int64_t spectrumId, bool stored);

extern template void Ruv2Sql::readNativeArrayData<std::uint32_t>(std::uint64_t, std::vector<std::uint32_t>&);
extern template void Ruv2Sql::readNativeArrayData<float>(std::uint64_t, std::vector<float>&);
extern template void Ruv2Sql::readNativeArrayData<double>(std::uint64_t, std::vector<double>&);

template <class T>
bool Ruv2Sql::readArrayData(std::uint64_t arrayId, std::vector<T>& out) {
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "arrays are read as float or double");
    const auto nt = getNativeStorageFormat(arrayId);
    auto convertFrom = [&](auto tag) {
        using S = decltype(tag);
        std::vector<S> tmp;
        readNativeArrayData<S>(arrayId, tmp);
        out.resize(tmp.size());
        for (std::size_t i = 0; i < tmp.size(); ++i) out[i] = static_cast<T>(tmp[i]);
    };
    switch (nt) {
        case ruv2sql_detail::Float32:
            traceRead("Reading from native 32-bit floats.");
            if constexpr (std::is_same_v<T, float>) {
                traceRead("Read array non-converting to float");
                readNativeArrayData<float>(arrayId, out);
            } else {
                traceRead("Read array converting to double");
                convertFrom(float{});
            }
            break;
        case ruv2sql_detail::Float64:
            traceRead("Reading from native 64-bit doubles.");
            if constexpr (std::is_same_v<T, double>) {
                traceRead("Read array non-converting to double");
                readNativeArrayData<double>(arrayId, out);
            } else {
                traceRead("Read array converting to float");
                convertFrom(double{});
            }
            break;
        case ruv2sql_detail::UInt32:
            traceRead("Reading from native 32-bit unsigned integers.");
            traceRead(std::is_same_v<T, float> ? "Read array converting to float" : "Read array converting to double");
            convertFrom(std::uint32_t{});
            break;
        case ruv2sql_detail::NotAvailable: traceRead("Requested component not available."); return false;
        default: VEXO_THROW(std::invalid_argument("readArrayData(): unknown native format " + std::to_string(int(nt))));
    }
    return true;
}

}  // namespace vexo::io
