// Synthetic older-format acquisitions: model, block layouts and the three files.

#include <ruv_synth/ruv_synth.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace ruvsynth {

namespace {

constexpr std::uint16_t kVersion = 0xBFA0;
constexpr double kProton = 1.00727646688;
constexpr double kIsotopeSpacing = 1.0033548378;
constexpr int kProfilePoints = 20000;

/// Little-endian byte buffer with patchable fields.
struct Buf {
    std::vector<unsigned char> b;
    template <class T>
    Buf& put(T v) {
        unsigned char tmp[sizeof(T)];
        std::memcpy(tmp, &v, sizeof(T));
        b.insert(b.end(), tmp, tmp + sizeof(T));
        return *this;
    }
    Buf& u8(std::uint8_t v) { return put(v); }
    Buf& u16(std::uint16_t v) { return put(v); }
    Buf& u32(std::uint32_t v) { return put(v); }
    Buf& u64(std::uint64_t v) { return put(v); }
    Buf& f32(float v) { return put(v); }
    Buf& f64(double v) { return put(v); }
    Buf& zeros(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Buf& str(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Buf& add(const Buf& o) {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
    Buf& add(const std::vector<unsigned char>& o) {
        b.insert(b.end(), o.begin(), o.end());
        return *this;
    }
    Buf& res(std::uint16_t type) { return u32(0).u16(type).u16(kVersion); }
    template <class T>
    void at(std::size_t pos, T v) {
        std::memcpy(b.data() + pos, &v, sizeof(T));
    }
    /// Size field of the resource starting at 0 := whole length.
    Buf& close() {
        at<std::uint32_t>(0, static_cast<std::uint32_t>(b.size()));
        return *this;
    }
    std::size_t size() const { return b.size(); }
};

/// Windows layout of a GUID given as text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::vector<unsigned char> guidBytes(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    std::vector<unsigned char> u;
    for (std::size_t i = 0; i < 32; i += 2) u.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return {u[3], u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]};
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* guidText(Codec c) {
    switch (c) {
        case Codec::Vlc: return "4F1EA0CB-5A6A-43ED-9562-D6D873034577";
        case Codec::Vli2: return "7F88E97F-2038-40ba-8F3A-FCA9A9719569";
        case Codec::Zlib: case Codec::PlainUnsupported: return "6BB2E64A-27A0-4575-A66A-4E312C8B9AD7";
        case Codec::None: break;
    }
    return "";
}

/// Legacy calibration blob: content header, TOF part, optional measurement mode.
std::vector<unsigned char> calibrationBlob(const Calibration& c, std::uint16_t type, const AcqKey* mode) {
    Buf b;
    b.u16(type).u16(0).f64(c.timeDelay).f64(c.timeBase).f64(c.c0).f64(c.storedC1).f64(0.0);
    if (mode) b.u8(mode->polarity).u8(mode->acquisitionMode).u8(mode->msLevel).u8(mode->scanMode);
    return b.b;
}

Buf calibrationBlock(const std::vector<unsigned char>& blob) {
    Buf b;
    b.res(0x0006).zeros(4).add(blob).close();
    return b;
}

/// Strings addressed by an offset list: offsets (relative to the block start) of
/// nonempty strings; the data appended after `fixedSize` bytes.
template <class Off>
std::vector<Off> layOutStrings(const std::vector<std::string>& strings, std::size_t fixedSize, Buf& tail) {
    std::vector<Off> offsets;
    for (const auto& s : strings) {
        if (s.empty()) {
            offsets.push_back(0);
        } else {
            offsets.push_back(static_cast<Off>(fixedSize + tail.size()));
            tail.str(s);
        }
    }
    return offsets;
}

struct ValueSetting {
    std::uint16_t index;
    bool isDouble;
    double d;
    std::int32_t i;
};

Buf valueTable(std::uint16_t type, const std::vector<ValueSetting>& values, const AcqKey* key) {
    Buf b;
    const std::uint32_t head = key ? 20 : 16;
    b.res(type).u32(head).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key->polarity).u8(key->acquisitionMode).u8(key->msLevel).u8(key->scanMode);
    for (const auto& v : values) {
        b.u16(v.index);
        if (v.isDouble) b.f64(v.d);
        else b.put<std::int32_t>(v.i).zeros(4);
    }
    return b.close();
}

Buf stringTable(std::uint16_t type, const std::vector<std::pair<std::uint16_t, std::string>>& values, const AcqKey* key) {
    Buf b;
    const std::uint32_t head = key ? 20 : 16;
    b.res(type).u32(head).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key->polarity).u8(key->acquisitionMode).u8(key->msLevel).u8(key->scanMode);
    for (const auto& [index, text] : values) {
        const std::size_t padded = (text.size() + 2) & ~std::size_t(1);  // a zero byte, even size
        b.u16(static_cast<std::uint16_t>(8 + padded)).u16(index).u16(static_cast<std::uint16_t>(padded)).u16(0);
        b.str(text).zeros(padded - text.size());
    }
    return b.close();
}

template <class T>
Buf typedTable(std::uint16_t type, const std::vector<std::pair<std::uint16_t, std::vector<T>>>& values, const AcqKey* key) {
    Buf b;
    const std::uint32_t head = key ? 20 : 16;
    b.res(type).u32(head).u32(static_cast<std::uint32_t>(values.size()));
    if (key) b.u8(key->polarity).u8(key->acquisitionMode).u8(key->msLevel).u8(key->scanMode);
    for (const auto& [index, vec] : values) {
        Buf payload;
        for (const auto& v : vec) {
            if constexpr (std::is_same_v<T, std::string>) payload.str(v).u8(0);
            else payload.put<T>(v);
        }
        b.u16(static_cast<std::uint16_t>(8 + payload.size())).u16(index).u16(static_cast<std::uint16_t>(vec.size())).u16(0);
        b.add(payload);
    }
    return b.close();
}

/// A block with a child pool: fixed part, then the children back to back.
Buf withPool(Buf fixed, std::size_t poolOffsetField, const std::vector<Buf>& children) {
    if (!children.empty()) {
        fixed.at<std::uint32_t>(poolOffsetField, static_cast<std::uint32_t>(fixed.size()));
        for (const auto& c : children) fixed.add(c);
    }
    return fixed.close();
}

std::vector<double> isotopePattern(double mass) {
    // Poisson approximation of an averagine distribution.
    const double lambda = mass / 1800.0;
    std::vector<double> p;
    double term = std::exp(-lambda);
    for (int k = 0; k < 8; ++k) {
        if (k > 0) term *= lambda / k;
        p.push_back(term);
    }
    const double top = *std::max_element(p.begin(), p.end());
    std::vector<double> out;
    for (double x : p) {
        if (x / top < 0.01) {
            if (!out.empty()) break;
        }
        out.push_back(x / top);
    }
    while (!out.empty() && out.back() < 0.01) out.pop_back();
    return out;
}

struct Line {
    double index;
    double intensity;
    double width;
    bool compoundMono = false;
    int compound = -1;
};

struct SpectrumPlan {
    std::uint32_t id;
    double rt;
    AcqKey key;
    std::uint32_t segment;
    std::vector<Line> lines;
    std::vector<double> precursors;
    int precursorCharge = 0;
    std::optional<std::uint32_t> parent;
};

void writeFile(const std::filesystem::path& p, const std::vector<unsigned char>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace

double Calibration::massAt(double index) const {
    const double t = index * timeBase + timeDelay - c0;
    const double k = 1e12 / storedC1;
    return (t < 0 ? -t * t : t * t) / k;
}

double Calibration::indexOf(double mz) const {
    const double k = 1e12 / storedC1;
    const double root = mz < 0 ? -std::sqrt(-mz * k) : std::sqrt(mz * k);
    return (root + c0 - timeDelay) / timeBase;
}

void validate(const Scenario& s) {
    if (s.ms1Spectra <= 0) throw std::invalid_argument("the number of spectra must be positive");
    if (s.rtStep <= 0) throw std::invalid_argument("the retention-time step must be positive");
    if (s.timeBaseMicroseconds == 0) throw std::invalid_argument("the time base must be positive");
    if (s.lineKind < 1 || s.lineKind > 3) throw std::invalid_argument("the line kind must be 1, 2 or 3");
    if (s.msmsTopN < 0) throw std::invalid_argument("the MS/MS count must not be negative");
    if (s.fixedWidth && !(*s.fixedWidth > 0)) throw std::invalid_argument("the retention-time width must be positive");
    if (s.fixedCharge && *s.fixedCharge == 0) throw std::invalid_argument("the charge must not be 0");
    if (s.segmentNumbers.empty()) throw std::invalid_argument("at least one segment is needed");
    for (const auto& c : s.compounds) {
        if (c.charge == 0) throw std::invalid_argument("a compound has charge 0");
        if (!(c.rtWidth > 0)) throw std::invalid_argument("a compound has a retention-time width that is not positive");
        if (!(c.mass > 0)) throw std::invalid_argument("a compound has a mass that is not positive");
        if (!(c.intensity > 0)) throw std::invalid_argument("a compound has an intensity that is not positive");
    }
}

std::vector<Compound> readCompounds(const std::filesystem::path& tsv) {
    std::ifstream in(tsv);
    if (!in) throw std::invalid_argument("cannot read compound file " + tsv.string());
    std::string line;
    if (!std::getline(in, line)) throw std::invalid_argument("compound file " + tsv.string() + " is empty");
    std::vector<std::string> cols;
    {
        std::stringstream h(line);
        std::string c;
        while (std::getline(h, c, '\t')) cols.push_back(c);
    }
    const std::vector<std::string> expected = {"mass", "charge", "rt", "width", "intensity"};
    if (cols != expected)
        throw std::invalid_argument("compound file header must be: mass, charge, rt, width, intensity (tab-separated)");
    std::vector<Compound> out;
    int row = 1;
    while (std::getline(in, line)) {
        ++row;
        if (line.empty()) continue;
        std::stringstream r(line);
        std::string f[5];
        for (auto& x : f)
            if (!std::getline(r, x, '\t')) throw std::invalid_argument("row " + std::to_string(row) + ": five fields needed");
        Compound c;
        try {
            c.mass = std::stod(f[0]);
            c.charge = std::stoi(f[1]);
            c.rtApex = std::stod(f[2]);
            c.rtWidth = std::stod(f[3]);
            c.intensity = std::stod(f[4]);
        } catch (const std::exception&) {
            throw std::invalid_argument("row " + std::to_string(row) + ": not a number");
        }
        if (c.charge == 0) throw std::invalid_argument("row " + std::to_string(row) + ": charge 0");
        if (!(c.rtWidth > 0)) throw std::invalid_argument("row " + std::to_string(row) + ": width must be positive");
        out.push_back(c);
    }
    return out;
}

Manifest generate(const Scenario& sc, const std::filesystem::path& dir) {
    validate(sc);
    std::mt19937_64 rng(sc.seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    const Calibration cal;
    const double mzLow = cal.massAt(0.0) + 1.0, mzHigh = cal.massAt(kProfilePoints - 1) - 1.0;
    const double rtEnd = sc.rtStart + sc.rtStep * (sc.ms1Spectra - 1);
    const bool ftms = sc.family == 512 || sc.family == 513;

    Manifest manifest;
    manifest.compounds = sc.compounds;
    if (manifest.compounds.empty()) {
        for (int i = 0; i < sc.drawnCompounds; ++i) {
            Compound c;
            c.charge = sc.fixedCharge.value_or(1 + static_cast<int>(rng() % 3));
            const double mz = 300.0 + uni(rng) * 1200.0;
            c.mass = mz * c.charge - c.charge * kProton;
            c.rtApex = sc.rtStart + uni(rng) * (rtEnd - sc.rtStart);
            c.rtWidth = 2.0 + uni(rng) * 4.0;
            if (sc.fixedWidth) c.rtWidth = *sc.fixedWidth;
            c.intensity = 1e4 + uni(rng) * 1e5;
            manifest.compounds.push_back(c);
        }
    }
    manifest.truthIntensity.assign(manifest.compounds.size(), 0.0);

    // --- spectra --------------------------------------------------------------
    std::vector<SpectrumPlan> plans;
    std::uint32_t nextId = 1;
    const std::size_t nSegments = sc.segmentNumbers.size();
    auto segmentOf = [&](int ms1Ordinal) {
        return sc.segmentNumbers[std::min<std::size_t>(nSegments - 1, static_cast<std::size_t>(ms1Ordinal) * nSegments /
                                                                          static_cast<std::size_t>(sc.ms1Spectra))];
    };
    auto makeMsms = [&](double rt, double precursorMz, int charge, std::uint32_t parent, std::uint32_t segment,
                        std::uint8_t polarity) {
        SpectrumPlan p;
        p.id = nextId++;
        p.rt = rt;
        p.key = {polarity, 2, 1, 2};
        p.segment = segment;
        p.precursors = {precursorMz};
        p.precursorCharge = charge;
        p.parent = parent;
        const int nFrag = 4 + static_cast<int>(rng() % 5);
        for (int f = 0; f < nFrag; ++f) {
            const double mz = mzLow + uni(rng) * std::max(1.0, precursorMz - mzLow);
            p.lines.push_back({cal.indexOf(mz), 500.0 + uni(rng) * 5000.0, 0, false, -1});
        }
        return p;
    };
    if (sc.msmsBeforeMs1) {
        plans.push_back(makeMsms(sc.rtStart - sc.rtStep * 0.5, 500.0, 2, 0, segmentOf(0), 0));
        plans.back().parent.reset();
    }
    for (int i = 0; i < sc.ms1Spectra; ++i) {
        SpectrumPlan p;
        p.id = nextId++;
        p.rt = sc.rtStart + sc.rtStep * i;
        p.key = {static_cast<std::uint8_t>(sc.bothPolarities ? (i % 2) : 0), sc.ms1AcquisitionMode, 0, 0};
        p.segment = segmentOf(i);
        for (std::size_t c = 0; c < manifest.compounds.size(); ++c) {
            const Compound& comp = manifest.compounds[c];
            const double g = std::exp(-0.5 * std::pow((p.rt - comp.rtApex) / comp.rtWidth, 2));
            if (g < 1e-3) continue;
            const double mono = (comp.mass + comp.charge * kProton) / std::abs(comp.charge);
            const auto pattern = isotopePattern(comp.mass);
            for (std::size_t k = 0; k < pattern.size(); ++k) {
                const double mz = mono + k * kIsotopeSpacing / std::abs(comp.charge);
                if (mz < mzLow || mz > mzHigh) continue;
                const double exact = comp.intensity * pattern[k] * g;
                manifest.truthIntensity[c] += exact;
                const double jitter = sc.noise ? std::max(0.5, 1.0 + 0.05 * gauss(rng)) : 1.0;
                const double width = mz / 20000.0;
                const double idx = cal.indexOf(mz);
                const double wIdx = cal.indexOf(mz + width / 2) - cal.indexOf(mz - width / 2);
                p.lines.push_back({idx, exact * jitter, wIdx, k == 0, static_cast<int>(c)});
            }
        }
        if (sc.noise) {
            const int nNoise = 10 + static_cast<int>(rng() % 10);
            for (int n = 0; n < nNoise; ++n) {
                const double mz = mzLow + uni(rng) * (mzHigh - mzLow);
                p.lines.push_back({cal.indexOf(mz), 50.0 + uni(rng) * 200.0, cal.indexOf(mz * 1.00005) - cal.indexOf(mz), false, -1});
            }
        }
        std::sort(p.lines.begin(), p.lines.end(), [](const Line& a, const Line& b) { return a.index < b.index; });
        const std::uint32_t ms1Id = p.id;
        const std::uint8_t pol = p.key.polarity;
        const double rt = p.rt;
        const std::uint32_t seg = p.segment;
        std::vector<Line> candidates;
        for (const auto& l : p.lines)
            if (l.compoundMono) candidates.push_back(l);
        std::sort(candidates.begin(), candidates.end(), [](const Line& a, const Line& b) { return a.intensity > b.intensity; });
        plans.push_back(std::move(p));
        for (int k = 0; k < sc.msmsTopN && k < static_cast<int>(candidates.size()); ++k) {
            const Compound& comp = manifest.compounds[static_cast<std::size_t>(candidates[k].compound)];
            const double mono = (comp.mass + comp.charge * kProton) / std::abs(comp.charge);
            plans.push_back(makeMsms(rt + sc.rtStep * (k + 1) / (sc.msmsTopN + 1.0), mono, comp.charge, ms1Id, seg, pol));
        }
    }
    if (sc.idsOutOfRtOrder && plans.size() >= 2) std::swap(plans[0].rt, plans[1].rt);
    if (sc.equalRtMsms) {
        SpectrumPlan* first = nullptr;
        for (auto& p : plans) {
            if (p.key.msLevel == 0) continue;
            if (!first) first = &p;
            else {
                p.rt = first->rt;
                break;
            }
        }
    }
    // Parents: only interpretable families give MS/MS spectra a parent.
    const bool interpretable = sc.family == 1 || sc.family == 2 || (sc.family >= 6 && sc.family <= 9);
    if (!interpretable)
        for (auto& p : plans) p.parent.reset();

    // --- variable descriptions -------------------------------------------------
    struct Desc {
        std::string name;
        std::uint16_t index;
        std::uint8_t type;
        bool vec;
    };
    std::vector<Desc> descs = {{"Collision_Energy_Act", sc.collisionEnergyIndex, 10, false},
                               {"MSMS_PreCursorChargeState", sc.chargeStateIndex, 5, false},
                               {"MSMS_IsolationMass_Act", sc.isolationMassIndex, 10, false},
                               {"Quadrupole_IsolationResolution_Act", sc.isolationWidthIndex, 10, false},
                               {"MSMS_FragmentationMode_Act", sc.fragmentationModeIndex, 5, false}};
    if (ftms) {
        descs.push_back({"DM", sc.dmIndex, 5, false});
        descs.push_back({"MW_low", sc.mwLowIndex, 10, false});
        descs.push_back({"TD", sc.tdIndex, 5, false});
    }
    if (sc.everyVariableType) {
        descs.push_back({"Synth_IntVector", 50, 5, true});
        descs.push_back({"Synth_DoubleVector", 51, 10, true});
        descs.push_back({"Synth_String", 52, 11, false});
        descs.push_back({"Synth_StringVector", 53, 11, true});
        descs.push_back({"Synth_Unsupported", 54, 7, false});
        descs.push_back({"Synth_Double", 55, 10, false});
    }
    for (const auto& v : sc.extraVariables) descs.push_back({v.name, v.index, v.typeByte, v.isVector});

    // --- main file ------------------------------------------------------------
    Buf mainFile;
    struct IndexEntry {
        std::uint16_t type;
        std::uint32_t number;
        std::uint64_t position;
    };
    std::vector<IndexEntry> index;
    std::map<std::uint16_t, bool> versionSpoiled;
    auto append = [&](Buf block) -> std::uint64_t {
        const std::uint16_t type = static_cast<std::uint16_t>(block.b[4] | (block.b[5] << 8));
        if (sc.badVersionType && *sc.badVersionType == type && !versionSpoiled[type]) {
            versionSpoiled[type] = true;
            block.at<std::uint16_t>(6, 0xBFA1);
        }
        if (sc.wrapInContainers) {
            const std::uint64_t inner = mainFile.size() + 12;
            mainFile.u32(24).u16(0x5001).u16(kVersion).u32(static_cast<std::uint32_t>(24 + block.size()));
            mainFile.add(block).zeros(12);
            return inner;
        }
        const std::uint64_t pos = mainFile.size();
        mainFile.add(block);
        return pos;
    };

    auto instrumentInfo = [&] {
        Buf b;
        b.res(0x0024).zeros(8);
        Buf tail;
        const std::uint32_t o1 = sc.serialPart1.empty() ? 0 : static_cast<std::uint32_t>(40 + tail.size());
        tail.str(sc.serialPart1);
        const std::string part2 = "synthetic";
        const std::uint32_t o2 = static_cast<std::uint32_t>(40 + tail.size());
        tail.str(part2);
        const std::uint32_t o3 = sc.serialPart3.empty() ? 0 : static_cast<std::uint32_t>(40 + tail.size());
        tail.str(sc.serialPart3);
        const std::uint32_t entries = static_cast<std::uint32_t>(40 + tail.size());
        tail.u16(24).zeros(22);
        b.u32(o1).u32(o2).u32(o3).u32(entries);
        b.u16(static_cast<std::uint16_t>(sc.serialPart1.size())).u16(static_cast<std::uint16_t>(part2.size()));
        b.u16(static_cast<std::uint16_t>(sc.serialPart3.size())).u16(1);
        return b.add(tail).close();
    };

    auto analysisHeader = [&] {
        Buf fixed;
        const std::string text = "synthetic acquisition";
        fixed.res(0x3001).zeros(4).u32(0).u32(0).zeros(4).u16(static_cast<std::uint16_t>(text.size())).zeros(6);
        fixed.u32(sc.timeBaseMicroseconds).zeros(12);
        fixed.u8(17).u8(12).u16(2026).put<std::int16_t>(sc.timeZoneOffset).u16(250).u8(30).u8(45).u8(9).zeros(1);
        fixed.at<std::uint32_t>(12, static_cast<std::uint32_t>(fixed.size()));
        fixed.str(text);
        std::vector<Buf> pool;
        if (sc.analysisDescription) {  // analysis description
            Buf d, tail;
            d.res(0x3003);
            const std::vector<std::string> strings = {"", "Synthetic TOF", "ruv-synth", "ruv-synth", "1.0",
                                                      "method.m", "", "", "sample " + std::to_string(sc.seed),
                                                      "generated test data"};
            const auto offs = layOutStrings<std::uint32_t>(strings, 64, tail);
            for (auto o : offs) d.u32(o);
            d.zeros(2).u8(1).zeros(1).u16(sc.family).zeros(2).f32(sc.numericSerial).u8(sc.revision).zeros(3);
            pool.push_back(d.add(tail).close());
        }
        {  // variable descriptions
            Buf v;
            v.res(0x3002).u16(12).u16(static_cast<std::uint16_t>(descs.size()));
            for (const auto& d : descs) {
                Buf e, tail;
                const std::vector<std::string> strings = {d.name, "Synthetic", d.name + " (display)", "", "%g",
                                                          d.type == 10 ? "\xb0" "C" : ""};
                const auto offs = layOutStrings<std::uint16_t>(strings, 20, tail);
                e.u16(0).u16(d.index).u8(d.type).u8(0).u8(d.vec ? 1 : 0).u8(0);
                for (auto o : offs) e.u16(o);
                e.add(tail);
                e.at<std::uint16_t>(0, static_cast<std::uint16_t>(e.size()));
                v.add(e);
            }
            pool.push_back(v.close());
        }
        for (const auto& r : sc.references) {
            const AcqKey* mode = r.type1WithoutMode ? nullptr : &r.key;
            pool.push_back(calibrationBlock(calibrationBlob(cal, r.type1WithoutMode ? 1 : 4, mode)));
        }
        return withPool(fixed, 16, pool);
    };

    auto compressionInfo = [&] {
        Buf b;
        const int entries = !sc.compressionEntry || sc.codec == Codec::None ? 0 : (sc.secondCompressionEntry ? 2 : 1);
        b.res(0x4003).u16(12).u8(static_cast<std::uint8_t>(entries)).u8(0);
        for (int e = 0; e < entries; ++e) {
            const std::string name = "synthetic codec";
            b.u16(static_cast<std::uint16_t>(24 + name.size())).u16(static_cast<std::uint16_t>(name.size())).zeros(4);
            b.add(guidBytes(guidText(sc.codec))).str(name);
        }
        if (entries > 0) manifest.compressorGuid = lower(guidText(sc.codec));
        return b.close();
    };

    auto segmentCondition = [&](std::uint32_t number) {
        Buf fixed;
        fixed.res(0x2001).u32(0).u32(0).u32(number);
        std::vector<Buf> pool;
        if (sc.plainSegmentValueTable) pool.push_back(valueTable(0x0001, {{9, true, 25.5, 0}}, nullptr));
        if (sc.extendedSegmentTables) {
            const AcqKey known{0, 2, 0, 0}, unknown{1, 7, 3, 9};
            pool.push_back(valueTable(0x000D, {{9, true, 24.5, 0}, {10, true, 26.0, 0}}, &known));
            pool.push_back(valueTable(0x000D, {{9, true, 99.0, 0}}, &unknown));
            pool.push_back(stringTable(0x000E, {{52, "segment text"}}, &known));
            pool.push_back(typedTable<int>(0x0021, {{50, {1, 2, 3}}}, &known));
        }
        return withPool(fixed, 8, pool);
    };

    std::vector<std::uint64_t> conditionPos(plans.size()), linePos(plans.size()), scanPos(plans.size());
    std::vector<std::vector<std::uint32_t>> profiles(plans.size());
    std::vector<SpectrumManifest> spectra(plans.size());

    auto spectrumBlocks = [&](std::size_t i) {
        const SpectrumPlan& p = plans[i];
        SpectrumManifest& m = spectra[i];
        // condition with its variables
        Buf fixed;
        fixed.res(0x2002).u32(0).u32(p.segment).u32(p.id).zeros(20);
        std::vector<Buf> pool;
        std::vector<ValueSetting> values;
        std::vector<std::pair<std::uint16_t, std::string>> strings;
        if (p.key.msLevel > 0) {
            values.push_back({sc.collisionEnergyIndex, true, 20.0 + 5.0 * p.precursorCharge, 0});
            if (sc.valueSetTwice) values.push_back({sc.collisionEnergyIndex, true, 99.0, 0});
            values.push_back({sc.chargeStateIndex, false, 0, p.precursorCharge});
            values.push_back({sc.isolationMassIndex, true, p.precursors[0], 0});
            values.push_back({sc.isolationWidthIndex, true, 2.0, 0});
            values.push_back({sc.fragmentationModeIndex, false, 0, 1});
        }
        if (ftms) {
            const int dm = sc.detectionMethod.value_or(1);
            if (sc.ftmsDm) values.push_back({sc.dmIndex, false, 0, dm});
            if (sc.ftmsMwLow) values.push_back({sc.mwLowIndex, true, sc.ftmsLowMass, 0});
            if (sc.ftmsTd) values.push_back({sc.tdIndex, false, 0, sc.ftmsAcquisitionSize});
        }
        if (sc.everyVariableType) {
            values.push_back({55, true, 1.25, 0});
            strings.push_back({52, "text of spectrum " + std::to_string(p.id)});
        }
        if (sc.wrongTableType) strings.push_back({sc.isolationWidthIndex, "not a double"});
        if (!values.empty()) pool.push_back(valueTable(0x0001, values, nullptr));
        if (!strings.empty()) pool.push_back(stringTable(0x0002, strings, nullptr));
        pool.push_back(calibrationBlock(calibrationBlob(cal, 1, nullptr)));
        if (p.key.msLevel > 0) {
            Buf ms;
            ms.res(0x0005).u32(16).u8(1).zeros(3).f32(static_cast<float>(p.precursors[0]));
            pool.push_back(ms.close());
        }
        if (sc.everyVariableType) {
            pool.push_back(typedTable<int>(0x0011, {{50, {1, -2, 3}}}, nullptr));
            pool.push_back(typedTable<double>(0x0012, {{51, {0.5, 1.5}}}, nullptr));
            pool.push_back(typedTable<std::string>(0x0013, {{53, {"a", "b", "c"}}}, nullptr));
        }
        conditionPos[i] = append(withPool(fixed, 8, pool));
        m.conditionOffset = conditionPos[i];

        const bool withData = !(sc.spectrumWithoutData && *sc.spectrumWithoutData == p.id);
        if (!withData) return;
        // line block
        const std::uint32_t n = static_cast<std::uint32_t>(p.lines.size());
        const int kind = sc.lineKind;
        const std::size_t ext = kind == 2 ? 44 : 40;
        const std::size_t s16 = kind == 1 ? 4 : 8, sOther = kind == 2 ? 8 : 4;
        Buf line;
        line.res(0x1002).zeros(12).u32(static_cast<std::uint32_t>(kind));
        line.u32(sc.countsBeyondFile && p.id == 1 ? 0x10000000u : n).zeros(24);
        std::uint32_t off = static_cast<std::uint32_t>(ext);
        std::uint32_t offsets[6];
        for (int f = 0; f < 6; ++f) {
            if (f == 5) {
                offsets[f] = 0;
                break;
            }
            offsets[f] = off;
            off += n * static_cast<std::uint32_t>(f == 0 ? s16 : sOther);
        }
        line.u32(0);
        for (auto o : offsets) line.u32(o);
        line.zeros(8);
        if (kind == 2) line.f64(0); else line.f32(0);
        auto putValue = [&](double v, std::size_t size) {
            if (size == 8) line.f64(v);
            else line.f32(static_cast<float>(v));
        };
        const double noiseLevel = 40.0;
        for (const auto& l : p.lines) {
            putValue(l.index, s16);
            m.lineIndices.push_back(s16 == 8 ? l.index : static_cast<double>(static_cast<float>(l.index)));
        }
        for (const auto& l : p.lines) {
            putValue(l.intensity, sOther);
            m.intensities.push_back(sOther == 8 ? l.intensity : static_cast<double>(static_cast<float>(l.intensity)));
        }
        for (const auto& l : p.lines) putValue(l.width, sOther);
        for (const auto& l : p.lines) putValue(l.intensity * l.width, sOther);
        for (const auto& l : p.lines) putValue(l.intensity / noiseLevel, sOther);
        for (double idx : m.lineIndices) m.mz.push_back(cal.massAt(idx));
        linePos[i] = append(line.close());
        m.lineBlockOffset = linePos[i];
        for (std::uint64_t t : {0x10u, 0x11u, 0x12u, 0x13u, 0x14u, 0x16u}) m.lineArrayIds.push_back((t << 56) | linePos[i]);

        if (!sc.profiles || p.key.msLevel > 0) return;
        std::vector<double> prof(kProfilePoints, 0.0);
        for (const auto& l : p.lines) {
            const double sigma = std::max(0.5, l.width / 2.3548);
            const int lo = std::max(0, static_cast<int>(l.index - 4 * sigma));
            const int hi = std::min(kProfilePoints - 1, static_cast<int>(l.index + 4 * sigma) + 1);
            for (int x = lo; x <= hi; ++x) prof[x] += l.intensity * std::exp(-0.5 * std::pow((x - l.index) / sigma, 2));
        }
        std::vector<std::uint32_t> values32(kProfilePoints);
        for (int x = 0; x < kProfilePoints; ++x) values32[x] = static_cast<std::uint32_t>(std::lround(prof[x]));
        Buf scan;
        std::vector<unsigned char> data;
        std::uint8_t t22 = 6;
        std::uint32_t count = 0;
        switch (sc.codec) {
            case Codec::Vlc: data = encodeVlc(values32, false); break;
            case Codec::Vli2: data = encodeVli2(values32); break;
            case Codec::Zlib: data = encodeZlib(values32); break;
            case Codec::None:
            case Codec::PlainUnsupported:
                t22 = sc.codec == Codec::PlainUnsupported ? 0 : 6;
                break;
        }
        if (data.empty()) {
            Buf plain;
            for (auto v : values32) plain.u32(v);
            data = std::move(plain.b);
            count = static_cast<std::uint32_t>(values32.size());
        } else {
            count = static_cast<std::uint32_t>(data.size());
        }
        scan.res(0x1001).zeros(12).u8(6).u8(0).u8(t22).u8(0).u32(count).zeros(16).add(data);
        scanPos[i] = append(scan.close());
        m.scanBlockOffset = scanPos[i];
        m.profileIntensityId = (std::uint64_t(0x42) << 56) | scanPos[i];
        m.profileMzId = (std::uint64_t(0x43) << 56) | scanPos[i];
        m.profile = values32;
    };

    auto header = [&] {
        if (sc.instrumentInfo) index.push_back({0x0024, 0, append(instrumentInfo())});
        if (sc.analysisHeader) index.push_back({0x3001, 0, append(analysisHeader())});
        const std::uint64_t ci = append(compressionInfo());
        (void)ci;
        if (sc.zeroSizeResource) mainFile.u32(0).u16(0x0024).u16(kVersion).zeros(16);
    };
    auto conditions = [&] {
        std::size_t next = 0;
        if (sc.spectrumConditionBeforeSegment && !plans.empty()) {
            index.push_back({0x2002, plans[0].id - 1, 0});
            spectrumBlocks(0);
            index.back().position = conditionPos[0];
            if (linePos[0]) index.push_back({0x1002, 0, linePos[0]});
            if (scanPos[0]) index.push_back({0x1001, 0, scanPos[0]});
            next = 1;
        }
        for (std::size_t s = 0; s < nSegments; ++s) {
            index.push_back({0x2001, 0, append(segmentCondition(sc.segmentNumbers[s]))});
            for (; next < plans.size() && plans[next].segment == sc.segmentNumbers[s]; ++next) {
                spectrumBlocks(next);
                index.push_back({0x2002, plans[next].id - 1, conditionPos[next]});
                if (linePos[next]) index.push_back({0x1002, 0, linePos[next]});
                if (scanPos[next]) index.push_back({0x1001, 0, scanPos[next]});
                if (sc.indexType9999 && next == 0) index.push_back({0x9999, 7, 0});
            }
        }
    };
    if (sc.conditionsBeforeHeader) {
        conditions();
        header();
    } else {
        header();
        conditions();
    }
    mainFile.u32(8).u16(0x5003).u16(kVersion);

    // --- index file -------------------------------------------------------------
    Buf idx;
    idx.u32(8).u16(0x4001).u16(kVersion);
    idx.u32(8).u16(0x7001).u16(kVersion);
    idx.u32(8).u16(0x7002).u16(kVersion);
    for (const auto& e : index) {
        idx.u32(24).u16(0x5001).u16(kVersion).u32(48);
        idx.u16(e.type).zeros(10).u32(e.number).u64(e.position).zeros(12);
    }
    idx.u32(8).u16(0x5003).u16(kVersion);

    // --- extra file -------------------------------------------------------------
    Buf xtr;
    xtr.u32(8).u16(0x7003).u16(kVersion);
    xtr.u32(8).u16(0x7004).u16(kVersion);
    const double tickSeconds = sc.timeBaseMicroseconds * 1e-6;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const SpectrumPlan& p = plans[i];
        SpectrumManifest& m = spectra[i];
        m.id = p.id;
        m.rt = p.rt;
        m.key = p.key;
        m.segment = p.segment;
        m.precursorMz = p.precursors;
        m.parentId = p.parent;
        double maxI = 0, sumI = 0;
        for (double v : m.intensities) {
            maxI = std::max(maxI, v);
            sumI += v;
        }
        m.maxIntensity = static_cast<float>(maxI);
        m.sumIntensity = static_cast<float>(sumI);
        m.acqRangeLower = static_cast<float>(cal.indexOf(mzLow));
        m.acqRangeUpper = static_cast<float>(cal.indexOf(mzHigh));
        if (sc.unroundableRange && p.id == 1) m.acqRangeUpper = 1e9f;
        if (sc.equalAcqRange && p.id == 1) m.acqRangeLower = m.acqRangeUpper = static_cast<float>(cal.indexOf(500.0));
        if (sc.spectrumWithoutQuickInfo && *sc.spectrumWithoutQuickInfo == p.id) continue;

        const std::uint8_t msLevel = p.key.msLevel;
        const std::uint16_t massOffset = msLevel ? 60 : 0;
        const std::uint16_t calOffset = static_cast<std::uint16_t>(60 + 4 * msLevel);
        const auto blob = calibrationBlob(cal, 1, nullptr);
        const std::uint16_t bodySize = static_cast<std::uint16_t>(calOffset + blob.size() - 4);
        Buf body;
        body.u16(bodySize).u16(massOffset).u16(calOffset).zeros(2);
        body.u64(static_cast<std::uint64_t>(std::llround(p.rt / tickSeconds))).zeros(4).u32(p.id).zeros(4);
        body.f32(m.acqRangeLower).f32(m.acqRangeUpper).zeros(4).f32(m.maxIntensity).f32(m.sumIntensity);
        body.u8(p.key.polarity).u8(p.key.acquisitionMode).u8(msLevel).u8(p.key.scanMode).zeros(4);
        body.b.insert(body.b.end(), blob.begin(), blob.begin() + 4);  // the two calibration words
        for (double mz : p.precursors) body.f32(static_cast<float>(mz));
        body.b.insert(body.b.end(), blob.begin() + 4, blob.end());
        const std::uint32_t total = static_cast<std::uint32_t>(24 + 12 + body.size());
        xtr.u32(24).u16(0x5001).u16(kVersion).u32(total);
        xtr.zeros(4).u16(12).zeros(6).add(body).zeros(12);
    }
    xtr.u32(8).u16(0x5003).u16(kVersion);

    // --- write --------------------------------------------------------------------
    std::filesystem::create_directories(dir);
    std::vector<unsigned char>* files[3] = {&mainFile.b, &idx.b, &xtr.b};
    if (sc.truncate) {
        auto& f = *files[std::clamp(sc.truncate->file, 0, 2)];
        f.resize(f.size() > sc.truncate->bytes ? f.size() - sc.truncate->bytes : 0);
    }
    writeFile(dir / "analysis.ruv", mainFile.b);
    writeFile(dir / "analysis.ruv_idx", idx.b);
    writeFile(dir / "analysis.ruv_xtr", xtr.b);

    std::filesystem::path truth = dir;
    std::string stem = truth.filename().string();
    if (stem.empty()) stem = truth.parent_path().filename().string();
    if (stem.size() > 2 && stem.substr(stem.size() - 2) == ".d") stem.resize(stem.size() - 2);
    truth = dir.parent_path() / (stem + ".truth.tsv");
    std::ostringstream t;
    t << "mz\tcharge\tmass\trt\tintensity\n" << std::setprecision(10);
    for (std::size_t c = 0; c < manifest.compounds.size(); ++c) {
        const Compound& comp = manifest.compounds[c];
        t << (comp.mass + comp.charge * kProton) / std::abs(comp.charge) << '\t' << comp.charge << '\t' << comp.mass
          << '\t' << comp.rtApex << '\t' << manifest.truthIntensity[c] << '\n';
    }
    const std::string text = t.str();
    writeFile(truth, std::vector<unsigned char>(text.begin(), text.end()));

    manifest.spectra = std::move(spectra);
    return manifest;
}

}  // namespace ruvsynth
