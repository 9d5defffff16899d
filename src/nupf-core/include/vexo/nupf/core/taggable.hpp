#pragma once
// The tag map carried by every work item.

#include "vexo/nupf/datatypes/metadata.hpp"

#include <boost/any.hpp>

#include <map>
#include <string>

namespace vexo::nupf {

class Taggable : public virtual IMetaData {
public:
    Taggable() = default;
    Taggable(const Taggable&) = default;
    Taggable& operator=(const Taggable&) = default;
    virtual ~Taggable() = default;

    void setTagAny(const std::string& key, const boost::any& value) override;
    /// Throws std::out_of_range "requested non-existing tag "<key>"." for a missing key.
    const boost::any& getTagAny(const std::string& key) const override;
    /// Copies the other object's tags whose keys this object does not have.
    void inheritTags(const Taggable& other);

    bool hasTag(const std::string& key) const { return tagMap.count(key) != 0; }
    const std::map<std::string, boost::any>& tags() const { return tagMap; }

protected:
    std::map<std::string, boost::any> tagMap;
};

}  // namespace vexo::nupf
