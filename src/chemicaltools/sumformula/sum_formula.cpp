#include "vexo/sumformula/sum_formula.hpp"

#include "vexo/sumformula/sum_formula_patterns.hpp"
#include "vexo/sys/parse_number.hpp"

#include <boost/tokenizer.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace vexo::sumformula {

namespace {

const std::string kChargeSymbol = "#z";

double countOf(const std::string& text) { return text.empty() ? 1.0 : sys::parseLeadingNumber<double>(text); }

std::string formatCount(double count) {
    std::ostringstream out;
    out << count;
    return out.str();
}

bool startsWith(const std::string& s, char c) { return !s.empty() && s[0] == c; }

bool bracketsAcceptable(const std::string& text) {
    if (text.find_first_of("[]") != std::string::npos) {
        int depth = 0;
        for (char c : text) {
            if (c == '[') ++depth;
            if (c == ']') --depth;
            if (depth < 0 || depth > 1) return false;
        }
    }
    if (text.find_first_of("()") != std::string::npos) {
        if (std::count(text.begin(), text.end(), '(') != std::count(text.begin(), text.end(), ')')) {
            return false;
        }
    }
    return true;
}

/// Collapses the square group that starts at `start` into one entry "[...]" whose count
/// is the multiplier after the closing bracket.
void collapseSquareGroup(std::vector<SymbolCount>& list, std::size_t start) {
    std::string text;
    double multiplier = 1.0;
    for (std::size_t j = start; j < list.size(); ++j) {
        SymbolCount& entry = list[j];
        if (entry.symbol.empty()) continue;
        const bool closing = startsWith(entry.symbol, ']');
        text += entry.symbol;
        if (!startsWith(entry.symbol, '(') && !startsWith(entry.symbol, '[') && !closing) {
            text += formatCount(entry.count);
        }
        if (closing) multiplier = entry.count;
        entry.symbol.clear();
        entry.count = 0.0;
        if (closing) break;
    }
    list[start].symbol = text;
    list[start].count = multiplier;
}

/// Resolves parentheses and square groups from `start`, the group's opening entry.
void walkGroup(std::vector<SymbolCount>& list, std::size_t start) {
    for (std::size_t i = start; i < list.size(); ++i) {
        const std::string& symbol = list[i].symbol;
        if (symbol.empty()) continue;
        if (symbol == "[") {
            collapseSquareGroup(list, i);
        } else if (startsWith(symbol, '(')) {
            if (i == start) {
                list[i].symbol.clear();
            } else {
                walkGroup(list, i);
            }
        } else if (startsWith(symbol, ')')) {
            const double factor = list[i].count;
            for (std::size_t j = start; j <= i; ++j) list[j].count *= factor;
            list[start].symbol.clear();
            list[start].count = 1.0;
            list[i].symbol.clear();
            list[i].count = 1.0;
            return;
        }
    }
}

/// Truncates toward zero; values beyond the range of int are held at its ends.
int chargeToInt(double value) {
    if (value >= 2147483647.0) return std::numeric_limits<int>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

bool formulaOrderLess(const SymbolCount& a, const SymbolCount& b) {
    const auto rank = [](const std::string& s) { return s == "C" ? 0 : (s == "H" ? 1 : 2); };
    const int ra = rank(a.symbol);
    const int rb = rank(b.symbol);
    if (ra != rb) return ra < rb;
    if (a.symbol != b.symbol) return a.symbol < b.symbol;
    return a.count < b.count;
}

}  // namespace

// ---------------------------------------------------------------------------------------

double chargeValue(const std::string& chargeText) {
    boost::char_separator<char> separator("", "^+-");
    boost::tokenizer<boost::char_separator<char>> tokens(chargeText, separator);
    double value = 1.0;
    for (const std::string& token : tokens) {
        if (token == "^" || token == "+") continue;
        if (token == "-") {
            value = -value;
        } else {
            value *= std::fabs(static_cast<double>(sys::parseLeadingNumber<int>(token)));
        }
    }
    return value;
}

bool CopyPredChemicalFormula::operator()(const boost::smatch& match) {
    for (std::size_t g = 0; g < buffer_.size(); ++g) {
        buffer_[g] =
            g < match.size() && match[static_cast<int>(g)].matched ? match.str(static_cast<int>(g)) : std::string();
    }
    const auto& b = buffer_;
    if (!b[1].empty()) {
        out_.push_back({"(", 1.0});
    } else if (!b[2].empty()) {
        out_.push_back({b[3], countOf(b[4])});
    } else if (!b[5].empty()) {
        out_.push_back({"[", 1.0});
    } else if (!b[6].empty()) {
        out_.push_back({b[7], countOf(b[8])});
    } else if (!b[9].empty()) {
        out_.push_back({b[10] + b[11], countOf(b[12])});
    } else if (!b[13].empty()) {
        out_.push_back({b[14], countOf(b[15])});
    } else if (!b[16].empty()) {
        out_.push_back({b[17], countOf(b[18])});
    } else if (!b[19].empty() || !b[22].empty()) {
        const bool angle = !b[19].empty();
        const std::string& groupText = angle ? b[20] : b[23];
        const std::string& number = angle ? b[21] : b[24];
        if (out_.empty()) {
            out_.push_back({"", 1.0});
        } else {
            out_.back().symbol += groupText;
            if (!number.empty()) out_.back().count = sys::parseLeadingNumber<double>(number);
        }
    } else if (!b[25].empty()) {
        out_.push_back({kChargeSymbol, chargeValue(b[26])});
    } else {
        out_.push_back({"", 1.0});
    }
    return true;
}

bool CopyPredSingleLetterCode::operator()(const boost::smatch& match) {
    const auto text = [&](int g) { return match[g].matched ? match.str(g) : std::string(); };
    if (!text(1).empty()) {
        out_.push_back({"(", 1.0});
    } else if (!text(2).empty()) {
        out_.push_back({text(3), countOf(text(4))});
    } else if (!text(5).empty()) {
        out_.push_back({"[", 1.0});
    } else if (!text(6).empty()) {
        out_.push_back({text(7), countOf(text(8))});
    } else if (!text(9).empty()) {
        const std::string code = text(10);
        out_.push_back({code.size() == 1 ? ":" + code : code, countOf(text(11))});
    } else if (!text(12).empty()) {
        out_.push_back({kChargeSymbol, chargeValue(text(13))});
    } else {
        out_.push_back({"", 1.0});
    }
    return true;
}

void scanSumFormula(const std::string& text, unsigned notation, std::vector<SymbolCount>& out) {
    const boost::regex* pattern = nullptr;
    boost::shared_ptr<ICopyPred> predicate;
    switch (notation) {
        case ChemicalFormula:
            pattern = &chemicalFormulaRegex;
            predicate.reset(new CopyPredChemicalFormula(out));
            break;
        case SingleLetterCode:
            pattern = &singleLetterCodeRegex;
            predicate.reset(new CopyPredSingleLetterCode(out));
            break;
        case NamedGroups:
            pattern = &userDefinedNamesRegex;
            predicate.reset(new CopyPredSingleLetterCode(out));
            break;
        default: return;
    }
    CopyPredicate copyPredicate(predicate);
    boost::regex_grep(copyPredicate, text.begin(), text.end(), *pattern);
}

// ---------------------------------------------------------------------------------------

class CSumFormula::CSumFormulaImplementation {
public:
    virtual ~CSumFormulaImplementation() = default;

    std::string text;
    int notation = 0;
    std::vector<SymbolCount> composition;
    int charge = kNoCharge;
};

CSumFormula::CSumFormula(std::string text, unsigned notation) : impl_(new CSumFormulaImplementation) {
    impl_->text = std::move(text);
    impl_->notation = static_cast<int>(notation);

    if (bracketsAcceptable(impl_->text)) {
        std::string compact;
        compact.reserve(impl_->text.size());
        for (char c : impl_->text) {
            if (c != ' ') compact.push_back(c);
        }

        std::vector<SymbolCount> raw;
        raw.push_back({"", 1.0});  // opening of the outermost group
        scanSumFormula(compact, notation, raw);
        walkGroup(raw, 0);

        std::map<std::string, double> merged;
        for (const SymbolCount& entry : raw) {
            if (!entry.symbol.empty()) merged[entry.symbol] += entry.count;
        }
        const auto charge = merged.find(kChargeSymbol);
        if (charge != merged.end()) {
            impl_->charge = chargeToInt(charge->second);
            merged.erase(charge);
        }
        impl_->composition.reserve(merged.size());
        for (const auto& [symbol, count] : merged) impl_->composition.push_back({symbol, count});
        std::sort(impl_->composition.begin(), impl_->composition.end(), formulaOrderLess);
    }
    impl_->text.clear();
}

CSumFormula::~CSumFormula() = default;

const std::vector<SymbolCount>& CSumFormula::getSymbolCounts() const { return impl_->composition; }

int CSumFormula::getCharge() const { return impl_->charge; }

const std::string& CSumFormula::getFormula() const {
    if (!impl_->text.empty() || impl_->composition.empty()) return impl_->text;
    std::string text;
    for (const SymbolCount& entry : impl_->composition) {
        text += entry.symbol;
        text += ' ';
        text += formatCount(entry.count);
        text += ' ';
    }
    if (impl_->charge != kNoCharge) {
        text += '^';
        const long long charge = impl_->charge;  // the magnitude of the smallest int is no int
        text += std::to_string(charge < 0 ? -charge : charge);
        text += impl_->charge < 0 ? '-' : '+';
    }
    impl_->text = std::move(text);
    return impl_->text;
}

}  // namespace vexo::sumformula
