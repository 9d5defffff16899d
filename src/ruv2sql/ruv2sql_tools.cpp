// Cache query tools.

#include <vexo/io/ruv2sql/error_context.hpp>
#include <vexo/io/ruv2sql/ruv2sql_tools.hpp>

#include <vexo/diag/stack_trace.hpp>
#include <vexo/logging/logger.hpp>
#include <vexo/sqlite/cell_number.hpp>
#include <vexo/sqlite/cppsqlite3.hpp>
#include <vexo/sqlite/cppsqlite_tools.hpp>

#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace vexo::io {

// The WHERE clause compares both keys, so the LEFT JOIN acts as an inner join and spectra without
// a matching AcquisitionKeys row drop out. COUNT(DISTINCT) ignores NULL, so a count of 0 also
// covers rows that carry no polarity.
VEXO::IonPolarity readPolarityFromSqliteCache(CppSQLite3DB& db) {
    const int n = db.execScalar(
        "SELECT COUNT(DISTINCT Polarity) FROM Spectra LEFT JOIN AcquisitionKeys WHERE Spectra.AcquisitionKey = "
        "AcquisitionKeys.Id AND MsLevel = 0 AND LineIndexID NOT NULL;",
        0);
    // Two or more distinct values become Mixed, so the second query runs only with a count of 1.
    // Its number is cast unchecked and must therefore match the enum's own values.
    if (n > 1) return VEXO::Mixed;
    if (n == 0) VEXO_THROW(std::runtime_error("No polarity found for MsLevel = 0"));
    return static_cast<VEXO::IonPolarity>(
        db.execScalar("SELECT DISTINCT Polarity FROM Spectra LEFT JOIN AcquisitionKeys WHERE Spectra.AcquisitionKey = "
                      "AcquisitionKeys.Id AND MsLevel = 0 AND LineIndexID NOT NULL;",
                      0));
}

// Both filters are std::uint8_t, so swapped arguments compile silently: scanMode comes first here
// although MsLevel comes first in the SQL. COUNT(*) yields a row even when nothing matches, giving
// 0.
int countSpectraFromSqliteCache(CppSQLite3DB& db, std::uint8_t scanMode, std::uint8_t msLevel) {
    return execScalar(
        db, BoundSql("SELECT COUNT(*) FROM Spectra LEFT JOIN AcquisitionKeys WHERE Spectra.AcquisitionKey = "
                     "AcquisitionKeys.Id AND MsLevel = ") +
                BoundSql::value(std::int64_t{msLevel}) + " AND ScanMode = " + BoundSql::value(std::int64_t{scanMode}) +
                ";");
}

int readInstrumentFamilyFromSqliteCache(CppSQLite3DB& db) {
    return db.execScalar("SELECT Value from Properties where Key = \"InstrumentFamily\"", 0);
}

// Failed lookups are logged and not passed on, so the caller gets whatever was read up to that
// point.
FtmsVariables readFtmsVariables(CppSQLite3DB& db) {
    const auto log = vexo::logging::Logger::getLogger("vexo.io.ruv2sql_tools.readFtmsVariables");
    // Values are stored per spectrum; DISTINCT collapses the repeats, and the readers below take
    // the first row.
    const auto query = [](const char* name) {
        return BoundSql(
                   "SELECT distinct Value FROM PerSpectrumVariables psv join SupportedVariables sv on  psv.Variable = "
                   "sv.Variable where sv.PermanentName = ") +
               BoundSql::value(name);
    };
    FtmsVariables v;
    try {
        v.detectionMethod = execScalar(db, query("DM"), 0);
    } catch (const CppSQLite3Exception&) {
        VEXO_LOG_DEBUG(log) << "Could not read detection method (DM) for FTMS dataset, assuming broadband detection.";
        // Must be 1 so that the broadband branch below still reads MW_low and TD.
        v.detectionMethod = 1;
    }
    try {
        if (v.detectionMethod == 1) {
            {
                // Read by hand because the mass is a floating-point value. The inner block ends
                // the query and its statement before TD is looked up.
                CppSQLite3Statement lowMass = query("MW_low").compile(db);
                CppSQLite3Query q = lowMass.execQuery();
                // A missing row is raised as the exception caught below, which also skips TD.
                if (q.eof()) throw CppSQLite3Exception(CPPSQLITE_ERROR, "Invalid scalar query");
                v.lowMass = q.getFloatField(0, 0.0);
            }
            v.acquisitionSize = execScalar(db, query("TD"), 0);
            VEXO_LOG_INFO(log) << "Broadband FTMS data (DM = 1) with lower mass (MW_low) = " << v.lowMass
                               << " and data acquisition size (TD) = " << v.acquisitionSize;
        } else if (v.detectionMethod == 0) {
            VEXO_LOG_WARN(log) << "MW_low and TD not available for narrowband detection.";
            v.lowMass = 0.0;
            v.acquisitionSize = 0;
        } else {
            VEXO_LOG_WARN(log) << "Unknown FTMS detection method (DM = " << v.detectionMethod << ".";
        }
    } catch (const CppSQLite3Exception&) {
        // If only TD failed, v.lowMass keeps the value already read.
        VEXO_LOG_ERROR(log) << "Could not read broadband low mass or acquisition data size of FMTS data.";
    }
    return v;
}

// An empty result means the cell is NULL; text that is no number, infinity and the like raise a
// format error naming the spectrum and the cache.
std::optional<double> finiteSpectrumNumber(const CppSQLite3Query& query, int column, std::int64_t spectrumId,
                                           const char* what, const boost::filesystem::path& cache) {
    // Tested first, so that an absent value is not reported as a malformed one.
    if (query.fieldDataType(column) == SQLITE_NULL) return std::nullopt;
    const CellNumber cell = cellNumber(query, column);
    if (!cell.value || !std::isfinite(*cell.value)) {
        whileReadingFile(cache, [&] {
            VEXO_THROW(Ruv2SqlFileFormatError(fmt::format("Spectrum #{}: {} {} in '{}' is not a finite number.",
                                                          spectrumId, what, cell.shown, cache.string())));
        });
    }
    return cell.value;
}

// The three fixed names are the ones readFtmsVariables looks up by PermanentName, so keep both
// places in step.
Ruv2Sql::VariablesPrefs ftmsReaderVariables(std::initializer_list<const char*> further) {
    Ruv2Sql::VariablesPrefs prefs{1, {"DM", "MW_low", "TD"}};
    for (const char* name : further) prefs.variables.insert(name);
    return prefs;
}

}  // namespace vexo::io
