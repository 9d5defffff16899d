#pragma once
// Questions about a whole older-format data set answered from its SQLite cache.

#include <cstdint>

class CppSQLite3DB;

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

}  // namespace vexo::io
