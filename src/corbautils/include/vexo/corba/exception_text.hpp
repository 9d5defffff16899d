#pragma once
// How CORBA failures are worded in this program's error texts.

#include <omniORB4/CORBA.h>

#include <string>

namespace vexo::corba {

/// System exception: "CORBA::TRANSIENT(0x2, CORBA::COMPLETED_NO)", the minor code's symbolic
/// name in place of the number when the ORB has one; any other exception:
/// "User exception: <repository id>". Throws only std::bad_alloc.
std::string shortText(const CORBA::Exception& e);

/// "CORBA::<name> [<short text>]", for a system exception followed by
/// " (Completed: Yes|No|Maybe|<Unknown> [ordinal value: N]", the minor code's low 12 bits as
/// ", Minor code: 0x.." and its higher bits as ", Vendor code: 0x.." when not zero, and ")".
/// Throws only std::bad_alloc.
std::string detailedText(const CORBA::Exception& e);

/// "omniORB::fatalException (File: '<file>', Line: <line>, Message: <message>)".
/// Throws only std::bad_alloc.
std::string fatalText(const omniORB::fatalException& e);

/// The fatal text without its closing parenthesis, for callers that append their own.
std::string fatalTextOpen(const omniORB::fatalException& e);

}  // namespace vexo::corba
