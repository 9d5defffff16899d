// Pinning of the module that holds the CORBA utilities.

#include "vexo/corba/module_lifetime.hpp"

namespace vexo::corba::details {

// The utilities are linked statically into the one executable, so there is no separate module
// whose unloading could pull the holder away: nothing to pin.
void* aquire_handle() { return nullptr; }

}  // namespace vexo::corba::details
