#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm {

namespace {

struct AveragineRow {
    const char* symbol;
    double atomsPerBlock;
};

}  // namespace

AtomComposition_t averagineComposition(double mass, int substanceClass, const PerioTab& table) {
    static const AveragineRow peptides[] = {{"C", 4.9384}, {"H", 7.7583}, {"N", 1.3577}, {"O", 1.4773}, {"S", 0.0417}};
    static const AveragineRow glycans[] = {{"C", 6}, {"H", 10}, {"N", 0.3}, {"O", 5}};
    static const AveragineRow oligonucleotides[] = {{"C", 9.81}, {"H", 12.313}, {"N", 3.69}, {"O", 6}, {"P", 1}};

    AtomComposition_t composition;
    const AveragineRow* first = nullptr;
    const AveragineRow* last = nullptr;
    double blockMass = 0.0;
    switch (substanceClass) {
        case 0: first = std::begin(peptides), last = std::end(peptides), blockMass = 111.125; break;
        case 1: first = std::begin(glycans), last = std::end(glycans), blockMass = 162.0523; break;
        case 3: first = std::begin(oligonucleotides), last = std::end(oligonucleotides), blockMass = 308.759; break;
        default: return composition;
    }
    const double blocks = mass / blockMass;
    for (const AveragineRow* row = first; row != last; ++row) {
        composition.emplace_back(table.getElement(row->symbol), blocks * row->atomsPerBlock);
    }
    return composition;
}

AtomComposition_t compositionFromSumFormula(const std::string& formula, const PerioTab& table) {
    const sumformula::CSumFormula parsed(formula, sumformula::ChemicalFormula);
    return compositionFromElementList(parsed.getSymbolCounts(), table);
}

AtomComposition_t compositionFromElementList(const std::vector<sumformula::SymbolCount>& elementList,
                                             const PerioTab& table) {
    AtomComposition_t result;
    std::vector<ScaledComposition> groups;
    for (const sumformula::SymbolCount& entry : elementList) {
        if (entry.symbol.empty() || entry.symbol[0] != '[') {
            boost::shared_ptr<const Element> element = table.getElement(entry.symbol);
            if (!element) element = Element::CreateUserDefinedElement(entry.symbol, table);
            result.emplace_back(element, entry.count);
        } else {
            const std::string inner = entry.symbol.size() >= 2 ? entry.symbol.substr(1, entry.symbol.size() - 2) : "";
            groups.emplace_back(
                boost::shared_ptr<AtomComposition_t>(new AtomComposition_t(compositionFromSumFormula(inner, table))),
                entry.count);
        }
    }
    if (!groups.empty()) addScaledComposition(groups, result);
    return result;
}

void addScaledComposition(const std::vector<ScaledComposition>& groups, AtomComposition_t& composition) {
    for (const auto& [group, factor] : groups) {
        for (const auto& [element, count] : *group) {
            const auto same = std::find_if(composition.begin(), composition.end(),
                                           [&](const auto& entry) { return entry.first == element; });
            if (same != composition.end()) {
                same->second += count * factor;
            } else {
                composition.emplace_back(element, count * factor);
            }
        }
    }
}

bool elementOrderLess(const AtomComposition_t::value_type& a, const AtomComposition_t::value_type& b) {
    const std::string sa = a.first->getSymbol();
    const std::string sb = b.first->getSymbol();
    if (sa == "C") return sb != "C" || b.second > a.second;
    if (sb == "C") return false;
    if (sa == "H") return sb != "H" || b.second > a.second;
    if (sb == "H") return false;
    return sa < sb;
}

std::string formatComposition(const AtomComposition_t& composition, bool forceCounts, bool withBlanks) {
    if (composition.empty()) return {};
    AtomComposition_t sorted = composition;
    std::sort(sorted.begin(), sorted.end(), elementOrderLess);
    std::ostringstream text;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto& [element, count] = sorted[i];
        if (count == 0.0) continue;
        text << element->getSymbol();
        if (withBlanks) text << ' ';
        if (forceCounts || count != 1.0) text << count;
        if (withBlanks && i + 1 != sorted.size()) text << ' ';
    }
    return text.str();
}

// ---------------------------------------------------------------------------------------

SimulateIsotopePatternBase::SimulateIsotopePatternBase(const AtomComposition_t& composition)
    : composition_(composition) {
    checkAtomComposition(composition_);
}

void SimulateIsotopePatternBase::checkAtomComposition(const AtomComposition_t& composition) const {
    for (const auto& [element, count] : composition) {
        if (count < 0.0) {
            const std::string message = "Broken element composition: An element cannot occur <0 times. '" +
                                        (element ? element->getSymbol() : std::string()) + "' occurs " +
                                        std::to_string(count) + " times.";
            VEXO_LOG_ERROR(logging::Logger::getLogger(
                "vexo.algorithm.formulascoring.SimulateIsotopePatternBase.checkAtomComposition"))
                << message;
            VEXO_THROW(std::invalid_argument(message));
        }
    }
}

void SimulateIsotopePatternBase::calculatePattern(std::vector<double>& masses, std::vector<double>& intensities,
                                                  int charge, double threshold, double resolution,
                                                  int algorithm) const {
    SimulateIsotopePatternFunctor::doCalculatePattern(masses, intensities, composition_, charge, threshold, resolution,
                                                      algorithm);
}

void SimulateIsotopePatternFunctor::doCalculatePattern(std::vector<double>& masses, std::vector<double>& intensities,
                                                       const AtomComposition_t& composition, int charge,
                                                       double threshold, double resolution, int algorithm) {
    const auto logger =
        logging::Logger::getLogger("vexo.algorithm.formulascoring.SimulateIsotopePatternFunctor.doCalculatePattern");
    if (threshold < 0.0) VEXO_LOG_WARN(logger) << "Intensity threshold < 0. Do you know what you are doing?";
    if (composition.empty()) {
        VEXO_LOG_WARN(logger) << "Formula atom composition object is empty. Not calculating anything.";
        masses.clear();
        intensities.clear();
        return;
    }
    if ((algorithm == ClusterTree || algorithm == ClusterTreeLimited) && resolution <= 0.0) {
        VEXO_LOG_WARN(logger) << "Resoultion <= 0 for polynomial simulation algorithm. Do you know what you are doing?";
    }
    masses.clear();
    intensities.clear();
    if (logger.isEnabled(logging::Level::TRACE)) {
        VEXO_LOG_TRACE(logger) << "Isotope distribution for " << formatComposition(composition, false, true);
    }
    IsotopeDistribution distribution(composition, charge == 0 ? 1 : charge);
    distribution.calculate(static_cast<unsigned>(algorithm), threshold, resolution);
    distribution.getMasses(masses);
    distribution.getIntensities(intensities);
    if (charge == 0) {
        for (double& mass : masses) mass += electronMass;
    }
}

}  // namespace vexo::algorithm
