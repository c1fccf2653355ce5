// Command interpreter: byte input, parsing against the command table, help,
// completion, token queries and contexts. The line editor is cli_screen.cpp.
#include "cli/cli.h"
#include "cli/cli_screen.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/clidata.h"

// Work copy of a parse: the joined line (at most 2046 characters) plus room
// for a completion to extend the last word in place.
constexpr unsigned WORK_CHARS = CLI_LINE_ALLOC - 2;
constexpr unsigned WORK_SIZE = WORK_CHARS + 1 + CLI_COMPLETE_ROOM + 16;

// ---------------------------------------------------------------- output

int cli_write(cli *c, const char *bytes, unsigned count)
{
    if (c->quiet || !c->output) return 1;
    return c->output(c, c->user, bytes, count);
}

int cli_out(cli *c, const char *text)
{
    return cli_write(c, text, (unsigned)strlen(text));
}

int cli_out_char(cli *c, char ch)
{
    return cli_write(c, &ch, 1);
}

int cli_prompt(cli *c)
{
    return cli_out(c, c->prompt);
}

int cli_printf(cli *c, const char *format, ...)
{
    char buffer[CLI_PRINTF_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buffer, sizeof buffer, format, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (n > (int)sizeof buffer - 1) n = sizeof buffer - 1;
    if (!c->output) return 0;
    return c->output(c, c->user, buffer, (unsigned)n);
}

void cli_set_prompt(cli *c, const char *text)
{
    snprintf(c->prompt, sizeof c->prompt, "%s", text);
}

const char *cli_skip_blanks(const char *text)
{
    while (*text == ' ')
        text++;
    return text;
}

// ---------------------------------------------------------------- life cycle

cli *cli_init(const unsigned char *tree, cli_output_fn output, cli_complete_fn complete,
              cli_execute_fn execute, cli_error_fn error, void *user)
{
    cli *r;
    RK_ALLOC(r = (cli *)calloc(1, sizeof(cli)), "(r = (struct cli*) malloc(sizeof(struct cli)))", "cli", 573);
    r->tree = tree;
    r->alloc_len = CLI_LINE_ALLOC;
    r->max_tokens = CLI_MAX_TOKENS;
    RK_ALLOC(r->buffer = (unsigned char *)malloc(r->alloc_len + CLI_MAX_TOKEN_LEN + 16),
             "(r->buffer = (unsigned char*) malloc(r->alloc_len + CLI_MAX_TOKEN_LEN + 16))", "cli", 590);
    RK_ALLOC(r->token_tab = (struct cli_token *)calloc(r->max_tokens, sizeof(struct cli_token)),
             "(r->token_tab = (struct cli_token*) malloc(sizeof(struct cli_token) * r->max_tokens))", "cli",
             591);
    r->buffer[0] = 0;
    r->output = output;
    r->complete = complete;
    r->execute = execute;
    r->error = error;
    r->user = user;
    cli_set_prompt(r, "# ");
    cli_prompt(r);
    return r;
}

void cli_free(cli *c)
{
    if (!c) return;
    for (unsigned i = 0; i < c->hist_count; i++)
        free(c->hist_ent[i]);
    free(c->hist_ent);
    for (unsigned i = 0; i < c->ctx_pos; i++) {
        free(c->ctx[i].b);
        free(c->ctx[i].return_prompt);
    }
    free(c->token_tab);
    free(c->buffer);
    free(c);
}

// ---------------------------------------------------------------- contexts

void cli_enter_context(cli *c)
{
    if (c->ctx_pos >= CLI_MAX_CONTEXTS) return;
    cli_context &x = c->ctx[c->ctx_pos];
    RK_ALLOC(x.b = strdup((char *)c->buffer), "(cli->ctx[cli->ctx_pos].b = strdup((char*) cli->buffer))",
             "cli", 183);
    RK_ALLOC(x.return_prompt = strdup(c->prompt),
             "(cli->ctx[cli->ctx_pos].return_prompt = strdup((char*) cli->prompt))", "cli", 184);
    c->ctx_pos++;
}

int cli_exit_context(cli *c)
{
    if (c->ctx_pos == 0) return 0;
    cli_context &x = c->ctx[--c->ctx_pos];
    cli_set_prompt(c, x.return_prompt);
    free(x.b);
    free(x.return_prompt);
    x.b = x.return_prompt = nullptr;
    return 1;
}

void cli_set_context(cli *c, const unsigned char *tree)
{
    c->tree = tree;
}

// ---------------------------------------------------------------- tokens

struct cli_token *cli_token_within(cli *c, unsigned code, const struct cli_token *after, unsigned count)
{
    unsigned i = after ? (unsigned)(after - c->token_tab) + 1 : 0;
    for (; i < c->n_tokens && count > 0; i++, count--) {
        struct cli_token *t = &c->token_tab[i];
        if (t->code == code) return t;
        if (t->flags & CLI_TOKEN_FENCE) break;
    }
    return nullptr;
}

struct cli_token *cli_token_next(cli *c, unsigned code, const struct cli_token *after)
{
    return cli_token_within(c, code, after, CLI_MAX_TOKENS);
}

struct cli_token *cli_token(cli *c, unsigned code)
{
    return cli_token_next(c, code, nullptr);
}

const char *cli_token_str(cli *c, unsigned code, const char *def)
{
    const struct cli_token *t = cli_token(c, code);
    return t ? (const char *)t->value : def;
}

long cli_token_num(cli *c, unsigned code, long def)
{
    const struct cli_token *t = cli_token(c, code);
    return t ? (long)t->value : def;
}

int cli_token_last(cli *c, unsigned code)
{
    const struct cli_token *t = cli_token(c, code);
    return t && (t->flags & CLI_TOKEN_LAST) ? 1 : 0;
}

void cli_fence(cli *, struct cli_token *token)
{
    token->flags |= CLI_TOKEN_FENCE;
}

// ---------------------------------------------------------------- help

int cli_help(cli *c, const unsigned char *list)
{
    if (c->quiet) return 0;
    cli_out(c, "\r\n");
    for (rk_clinode n = cli_node_read(list, 0); n.length; n = cli_node_read(list, cli_node_next(n))) {
        char name[256];
        if (cli_node_has_keyword(n.type))
            snprintf(name, sizeof name, "%.*s", (int)n.keywordLength, n.keyword);
        else
            snprintf(name, sizeof name, "%s", cli_node_placeholder(n.type));
        if (name[0] == '$') continue;
        char line[600];
        int len = snprintf(line, sizeof line, "  %-16s %.*s\r\n", name, (int)n.helpLength, n.help);
        cli_write(c, line, (unsigned)len);
    }
    cli_prompt(c);
    cli_write(c, (const char *)c->buffer, c->len);
    // Back to where the cursor was, so that the terminal and the line agree.
    for (unsigned i = c->cursor; i < c->len; i++)
        cli_out_char(c, '\b');
    return 1;
}

// ---------------------------------------------------------------- parsing

void cli_parse_append(char *work, unsigned *position, unsigned *room, const char *text)
{
    if (*room == 0) return;
    size_t n = strlen(text);
    if (n > *room - 1) n = *room - 1;
    memcpy(work + *position, text, n);
    *position += (unsigned)n;
    *room -= (unsigned)n;
    if (*room > 1) {
        work[(*position)++] = ' ';
        (*room)--;
    }
    work[*position] = 0;
}

// Builds the work copy: the lines of the entered contexts, oldest first, then
// the current line, joined by single blanks, at most 2046 characters.
static void parse_work_copy(cli *c, char *work)
{
    unsigned pos = 0, room = WORK_CHARS + 1;
    work[0] = 0;
    for (unsigned i = 0; i < c->ctx_pos; i++)
        cli_parse_append(work, &pos, &room, c->ctx[i].b);
    unsigned n = c->len < room - 1 ? c->len : room - 1;
    memcpy(work + pos, c->buffer, n);
    work[pos + n] = 0;
}

// A number word converts completely with base detection; out-of-range values
// saturate at the 32-bit range a token value is read back as.
static bool parse_number(const char *word, unsigned len, long *out)
{
    char *end;
    long v = strtol(word, &end, 0);
    if (end != word + len) return false;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *out = v;
    return true;
}

static void parse_add_token(cli *c, uint16_t code, intptr_t value)
{
    struct cli_token &t = c->token_tab[c->n_tokens++];
    t.code = code;
    t.flags = 0;
    t.index = 0;
    t.value = value;
}

// Inserts text as if typed, with echo.
static void insert_text(cli *c, const char *text, size_t n)
{
    for (size_t i = 0; i < n; i++)
        cli_s_insert(c, text[i]);
}

static void parse_complete(cli *c, const rk_clinode &matched, unsigned wordLen)
{
    if (c->cursor == 0 || c->buffer[c->cursor - 1] == ' ') return;
    bool blankAtCursor = c->buffer[c->cursor] == ' ';
    if (matched.type == CLI_NODE_WORD || matched.type == CLI_NODE_STRING) {
        if (!c->complete) return;
        char *text = (char *)c->token_tab[c->n_tokens - 1].value;
        if (!c->complete(c, c->user, matched.code, text, CLI_COMPLETE_ROOM)) return;
        text[CLI_COMPLETE_ROOM - 1] = 0; // a callback that overran its room is cut there
        size_t n = strlen(text);
        if (n <= wordLen) return;
        if (blankAtCursor && text[n - 1] == ' ') n--;
        insert_text(c, text + wordLen, n - wordLen);
    } else if (cli_node_has_keyword(matched.type)) {
        if (matched.keywordLength > wordLen)
            insert_text(c, matched.keyword + wordLen, matched.keywordLength - wordLen);
        if (!blankAtCursor) cli_s_insert(c, ' ');
    }
}

// ---------------------------------------------------------------- what was not understood

// Edits between two words, in lower case: insertions, deletions, changes and
// swaps of two neighbouring letters ("veiw" is one swap from "view").
static unsigned word_distance(const std::string &a, const std::string &b)
{
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<unsigned>> d(n + 1, std::vector<unsigned>(m + 1));
    for (size_t i = 0; i <= n; i++) d[i][0] = (unsigned)i;
    for (size_t j = 0; j <= m; j++) d[0][j] = (unsigned)j;
    for (size_t i = 1; i <= n; i++)
        for (size_t j = 1; j <= m; j++) {
            unsigned cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

static std::string lower(std::string s)
{
    for (char &ch : s) ch = (char)tolower((unsigned char)ch);
    return s;
}

// A word as the problem quotes it: cut when it is long.
static std::string quoted(const char *text, size_t length)
{
    std::string s(text, std::min<size_t>(length, 40));
    if (length > 40) s += "...";
    return "\"" + s + "\"";
}

// "a", "a or b", "a, b or c".
static std::string either(const std::vector<std::string> &words)
{
    std::string s;
    for (size_t i = 0; i < words.size(); i++) {
        if (i) s += i + 1 == words.size() ? " or " : ", ";
        s += words[i];
    }
    return s;
}

// Keywords of a list close to the word: its case mistaken, a letter or two
// wrong, missing, extra or swapped, also in an abbreviation (the word against
// the keyword's beginning). The closest ones, at most three. A word of one or
// two letters has too little to go on for a typo: only its case can be
// wrong; a long one is no keyword mistyped.
static std::vector<std::string> close_keywords(const unsigned char *list, const std::string &word)
{
    const std::string w = lower(word);
    if (w.size() > 32) return {};
    const unsigned most = w.size() <= 2 ? 0 : std::max<unsigned>(1, (unsigned)w.size() / 3);
    unsigned best = most + 1;
    std::vector<std::string> found;
    for (rk_clinode n = cli_node_read(list, 0); n.length; n = cli_node_read(list, cli_node_next(n))) {
        if (!cli_node_has_keyword(n.type) || n.keyword[0] == '$') continue;
        std::string k(n.keyword, n.keywordLength);
        unsigned d = word_distance(w, k);
        if (w.size() < k.size()) d = std::min(d, word_distance(w, k.substr(0, w.size())));
        if (d > most) continue;
        if (d < best) {
            best = d;
            found.clear();
        }
        if (d == best && found.size() < 3) found.push_back(k);
    }
    return found;
}

// What the list takes, for a word that fits none of it and nothing near.
static std::string expected(const unsigned char *list)
{
    std::vector<std::string> keywords;
    const char *argument = nullptr;
    for (rk_clinode n = cli_node_read(list, 0); n.length; n = cli_node_read(list, cli_node_next(n))) {
        if (cli_node_has_keyword(n.type)) {
            if (n.keyword[0] != '$') keywords.emplace_back(n.keyword, n.keywordLength);
        } else if (n.type == CLI_NODE_NUMBER) {
            argument = "a number";
        }
    }
    if (keywords.size() > 12) {
        keywords.resize(12);
        keywords.push_back("...");
    }
    if (argument) keywords.push_back(argument);
    if (keywords.empty()) return "nothing more";
    return keywords.size() == 1 ? keywords[0] : "one of " + either(keywords);
}

// Says in c->problem why the line is rejected at `word`: not understood, or
// fitting several keywords of `list`; and where, after the words before it.
static void describe_problem(cli *c, const unsigned char *list, const char *work, const char *word, unsigned wordLen,
                             bool ambiguous)
{
    std::string before(work, (size_t)(word - work));
    std::replace(before.begin(), before.end(), '\0', ' ');  // where word arguments were cut off
    while (!before.empty() && before.back() == ' ') before.pop_back();
    before.erase(0, std::min(before.find_first_not_of(' '), before.size()));
    std::string where = before.empty() ? "" : " after " + quoted(before.data(), before.size());
    std::string text;
    if (ambiguous) {
        std::vector<std::string> fits;
        for (rk_clinode n = cli_node_read(list, 0); n.length; n = cli_node_read(list, cli_node_next(n)))
            if (cli_node_has_keyword(n.type) && n.keyword[0] != '$' && n.keywordLength >= wordLen &&
                memcmp(n.keyword, word, wordLen) == 0)
                fits.emplace_back(n.keyword, n.keywordLength);
        text = quoted(word, wordLen) + where + " could be " + either(fits);
    } else {
        std::vector<std::string> near = close_keywords(list, std::string(word, wordLen));
        text = quoted(word, wordLen) + " not understood" + where + "; ";
        text += near.empty() ? "expected " + expected(list) : "did you mean " + either(near) + "?";
    }
    snprintf(c->problem, sizeof c->problem, "%s", text.c_str());
}

// Whether the word is a whole keyword of the list: it then means that one,
// even where it also begins a longer keyword ("select", "selection").
static bool whole_keyword(const unsigned char *list, const char *word, unsigned wordLen)
{
    for (rk_clinode n = cli_node_read(list, 0); n.length; n = cli_node_read(list, cli_node_next(n)))
        if (cli_node_has_keyword(n.type) && n.keywordLength == wordLen && memcmp(n.keyword, word, wordLen) == 0)
            return true;
    return false;
}

// Says in c->problem that the line goes on at `rest` where it may not.
static void describe_extra(cli *c, const char *work, const char *rest, const char *why)
{
    std::string before(work, (size_t)(rest - work));
    std::replace(before.begin(), before.end(), '\0', ' ');
    while (!before.empty() && before.back() == ' ') before.pop_back();
    before.erase(0, std::min(before.find_first_not_of(' '), before.size()));
    const size_t length = strcspn(rest, " ");
    std::string text = quoted(rest, length) + " not understood after " + quoted(before.data(), before.size()) + "; " + why;
    snprintf(c->problem, sizeof c->problem, "%s", text.c_str());
}

static int parse_finish(cli *c, int mode, const unsigned char *list, const rk_clinode *last, unsigned wordLen)
{
    if (mode == CLI_MODE_HELP) return cli_help(c, list);
    if (mode == CLI_MODE_COMPLETE) {
        if (last) parse_complete(c, *last, wordLen);
        return 0;
    }
    for (unsigned i = 0; i < c->n_tokens; i++) {
        c->token_tab[i].index = (uint8_t)i;
        c->token_tab[i].flags = 0;
    }
    if (c->n_tokens) c->token_tab[c->n_tokens - 1].flags = CLI_TOKEN_LAST;
    if (c->execute) c->execute(c, c->user);
    return 1;
}

int cli_parse(cli *c, int mode)
{
    char work[WORK_SIZE];
    c->n_tokens = 0;
    if (mode == CLI_MODE_EXECUTE) c->problem[0] = 0;
    const unsigned char *list = c->tree;
    parse_work_copy(c, work);

    char *p = work;
    rk_clinode matched{};
    bool haveMatch = false;
    unsigned wordLen = 0;
    for (;;) {
        p = (char *)cli_skip_blanks(p);
        if (!*p) break;
        if (c->n_tokens >= c->max_tokens) {
            if (mode != CLI_MODE_EXECUTE) break;
            describe_extra(c, work, p, "a command holds at most 64 words");
            return 0;
        }
        char *word = p;
        char *end = strchr(word, ' ');
        if (!end) end = word + strlen(word);
        wordLen = (unsigned)(end - word);

        haveMatch = false;
        bool ambiguous = false;
        const bool exact = whole_keyword(list, word, wordLen);
        for (rk_clinode n = cli_node_read(list, 0); n.length; n = cli_node_read(list, cli_node_next(n))) {
            intptr_t value = 0;
            switch (n.type) {
            case CLI_NODE_KEYWORD:
            case CLI_NODE_VALUED:
                if (n.keywordLength < wordLen || n.keyword[0] == '$' || memcmp(n.keyword, word, wordLen) != 0)
                    continue;
                if (exact && n.keywordLength != wordLen) continue;
                // A keyword that fits a word another node has taken makes it
                // ambiguous; argument nodes only take a word nothing has taken.
                if (haveMatch) ambiguous = true;
                value = n.value;
                break;
            case CLI_NODE_STRING:
            case CLI_NODE_WORD: value = (intptr_t)word; break;
            case CLI_NODE_NUMBER: {
                long v;
                if (!parse_number(word, wordLen, &v)) continue;
                value = v;
                break;
            }
            default: continue;
            }
            if (haveMatch) continue;
            parse_add_token(c, n.code, value);
            if (n.type == CLI_NODE_WORD && *end) *end++ = 0; // the blank after the word becomes its end
            matched = n;
            haveMatch = true;
        }
        if (ambiguous) {
            if (mode != CLI_MODE_EXECUTE) return cli_help(c, list);
            describe_problem(c, list, work, word, wordLen, true);
            return 0;
        }
        if (!haveMatch) {
            if (mode == CLI_MODE_EXECUTE) describe_problem(c, list, work, word, wordLen, false);
            return 0;
        }
        if (matched.child == CLI_NO_CHILD) {
            if (mode == CLI_MODE_HELP) return 1;
            // A string takes the rest of the line; after any other last word
            // the line must end, or it says something the command does not.
            const char *rest = cli_skip_blanks(end);
            if (mode == CLI_MODE_EXECUTE && matched.type != CLI_NODE_STRING && *rest) {
                describe_extra(c, work, rest, "the command is complete before it");
                return 0;
            }
            break;
        }
        list = c->tree + matched.child;
        p = end;
    }
    return parse_finish(c, mode, list, haveMatch ? &matched : nullptr, wordLen);
}

int cli_check(const unsigned char *tree, const char *line, char *why, unsigned size)
{
    cli *c = cli_init(tree, nullptr, nullptr, nullptr, nullptr, nullptr);
    c->quiet = 1;
    cli_run_line(c, line, strlen(line));
    int ok = c->problem[0] == 0;
    if (size) snprintf(why, size, "%s", c->problem);
    cli_free(c);
    return ok;
}

// ---------------------------------------------------------------- input

// A line that runs nothing: the error callback says so, or without one it
// is printed with why.
static void refuse_line(cli *c, const char *message)
{
    if (c->error) {
        c->error(c, c->user, message);
        return;
    }
    cli_out(c, message);
    if (c->problem[0]) {
        cli_out(c, c->problem);
        cli_out(c, "\r\n");
    }
}

// End of line: the command runs while the line is still in the buffer.
// Only a typed line goes into the history.
static void line_end(cli *c, bool typed)
{
    cli_out(c, "\r\n");
    c->cursor = c->len;
    if (c->len == 0 && !c->overflow) {
        cli_prompt(c);
        return;
    }
    if (typed) cli_hist_add(c);
    int ok;
    const char *message = "Unambigious command!\r\n";
    if (c->overflow) {
        snprintf(c->problem, sizeof c->problem, "the line is longer than the limit of %u characters", CLI_LINE_MAX);
        message = "Line refused!\r\n";
        ok = 0;
    } else {
        ok = cli_parse(c, CLI_MODE_EXECUTE);
    }
    c->len = c->cursor = 0;
    c->buffer[0] = 0;
    c->overflow = 0;
    if (!ok) refuse_line(c, message);
    cli_prompt(c);
}

void cli_run_line(cli *c, const char *text, size_t length)
{
    c->len = c->cursor = 0;
    c->buffer[0] = 0;
    c->overflow = 0;
    c->problem[0] = 0;
    if (length > CLI_LINE_MAX) {
        c->overflow = 1;
        line_end(c, false);
        return;
    }
    for (size_t i = 0; i < length; i++) {
        const unsigned char b = (unsigned char)text[i];
        if (b == '\t') {
            c->buffer[i] = ' ';
        } else if (b < 32 || b == 127) {
            snprintf(c->problem, sizeof c->problem, "control character 0x%02x at column %zu", b, i + 1);
            c->buffer[0] = 0;
            c->n_tokens = 0;
            refuse_line(c, "Line refused!\r\n");
            return;
        } else {
            c->buffer[i] = b;
        }
    }
    c->buffer[length] = 0;
    c->len = c->cursor = (unsigned)length;
    line_end(c, false);
}

int cli_input(cli *c, const unsigned char *bytes, int count)
{
    for (int i = 0; i < count; i++) {
        unsigned char b = bytes[i];
        switch (b) {
        case 1: cli_s_bol(c); break;
        case 2: cli_s_rev(c); break;
        case 3:
        case 21: cli_s_erase(c); break;
        case 4: cli_s_del(c); break;
        case 5: cli_s_eol(c); break;
        case 6: cli_s_fwd(c); break;
        case 8:
        case 127: cli_s_backspace(c); break;
        case 9:
            if (!c->quiet) cli_parse(c, CLI_MODE_COMPLETE);
            break;
        case 11: cli_s_kline(c); break;
        case 13: line_end(c, true); break;
        case 23: cli_s_backspace_word(c); break;
        case '?':
            if (!c->quiet) cli_parse(c, CLI_MODE_HELP);
            break;
        default:
            if (b >= 32 && b <= 126) cli_s_insert(c, (char)b);
            break;
        }
    }
    c->buffer[c->len] = 0;
    return count;
}
