#pragma once
// The process-wide periodic table: element symbol -> Element, filled once from the
// built-in table (normalised, plus one single-isotope element per isotope such as ^13C)
// and an optional user extension stream.

#include "vexo/chemicaltools/element.hpp"

#include <boost/shared_ptr.hpp>

#include <iosfwd>
#include <map>
#include <string>

namespace vexo::algorithm {

class PerioTab {
public:
    using ElementMap = std::map<std::string, boost::shared_ptr<Element>>;

    PerioTab() = default;
    PerioTab(const PerioTab&) = delete;
    PerioTab& operator=(const PerioTab&) = delete;
    virtual ~PerioTab() = default;

    /// The process-wide table, created and filled on the first call from any thread.
    /// A fill that throws leaves no table; the next call tries again. The pointer stays
    /// valid until the process ends.
    static PerioTab* instance();

    /// Path of the user extension file read after the standard elements when the
    /// process-wide table is filled; empty by default (no file is read). Takes effect
    /// only for a fill that has not happened yet.
    static void setUserExtensionPath(const std::string& path);

    /// The element stored under exactly this key, or an empty pointer.
    boost::shared_ptr<const Element> getElement(const std::string& symbol) const;
    /// Inserts under the element's own symbol; an existing key keeps its element.
    /// Not synchronised: never call while other threads read the table.
    void addElement(boost::shared_ptr<Element> element);
    /// Builds a user-defined element for the symbol and adds it to the table.
    /// Not synchronised: never call while other threads read the table.
    virtual void createUserDefinedElement(const std::string& symbol, boost::shared_ptr<Element>& element);

    /// (Re)fills the map with the built-in elements, normalised, and their
    /// single-isotope elements.
    void initStandardElements();
    /// Extends the table from element-definition text; `userDefined` marks the elements
    /// the stream introduces. Throws PeriotabInitException for a stream in the fail
    /// state and std::runtime_error for a line that cannot be read.
    void InitPerioTabStream(std::istream& stream, bool userDefined);

    static void InitBuiltInElements(ElementMap& map);
    void readPerioTabStream(std::istream& stream, bool userDefined);
    void normalizeAbundances();
    void addIsotopeElements();

    const ElementMap& elements() const { return elements_; }

private:
    ElementMap elements_;
};

}  // namespace vexo::algorithm
