// Round trip of one command over the command server, with a model loaded and
// drawn: a loopback client sends a line and waits for the prompt after the
// answer, while the server's step runs as the timer would run it (without the
// timer's own wait of up to 10 ms). The baseline is the same command through
// the local interpreter in the same process; the counters give the median and
// the 99th percentile of the round trips. Needs a display (run it under
// xvfb-run).
//
//   bench_server --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <GL/freeglut.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "app/orkal_shell.h"
#include "base/orkal.h"
#include "cmd/cliops.h"
#include "model/offloader.h"
#include "server/server.h"

namespace
{

const char *kLine = "model 0 display points\r"; // draws the model again

bool setup()
{
    static bool ready = false, tried = false;
    if (tried) return ready;
    tried = true;
    if (!getenv("DISPLAY")) return false;
    int argc = 1;
    char name[] = "bench_server";
    char *argv[] = {name, nullptr};
    glutInit(&argc, argv);
    orkal_init(&state);
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    glutCreateWindow("bench_server");
    cli_init_internal(&state);
    std::string mesh = "/work/shared/data/nvm/dlib_table/dlib_table_afsr_mesh.off";
    if (access(mesh.c_str(), R_OK) != 0) mesh = std::string(ORKAL_TOOLS_DIR) + "/../../shared/data/nvm/dlib_table/dlib_table_afsr_mesh.off";
    load(mesh.c_str());
    if (state.modelsLoaded != 1) return false;
    off_relist(&state, &state.models[0]);
    for (int port = 47000; port < 47100 && !state.sources.server; port++)
        state.sources.server = server_init(port, "127.0.0.1", 5, 16777216, &state, sv_connect, sv_disconnect, sv_input);
    ready = state.sources.server != nullptr;
    return ready;
}

void record(benchmark::State &s, std::vector<double> &us)
{
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    s.counters["median_us"] = us[us.size() / 2];
    s.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_LocalCommand(benchmark::State &s)
{
    if (!setup()) return s.SkipWithError("needs a display and the shared mesh");
    FILE *devnull = fopen("/dev/null", "w");
    FILE *err = stderr;
    stderr = devnull; // the local interpreter writes to the standard error stream
    std::vector<double> us;
    for (auto _ : s) {
        auto t = std::chrono::steady_clock::now();
        std::string line = kLine;
        cli_process(&state, nullptr, line.data());
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    stderr = err;
    fclose(devnull);
    record(s, us);
}

void BM_ServerRoundTrip(benchmark::State &s)
{
    if (!setup()) return s.SkipWithError("needs a display and the shared mesh");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)state.sources.server->port);
    connect(fd, (sockaddr *)&a, sizeof a);
    std::string got;
    char buf[65536];
    auto until = [&](const std::string &text) {
        for (int spins = 0; spins < 1000000 && got.find(text) == std::string::npos; spins++) {
            server_perform(state.sources.server);
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, (size_t)n);
        }
    };
    until("# ");
    std::vector<double> us;
    for (auto _ : s) {
        got.clear();
        auto t = std::chrono::steady_clock::now();
        send(fd, kLine, strlen(kLine), MSG_NOSIGNAL);
        until("\r\n# ");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    close(fd);
    record(s, us);
}

} // namespace

BENCHMARK(BM_LocalCommand)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
