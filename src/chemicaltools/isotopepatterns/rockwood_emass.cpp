#include "vexo/chemicaltools/isotopepatterns/rockwood_emass.hpp"

#include "vexo/chemicaltools/simulate_isotope_pattern.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace vexo::algorithm {

RockwoodEmass::RockwoodEmass(const AtomComposition& composition)
    : elementPatterns_(composition.size()),
      composition_(composition),
      masses_(new std::vector<double>),
      intensities_(new std::vector<double>) {
    const auto logger = logging::Logger::getLogger("vexo.algorithm.chemicaltools.RockwoodEmass");
    if (logger.isEnabled(logging::Level::TRACE)) {
        VEXO_LOG_TRACE(logger) << formatComposition(composition_, false, true);
    }
    for (std::size_t i = 0; i < composition_.size(); ++i) {
        const auto& element = composition_[i].first;
        if (!element) VEXO_THROW(std::runtime_error("no atom at position " + std::to_string(i)));
        symbolIndex_.emplace(element->getSymbol(), i);
        Pattern pattern;
        for (std::size_t k = element->monoisotopicIndex(); k <= element->lastIsotopeIndex(); ++k) {
            pattern.push_back({element->getMass(k), element->getAbundance(k)});
        }
        elementPatterns_[i].push_back(std::move(pattern));
    }
}

RockwoodEmass::Pattern RockwoodEmass::fold(const Pattern& g, const Pattern& f) {
    Pattern result;
    if (g.empty() || f.empty()) return result;
    const std::size_t ng = g.size();
    const std::size_t nf = f.size();
    result.resize(ng + nf - 1);
    for (std::size_t k = 0; k < result.size(); ++k) {
        const std::size_t lo = k >= nf - 1 ? k - (nf - 1) : 0;
        const std::size_t hi = std::min(k, ng - 1);
        double sumWeight = 0.0;
        double sumMass = 0.0;
        for (std::size_t i = lo; i <= hi; ++i) {
            const double w = g[i].intensity * f[k - i].intensity;
            sumWeight += w;
            sumMass += w * (g[i].mass + f[k - i].mass);
        }
        if (sumWeight == 0.0) {
            result[k] = {-10000000.0, 0.0};
        } else {
            result[k] = {sumMass / sumWeight, sumWeight};
        }
    }
    return result;
}

void RockwoodEmass::prune(Pattern& pattern, double limit) {
    std::size_t front = 0;
    while (front < pattern.size() && pattern[front].intensity <= limit) ++front;
    std::size_t back = pattern.size();
    while (back > front && pattern[back - 1].intensity <= limit) --back;
    pattern.erase(pattern.begin() + static_cast<std::ptrdiff_t>(back), pattern.end());
    pattern.erase(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(front));
}

void RockwoodEmass::calculate(double limit) {
    // Atom counts by composition position; an element's first entry holds its count.
    std::map<std::size_t, std::uint32_t> atomCounts;
    for (const auto& [element, count] : composition_) {
        const std::size_t position = symbolIndex_.at(element->getSymbol());
        if (atomCounts.count(position) != 0) continue;
        if (!std::isfinite(count) || count < 0.0 || count + 0.5 >= 4294967296.0) {
            std::ostringstream message;
            message << "RockwoodEmass::calculate: atom count of '" << element->getSymbol()
                    << "' must be a finite number from 0 to 4294967295, but is " << count;
            VEXO_THROW(std::invalid_argument(message.str()));
        }
        atomCounts.emplace(position, static_cast<std::uint32_t>(count + 0.5));
    }

    Pattern result{{0.0, 1.0}};
    for (const auto& [position, atoms] : atomCounts) {
        std::uint32_t c = atoms;
        if (c == 0) continue;
        std::vector<Pattern> powers = elementPatterns_[position];
        for (std::size_t j = 0;; ++j) {
            if (j == powers.size()) {
                Pattern doubled = fold(powers[j - 1], powers[j - 1]);
                prune(doubled, limit);
                powers.push_back(std::move(doubled));
            }
            if (c & 1u) {
                Pattern tmp = fold(result, powers[j]);
                prune(tmp, limit);
                result = std::move(tmp);
            }
            if (c < 2) break;
            c >>= 1;
        }
    }

    for (const Peak& peak : result) {
        masses_->push_back(peak.mass);
        intensities_->push_back(peak.intensity);
    }
    double largest = 0.0;
    for (double intensity : *intensities_) largest = std::max(largest, intensity);
    if (intensities_->empty() || largest == 0.0) {
        VEXO_THROW(std::logic_error("Division by zero during normalization."));
    }
    const double scale = 1.0 / largest;
    for (double& intensity : *intensities_) intensity *= scale;
}

}  // namespace vexo::algorithm
