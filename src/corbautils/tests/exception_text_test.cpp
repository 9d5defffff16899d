// Texts of CORBA failures, without any network.

#include "vexo/corba/exception_text.hpp"

#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>

namespace {

using namespace vexo::corba;

// One failure with its expected texts. The exception pointer refers to a local of the test and
// owns nothing. A null shortForm means that only the end of the detailed text is compared.
struct TextCase {
    const char* what;
    CORBA::SystemException* exception;
    const char* shortForm;
    const char* detailedForm;
};

TEST(ExceptionText, SystemExceptions) {
    // The minor codes split at bit 12. 0x41540abc gives minor code 0xabc and vendor code
    // 0x41540000, 0x41540000 has no low bits and so prints the vendor code alone, and 2 has no
    // high bits and so prints the minor code alone.
    CORBA::TRANSIENT transientNoName(2, CORBA::COMPLETED_NO);
    CORBA::TIMEOUT timeout(omni::TIMEOUT_CallTimedOutOnClient, CORBA::COMPLETED_MAYBE);
    CORBA::UNKNOWN unknown(0, CORBA::COMPLETED_YES);
    CORBA::COMM_FAILURE vendorOnly(0x41540000u, CORBA::COMPLETED_NO);
    CORBA::NO_MEMORY both(0x41540abcu, CORBA::COMPLETED_YES);
    const TextCase cases[] = {
        {"no symbolic minor name", &transientNoName, "CORBA::TRANSIENT(0x2, CORBA::COMPLETED_NO)",
         "CORBA::TRANSIENT [CORBA::TRANSIENT(0x2, CORBA::COMPLETED_NO)] (Completed: No, Minor code: 0x2)"},
        {"symbolic minor name", &timeout, "CORBA::TIMEOUT(TIMEOUT_CallTimedOutOnClient, CORBA::COMPLETED_MAYBE)",
         "CORBA::TIMEOUT [CORBA::TIMEOUT(TIMEOUT_CallTimedOutOnClient, CORBA::COMPLETED_MAYBE)] (Completed: Maybe, "
         "Minor code: 0x8, Vendor code: 0x41540000)"},
        {"minor 0 prints no codes", &unknown, "CORBA::UNKNOWN(0x0, CORBA::COMPLETED_YES)",
         "CORBA::UNKNOWN [CORBA::UNKNOWN(0x0, CORBA::COMPLETED_YES)] (Completed: Yes)"},
        {"vendor code only", &vendorOnly, nullptr, "(Completed: No, Vendor code: 0x41540000)"},
        {"minor and vendor code", &both, nullptr, "(Completed: Yes, Minor code: 0xabc, Vendor code: 0x41540000)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shortForm) {
            EXPECT_EQ(shortText(*c.exception), c.shortForm);
            EXPECT_EQ(detailedText(*c.exception), c.detailedForm);
        } else {
            // The start of this text depends on how the ORB words the minor code, so only the part
            // after the brackets is pinned.
            const auto text = detailedText(*c.exception);
            EXPECT_TRUE(text.ends_with(c.detailedForm)) << text;
        }
    }
}

TEST(ExceptionText, UserExceptionNamesItsRepositoryId) {
    CosNaming::NamingContext::NotFound notFound;
    EXPECT_EQ(shortText(notFound), "User exception: IDL:omg.org/CosNaming/NamingContext/NotFound:1.0");
    // The name before the bracket is the bare "NotFound" without its enclosing scopes; the
    // repository id inside carries them.
    EXPECT_EQ(detailedText(notFound),
              "CORBA::NotFound [User exception: IDL:omg.org/CosNaming/NamingContext/NotFound:1.0]");
}

TEST(ExceptionText, FatalException) {
    omniORB::fatalException fatal("giopImpl12.cc", 42, "broken invariant");
    EXPECT_EQ(fatalText(fatal), "omniORB::fatalException (File: 'giopImpl12.cc', Line: 42, Message: broken invariant)");
    // Adding the parenthesis back must give the full text, which keeps the two functions in step.
    EXPECT_EQ(fatalTextOpen(fatal) + ")", fatalText(fatal));
}

}  // namespace
