/*
 * Implements lookup, value propagation and reporting over the tree of sets. A dotted key is
 * resolved one level at a time, and every level owns its own parameters and mappings.
 * setParameterValue() stores the value, then setDependentParameters() and
 * setDependentParametersInChildSets() call each other to carry it down the tree; sets above the
 * one that was called are not told. Child sets must be added and parameters declared before a
 * mapping can name them. Reports walk the same tree, with a set's own parameters ahead of its
 * children.
 */
#include "vexo/nupf/parameters/parameterset.hpp"

#include "vexo/diag/stack_trace.hpp"
#include "vexo/logging/logger.hpp"
#include "vexo/nupf/parameters/contract_builder.hpp"

#include <boost/exception/info.hpp>

#include <stdexcept>
#include <vector>

namespace vexo::nupf {

ParameterSet::ParameterSet(const std::string& name) : name_(name) {}

// Copying a child runs this constructor again, so the whole subtree is duplicated. The copy's own
// parent_ stays null.
ParameterSet::ParameterSet(const ParameterSet& other)
    : name_(other.name_), parameters_(other.parameters_), mappings_(other.mappings_) {
    for (const auto& [childName, child] : other.children_) {
        auto copy = std::make_shared<ParameterSet>(*child);
        // The copied child starts without a parent, so the link to this set has to be made here.
        copy->parent_ = this;
        children_.emplace(childName, std::move(copy));
    }
}

ParameterSet::ParameterSet(ParameterSet&& other) noexcept
    : name_(std::move(other.name_)),
      parameters_(std::move(other.parameters_)),
      children_(std::move(other.children_)),
      mappings_(std::move(other.mappings_)) {
    // A moved-from map is only left in an unspecified state, so it is emptied explicitly.
    other.children_.clear();
    adoptChildren();
}

ParameterSet& ParameterSet::operator=(const ParameterSet& other) {
    if (this != &other) {
        // The full copy is made before anything here changes, so an exception while copying leaves
        // this set intact. parent_ is not assigned, so the set keeps its place in its own tree.
        ParameterSet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ParameterSet& ParameterSet::operator=(ParameterSet&& other) noexcept {
    if (this != &other) {
        // Has to come before children_ is replaced: an old child may live on through a shared
        // pointer held elsewhere and would still point to this set.
        releaseChildren();
        name_ = std::move(other.name_);
        parameters_ = std::move(other.parameters_);
        children_ = std::move(other.children_);
        mappings_ = std::move(other.mappings_);
        other.children_.clear();
        adoptChildren();
    }
    return *this;
}

ParameterSet::~ParameterSet() { releaseChildren(); }

void ParameterSet::adoptChildren() {
    for (auto& entry : children_) entry.second->parent_ = this;
}

void ParameterSet::releaseChildren() {
    for (auto& entry : children_) {
        if (entry.second->parent_ == this) entry.second->parent_ = nullptr;
    }
}

// A root yields an empty path, so its name never appears: for root S with child A and grandchild
// B, the path of B is "A.B".
std::string ParameterSet::getPath() const {
    if (parent_ == nullptr) return std::string();
    std::string path = parent_->getPath();
    if (!path.empty()) path += ".";
    return path + name_;
}

bool ParameterSet::isEmpty() const { return parameters_.empty() && children_.empty(); }

void ParameterSet::addChildParameterSet(std::unique_ptr<ParameterSet> child) {
    if (child->parent_ != nullptr) {
        VEXO_THROW(std::runtime_error("Trying to add child parameter set which already has another parent."));
    }
    child->setParent(this);
    // Copied out now because child is null once ownership moves to the shared pointer.
    const std::string childName = child->name_;
    std::shared_ptr<ParameterSet> shared(std::move(child));
    auto it = children_.find(childName);
    if (it != children_.end()) {
        // A child of the same name is replaced. The old one becomes a root, since others may still
        // hold it.
        if (it->second->parent_ == this) it->second->parent_ = nullptr;
        it->second = std::move(shared);
    } else {
        children_.emplace(childName, std::move(shared));
    }
}

// The copy has no parent, so a set that already belongs to a tree can be passed. Later changes to
// the argument do not reach the copy.
void ParameterSet::addChildParameterSet(const ParameterSet& child) {
    addChildParameterSet(std::make_unique<ParameterSet>(child));
}

// A parent can be set only while there is none; even passing null throws once a parent is present.
void ParameterSet::setParent(ParameterSet* parent) {
    if (parent_ != nullptr) {
        VEXO_THROW(std::runtime_error("Trying to set parameter set parent which already has another parent."));
    }
    parent_ = parent;
}

std::shared_ptr<ParameterSet> ParameterSet::getChildParameterSet(const std::string& name) const {
    auto it = children_.find(name);
    return it == children_.end() ? nullptr : it->second;
}

void ParameterSet::addParameter(const std::string& key, const std::string& description, boost::any defaultValue,
                                bool required, std::shared_ptr<IConstraint> constraint) {
    // Built before the map is consulted, so a bad name or a default that breaks its constraint
    // throws even when the key already exists.
    Parameter parameter(key, description, std::move(defaultValue), required, std::move(constraint));
    parameters_.emplace(key, std::move(parameter));  // an existing declaration stays
}

// Splits at the first dot and hands the rest to the child: "C.n" looks up child C, which then
// looks up "n". The pointer refers into the map and stays valid while other parameters are added.
const Parameter* ParameterSet::findParameter(const std::string& key) const {
    const auto dot = key.find('.');
    if (dot == std::string::npos) {
        auto it = parameters_.find(key);
        return it == parameters_.end() ? nullptr : &it->second;
    }
    auto child = children_.find(key.substr(0, dot));
    if (child == children_.end()) return nullptr;
    return child->second->findParameter(key.substr(dot + 1));
}

// The cast is allowed because this set is not const here and children are held as non-const
// objects.
Parameter* ParameterSet::findParameterMutable(const std::string& key) {
    return const_cast<Parameter*>(findParameter(key));
}

// Every segment names a set, unlike findParameter(), where the last one names a parameter. Without
// a dot, substr(0, npos) takes the whole path.
std::shared_ptr<ParameterSet> ParameterSet::findChildParameterSet(const std::string& path) const {
    const auto dot = path.find('.');
    auto it = children_.find(path.substr(0, dot));
    if (it == children_.end()) return nullptr;
    if (dot == std::string::npos) return it->second;
    return it->second->findChildParameterSet(path.substr(dot + 1));
}

// Both ends must exist already, and nothing is stored if one is missing. No value moves here: the
// target keeps its own until the source is set or propagateOptionalDefaultValues() runs.
void ParameterSet::addMapping(const std::string& from, const std::string& to, Mapping mapping) {
    if (findParameter(from) == nullptr) {
        VEXO_THROW(std::runtime_error("Can't find 'from' key '" + from + "' in ParameterSet::mapParameter."));
    }
    Parameter* target = findParameterMutable(to);
    if (target == nullptr) {
        VEXO_THROW(std::runtime_error("Can't find 'to' key '" + to + "' in ParameterSet::mapParameter."));
    }
    mappings_.emplace(from, std::move(mapping));
    // The target now gets its value from the source, so it is marked hidden.
    target->setHidden();
}

void ParameterSet::mapParameter(const std::string& from, const std::string& to) {
    addMapping(from, to, Mapping{to, [](boost::any v) { return v; }, true});
}

void ParameterSet::mapParameter(const std::string& from, const std::string& to, const Conversion& conversion) {
    addMapping(from, to, Mapping{to, conversion, false});
}

void ParameterSet::hideParameter(const std::string& key) {
    Parameter* p = findParameterMutable(key);
    if (p == nullptr) VEXO_THROW(std::runtime_error("hideParameter: Can't find key '" + key + "'."));
    p->setHidden();
}

// Gives targets the values of optional sources that nobody has set. The targets count as set
// afterwards, because the values go through Parameter::setValue().
void ParameterSet::propagateOptionalDefaultValues() {
    for (const auto& [source, mapping] : mappings_) {
        const Parameter* p = findParameter(source);
        if (p == nullptr) {
            VEXO_THROW(std::runtime_error("Can't find parameter for key '" + source +
                                          "' in ParameterSet::propagateOptionalDefaultValues."));
        }
        // A required source is skipped, so its default does not make the targets look set. A
        // source with several mappings comes up once for each and repeats the same writes.
        if (!p->isRequired()) setDependentParameters(source);
    }
}

void ParameterSet::setParameterValue(const std::string& key, const boost::any& value) {
    Parameter* p = findParameterMutable(key);
    if (p == nullptr) {
        VEXO_THROW(std::invalid_argument("setParameterValue: parameter with key '" + key + "' is not defined."));
    }
    // Stored first because setDependentParameters() reads the value back from the source. If a
    // target then refuses it, the source keeps the new value.
    p->setValue(value);
    setDependentParameters(key);
}

void ParameterSet::setParameterValueAndHide(const std::string& key, const boost::any& value) {
    setParameterValue(key, value);
    hideParameter(key);
}

// Carries the current value of key along the mappings. With "n" -> "C.n" in this set, setting n
// writes C.n, and then C runs its own mappings that start at "n".
void ParameterSet::setDependentParameters(const std::string& key) {
    const Parameter* source = findParameter(key);
    // Children go first, so where a mapping of this set writes the same target, its value is the
    // one that remains.
    setDependentParametersInChildSets(key);
    if (source == nullptr) return;
    auto range = mappings_.equal_range(key);
    try {
        for (auto it = range.first; it != range.second; ++it) {
            const Mapping& mapping = it->second;
            boost::any converted = mapping.conversion(source->getValue());
            Parameter* target = findParameterMutable(mapping.target);
            if (target == nullptr) {
                VEXO_THROW(
                    std::runtime_error("Can't find 'to' key '" + mapping.target + "' in ParameterSet::mapParameter."));
            }
            target->setValue(converted);
            // Continues only inside the child sets on the target's path. With a -> b and b -> c in
            // one set, setting a stops at b.
            setDependentParametersInChildSets(mapping.target);
        }
    } catch (const boost::bad_any_cast&) {
        ::vexo::diag::throwWithStackTrace(boost::enable_error_info(boost::bad_any_cast())
                                              << errinfo_parameter_key(key) << errinfo_parameterset_info(toString()),
                                          BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, ::vexo::diag::StackTrace());
    }
}

void ParameterSet::setDependentParametersInChildSets(const std::string& key) {
    // Takes the longest prefix first: for "A.B.c", set A.B gets "c", then A gets "B.c". A dot at
    // index 0 ends the loop, because dot - 1 would wrap round and search the whole key again.
    for (auto dot = key.rfind('.'); dot != std::string::npos;
         dot = dot == 0 ? std::string::npos : key.rfind('.', dot - 1)) {
        if (auto child = findChildParameterSet(key.substr(0, dot))) {
            child->setDependentParameters(key.substr(dot + 1));
        }
    }
}

const boost::any& ParameterSet::getParameterValueAny(const std::string& key) const {
    const Parameter* p = findParameter(key);
    if (p == nullptr) {
        VEXO_THROW(std::runtime_error("ParameterSet::getParameterValueAny(): parameter with key '" + key +
                                      "' is not defined."));
    }
    // The default of a required parameter is not handed out; an optional one returns its default
    // until it is set.
    if (p->isRequired() && !p->isSet()) {
        VEXO_THROW(std::runtime_error("ParameterSet::getParameterValueAny(): required parameter '" + getPath() + "." +
                                      key + "' not set."));
    }
    return p->getValue();
}

const boost::any& ParameterSet::getParameterValueAny(const std::string& key) {
    return static_cast<const ParameterSet&>(*this).getParameterValueAny(key);
}

bool ParameterSet::isParameterSet(const std::string& key) const {
    const Parameter* p = findParameter(key);
    if (p == nullptr) {
        VEXO_THROW(
            std::runtime_error("ParameterSet::getParameterValue: parameter with key '" + key + "' is not defined."));
    }
    return p->isSet();
}

// Stops at the first required parameter, in key order, that is not set, before looking at the
// children.
bool ParameterSet::sanityCheck(Policy::type policy) const {
    for (const auto& [key, p] : parameters_) {
        if (!p.isRequired() || p.isSet()) continue;
        if (policy == Policy::Throw) {
            VEXO_THROW(std::invalid_argument("Parameter '" + getPath() + "." + p.getName() +
                                             "' required but not set. Details: " + p.toString()));
        }
        if (policy == Policy::Warn) {
            // Falls back to the fixed logger name when getLogger() throws for the one built from
            // name_.
            auto logger = [this] {
                try {
                    return logging::Logger::getLogger("vexo.nupf.ParameterSet." + name_);
                } catch (const std::exception&) {
                    return logging::Logger::getLogger("vexo.nupf.ParameterSet");
                }
            }();
            VEXO_LOG_WARN(logger) << "WARNING: Parameter " << getPath() << "." << p.getName()
                                  << " required but not set. Details: " << p.toString() << std::endl;
        }
        return false;
    }
    bool ok = true;
    for (const auto& entry : children_) {
        if (!entry.second->sanityCheck(Policy::Throw)) ok = false;
    }
    return ok;
}

std::string ParameterSet::toString() const {
    const std::string path = getPath();
    std::string s = "Parameters for ParameterSet path '" + path + "':\n\n";
    for (const auto& entry : parameters_) s += "    " + entry.second.toString() + "\n\n";
    s += "Mappings for ParameterSet path '" + path + "':\n\n";
    for (const auto& [source, mapping] : mappings_) s += "    " + source + " -> " + mapping.target + "\n";
    s += "\n";
    for (const auto& entry : children_) s += entry.second->toString();
    return s;
}

// Own parameters come first in key order, then the children by name, each adding its name and a
// dot to the prefix.
void ParameterSet::collectKeys(const std::string& prefix, std::vector<std::string>& keys) const {
    for (const auto& entry : parameters_) keys.push_back(prefix + entry.first);
    for (const auto& [childName, child] : children_) child->collectKeys(prefix + childName + ".", keys);
}

std::string ParameterSet::buildContract(IContractBuilder& builder) const {
    std::vector<std::string> keys;
    collectKeys(std::string(), keys);
    for (const auto& key : keys) {
        const Parameter* p = findParameter(key);
        // A child name is not checked for dots; one that contains a dot is split differently by
        // findParameter(), so its keys may not resolve and are passed over.
        if (p == nullptr) continue;
        std::string dependent;
        auto range = mappings_.equal_range(p->getName());
        for (auto it = range.first; it != range.second; ++it) {
            // A conversion may change the value, so the target's constraint need not hold for the
            // source's own value.
            if (!it->second.identity) continue;
            const Parameter* target = findParameter(it->second.target);
            if (target == nullptr || !target->getConstraint()) continue;
            if (!dependent.empty()) dependent += ",";
            dependent += target->getConstraint()->description();
        }
        builder.addEntry(key, *p, dependent);
    }
    return builder.getContract();
}

}  // namespace vexo::nupf
