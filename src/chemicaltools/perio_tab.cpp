#include "vexo/chemicaltools/perio_tab.hpp"

#include "vexo/chemicaltools/chem_tools_exceptions.hpp"
#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vexo::algorithm {

namespace {

const char* const kStreamLoggerName = "vexo.algorithm.PerioTab.InitPerioTabStream";

struct BuiltInIsotope {
    double mass;
    double abundance;
};

struct BuiltInElement {
    const char* symbol;
    int atomicNumber;
    int firstIsotope;
    int isotopeCount;
    int firstValence;
    int valenceCount;
};

#include "BuiltInElementTable.inc"

/// Owner of the process-wide table. The table is published only after a complete fill.
class PerioTabSingleton {
public:
    static PerioTabSingleton& get() {
        static PerioTabSingleton record;
        return record;
    }

    PerioTab* getInstance() {
        if (PerioTab* ready = readyTable.load(std::memory_order_acquire)) return ready;
        std::lock_guard lock(mutex);
        if (!table) {
            boost::shared_ptr<PerioTab> fresh(new PerioTab);
            initialize(*fresh);
            table = fresh;
            readyTable.store(table.get(), std::memory_order_release);
        }
        return table.get();
    }

    void setUserExtensionPath(const std::string& path) {
        std::lock_guard lock(mutex);
        userExtensionPath = path;
    }

private:
    void initialize(PerioTab& fresh) {
        fresh.initStandardElements();
        std::ifstream stream(userExtensionPath);
        if (!stream.good()) {
            VEXO_LOG_INFO(logging::Logger::getLogger(kStreamLoggerName))
                << "User-defined periodic table extension is empty or file could not be opened. "
                   "Proceeding with standard elements.";
            return;
        }
        fresh.InitPerioTabStream(stream, true);
    }

    std::mutex mutex;
    boost::shared_ptr<PerioTab> table;
    std::atomic<PerioTab*> readyTable{nullptr};
    std::string userExtensionPath;
};

}  // namespace

PerioTab* PerioTab::instance() { return PerioTabSingleton::get().getInstance(); }

void PerioTab::setUserExtensionPath(const std::string& path) { PerioTabSingleton::get().setUserExtensionPath(path); }

boost::shared_ptr<const Element> PerioTab::getElement(const std::string& symbol) const {
    const auto it = elements_.find(symbol);
    if (it == elements_.end()) return {};
    return it->second;
}

void PerioTab::addElement(boost::shared_ptr<Element> element) {
    const std::string symbol = element->getSymbol();
    elements_.emplace(symbol, std::move(element));
}

void PerioTab::createUserDefinedElement(const std::string& symbol, boost::shared_ptr<Element>& element) {
    element = Element::CreateUserDefinedElement(symbol, *this);
    addElement(element);
}

void PerioTab::initStandardElements() {
    elements_.clear();
    InitBuiltInElements(elements_);
    normalizeAbundances();
    addIsotopeElements();
}

void PerioTab::InitBuiltInElements(ElementMap& map) {
    for (const BuiltInElement& entry : kBuiltInElements) {
        Element::IsotopeList isotopes;
        isotopes.reserve(static_cast<std::size_t>(entry.isotopeCount));
        for (int i = 0; i < entry.isotopeCount; ++i) {
            const BuiltInIsotope& isotope = kBuiltInIsotopes[entry.firstIsotope + i];
            isotopes.emplace_back(isotope.mass, isotope.abundance);
        }
        const std::vector<std::int32_t> valences(kBuiltInValences + entry.firstValence,
                                                 kBuiltInValences + entry.firstValence + entry.valenceCount);
        auto element = boost::shared_ptr<Element>(new Element(entry.symbol, entry.atomicNumber, isotopes, valences));
        map.emplace(entry.symbol, std::move(element));
    }
}

void PerioTab::normalizeAbundances() {
    for (auto& [symbol, element] : elements_) element->normalizeAbundances();
}

void PerioTab::addIsotopeElements() {
    ElementMap isotopeElements;
    for (const auto& [symbol, element] : elements_) {
        const std::size_t count = element->isotopeCount();
        for (std::size_t i = 0; i < count; ++i) {
            auto single = boost::shared_ptr<Element>(new Element(*element));
            single->reduceToIsotope(static_cast<std::int32_t>(i));
            const std::string key = single->getSymbol();
            isotopeElements.emplace(key, std::move(single));
        }
    }
    elements_.insert(isotopeElements.begin(), isotopeElements.end());
}

void PerioTab::InitPerioTabStream(std::istream& stream, bool userDefined) {
    if (stream.fail()) {
        VEXO_LOG_ERROR(logging::Logger::getLogger(kStreamLoggerName))
            << "I/O error while reading user periodic system file.";
        VEXO_THROW(PeriotabInitException());
    }
    readPerioTabStream(stream, userDefined);
    normalizeAbundances();
}

void PerioTab::readPerioTabStream(std::istream& stream, bool userDefined) {
    ElementDefinitionRecord record;
    Element::IsotopeList pending;
    std::size_t lineCount = 0;
    try {
        std::string line;
        while (std::getline(stream, line)) {
            ++lineCount;
            if (!parseElementDefinitionLine(line, record)) continue;
            const auto it = elements_.find(record.symbol);
            if (it == elements_.end()) {
                pending.emplace_back(record.exactMass, record.abundance);
                auto element = boost::shared_ptr<Element>(
                    new Element(record.symbol, record.atomicNumber, pending, record.valences));
                element->setUserDefined(userDefined);
                elements_.emplace(record.symbol, std::move(element));
                record.name.clear();
                pending.clear();
            } else {
                it->second->addIsotope(record.exactMass, record.abundance);
            }
        }
    } catch (const std::exception&) {
        VEXO_THROW(std::runtime_error("Error while reading periodic table stream."));
    }
    if (lineCount == 0) {
        VEXO_LOG_WARN(logging::Logger::getLogger(kStreamLoggerName))
            << "Periodic table stream does not contain any lines.";
    }
}

}  // namespace vexo::algorithm
