/*
 * Gives typed reads on top of an untyped parameter store. An implementation supplies the lookup as
 * a boost::any, and the getParameterValue templates pass it to castValue, which copies out the
 * value or throws with the key and the text of the whole set attached. IParameterized is the
 * counterpart for elements that hand out and receive such sets.
 */
#pragma once
// The read and declare interface through which nodes and algorithms see their parameters.

#include "vexo/diag/stack_trace.hpp"
#include "vexo/nupf/parameters/constraints.hpp"
#include "vexo/nupf/parameters/parameter.hpp"

#include <boost/any.hpp>
#include <boost/current_function.hpp>
#include <boost/exception/info.hpp>

#include <memory>
#include <string>

namespace vexo::nupf {

class IParameterSet {
public:
    virtual ~IParameterSet() = default;
    virtual void addParameter(const std::string& key, const std::string& description, boost::any defaultValue,
                              bool required, std::shared_ptr<IConstraint> constraint) = 0;
    virtual const boost::any& getParameterValueAny(const std::string& key) const = 0;
    // The constness of the set picks the overload, also through the templates below, so an
    // implementation can treat the two kinds of access differently.
    virtual const boost::any& getParameterValueAny(const std::string& key) = 0;
    virtual std::string toString() const = 0;

    /// The value under `key`, which must hold exactly a T.
    template <class T>
    T getParameterValue(const std::string& key) const {
        return castValue<T>(getParameterValueAny(key), key);
    }
    template <class T>
    T getParameterValue(const std::string& key) {
        return castValue<T>(getParameterValueAny(key), key);
    }

private:
    template <class T>
    T castValue(const boost::any& value, const std::string& key) const {
        // No numeric conversion takes place: a key holding the int 5 fails when read as double.
        if (const T* v = boost::any_cast<T>(&value)) return *v;
        ::vexo::diag::throwWithStackTrace(boost::enable_error_info(boost::bad_any_cast())
                                              << errinfo_parameter_key(key) << errinfo_parameterset_info(toString()),
                                          BOOST_CURRENT_FUNCTION, __FILE__, __LINE__, ::vexo::diag::StackTrace());
    }
};

// A declaration is enough here, even for the return by value, because the functions below are only
// declared.
class ParameterSet;

/// Elements configured through parameter sets. Never destroyed through this interface.
class IParameterized {
public:
    virtual ParameterSet getParameters() = 0;
    virtual void setParameters(const std::shared_ptr<const ParameterSet>& parameters) = 0;

protected:
    // Protected and not virtual, so deleting through a pointer to this interface does not compile.
    ~IParameterized() = default;
};

}  // namespace vexo::nupf
