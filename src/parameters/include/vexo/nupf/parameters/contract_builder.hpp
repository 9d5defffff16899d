#pragma once
// Flat key-to-text records of every parameter of a set.

#include "vexo/nupf/parameters/parameter.hpp"

#include <map>
#include <memory>
#include <string>

namespace vexo::nupf {

class IContractBuilder {
public:
    /// Reserved hook; parameter sets never call it.
    virtual void prepare() {}
    virtual void addEntry(const std::string& key, const Parameter& parameter,
                          const std::string& dependentConstraints) = 0;
    virtual std::string getContract() = 0;
    virtual ~IContractBuilder() = default;
};

/// Collects "key=text" lines and a key-to-text map.
class KeyValueContractBuilder : public IContractBuilder {
public:
    KeyValueContractBuilder(bool onlySetParameters, bool skipHiddenParameters);
    ~KeyValueContractBuilder() override;

    void addEntry(const std::string& key, const Parameter& parameter, const std::string& dependentConstraints) override;
    std::string getContract() override;
    const std::map<std::string, std::string>& getKeyValueMap() const;

    /// Contract text of one value.
    static std::string contractText(const boost::any& value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vexo::nupf
