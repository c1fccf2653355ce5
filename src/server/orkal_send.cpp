// orkal-send: a console on a running viewer's command server, or one command
// run from a script.
//
//   orkal-send [-a address] -p port               interactive console
//   orkal-send [-a address] -p port < script      run a command a line
//   orkal-send [-a address] -p port command...    run one command, print its output
//
// The console puts the terminal in raw mode, so every key (Ctrl-C included)
// goes to the server's line editor, and restores it on every way out. A
// command (given, or a line of a script) asks the server to frame its output
// with its status; only what lies between the frame lines is printed, with
// plain line feeds, and the exit status is 1 when a command failed.
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/server_telnet.h"

namespace
{

const char kUsage[] = "Usage: orkal-send [-a <address>] -p <port> [command ...]\n"
                      "  -a <a> Address of the viewer's command server (default: 127.0.0.1)\n"
                      "  -p <p> Port of the viewer's command server (its -p)\n"
                      "With a command, runs it and prints its output; without, opens a console, or runs\n"
                      "a command a line from a pipe. Exit status 1 when a command failed.\n";

struct termios savedTerm;
volatile sig_atomic_t termSaved = 0;

void restore_terminal()
{
    if (termSaved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerm);
}

void on_signal(int sig)
{
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

[[noreturn]] void die(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
void die(int status, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("orkal-send: ", stderr);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(status);
}

int connect_to(const char *address, const char *port)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int rc = getaddrinfo(address, port, &hints, &res);
    if (rc != 0) die(1, "cannot resolve %s: %s", address, gai_strerror(rc));
    int fd = -1, err = 0;
    for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) die(1, "cannot connect to %s port %s: %s", address, port, strerror(err));
    return fd;
}

void send_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            restore_terminal();
            die(1, "connection lost: %s", strerror(errno));
        }
        done += (size_t)n;
    }
}

void write_all(int fd, const char *bytes, size_t count)
{
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // the reader went away: nothing left to show
        bytes += n;
        count -= (size_t)n;
    }
}

// Takes telnet commands out of what the server sends; the server's offers
// need no answer, since the console already works a character at a time.
struct telnet_strip {
    int state = 0; // 0 data, 1 after IAC, 2 option byte, 3 subnegotiation, 4 IAC in it

    void take(const char *in, size_t count, std::string &out)
    {
        for (size_t i = 0; i < count; i++) {
            unsigned char b = (unsigned char)in[i];
            switch (state) {
            case 1:
                if (b == TN_IAC) out += (char)b;
                state = b >= TN_WILL && b <= TN_DONT ? 2 : b == TN_SB ? 3 : 0;
                if (b == TN_IAC) state = 0;
                break;
            case 2: state = 0; break;
            case 3: state = b == TN_IAC ? 4 : 3; break;
            case 4: state = b == TN_SE ? 0 : 3; break;
            default:
                if (b == TN_IAC)
                    state = 1;
                else
                    out += (char)b;
            }
        }
    }
};

// Reads what the server sends into `text`; 0 at the end of the stream.
int receive(int fd, telnet_strip &tn, std::string &text)
{
    char buf[65536];
    ssize_t n;
    do n = recv(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return 0;
    tn.take(buf, (size_t)n, text);
    return 1;
}

// The frame request that asks for the command's status on the End line.
const std::string kFrameStatus = {(char)TN_IAC, (char)TN_SB, (char)SERVER_TELNET_FRAME_STATUS, (char)TN_IAC,
                                  (char)TN_SE};

// Takes the next complete frame out of what the server sent (telnet taken
// out): the command's output with plain line ends, and whether it failed.
// Echo and prompts around the frames are dropped. False while no complete
// frame is in `text`.
bool next_frame(std::string &text, std::string &out, bool &failed)
{
    static const std::string begin = "\r\n--- Beginning of output ";
    size_t b = text.find(begin);
    size_t seq = b == std::string::npos ? b : text.find(" --- Seq ", b);
    size_t from = seq == std::string::npos ? seq : text.find(" ---\r\n", seq + 9);
    if (from == std::string::npos) return false;
    from += 6;
    std::string name = text.substr(b + begin.size(), seq - b - begin.size());
    std::string end = "\r\n--- End of output " + name + " --- Status ";
    size_t endAt = text.find(end, from);
    size_t word = endAt == std::string::npos ? endAt : endAt + end.size();
    size_t close = word == std::string::npos ? word : text.find(" ---\r\n", word);
    if (close == std::string::npos) return false;
    failed = text.compare(word, close - word, "ok") != 0;
    out.clear();
    for (size_t i = from; i < endAt; i++)
        if (!(text[i] == '\r' && i + 1 < endAt && text[i + 1] == '\n')) out += text[i];
    text.erase(0, close + 6);
    return true;
}

// Our end first, then the server's, so neither side resets the other.
void finish(int fd, telnet_strip &tn)
{
    shutdown(fd, SHUT_WR);
    pollfd p = {fd, POLLIN, 0};
    std::string rest;
    while (poll(&p, 1, 2000) > 0 && receive(fd, tn, rest)) rest.clear();
}

[[noreturn]] void closed_early(const std::string &text, bool framed)
{
    if (!framed && text.find("# ") != 0 && !text.empty())
        die(1, "the server closed the connection: %s", text.substr(0, text.find('\r')).c_str());
    die(1, "connection lost before the command finished");
}

// One command: its output on the standard output; exit status 1 when it failed.
int run_command(int fd, const std::string &command)
{
    send_all(fd, kFrameStatus + command + "\r");
    telnet_strip tn;
    std::string text, out;
    bool failed = false;
    while (!next_frame(text, out, failed))
        if (!receive(fd, tn, text)) closed_early(text, text.find("--- Beginning") != std::string::npos);
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    finish(fd, tn);
    return failed ? 1 : 0;
}

// A line of a script as the line editor should get it: blanks for tabs, no
// CR of a CR LF line end, none of the bytes the editor ignores (a line of
// them alone would run nothing and never be answered), no blanks at either
// end. Empty for a blank line or a comment ("#" first), which are not sent.
// A control byte would edit the line at the console instead of being part
// of it, so a line holding one is refused: *control says where.
std::string script_line(const std::string &raw, size_t *control)
{
    std::string line;
    *control = 0;
    const size_t end = !raw.empty() && raw.back() == '\r' ? raw.size() - 1 : raw.size();
    for (size_t i = 0; i < end; i++) {
        unsigned char b = (unsigned char)raw[i];
        if (b == '\t') line += ' ';
        else if (b >= 32 && b < 127) line += raw[i];
        else if (b < 32 || b == 127) *control = *control ? *control : i + 1;
    }
    size_t first = line.find_first_not_of(' '), last = line.find_last_not_of(' ');
    if (first == std::string::npos || line[first] == '#') return "";
    return line.substr(first, last - first + 1);
}

// Commands from a pipe, one a line: each is sent at once with its own frame
// request, and the answers are read as they come, so a long script runs at
// the server's pace. Prints each command's output; exit status 1 when any
// command failed or a line could not be sent.
int run_script(int fd)
{
    telnet_strip tn;
    std::string input, queued, text, out;
    size_t number = 0;  // lines read
    int waiting = 0;    // commands sent and not yet answered
    bool eof = false, failedAny = false;
    auto take_line = [&](const std::string &raw) {
        number++;
        size_t control;
        std::string line = script_line(raw, &control);
        if (line.empty()) return;
        if (control) {
            fprintf(stderr, "orkal-send: line %zu: control character at column %zu; a line runs as written\n",
                    number, control);
            failedAny = true;
            return;
        }
        if (line.find('?') != std::string::npos) {
            fprintf(stderr, "orkal-send: line %zu: \"?\" asks for help, which has no place in a script; use the console\n",
                    number);
            failedAny = true;
            return;
        }
        queued += kFrameStatus + line + "\r";
        waiting++;
    };
    for (;;) {
        pollfd p[2] = {{fd, (short)(POLLIN | (queued.empty() ? 0 : POLLOUT)), 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(p, eof ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            die(1, "poll: %s", strerror(errno));
        }
        if (!eof && p[1].revents) {
            char buf[65536];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                eof = true;
                if (!input.empty()) take_line(input);
                input.clear();
            } else {
                input.append(buf, (size_t)n);
                for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1))
                    take_line(input.substr(0, nl));
            }
        }
        if (!queued.empty() && (p[0].revents & POLLOUT)) {
            ssize_t n = send(fd, queued.data(), queued.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) queued.erase(0, (size_t)n);
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                die(1, "connection lost: %s", strerror(errno));
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            bool open = receive(fd, tn, text);
            bool failed = false;
            while (waiting > 0 && next_frame(text, out, failed)) {
                fwrite(out.data(), 1, out.size(), stdout);
                failedAny = failedAny || failed;
                waiting--;
            }
            fflush(stdout);
            if (!open) {
                if (waiting > 0 || !queued.empty() || !eof) {
                    fprintf(stderr, "orkal-send: the server closed the connection before every command ran\n");
                    return 1;
                }
                return failedAny ? 1 : 0;
            }
        }
        if (eof && waiting == 0 && queued.empty()) break;
    }
    finish(fd, tn);
    return failedAny ? 1 : 0;
}

void raw_terminal()
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedTerm) != 0) return;
    termSaved = 1;
    atexit(restore_terminal);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) signal(sig, on_signal);
    termios raw = savedTerm;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
}

// Keys go to the server as they are, a data byte 255 doubled as telnet wants.
std::string from_keyboard(const char *in, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        out += in[i];
        if ((unsigned char)in[i] == TN_IAC) out += in[i];
    }
    return out;
}

int console(int fd)
{
    raw_terminal();
    telnet_strip tn;
    pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int watched = 2;
    for (;;) {
        if (poll(p, (nfds_t)watched, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[0].revents) {
            std::string text;
            if (!receive(fd, tn, text)) break;
            write_all(STDOUT_FILENO, text.data(), text.size());
        }
        if (watched > 1 && p[1].revents) {
            char buf[4096];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) { // the terminal went away: the server ends the connection
                shutdown(fd, SHUT_WR);
                watched = 1;
                continue;
            }
            send_all(fd, from_keyboard(buf, (size_t)n));
        }
    }
    restore_terminal();
    fputs("\nConnection closed.\n", stderr);
    return 0;
}

bool valid_port(const char *text)
{
    if (!*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 5) return false;
    long v = strtol(text, nullptr, 10);
    return v >= 1 && v <= 65535;
}

} // namespace

int main(int argc, char **argv)
{
    const char *address = "127.0.0.1", *port = nullptr;
    int c;
    while ((c = getopt(argc, argv, "+a:p:h")) != -1) {
        switch (c) {
        case 'a': address = optarg; break;
        case 'p': port = optarg; break;
        case 'h': fputs(kUsage, stdout); return 0;
        default: fputs(kUsage, stderr); return 2;
        }
    }
    if (!port) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!valid_port(port)) die(2, "bad port %s: give a number from 1 to 65535", port);
    std::string command;
    for (int i = optind; i < argc; i++) {
        if (i > optind) command += ' ';
        command += argv[i];
    }
    for (char &ch : command) {
        if (ch == '\t') ch = ' ';
        const unsigned char b = (unsigned char)ch;
        if (b < 32 || b == 127 || b == '?')
            die(2, "a command is one line of printable text without \"?\" (help is in the console)");
    }
    int fd = connect_to(address, port);
    if (optind < argc) return run_command(fd, command);
    return isatty(STDIN_FILENO) ? console(fd) : run_script(fd);
}
