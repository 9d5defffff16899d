#pragma once
// Questions about a whole older-format data set answered from its SQLite cache.

#include <vexo/io/ruv2sql/ruv2sql.hpp>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>

class CppSQLite3DB;
class CppSQLite3Query;

namespace VEXO {
/// Polarity code of MS1 spectra: 0 positive, 1 negative, 2 both.
enum IonPolarity : int { Positive = 0, Negative = 1, Mixed = 2 };
}  // namespace VEXO

namespace vexo::io {

/// Acquisition variables of Fourier-transform data.
struct FtmsVariables {
    int detectionMethod = -1;  // DM: 1 broadband, 0 narrowband
    double lowMass = 0.0;      // MW_low
    int acquisitionSize = 0;   // TD
};

VEXO::IonPolarity readPolarityFromSqliteCache(CppSQLite3DB& db);
/// Spectra of that MS level and scan mode (note the argument order).
int countSpectraFromSqliteCache(CppSQLite3DB& db, std::uint8_t scanMode, std::uint8_t msLevel);
int readInstrumentFamilyFromSqliteCache(CppSQLite3DB& db);
FtmsVariables readFtmsVariables(CppSQLite3DB& db);

/// The variable preferences of an opening whose reader may read the FTMS variables: mode 1,
/// "DM", "MW_low" and "TD", and the further names given. Only the variables an opening names
/// reach a cache made for it; a temporary cache, made for one opening alone, lacks the others.
Ruv2Sql::VariablesPrefs ftmsReaderVariables(std::initializer_list<const char*> further = {});

/// A number of a spectrum read from the cache (column `column` of the query's row): empty for
/// NULL; an integer or a real as stored; a text as the number it spells. A value that is no
/// finite number (another text, a blob, an infinity) throws Ruv2SqlFileFormatError
/// "Spectrum #<id>: <what> <value> in '<cache>' is not a finite number.".
std::optional<double> finiteSpectrumNumber(const CppSQLite3Query& query, int column, std::int64_t spectrumId,
                                           const char* what, const boost::filesystem::path& cache);

}  // namespace vexo::io
