// Interpreter cost per command line. Bound keys feed a command on every 10 ms
// tick and command files can be long, so a typical line must cost
// microseconds. The mix: walking, looking, zooming in and out, a model
// display change and a long camera set.
//
//   BM_CopyLines   baseline: the line bytes copied once, no interpretation
//   BM_ParseOnly   cli_process into an interpreter whose execute callback
//                  only reads one token (line editor + parser)
//   BM_Execute     cli_process into an interpreter running the real executor
//                  (cl_exec, cl_exec_real and its frame request to the
//                  headless graphics layer) with a tiny model in slot 0.
//
// Counter per_line is the time of one line (median of the repetitions);
// compare the runs with each other, they share the process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/orkal_shell.h"
#include "base/orkal.h"
#include "cli/cli.h"
#include "cli/clidata.h"
#include "cmd/cliops.h"

namespace
{

const char *const kLines[] = {
    "camera advance\r",
    "camera look left\r",
    "view zoom in\r",
    "model 0 display points\r",
    "camera set 1.5 2.5 3.5 10.0 -5.0\r",
    "view zoom out\r",
};
constexpr int kLineCount = sizeof kLines / sizeof kLines[0];

int discard(cli *, void *, const char *, unsigned)
{
    return 1;
}

void read_token(cli *c, void *)
{
    benchmark::DoNotOptimize(cli_token(c, CMD_SET));
}

void set_counter(benchmark::State &st)
{
    st.SetItemsProcessed(st.iterations() * kLineCount);
    // Seconds per line, printed with an SI prefix (n, u, m).
    st.counters["per_line"] = benchmark::Counter(kLineCount, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}

// The text is copied into a writable buffer as the key-binding path does
// before cli_process.
void feed(cli *c, const char *line)
{
    char buf[64];
    strcpy(buf, line);
    cli_process(&state, c, buf);
}

void feed_all(cli *c)
{
    for (const char *line : kLines)
        feed(c, line);
}

void BM_CopyLines(benchmark::State &st)
{
    char buf[64];
    for (auto _ : st) {
        for (const char *line : kLines) {
            strcpy(buf, line);
            benchmark::DoNotOptimize(buf);
            benchmark::ClobberMemory();
        }
    }
    set_counter(st);
}
BENCHMARK(BM_CopyLines)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ParseOnly(benchmark::State &st)
{
    cli *c = cli_init(cli_tab, discard, nullptr, read_token, nullptr, nullptr);
    c->quiet = 1;
    for (auto _ : st)
        feed_all(c);
    cli_free(c);
    set_counter(st);
}
BENCHMARK(BM_ParseOnly)->Repetitions(5)->ReportAggregatesOnly(true);

void load_tiny_model()
{
    char path[] = "/tmp/bench-cli-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    const char off[] = "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n";
    if (write(fd, off, sizeof off - 1) < 0) perror("write");
    close(fd);
    load(path);
    unlink(path);
}

// A quiet interpreter running the real executor, with the tiny model in slot
// 0, drawing with the headless graphics layer: the interpreter's cost, not
// the renderer's.
cli *executor(benchmark::State &, cli_conn &record)
{
    orkal_free(&state);
    load_tiny_model();
    record.state = &state;
    cli *c = cli_init(cli_tab, discard, cl_complete, cl_exec, cl_error, &record);
    record.cli = c;
    c->quiet = 1;
    return c;
}

void BM_Execute(benchmark::State &st)
{
    cli_conn record{};
    cli *c = executor(st, record);
    if (!c) return;
    for (auto _ : st)
        feed_all(c);
    cli_free(c);
    set_counter(st);
}
BENCHMARK(BM_Execute)->Repetitions(5)->ReportAggregatesOnly(true);

// One line of the mix at a time through the real executor, to see which
// commands cost what (all of them redraw).
void BM_ExecuteLine(benchmark::State &st)
{
    cli_conn record{};
    cli *c = executor(st, record);
    if (!c) return;
    const char *line = kLines[st.range(0)];
    st.SetLabel(std::string(line, strlen(line) - 1));
    for (auto _ : st)
        feed(c, line);
    cli_free(c);
}
BENCHMARK(BM_ExecuteLine)->DenseRange(0, kLineCount - 1)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
