// Command sources, output framing and the server connection callbacks.
#include "cmd/cliops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/orkal.h"
#include "cli/clidata.h"
#include "cmd/cliexec.h"

static void frame_begin(cli *c, cli_conn *r)
{
    r->failed = 0;
    cli_printf(c, "\r\n--- Beginning of output %s --- Seq %u ---\r\n", r->name, r->state->sources.outputSeq);
}

static void frame_end(cli *c, cli_conn *r)
{
    if (r->frameStatus)
        cli_printf(c, "\r\n--- End of output %s --- Status %s ---\r\n", r->name, r->failed ? "failed" : "ok");
    else
        cli_printf(c, "\r\n--- End of output %s ---\r\n", r->name);
    r->frameStatus = 0;
}

// Batch runs are read by scripts: their lines end in a plain line feed.
int cl_out_load(cli *, void *record, const char *text, unsigned length)
{
    const cli_conn *r = (const cli_conn *)record;
    if (!r || !r->state || !r->state->sources.batch) {
        fwrite(text, 1, length, stderr);
        return 1;
    }
    for (unsigned i = 0; i < length; i++)
        if (text[i] != '\r') fputc(text[i], stderr);
    return 1;
}

int cl_out(cli *, void *record, const char *text, unsigned length)
{
    server_write_conn(nullptr, ((cli_conn *)record)->conn, text, (int)length);
    return 1;
}

int cl_complete(cli *, void *, unsigned, char *, unsigned)
{
    return 0;
}

// Answers of the layers below (orkal_answer) to a connection: through the
// interpreter's own output, as cli_printf does.
static void answer_conn(void *record, const char *text, unsigned length)
{
    cli_conn *r = (cli_conn *)record;
    if (r->cli && r->cli->output) r->cli->output(r->cli, r, text, length);
}

// A framed command may run a command file whose lines execute (or fail) in
// nested calls while framing is 2: only the call that opened the frame closes
// it, so the frame holds all the output of the command with one End line.
void cl_exec(cli *c, void *record)
{
    cli_conn *r = (cli_conn *)record;
    bool opens = r->framing == 1;
    if (opens) {
        frame_begin(c, r);
        r->framing = 2;
    }
    rk_sources &src = r->state->sources;
    src.outputSeq++;
    // What the command says goes where it came from, also from deep inside.
    auto answer = src.answer;
    void *answerTo = src.answerTo;
    src.answer = r->conn ? answer_conn : nullptr;
    src.answerTo = r->conn ? r : nullptr;
    cl_exec_real(c, r, r->state);
    src.answer = answer;
    src.answerTo = answerTo;
    if (opens && r->framing == 2) {
        frame_end(c, r);
        r->framing = 0;
    }
}

void cl_error(cli *c, void *record, const char *message)
{
    cli_conn *r = (cli_conn *)record;
    r->rejected = 1;
    bool opens = r->framing == 1;
    if (opens) frame_begin(c, r);
    r->failed = 1;
    orkal_message(r->state, 1, "%.*s%s%s", (int)strcspn(message, "\r\n"), message, c->problem[0] ? " " : "",
                  c->problem);
    cli_out(c, message);
    if (c->problem[0]) {
        cli_out(c, c->problem);
        cli_out(c, "\r\n");
    }
    r->state->sources.outputSeq++;
    if (opens) {
        frame_end(c, r);
        r->framing = 0;
    }
}

void cli_init_internal(rk_state *st)
{
    cli_free_internal(st);
    cli_conn *cc;
    RK_ALLOC(cc = (cli_conn *)calloc(1, sizeof(cli_conn)), "(cc = (struct cli_conn*) malloc(sizeof(struct cli_conn)))",
             "cliops", 72);
    cc->state = st;
    st->sources.localConn = cc;
    // Nobody types at this interpreter: the prompt it would start with is
    // not written (made without an output, which is set after).
    cc->cli = cli_init(cli_tab, nullptr, cl_complete, cl_exec, cl_error, cc);
    cc->cli->output = cl_out_load;
    cc->cli->quiet = 1;
}

void cli_free_internal(rk_state *st)
{
    cli_conn *cc = st->sources.localConn;
    if (!cc) return;
    cli_free(cc->cli);
    free(cc);
    st->sources.localConn = nullptr;
}

int cli_process(rk_state *st, cli *c, const char *text)
{
    if (!c && st->sources.localConn) c = st->sources.localConn->cli;
    if (!c) return 0;
    const size_t length = strcspn(text, "\r\n");
    size_t used = length;
    if (text[used] == '\r') used++;
    if (text[used] == '\n') used++;
    cli_run_line(c, text, length);
    return (int)used;
}

// A line that did not parse is told with where it is: the interpreter's own
// answer names neither the file nor the line, and the local one says nothing.
// A line that parsed but failed (its operation left a reason in errorText)
// is counted too, and in batch mode told with where it is.
static void report_rejected(rk_state *st, cli *c, const char *name, unsigned number, std::string &line)
{
    cli_conn *r = c ? (cli_conn *)c->user : nullptr;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (r && r->rejected) {
        // A console that ran the file hears it; the local interpreter's
        // reports go to the standard error stream.
        // A refused long line is told by its start.
        if (line.size() > 80) line = line.substr(0, 80) + "...";
        std::string report = std::string(name ? name : "(commands)") + ":" + std::to_string(number) +
                             ": cannot parse: " + line;
        if (c->problem[0]) report += std::string(" (") + c->problem + ")";
        orkal_message(r->state, 1, "%s", report.c_str());
        if (r->conn)
            cli_printf(c, "%s\r\n", report.c_str());
        else
            fprintf(stderr, "%s\n", report.c_str());
        st->sources.failures++;
    } else if (st->errorText[0] || (r && r->failed)) {
        // cl_fail has told it with where it stands; a failure only an
        // operation reported is told here in batch runs.
        if (st->sources.batch && !(r && r->failed))
            fprintf(stderr, "%s:%u: failed: %s: %s\n", name ? name : "(commands)", number, line.c_str(), st->errorText);
        st->sources.failures++;
    }
    if (r) r->rejected = 0;
    st->errorText[0] = 0;
    line.clear();
}

// A line whose first character after blanks is "#": a comment, not fed.
static bool comment_line(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    return first != std::string::npos && text[first] == '#';
}

// How reading a line of a command file ended.
enum class line_read { none, line, limit };

// Reads the next line without its line end (a carriage return before the
// line feed too), keeping at most CLI_LINE_MAX + 1 of its characters: a
// longer line is read to its end all the same, for the next to start where
// it should, and is refused as too long. Nothing is read past `*left`
// bytes, so that a device or stream that never ends cannot hold the
// program; a line the limit cuts is not run.
static line_read read_line(FILE *file, std::string &line, size_t *left)
{
    line.clear();
    bool any = false;
    for (;;) {
        const int ch = getc_unlocked(file);
        if (ch == EOF) break;
        if (*left == 0) return line_read::limit;
        --*left;
        any = true;
        if (ch == '\n') break;
        if (line.size() <= CLI_LINE_MAX) line += (char)ch;
    }
    if (!line.empty() && line.back() == '\r' && line.size() <= CLI_LINE_MAX) line.pop_back();
    return any ? line_read::line : line_read::none;
}

int cli_load(rk_state *st, cli *c, FILE *file, const char *name)
{
    if (!c && st->sources.localConn) c = st->sources.localConn->cli;
    cli_conn *r = c ? (cli_conn *)c->user : nullptr;
    // Where a file running this one stands, for its later lines.
    const char *outerFile = r ? r->file : nullptr;
    const unsigned outerLine = r ? r->line : 0;
    unsigned number = 0;
    if (r) r->rejected = 0;
    // A frame that runs this file keeps its failures across the lines, each
    // line starting clean so that batch runs can count the lines that failed.
    const int failedBefore = r ? r->failed : 0;
    int failedAny = 0;
    size_t left = CL_FILE_LIMIT;
    std::string line;
    line_read got;
    while ((got = read_line(file, line, &left)) == line_read::line) {
        ++number;
        if (comment_line(line)) continue;
        st->errorText[0] = 0;  // what a line's command leaves here says it failed
        if (r) {
            r->failed = 0;
            r->file = name ? name : "(commands)";
            r->line = number;
        }
        if (c) cli_run_line(c, line.data(), line.size());
        failedAny |= r ? r->failed | r->rejected : 0;
        report_rejected(st, c, name, number, line);
    }
    const bool cut = got == line_read::limit;
    if (r) {
        r->failed = failedBefore | failedAny;
        r->file = outerFile;
        r->line = outerLine;
    }
    if (cut) {
        orkal_error(st, "%s: not read past %zu MiB, the most a command file may hold", name ? name : "(commands)",
                    CL_FILE_LIMIT >> 20);
        return 0;
    }
    return ferror(file) ? 0 : 1;
}

void *sv_connect(void *user, serv *, serv_conn *conn)
{
    cli_conn *r = (cli_conn *)calloc(1, sizeof(cli_conn));
    if (!r) return nullptr;
    r->conn = conn;
    r->cli = cli_init(cli_tab, cl_out, cl_complete, cl_exec, cl_error, r);
    if (!r->cli) {
        free(r);
        return nullptr;
    }
    r->state = (rk_state *)user;
    snprintf(r->name, sizeof r->name, "%s", conn->peer);
    return r;
}

int sv_input(serv *, serv_conn *conn, void *record, const unsigned char *bytes, int count)
{
    cli_conn *r = (cli_conn *)record;
    if (conn && conn->frameNext) {
        r->framing = 1;
        r->frameStatus = conn->frameNext == 2;
        conn->frameNext = 0;
    }
    sv_keys(r, bytes, count);
    return count;
}

void sv_disconnect(serv *, serv_conn *, void *record)
{
    cli_conn *r = (cli_conn *)record;
    cli_free(r->cli);
    free(r);
}
