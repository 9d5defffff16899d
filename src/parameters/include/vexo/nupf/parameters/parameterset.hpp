/*
 * Declares the tree that holds parameter values and passes them from one key to others.
 * Parameters, child sets and then mappings are declared first, addressed by dotted keys such as
 * "C.n" that walk from a set into its children; after that, setting a value stores it and runs the
 * mappings that start from it. Shared pointers own the children while each child refers back to
 * its parent through a raw pointer, so copying, moving and destroying a set all have to keep those
 * back pointers right.
 */
#pragma once
// Named, hierarchical sets of typed parameters with mappings between keys.

#include "vexo/nupf/parameters/i_parameterset.hpp"
#include "vexo/nupf/parameters/parameter.hpp"

#include <boost/any.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace vexo::nupf {

class IContractBuilder;

class ParameterSet : public IParameterSet {
public:
    struct Policy {
        enum type { Warn = 1, Throw = 2 };
    };

    using Conversion = std::function<boost::any(boost::any)>;

    // One outgoing link of a source parameter. The source key is the key of the multimap entry, so
    // only the target is kept here.
    struct Mapping {
        std::string target;
        Conversion conversion;
        // False for mappings made with a caller's conversion. buildContract() reports a target's
        // constraint on the source only when this is true.
        bool identity = true;
    };

    explicit ParameterSet(const std::string& name);
    /// Deep copy without parent; copied children belong to the copy.
    ParameterSet(const ParameterSet& other);
    ParameterSet(ParameterSet&& other) noexcept;
    ParameterSet& operator=(const ParameterSet& other);
    ParameterSet& operator=(ParameterSet&& other) noexcept;
    /// Children that outlive the set become roots.
    ~ParameterSet() override;

    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    std::string getPath() const;
    bool isEmpty() const;
    const ParameterSet* getParent() const { return parent_; }

    void addChildParameterSet(std::unique_ptr<ParameterSet> child);
    void addChildParameterSet(const ParameterSet& child);
    // Sets the back pointer only; it does not enter this set among the parent's children.
    void setParent(ParameterSet* parent);
    std::shared_ptr<ParameterSet> getChildParameterSet(const std::string& name) const;

    void addParameter(const std::string& key, const std::string& description, boost::any defaultValue, bool required,
                      std::shared_ptr<IConstraint> constraint) override;
    /// Convenience form without constraint.
    void addParameter(const std::string& key, const std::string& description, boost::any defaultValue, bool required) {
        addParameter(key, description, std::move(defaultValue), required, nullptr);
    }
    void mapParameter(const std::string& from, const std::string& to);
    void mapParameter(const std::string& from, const std::string& to, const Conversion& conversion);
    void hideParameter(const std::string& key);
    void propagateOptionalDefaultValues();

    void setParameterValue(const std::string& key, const boost::any& value);
    void setParameterValueAndHide(const std::string& key, const boost::any& value);
    const boost::any& getParameterValueAny(const std::string& key) const override;
    const boost::any& getParameterValueAny(const std::string& key) override;
    bool isParameterSet(const std::string& key) const;

    bool sanityCheck(Policy::type policy) const;
    std::string toString() const override;
    std::string buildContract(IContractBuilder& builder) const;

    /// The parameter under a (possibly dotted) key, or nullptr.
    const Parameter* findParameter(const std::string& key) const;

    const std::map<std::string, Parameter>& parameters() const { return parameters_; }
    const std::map<std::string, std::shared_ptr<ParameterSet>>& childSets() const { return children_; }
    const std::multimap<std::string, Mapping>& mappings() const { return mappings_; }

private:
    Parameter* findParameterMutable(const std::string& key);
    std::shared_ptr<ParameterSet> findChildParameterSet(const std::string& path) const;
    void setDependentParameters(const std::string& key);
    void setDependentParametersInChildSets(const std::string& key);
    void addMapping(const std::string& from, const std::string& to, Mapping mapping);
    void adoptChildren();
    void releaseChildren();
    void collectKeys(const std::string& prefix, std::vector<std::string>& keys) const;

    std::string name_;
    // Not owned; null for a root.
    ParameterSet* parent_ = nullptr;
    std::map<std::string, Parameter> parameters_;
    // Keyed by the name a child had when it was added. Shared, so a caller of
    // getChildParameterSet() can keep a child alive beyond this set.
    std::map<std::string, std::shared_ptr<ParameterSet>> children_;
    // Equal keys keep their insertion order, so one source updates its targets in the order they
    // were mapped.
    std::multimap<std::string, Mapping> mappings_;
};

}  // namespace vexo::nupf
