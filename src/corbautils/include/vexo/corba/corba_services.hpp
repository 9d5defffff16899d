#pragma once
// Typed object references to services found by name in the CORBA naming service.
//
// Neither the naming service nor the services found through it are authenticated: plain IIOP
// as the host suite speaks it. Use only on a trusted network.

#include "vexo/corba/call_timeout.hpp"
#include "vexo/corba/exception_text.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <boost/core/demangle.hpp>
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <stdexcept>
#include <string>
#include <typeinfo>

namespace vexo::corba {

namespace details {

/// The root naming context from the ORB's initial reference "NameService" (owned by the
/// caller), with the call timeout applied. Throws std::runtime_error with the texts
/// "Failed to narrow the root naming context", "<detailed>: Service 'NameService' is not
/// available", "<detailed> while locating 'NameService'" or the fatal text likewise.
CosNaming::NamingContextExt_ptr doGetNamingContext(CORBA::ORB_ptr orb);

/// The object bound under `name` ("context/.../object"), possibly nil, owned by the caller,
/// with the call timeout applied. Throws std::runtime_error: "No ORB provided",
/// "No service name provided", the failures of doGetNamingContext, and the naming failures
/// (invalid name, not found, naming service unreachable, other CORBA failures) with the
/// detailed CORBA text and the service name.
CORBA::Object_ptr doGetObjectReference(CORBA::ORB_ptr orb, const char* name);

/// Thrown texts of getService, kept out of the template.
[[noreturn]] void throwNotFound(const char* name, const char* function, const char* file, int line);
[[noreturn]] void throwWrongType(const char* name, const std::string& typeName, const char* function, const char* file,
                                 int line);
[[noreturn]] void throwNarrowFailed(const std::string& text, const char* name, const std::string& typeName,
                                    const char* function, const char* file, int line);

}  // namespace details

/// An owning reference of interface type T to the object bound under `name`, with the call
/// timeout applied. Throws std::runtime_error: the failures of details::doGetObjectReference,
/// "<name> not found" for a nil binding, "'<name>' is not of expected type <T>" when the object
/// is of another interface, "<detailed>: Failed to narrow the object for service '<name>' for
/// type <T>" when narrowing fails. Safe to call from several threads at once.
template <class T>
typename T::_ptr_type getService(CORBA::ORB_ptr orb, const char* name) {
    CORBA::Object_var object = details::doGetObjectReference(orb, name);
    if (CORBA::is_nil(object)) details::throwNotFound(name, BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
    typename T::_var_type typed;
    try {
        typed = T::_narrow(object);
    } catch (const CORBA::Exception& e) {
        details::throwNarrowFailed(detailedText(e), name, boost::core::demangle(typeid(T).name()),
                                   BOOST_CURRENT_FUNCTION, __FILE__, __LINE__);
    } catch (const omniORB::fatalException& e) {
        details::throwNarrowFailed(fatalText(e), name, boost::core::demangle(typeid(T).name()), BOOST_CURRENT_FUNCTION,
                                   __FILE__, __LINE__);
    }
    if (CORBA::is_nil(typed)) {
        details::throwWrongType(name, boost::core::demangle(typeid(T).name()), BOOST_CURRENT_FUNCTION, __FILE__,
                                __LINE__);
    }
    applyCallTimeout(typed.in());
    return typed._retn();
}

}  // namespace vexo::corba
