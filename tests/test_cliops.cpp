// Command sources: the quiet local interpreter, command files, framing and
// the sequence number, and the server connection callbacks. Commands run
// through the real executor, drawing with the headless graphics layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/orkal.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "server/server.h"
#include "support.h"

namespace
{

class LocalInterp : public StateTest
{
  protected:
    void SetUp() override
    {
        StateTest::SetUp();
        testing::internal::CaptureStderr();
        cli_init_internal(&state);
        startErr = testing::internal::GetCapturedStderr();
    }

    // Feeds text to the local interpreter and returns what it wrote to stderr.
    std::string process(std::string text)
    {
        testing::internal::CaptureStderr();
        cli_process(&state, nullptr, text.data());
        return testing::internal::GetCapturedStderr();
    }

    std::string load(const std::string &contents)
    {
        std::string name = dir.write("cmds.txt", contents);
        FILE *f = fopen(name.c_str(), "r");
        testing::internal::CaptureStderr();
        EXPECT_EQ(cli_load(&state, nullptr, f), 1);
        fclose(f);
        return testing::internal::GetCapturedStderr();
    }

    std::string line() const
    {
        cli *c = state.sources.localConn->cli;
        return std::string((const char *)c->buffer, c->len);
    }

    TempDir dir;
    std::string startErr;
};

TEST_F(LocalInterp, StartsQuietWithoutAPrompt)
{
    EXPECT_EQ(startErr, "") << "nobody types at it";
    ASSERT_NE(state.sources.localConn, nullptr);
    EXPECT_EQ(state.sources.localConn->state, &state);
    EXPECT_EQ(state.sources.localConn->conn, nullptr);
    EXPECT_EQ(state.sources.localConn->framing, 0);
    ASSERT_NE(state.sources.localConn->cli, nullptr);
    EXPECT_EQ(state.sources.localConn->cli->quiet, 1);
    EXPECT_EQ(state.sources.localConn->cli->user, state.sources.localConn);
}

TEST_F(LocalInterp, EveryCommandAndParseErrorAdvancesSequence)
{
    EXPECT_EQ(process("flag set keep-moving\n"), "");
    EXPECT_EQ(state.miscFlags & FLAG_KEEP_MOVING, FLAG_KEEP_MOVING);
    EXPECT_EQ(state.sources.outputSeq, 1u);
    EXPECT_EQ(process("ex\n"), ""); // the parse error is silent, only the number moves
    EXPECT_EQ(state.sources.outputSeq, 2u);
    EXPECT_EQ(process("   \n"), ""); // blanks: executed with no tokens
    EXPECT_EQ(state.sources.outputSeq, 3u);
    EXPECT_EQ(process("\n"), ""); // an empty line is no command
    EXPECT_EQ(state.sources.outputSeq, 3u);
    // CR LF: the CR ends the command, the LF turns into a second, empty line.
    EXPECT_EQ(process("flag clear keep-moving\r\n"), "");
    EXPECT_EQ(state.miscFlags & FLAG_KEEP_MOVING, 0);
    EXPECT_EQ(state.sources.outputSeq, 4u);
}

TEST_F(LocalInterp, HandlerOutputReachesStderr)
{
    EXPECT_EQ(process("exec /nonexistent/x\n"), "Cannot open '/nonexistent/x'\r\n");
}

TEST_F(LocalInterp, ExecOfAFolderIsReportedNotSkippedSilently)
{
    // A folder opens for reading on Linux, and only the read fails.
    EXPECT_EQ(process("exec " + dir.dir + "\n"),
              "Cannot execute '" + dir.dir + "': not a regular file (a folder, device or pipe)\r\n");
    FILE *f = fopen(dir.dir.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(cli_load(&state, nullptr, f), 0);
    fclose(f);
}

// A console that runs a file with exec hears what its lines answer: not their
// echo, not its comments, and where a line did not parse or failed.
TEST_F(LocalInterp, ExecFromAConsoleSkipsCommentsAndSaysWhereLinesFailed)
{
    std::string name = dir.write("script.cmd", "# set up\n  # indented, and long" + std::string(3000, '.') +
                                                   "\nflag set fix-lmb\nzork\nmodel 3 display points\n# last");
    CommandHarness h;
    serv_conn conn{};
    h.conn.conn = &conn;  // as if a connection had sent it
    h.conn.cli->quiet = 0;
    h.out.clear();
    h.run("exec " + name);
    EXPECT_EQ(h.out, "exec " + name + "\r\n" + name + ":4: cannot parse: zork (\"zork\" not understood; expected one of camera, bind, keymap, "
                            "view, model, light, exit, exec, flag, status, pick or measure)\r\n" +
                         name + ":5: Model 3 not loaded\r\n# ");
    EXPECT_EQ(state.miscFlags, FLAG_FIX_LMB);
    EXPECT_EQ(state.sources.outputSeq, 4u) << "exec and its three commands; comments are no lines to run";
}

// A bound command is checked as it is bound: one that cannot parse is
// refused there, with where the binding stands.
TEST_F(LocalInterp, BindingThatCannotParseIsRefusedWithItsLine)
{
    EXPECT_EQ(load("bind hold w camera advance\nbind hold W camera advnce\nkeymap edit bind press i camra up\n"),
              "(commands):2: Cannot bind W: \"camera advnce\" does not parse (\"advnce\" not understood after "
              "\"camera\"; did you mean advance?)\r\n"
              "(commands):3: Cannot bind i: \"camra up\" does not parse (\"camra\" not understood; did you mean "
              "camera?)\r\n");
    EXPECT_STREQ(cl_key_binding(&state, 'w', KEY_HOLD), "camera advance\r");
    EXPECT_EQ(cl_key_binding(&state, 'W', KEY_HOLD), nullptr);
    EXPECT_EQ(state.keys.keymaps->next, nullptr) << "no keymap made for a refused binding";
}

TEST_F(LocalInterp, OnlyTheFirstLineRuns)
{
    std::string text = "flag set fix-lmb\r\nflag set log-all\n";
    EXPECT_EQ(cli_process(&state, nullptr, text.c_str()), 18) << "the line and its CR LF";
    EXPECT_EQ(state.sources.outputSeq, 1u);
    EXPECT_EQ(state.miscFlags, FLAG_FIX_LMB);
    EXPECT_EQ(line(), "") << "nothing left to glue to the next input";
}

TEST_F(LocalInterp, LastFileLineWithoutLineEndRuns)
{
    EXPECT_EQ(load("flag set fix-lmb\nflag set log-all"), "");
    EXPECT_EQ(state.sources.outputSeq, 2u);
    EXPECT_EQ(state.miscFlags, FLAG_FIX_LMB | FLAG_LOG_ALL);
    EXPECT_EQ(line(), "") << "nothing left to glue to the next input";
    process("flag set keep-moving\n");
    EXPECT_EQ(state.miscFlags, FLAG_FIX_LMB | FLAG_LOG_ALL | FLAG_KEEP_MOVING);
}

// A line past the limit is refused whole, by its start and the limit, and
// the next line runs as it stands; a line just at the limit runs.
TEST_F(LocalInterp, LongFileLineIsRefusedWholeAndTheNextRuns)
{
    const std::string longest = "flag set fix-lmb" + std::string(CLI_LINE_MAX - 23, ' ') + "log-all";
    ASSERT_EQ(longest.size(), CLI_LINE_MAX);
    std::string err = load(longest + " \nflag set keep-moving\n" + longest + "\n");
    EXPECT_EQ(state.sources.outputSeq, 3u);
    EXPECT_EQ(state.miscFlags, FLAG_KEEP_MOVING | FLAG_FIX_LMB | FLAG_LOG_ALL);
    EXPECT_EQ(err, "(commands):1: cannot parse: flag set fix-lmb" + std::string(64, ' ') +
                       "... (the line is longer than the limit of 2046 characters)\n");
    EXPECT_EQ(state.sources.failures, 1u);
    EXPECT_EQ(line(), "");
}

TEST_F(LocalInterp, FramedCommandPrintsBeginAndEndLines)
{
    cli_conn *r = state.sources.localConn;
    state.sources.outputSeq = 5;
    r->framing = 1;
    strcpy(r->name, "job");
    EXPECT_EQ(process("flag toggle fix-lmb\n"),
              "\r\n--- Beginning of output job --- Seq 5 ---\r\n\r\n--- End of output job ---\r\n");
    EXPECT_EQ(r->framing, 0);
    EXPECT_EQ(state.sources.outputSeq, 6u);
    EXPECT_EQ(process("flag toggle fix-lmb\n"), ""); // the next command is not framed
    EXPECT_EQ(state.sources.outputSeq, 7u);

    r->framing = 1;
    EXPECT_EQ(process("zork\n"),
              "\r\n--- Beginning of output job --- Seq 7 ---\r\n\r\n--- End of output job ---\r\n");
    EXPECT_EQ(r->framing, 0);
    EXPECT_EQ(state.sources.outputSeq, 8u);
}

TEST_F(LocalInterp, FramedHandlerOutputSitsInsideTheFrame)
{
    state.sources.localConn->framing = 1;
    EXPECT_EQ(process("exec /nonexistent/x\n"), "\r\n--- Beginning of output  --- Seq 0 ---\r\n"
                                                "Cannot open '/nonexistent/x'\r\n"
                                                "\r\n--- End of output  ---\r\n");
}

TEST_F(LocalInterp, FrameOfAnExecHoldsTheWholeFile)
{
    std::string name = dir.write("inner.txt", "flag set fix-lmb\nzork\nexec /nonexistent/x\n");
    cli_conn *r = state.sources.localConn;
    r->framing = 1;
    strcpy(r->name, "job");
    // The report of the line that does not parse goes to the standard error
    // stream, where the local interpreter writes too.
    EXPECT_EQ(process("exec " + name + "\n"), "\r\n--- Beginning of output job --- Seq 0 ---\r\n" + name +
                                              ":2: cannot parse: zork (\"zork\" not understood; expected one of camera, bind, keymap, view, model, light, exit, exec, flag, status, pick or measure)\n" + name +
                                              ":3: Cannot open '/nonexistent/x'\r\n"
                                              "\r\n--- End of output job ---\r\n");
    EXPECT_EQ(r->framing, 0);
    EXPECT_EQ(state.sources.outputSeq, 4u);
}

TEST_F(LocalInterp, ExecRunsAFileThroughTheSameInterpreter)
{
    std::string name = dir.write("inner.txt", "flag set log-all\nflag set fix-lmb");
    process("exec " + name + "\n");
    // The exec line and both lines of the file, the last without a line end.
    EXPECT_EQ(state.sources.outputSeq, 3u);
    EXPECT_EQ(state.miscFlags, FLAG_LOG_ALL | FLAG_FIX_LMB);
    EXPECT_EQ(line(), "");
}

TEST_F(LocalInterp, RemoteConnectionsGetTheirOwnEchoingInterpreter)
{
    serv *s = server_init(free_loopback_port(), "127.0.0.1", 5, 16777216, &state, sv_connect, sv_disconnect,
                          sv_input);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->third, 5);
    EXPECT_EQ(s->fourth, 16777216);
    EXPECT_EQ(s->user, &state);
    EXPECT_EQ(s->conns, nullptr);
    serv_conn conn{};
    conn.server = s;
    strcpy(conn.peer, "127.0.0.1:40000");
    auto *r = (cli_conn *)s->connect(s->user, s, &conn);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->conn, &conn);
    EXPECT_EQ(r->state, &state);
    EXPECT_EQ(r->cli->quiet, 0);
    EXPECT_STREQ(r->name, "127.0.0.1:40000") << "frames name the peer";
    EXPECT_NE(r->cli, state.sources.localConn->cli);
    const char *bytes = "flag set fix-lmb\rzork\r";
    EXPECT_EQ(s->input(s, &conn, r, (const unsigned char *)bytes, (int)strlen(bytes)), (int)strlen(bytes));
    EXPECT_EQ(state.sources.outputSeq, 2u);
    EXPECT_EQ(state.miscFlags, FLAG_FIX_LMB);
    EXPECT_EQ(conn.closeRequested, 0);
    s->input(s, &conn, r, (const unsigned char *)"exit\r", 5);
    EXPECT_EQ(conn.closeRequested, 1);
    s->disconnect(s, &conn, r);
    server_close(s);
}

TEST(Server, PrintfCutsAndUsesTheConnectionsServer)
{
    serv *s = server_init(free_loopback_port(), "127.0.0.1", 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    serv_conn conn{};
    conn.server = s;
    std::string big(3000, 'x');
    EXPECT_EQ(server_printf(s, &conn, "%s", big.c_str()), 2031);
    EXPECT_EQ(std::string(s->printf_buffer), std::string(2031, 'x'));
    EXPECT_EQ(server_printf(nullptr, &conn, "n=%d", 5), 3);
    EXPECT_STREQ(s->printf_buffer, "n=5");
    EXPECT_EQ(server_printf(nullptr, &conn, "%s", ""), 0);
    server_write(s, "abc", 3); // a connection without a socket: nothing is sent, nothing breaks
    server_disconnect(&conn);
    EXPECT_EQ(conn.closeRequested, 1);
    EXPECT_EQ(server_perform(s), 0);
    EXPECT_EQ(server_perform(nullptr), 0);
    server_emergency_shutdown();
    server_close(s);
}

TEST(Startup, CommandFilesRunThroughTheLocalInterpreter)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    TempDir dir;
    dir.write("first.txt", "camera change-log cam.log\ncamera set 1 2 3 10 -5\nzork\ncamera log\n");
    // The missing second file ends the program after the first one ran.
    RunResult r = run_program({ORKAL_BINARY, "-c", "first.txt", "-c", "missing.txt"}, dir.dir);
    EXPECT_EQ(r.status, 1);
    // Where a line did not parse, first: the quiet interpreter writes no prompt.
    EXPECT_EQ(r.err.rfind("first.txt:3: cannot parse: zork (\"zork\" not understood; expected one of camera, bind, "
                          "keymap, view, model, light, exit, exec, flag, status, pick or measure)\n"
                          "camera set 1.000000 2.000000 3.000000 10.0 -5.0\r\n"  // camera log's answer
                          "Cannot open missing.txt for execution\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(read_file(dir.path("cam.log")), "camera set 1.000000 2.000000 3.000000 10.0 -5.0\n");
}

TEST(Startup, InitFileRunsThroughTheLocalInterpreter)
{
    if (!getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    TempDir dir;
    dir.write("orkal.ini", "camera change-log cam.log\ncamera set 4 5 6 0 0\ncamera log\n");
    WindowLock lock;
    // The program keeps running after its init file: watch the camera log, then stop it.
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.dir.c_str()) != 0) _exit(127);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(ORKAL_BINARY, ORKAL_BINARY, (char *)nullptr);
        _exit(127);
    }
    const std::string want = "camera set 4.000000 5.000000 6.000000 0.0 0.0\n";
    bool seen = wait_for([&] { return read_file(dir.path("cam.log")) == want; }, 60);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(seen) << read_file(dir.path("cam.log"));
}

} // namespace
