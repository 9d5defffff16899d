// The process-wide ORB holder.

#include "vexo/corba/corba_orb.hpp"

#include "vexo/corba/exception_text.hpp"
#include "vexo/corba/module_lifetime.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace vexo::corba::details {
namespace {

// One per process: the program is a single executable of static libraries, so a
// function-local static is shared by every part of it.
struct OrbWrapperType {
    OrbWrapperType() : moduleHandle(aquire_handle()) {}

    ~OrbWrapperType() {
        try {
            destroyHeldOrb();
        } catch (...) {
            // Process exit: nobody is left to report to.
        }
        CORBA::release(orb);
    }

    OrbWrapperType(const OrbWrapperType&) = delete;
    OrbWrapperType& operator=(const OrbWrapperType&) = delete;

    CORBA::ORB_ptr exchange(CORBA::ORB_ptr next) {
        std::lock_guard lock(orbLock);
        CORBA::ORB_ptr previous = orb;
        orb = next;
        return previous;
    }

    CORBA::ORB_ptr duplicate() {
        std::lock_guard lock(orbLock);
        return CORBA::ORB::_duplicate(orb);
    }

    bool destroyHeldOrb() {
        CORBA::ORB_var old = exchange(CORBA::ORB::_nil());
        if (CORBA::is_nil(old)) return false;
        try {
            old->destroy();
        } catch (const CORBA::Exception& e) {
            VEXO_THROW(std::runtime_error(detailedText(e) + ": ORB destroy failed"));
        } catch (const omniORB::fatalException& e) {
            VEXO_THROW(std::runtime_error(fatalText(e) + ": ORB destroy failed"));
        }
        return true;
    }

    void* moduleHandle;
    std::mutex orbLock;  // held only while the reference is copied or swapped
    CORBA::ORB_ptr orb = CORBA::ORB::_nil();
};

OrbWrapperType& holder() {
    static OrbWrapperType instance;
    return instance;
}

void destroyOrbAtExit() {
    try {
        holder().destroyHeldOrb();
    } catch (...) {
        // Process exit: a failing destroy must not turn a clean exit into a crash.
    }
}

}  // namespace

bool doDestroyOrb() { return holder().destroyHeldOrb(); }

}  // namespace vexo::corba::details

namespace vexo::corba {

CORBA::ORB_ptr getOrb() { return details::holder().duplicate(); }

CORBA::ORB_ptr exchangeOrb(CORBA::ORB_ptr orb) {
    auto& holder = details::holder();
    if (!CORBA::is_nil(orb)) {
        // Registered after the holder exists, so it runs before the holder's destructor and
        // before the teardown of omniORB's own statics, which were built before main.
        static const bool registered = (std::atexit(details::destroyOrbAtExit), true);
        (void)registered;
    }
    return holder.exchange(orb);
}

}  // namespace vexo::corba
