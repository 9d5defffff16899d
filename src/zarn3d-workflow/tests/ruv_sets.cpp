/*
 * Generates a small acquisition in a scratch directory and answers questions about it for the
 * tests. The constructor writes the data and keeps the manifest, from which the expected counts
 * and sizes are calculated without reading the files back. The cache can be edited between
 * generation and reading, and input() describes the acquisition through the program's own source.
 */
#include "ruv_sets.hpp"

#include "vexo/io/ruv2sql/ruv2sql.hpp"
#include "vexo/io/ruv2sql/ruv2sql_tools.hpp"
#include "vexo/nupf/datatypes/metadata.hpp"
#include "vexo/nupf/parameters/parameterset.hpp"
#include "vexo/sqlite/cppsqlite3.hpp"

#include <boost/filesystem.hpp>

namespace vexo::zarn::testing3d {

RuvSet::RuvSet(const std::string& name, const std::function<void(ruvsynth::Scenario&)>& adjust) {
    ruvsynth::Scenario s;
    s.ms1Spectra = 12;
    s.drawnCompounds = 3;
    s.msmsTopN = 1;
    s.noise = false;
    // Runs after the defaults, so a test only names what differs.
    if (adjust) adjust(s);
    directory = scratch.file(name + ".d");
    boost::filesystem::create_directories(directory);
    manifest = ruvsynth::generate(s, std::filesystem::path(directory));
    file = directory + "/analysis.ruv";
}

int RuvSet::msmsSpectra() const {
    int n = 0;
    for (const auto& spectrum : manifest.spectra) n += spectrum.key.msLevel == 1 ? 1 : 0;
    return n;
}

std::uintmax_t RuvSet::densityViewSize() const {
    // The fixed part is 57 bytes; an MS1 spectrum with 100 peaks adds 36 + 1000. MS/MS spectra add
    // nothing.
    std::uintmax_t size = 8 + 16 + 16 + 16 + 1;
    for (const auto& s : manifest.spectra) {
        if (s.key.msLevel == 0) size += 8 + 28 + 10 * s.mz.size();
    }
    return size;
}

void RuvSet::onCache(const std::string& statement) const {
    // Opened as the MS/MS source opens it, so that the cache is not made anew afterwards.
    { io::Ruv2Sql open(boost::filesystem::path(file), {}, io::ftmsReaderVariables({"MSMS_FragmentationMode_Act"})); }
    // The reader's block has ended here, so it is closed before the cache is changed directly.
    CppSQLite3DB db;
    db.open((directory + "/analysis.sqlite").c_str());
    db.execDML(statement.c_str());
}

io::MsInputInfo RuvSet::input() const {
    nupf::ParameterSet set("");
    io::nupf::InputInfoSource::declareParameters(set);
    set.setParameterValue("filename", boost::any(file));
    set.setParameterValue("dataFormat", boost::any(std::string("ruv")));
    io::nupf::InputInfoSource source;
    source.setParameters(set);
    io::MsInputInfo info;
    nupf::DummyMetaData meta;
    source.produce(info, meta);
    return info;
}

}  // namespace vexo::zarn::testing3d
