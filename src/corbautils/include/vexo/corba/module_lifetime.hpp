#pragma once
// Pinning of the module that holds the CORBA utilities while the ORB holder lives.

namespace vexo::corba::details {

/// The handle of the module that contains this code, pinned, or nullptr when that module is
/// the executable. The program is one executable of static libraries, so this is always
/// nullptr and nothing is pinned. Throws nothing.
void* aquire_handle();

}  // namespace vexo::corba::details
