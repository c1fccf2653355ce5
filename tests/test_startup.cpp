#include "support.h"

TEST(Startup, HelpPrintsUsage)
{
    TempDir d;
    RunResult r = run_program({ORKAL_BINARY, "-h"}, d.dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: orkal [options]", 0), 0u) << r.out;
}
