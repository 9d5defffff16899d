#pragma once
// Item metadata as bodies see it.

#include <boost/any.hpp>

#include <string>

namespace vexo::nupf {

/// Named values attached to an item. Never deleted through this interface.
class IMetaData {
public:
    virtual void setTagAny(const std::string& key, const boost::any& value) = 0;
    virtual const boost::any& getTagAny(const std::string& key) const = 0;

protected:
    ~IMetaData() = default;
};

/// Metadata for bodies run outside the flow graph: writes are dropped, reads are empty.
struct DummyMetaData : IMetaData {
    void setTagAny(const std::string&, const boost::any&) override {}
    const boost::any& getTagAny(const std::string&) const override;
};

/// The tag under `key` when it holds exactly a T; boost::bad_any_cast otherwise.
template <class T>
const T& getTag(const IMetaData& metaData, const std::string& key) {
    return boost::any_cast<const T&>(metaData.getTagAny(key));
}

}  // namespace vexo::nupf
