// Progress of long loads: the line's text and the window title during a load.
#include <string>
#include <vector>

#include "base/gfx.h"
#include "base/orkal.h"
#include "base/orkal_progress.h"
#include "support.h"

namespace
{

std::vector<std::string> titles;
void record_title(rk_state *, const char *text) { titles.push_back(text); }

class Progress : public StateTest
{
  protected:
    void SetUp() override
    {
        StateTest::SetUp();
        titles.clear();
        layer = orkal_gfx_headless;
        layer.title = record_title;
        orkal_gfx_use(&state, &layer);
    }
    rk_gfx_ops layer{};
};

} // namespace

TEST_F(Progress, LineGivesPercentAndRate)
{
    struct Case {
        uint64_t done, total;
        double seconds;
        const char *line;
    } cases[] = {
        {0, 200000000, 0, "cave.off: 0% 0.0 MB/s"},
        {50000000, 200000000, 0.5, "cave.off: 25% 100.0 MB/s"},
        {200000000, 200000000, 0.25, "cave.off: 100% 800.0 MB/s"},
        {300, 200, 1, "cave.off: 100% 0.0 MB/s"},  // a file that grew: never past 100
    };
    for (const Case &c : cases) {
        char line[128];
        orkal_progress_line(line, sizeof line, "cave.off", c.done, c.total, c.seconds);
        EXPECT_STREQ(line, c.line);
    }
}

// The title names a long file while it loads and comes back after; short
// files leave it alone. Not on a terminal, no line is written.
TEST_F(Progress, TitleNamesALongLoad)
{
    rk_progress p;
    orkal_progress_start(&state, &p, "small.off", ORKAL_PROGRESS_BYTES);
    orkal_progress_end(&p);
    EXPECT_TRUE(titles.empty());

    orkal_progress_start(&state, &p, "big.off", ORKAL_PROGRESS_BYTES + 1);
    orkal_progress_update(&p, 1000);
    orkal_progress_end(&p);
    EXPECT_EQ(titles, (std::vector<std::string>{"Orkal. Loading big.off ...", ORKAL_TITLE}));
}
