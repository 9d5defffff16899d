// The result service client in a process whose ORB holder is empty.

#include "vexo/vantor/processing/corvane/zarn/zarn_lcms_result_service_if.hpp"

#include <vexo/diag/stack_trace.hpp>

#include <gtest/gtest.h>

namespace {

TEST(ResultServiceClientWithoutOrb, CannotBeCreated) {
    try {
        vexo::vantor::processing::corvane::zarn::createZarnLcmsResultServiceClient();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ORB has not yet been initialized");
        const auto* info = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(info, nullptr);
        EXPECT_NE(vexo::diag::getStackTrace(*info), nullptr);
    }
}

}  // namespace
