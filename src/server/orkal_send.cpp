// orkal-send: a console on a running viewer's command server, or one command
// run from a script.
//
//   orkal-send [-a address] -p port               interactive console
//   orkal-send [-a address] -p port command...    run one command, print its output
//
// The console puts the terminal in raw mode, so every key (Ctrl-C included)
// goes to the server's line editor, and restores it on every way out. A
// single command asks the server to frame its output and prints only what
// lies between the frame lines, with plain line feeds.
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
                      "With a command, runs it and prints its output; without, opens a console.\n";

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

int run_command(int fd, const std::string &command)
{
    static const std::string frame = {(char)TN_IAC, (char)TN_SB, (char)SERVER_TELNET_FRAME, (char)TN_IAC,
                                      (char)TN_SE};
    send_all(fd, frame + command + "\r");
    const std::string begin = "\r\n--- Beginning of output ";
    telnet_strip tn;
    std::string text, end;
    size_t from = std::string::npos; // where the output starts once the Beginning line is in
    size_t endAt = std::string::npos;
    while (endAt == std::string::npos) {
        if (!receive(fd, tn, text)) {
            if (from == std::string::npos && text.find("# ") != 0 && !text.empty())
                die(1, "the server closed the connection: %s", text.substr(0, text.find('\r')).c_str());
            die(1, "connection lost before the command finished");
        }
        if (from == std::string::npos) {
            size_t b = text.find(begin);
            size_t seq = b == std::string::npos ? b : text.find(" --- Seq ", b);
            size_t eol = seq == std::string::npos ? seq : text.find("---\r\n", seq + 9);
            if (eol == std::string::npos) continue;
            std::string name = text.substr(b + begin.size(), seq - b - begin.size());
            end = "\r\n--- End of output " + name + " ---\r\n";
            from = eol + 5;
        }
        endAt = text.find(end, from);
    }
    std::string out;
    for (size_t i = from; i < endAt; i++)
        if (!(text[i] == '\r' && i + 1 < endAt && text[i + 1] == '\n')) out += text[i];
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
    // Our end first, then the server's, so neither side resets the other.
    shutdown(fd, SHUT_WR);
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, 2000) > 0 && receive(fd, tn, text)) text.clear();
    return 0;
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

// Keys go to the server as they are; piped lines end in a carriage return,
// which the line editor executes on.
std::string from_keyboard(const char *in, size_t count, bool piped)
{
    std::string out;
    for (size_t i = 0; i < count; i++) {
        char ch = in[i];
        if (piped && ch == '\r') continue;
        if (piped && ch == '\n') ch = '\r';
        out += ch;
        if ((unsigned char)ch == TN_IAC) out += ch;
    }
    return out;
}

int console(int fd)
{
    bool piped = !isatty(STDIN_FILENO);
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
            if (n <= 0) { // end of the piped input: the server ends the connection
                shutdown(fd, SHUT_WR);
                watched = 1;
                continue;
            }
            send_all(fd, from_keyboard(buf, (size_t)n, piped));
        }
    }
    restore_terminal();
    if (!piped) fputs("\nConnection closed.\n", stderr);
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
    for (unsigned char ch : command)
        if (ch < 32 || ch == 127 || ch == '?')
            die(2, "a command is one line of printable text without \"?\" (help is in the console)");
    int fd = connect_to(address, port);
    return optind < argc ? run_command(fd, command) : console(fd);
}
