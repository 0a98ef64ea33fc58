// The compiler, at the optimisation level this build uses, must reach the right
// object through an interface that is not the implementing class's first base.
#include <gtest/gtest.h>

#include "cmake/checks/SecondaryBaseCall.h"

TEST(CompilerCheck, CallThroughSecondaryBaseReachesTheFullObject)
{
    EXPECT_EQ(build_check::RunSecondaryBaseCall(), 0);
}
