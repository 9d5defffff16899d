// Naming-service lookup.

#include "vexo/corba/corba_services.hpp"

#include <cstring>

namespace vexo::corba::details {
namespace {

// Standard key under which an ORB hands out its initial reference to the naming service.
constexpr const char* kNameService = "NameService";

// Callers pass their own function and line so that the error points at the failing step; the file
// is taken here, as this helper is local to it.
[[noreturn]] void fail(const std::string& text, const char* function, int line) {
    diag::throwWithStackTrace(std::runtime_error(text), function, __FILE__, line, diag::StackTrace());
}

}  // namespace

CosNaming::NamingContextExt_ptr doGetNamingContext(CORBA::ORB_ptr orb) {
    try {
        CORBA::Object_var initial = orb->resolve_initial_references(kNameService);
        // The narrowing is the first remote call (it asks the object for its type).
        applyCallTimeout(initial.in());
        CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(initial);
        // fail throws std::runtime_error, which none of the handlers below catches, so this text
        // leaves the function unchanged.
        if (CORBA::is_nil(root)) fail("Failed to narrow the root naming context", BOOST_CURRENT_FUNCTION, __LINE__);
        // The narrowed reference is given the timeout as well, since the later name lookup is made
        // through it.
        applyCallTimeout(root.in());
        // Hands the reference to the caller; without _retn the _var would release it on return.
        return root._retn();
    } catch (const CORBA::ORB::InvalidName& e) {
        fail(detailedText(e) + ": Service '" + kNameService + "' is not available", BOOST_CURRENT_FUNCTION, __LINE__);
    } catch (const CORBA::Exception& e) {
        fail(detailedText(e) + " while locating '" + kNameService + "'", BOOST_CURRENT_FUNCTION, __LINE__);
    } catch (const omniORB::fatalException& e) {
        fail(fatalText(e) + " while locating '" + kNameService + "'", BOOST_CURRENT_FUNCTION, __LINE__);
    }
}

// Checks its arguments before any remote call, then resolves the name in the root context. Each
// failure becomes a std::runtime_error. The specific CORBA exceptions are caught before
// CORBA::Exception, their base, which would otherwise hide their more helpful texts.
CORBA::Object_ptr doGetObjectReference(CORBA::ORB_ptr orb, const char* name) {
    if (CORBA::is_nil(orb)) fail("No ORB provided", BOOST_CURRENT_FUNCTION, __LINE__);
    if (name == nullptr || *name == '\0') fail("No service name provided", BOOST_CURRENT_FUNCTION, __LINE__);
    CosNaming::NamingContextExt_var root = doGetNamingContext(orb);
    const std::string service(name);
    try {
        CORBA::Object_var object = root->resolve_str(name);
        // A binding may hold a nil reference. applyCallTimeout skips it, and it is returned as it
        // is, for getService to report as not found.
        applyCallTimeout(object.in());
        return object._retn();
    } catch (const CosNaming::NamingContext::InvalidName& e) {
        fail(detailedText(e) + ": Invalid name provided for service '" + service + "'", BOOST_CURRENT_FUNCTION,
             __LINE__);
    } catch (const CosNaming::NamingContext::NotFound& e) {
        fail(detailedText(e) + ": NamingContext not found for service '" + service + "'", BOOST_CURRENT_FUNCTION,
             __LINE__);
    } catch (const CORBA::TRANSIENT& e) {
        fail(detailedText(e) + " Unable to contact the naming service for service '" + service +
                 "'.\nMake sure the naming server is running and that the ORB is configured correctly",
             BOOST_CURRENT_FUNCTION, __LINE__);
    } catch (const CORBA::Exception& e) {
        fail(detailedText(e) + " while using the naming service for service '" + service + "'", BOOST_CURRENT_FUNCTION,
             __LINE__);
    } catch (const omniORB::fatalException& e) {
        fail(fatalText(e) + " while using the naming service for service '" + service + "'", BOOST_CURRENT_FUNCTION,
             __LINE__);
    }
}

// Takes function, file and line from the caller, so the error names the place in the getService
// template and not this helper.
void throwNotFound(const char* name, const char* function, const char* file, int line) {
    diag::throwWithStackTrace(std::runtime_error(std::string(name) + " not found"), function, file, line,
                              diag::StackTrace());
}

// For an object that answered but does not implement the requested interface: _narrow then returns
// nil without throwing.
void throwWrongType(const char* name, const std::string& typeName, const char* function, const char* file, int line) {
    diag::throwWithStackTrace(std::runtime_error("'" + std::string(name) + "' is not of expected type " + typeName),
                              function, file, line, diag::StackTrace());
}

// For a narrowing that itself threw. The text passed in describes that exception and is placed
// first in the message.
void throwNarrowFailed(const std::string& text, const char* name, const std::string& typeName, const char* function,
                       const char* file, int line) {
    diag::throwWithStackTrace(std::runtime_error(text + ": Failed to narrow the object for service '" +
                                                 std::string(name) + "' for type " + typeName),
                              function, file, line, diag::StackTrace());
}

}  // namespace vexo::corba::details
