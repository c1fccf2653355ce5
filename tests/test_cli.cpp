// Interpreter: the tokens command lines produce against the command table,
// the exact bytes echoed for editing keys, help and completion, history and
// contexts. The execute callback here records the tokens instead of running
// them, so these tests need no window.
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/cli_screen.h"
#include "cli/clidata.h"
#include "support.h"

namespace
{

// Describes the tokens of the current command: "14" for a keyword, "47=3"
// for a valued keyword, "56#8" for a number, "7'1.5'" for a word or string.
// The node each token came from is found again by walking the tree along the
// tokens (trying every node with the code, as several share code 2), which
// also checks that the tokens form a path through the tree.
bool describe_from(cli *c, unsigned i, uint32_t list, std::string &s)
{
    // Every token has found its node. This test comes before any read of list, so the last token
    // may pass on CLI_NO_CHILD without it being used as a position in the tree.
    if (i == c->n_tokens) return true;
    const struct cli_token &t = c->token_tab[i];
    for (rk_clinode n = cli_node_read(c->tree, list); n.length;
         n = cli_node_read(c->tree, cli_node_next(n))) {
        // Valued keywords of one list can share a code and differ only in value, as 147=1 and
        // 147=4 after "flag set" do, so a valued node must match in both.
        if (n.code != t.code || (n.type == CLI_NODE_VALUED && n.value != t.value)) continue;
        std::string d = std::to_string(t.code);
        // The token's value depends on the node's type: a number token holds the number itself,
        // while a word or string token holds a pointer to its text. The cast below is therefore
        // right for those two types only.
        switch (n.type) {
        case CLI_NODE_VALUED: d += "=" + std::to_string(t.value); break;
        case CLI_NODE_NUMBER: d += "#" + std::to_string(t.value); break;
        case CLI_NODE_WORD:
        case CLI_NODE_STRING: d += "'" + std::string((const char *)t.value) + "'"; break;
        default: break;
        }
        std::string rest;
        // More tokens follow but this node leads nowhere, so the search goes on with the next node
        // of the same code.
        if (i + 1 < c->n_tokens && n.child == CLI_NO_CHILD) continue;
        // s is written only when the rest of the path was found as well. A failed branch leaves
        // the caller's text alone and the loop can try another node.
        if (describe_from(c, i + 1, n.child, rest)) {
            s = rest.empty() ? d : d + " " + rest;
            return true;
        }
    }
    return false;
}

std::string describe_tokens(cli *c)
{
    std::string s;
    // Position 0 is the root list. A command without tokens counts as a path and gives "", which
    // is what the row of blanks in the token table expects.
    return describe_from(c, 0, 0, s) ? s : "<not a path>";
}

// An interpreter whose output, commands and errors are captured.
struct Interp {
    cli *c = nullptr;
    std::string out;
    std::vector<std::string> commands; // describe_tokens of every executed command
    std::vector<std::string> errors;
    std::vector<uint8_t> lastFlags; // flags of the last command's tokens

    static int on_output(cli *, void *user, const char *text, unsigned length)
    {
        // The text is appended by its length, so it need not end in a zero.
        static_cast<Interp *>(user)->out.append(text, length);
        return 1;
    }
    static void on_execute(cli *c, void *user)
    {
        Interp *self = static_cast<Interp *>(user);
        // The tokens are turned into text while the command runs, because the line has been
        // emptied by the time feed returns.
        self->commands.push_back(describe_tokens(c));
        self->lastFlags.clear();
        for (unsigned i = 0; i < c->n_tokens; i++) {
            EXPECT_EQ(c->token_tab[i].index, i);
            self->lastFlags.push_back(c->token_tab[i].flags);
        }
    }
    static void on_error(cli *, void *user, const char *message)
    {
        static_cast<Interp *>(user)->errors.push_back(message);
    }

    explicit Interp(bool withError = true, const unsigned char *tree = cli_tab)
    {
        // The callbacks cast the user pointer back to this object. cli_init already writes the
        // first prompt through on_output, so out must exist by now, as members do before a
        // constructor's body runs. Without an error callback, parse errors go to the output
        // instead.
        c = cli_init(tree, on_output, nullptr, on_execute, withError ? on_error : nullptr, this);
    }
    ~Interp() { cli_free(c); }
    // A copy would free the same interpreter twice, and the callbacks would go on filling the
    // first object.
    Interp(const Interp &) = delete;
    Interp &operator=(const Interp &) = delete;

    void feed(const std::string &bytes)
    {
        // The length is passed explicitly, so a zero byte reaches the editor like any other byte.
        cli_input(c, (const unsigned char *)bytes.data(), (int)bytes.size());
    }
    std::string line() const { return std::string((const char *)c->buffer, c->len); }
    // Output produced by feeding `bytes`.
    std::string echo(const std::string &bytes)
    {
        // Drops earlier output, such as the first prompt, so the result holds only what these
        // bytes caused.
        out.clear();
        feed(bytes);
        return out;
    }
};

// ------------------------------------------------------------------ tokens

struct TokenCase {
    const char *line;
    const char *tokens; // null: the line must be rejected
};

void PrintTo(const TokenCase &c, std::ostream *os)
{
    *os << '"' << c.line << '"';
}

// Numbers follow the C prefixes: 0X1f is 31, 010 is octal and gives 8, and 08 is refused because 8
// is no octal digit. A number out of range stops at the end of the int range, so 99999999999
// becomes 2147483647. Keywords may be cut as long as one match is left: "exi" runs, but "ex" could
// be exit or exec.
const TokenCase kTokenCases[] = {
    {"cam adv", "1 14"},
    {"camera advance", "1 14"},
    {"   cam    adv  ", "1 14"},
    {"camera advance by 2.5", "1 14 2 12'2.5'"},
    {"camera advance now", nullptr},
    {"camera log now", nullptr},  // words after a complete command
    {"camera look left", "1 20 21"},
    {"camera left", "1 16"},
    {"camera slightly slightly advance", "1 13 13 14"},
    {"camera set 1.5 2.5 3.5 10.0 -5.0", "1 6 7'1.5' 8'2.5' 9'3.5' 10'10.0' 11'-5.0'"},
    {"camera set 1 2", "1 6 7'1' 8'2'"},
    {"ex", nullptr},
    {"exi", "145"},
    {"exit", "145"},
    {"exit now please", nullptr},
    {"exec file.txt", "2 146'file.txt'"},
    {"exec file.txt ", "2 146'file.txt '"},
    {"exec  my file.txt", "2 146'my file.txt'"},
    {"zork", nullptr},
    {"camera zork", nullptr},
    {"model 0 display points", "2 56#0 86 90"},
    {"model 0x1 display points", "2 56#1 86 90"},
    {"model 0X1f display points", "2 56#31 86 90"},
    {"model 010 display points", "2 56#8 86 90"},
    {"model 01x display points", nullptr},
    {"model 08 display points", nullptr},
    {"model 0x display points", nullptr},
    {"model - display points", nullptr},
    {"model -3 display none", "2 56#-3 86 89"},
    {"model +7 display faces", "2 56#7 86 91"},
    {"model 99999999999 display none", "2 56#2147483647 86 89"},
    {"model -99999999999 display none", "2 56#-2147483648 86 89"},
    {"model 0 d", "2 56#0 86"}, // only "display" starts with d; the line ends before its list
    {"view switch caver", "41 2 47=3"},
    {"view switch c", nullptr},
    {"view zoom in by 2", "41 27 48 2 49'2'"},
    {"view fog slightly out", "41 52 13 50"},
    {"light drag", "136 37"},
    {"bind hold w camera advance", "2 31 29'w' 30'camera advance'"},
    {"bind drag shift shift left x-axis 0.5 camera-yaw", "2 2 33 33 34=1 35=0 36'0.5' 37=2"},
    {"bind drag right y-axis -1 measure", "2 2 34=2 35=1 36'-1' 37=9"},
    {"keymap nav bind press a camera advance", "2 39'nav' 2 28 29'a' 30'camera advance'"},
    {"keymap activate nav", "2 38 39'nav'"},
    {"flag set fix-lmb keep-moving", "2 6 147=1 147=4"},
    {"flag toggle log-all", "2 149 147=2"},
    {"model 0 nvm camera next see", "2 56#0 98 101 106 115"},
    {"model 0 nvm camera next s", nullptr},
    {"model 0 nvm camera next set-active see", "2 56#0 98 101 106 110 115"},
    {"model 0 nvm camera next show planar-points matching", nullptr},
    {"model 0 nvm camera next show planar-points view switch plan", "2 56#0 98 101 106 116 117 41 2 47=0"},
    {"model 0 nvm camera next show outline matching", nullptr},
    {"model 2 nvm camera 17 reproject max-depth 5 gray-unprojectable",
     "2 56#2 98 101 109'17' 122 2 129'5' 126"},
    {"model 0 nvm load 3 from my.nvm", "2 56#0 98 2 99#3 2 100'my.nvm'"},
    {"model 1 transform to 0 using 4", "2 56#1 65 2 84#0 2 85#4"},
    {"model 1 transform matrix x 1 0 0 5 y", "2 56#1 65 66 2 67'1' 68'0' 69'0' 70'5' 2"},
    {"model 0 point 3 set-to 1 2 3", "2 56#0 93 94#3 6 95'1' 96'2' 97'3'"},
    {"", nullptr}, // an empty line executes nothing and reports nothing
    {"   ", ""},
};

class TokenTable : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(TokenTable, LineGivesTokens)
{
    const TokenCase &tc = GetParam();
    Interp in;
    // The carriage return is what ends the line and runs it.
    in.feed(std::string(tc.line) + "\r");
    if (tc.tokens) {
        ASSERT_EQ(in.commands.size(), 1u);
        EXPECT_EQ(in.commands[0], tc.tokens);
        EXPECT_TRUE(in.errors.empty());
        // A line of blanks runs a command with no tokens, and back() on an empty vector would be
        // undefined.
        if (!in.lastFlags.empty()) {
            // Written as i + 1 < size rather than i < size - 1, the usual guard against an
            // unsigned size of 0 wrapping round. The last token alone carries CLI_TOKEN_LAST.
            for (size_t i = 0; i + 1 < in.lastFlags.size(); i++)
                EXPECT_EQ(in.lastFlags[i], 0);
            EXPECT_EQ(in.lastFlags.back(), CLI_TOKEN_LAST);
        }
    } else {
        // The streamed part is evaluated only when the check fails, so commands[0] is not read
        // while the vector is empty.
        EXPECT_TRUE(in.commands.empty()) << in.commands[0];
        if (*tc.line) {
            ASSERT_EQ(in.errors.size(), 1u);
            // The message is compared byte for byte, spelling and line end included.
            EXPECT_EQ(in.errors[0], "Unambigious command!\r\n");
        }
    }
    EXPECT_EQ(in.line(), ""); // emptied whatever the outcome
}

INSTANTIATE_TEST_SUITE_P(Lines, TokenTable, ::testing::ValuesIn(kTokenCases));

// A line of more words than a command holds is refused whole, not cut.
TEST(Tokens, SixtyFourTokensRunAndMoreAreRefused)
{
    Interp in;
    std::string line = "flag set";
    // "flag" and "set" are two tokens, so 62 more words fill the command to exactly 64.
    for (int i = 0; i < 62; i++)
        line += " fix-lmb";
    in.feed(line + "\r");
    ASSERT_EQ(in.commands.size(), 1u);
    EXPECT_EQ(in.c->n_tokens, 64u);
    in.feed(line + " fix-lmb\r");
    // Still the one command from before: the line of 65 words ran nothing, not even its first 64.
    EXPECT_EQ(in.commands.size(), 1u);
    EXPECT_NE(std::string(in.c->problem).find("at most 64 words"), std::string::npos) << in.c->problem;
}

TEST(Tokens, QueriesFindCodesAndStopAfterFence)
{
    Interp in;
    struct Seen {
        std::string x, missing;
        // Start values such as model 0, lastModel -1 and beyondFence true are ones the checks
        // below refuse, so the test cannot pass if the callback never runs.
        long model = 0, view = -1, absent = 0;
        int lastDisplay = -1, lastModel = -1;
        bool nextFound = false, fencedFound = false, beyondFence = true, withinShort = true;
    } seen;
    // The callback is a plain function pointer, so its lambda can capture nothing. A static
    // pointer is how it reaches the local result.
    static Seen *out;
    out = &seen;
    // This takes the place of on_execute, so commands stays empty in this test.
    in.c->execute = [](cli *c, void *) {
        Seen &s = *out;
        // "model 3 display points" gives the tokens model, 3, display and points at places 0 to 3.
        // The third argument of the number and text queries is what they return when the code does
        // not occur, here 42 and "none".
        s.model = cli_token_num(c, CMD_MODEL_NUMBER, -1);
        s.absent = cli_token_num(c, CMD_VIEW, 42);
        s.missing = cli_token_str(c, CMD_X, "none");
        s.lastDisplay = cli_token_last(c, CMD_POINTS);
        s.lastModel = cli_token_last(c, CMD_MODEL_NUMBER);
        // CMD_SHAPE is the code that the keyword "model" carries. It occurs once in this line, so
        // a search that starts after that token must find nothing.
        struct cli_token *first = cli_token(c, CMD_SHAPE);
        s.nextFound = first && cli_token_next(c, CMD_SHAPE, first) == nullptr;
        // Within 2 tokens after the first "model" token the display code is not reached.
        s.withinShort = cli_token_within(c, CMD_POINTS, first, 2) == nullptr;
        // Done after the other queries, since the fence hides what lies behind it. The token it is
        // set on stays visible: display is still found, points is not.
        cli_fence(c, cli_token(c, CMD_DISPLAY));
        s.fencedFound = cli_token(c, CMD_DISPLAY) != nullptr;
        s.beyondFence = cli_token(c, CMD_POINTS) != nullptr;
    };
    in.feed("model 3 display points\r");
    EXPECT_EQ(seen.model, 3);
    EXPECT_EQ(seen.absent, 42);
    EXPECT_EQ(seen.missing, "none");
    EXPECT_EQ(seen.lastDisplay, 1);
    EXPECT_EQ(seen.lastModel, 0);
    EXPECT_TRUE(seen.nextFound);
    EXPECT_TRUE(seen.withinShort);
    EXPECT_TRUE(seen.fencedFound);
    EXPECT_FALSE(seen.beyondFence);
}

TEST(Tokens, WordValuesEndAtTheirBlankAndStringsKeepTheRest)
{
    Interp in;
    // Static because the lambda captures nothing, and cleared below because a static keeps its
    // contents when the test is repeated in one process.
    static std::vector<std::string> texts;
    texts.clear();
    in.c->execute = [](cli *c, void *) {
        texts.push_back(cli_token_str(c, CMD_X, "?"));
        texts.push_back(cli_token_str(c, CMD_Y, "?"));
    };
    // The runs of blanks belong to neither word, so the values are "a" and "b" with nothing before
    // or after them.
    in.feed("camera set   a   b\r");
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

// ------------------------------------------------------------------ line editor

struct EchoCase {
    const char *name;
    const char *typed; // bytes fed after the first prompt
    const char *echo;  // exact output
    const char *line;  // line afterwards
    unsigned cursor;
};

void PrintTo(const EchoCase &c, std::ostream *os)
{
    *os << c.name;
}

// After a change in the middle, the rest of the line is printed again and backspaces bring the
// cursor home. For InsertInMiddle the cursor goes back from 3 to 1, X prints "Xbc", and two
// backspaces leave it at 2. A deletion also prints a blank over the last old character. Moving
// forward prints the character passed, which is the "a" in KillLine. The two erase rows echo the
// same bytes: with Ctrl-U the first backspace comes from the cursor key, with Ctrl-C both come
// from the erase.
const EchoCase kEchoCases[] = {
    {"Insert", "abc", "abc", "abc", 3},
    {"InsertInMiddle", "abc\x02\x02X", "abc\b\bXbc\b\b", "aXbc", 2},
    {"DeleteAtCursor", "abc\x02\x02\x04", "abc\b\bc \b\b", "ac", 1},
    {"DeleteAtEndDoesNothing", "abc\x04", "abc", "abc", 3},
    {"Backspace", "ab\b", "ab\b \b", "a", 1},
    {"Backspace127", "ab\x7f", "ab\b \b", "a", 1},
    {"BackspaceAtStart", "\b", "", "", 0},
    {"KillLineAtEndEchoesNothing", "abc\x0b", "abc", "abc", 3},
    {"KillLine", "abcd\x01\x06\x0b", "abcd\b\b\b\ba   \b\b\b", "a", 1},
    {"BeginningAndEnd", "ab\x01\x05", "ab\b\bab", "ab", 2},
    {"ForwardAtEnd", "ab\x06", "ab", "ab", 2},
    {"EraseCtrlC", "ab\x03", "ab\b\b  \b\b", "", 0},
    {"EraseCtrlU", "ab\x02\x15", "ab\b\b  \b\b", "", 0},
};

class Echo : public ::testing::TestWithParam<EchoCase>
{
};

TEST_P(Echo, EditingKeysEchoExactBytes)
{
    const EchoCase &ec = GetParam();
    Interp in;
    // The prompt is written on creation, before any key.
    EXPECT_EQ(in.out, "# ");
    EXPECT_EQ(in.echo(ec.typed), ec.echo);
    EXPECT_EQ(in.line(), ec.line);
    EXPECT_EQ(in.c->cursor, ec.cursor);
    // The buffer must stay zero-terminated at its length after every edit, for code that reads it
    // as a C string.
    EXPECT_EQ(in.c->buffer[in.c->len], 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, Echo, ::testing::ValuesIn(kEchoCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Editor, BackspaceWordTakesBlanksThenTheWord)
{
    Interp in;
    in.feed("camera advance   ");
    std::string wipe;
    // Three blanks and the seven letters of "advance" make ten characters, each wiped by
    // backspace, blank, backspace. The blank after "camera" stays.
    for (int i = 0; i < 10; i++)
        wipe += "\b \b";
    EXPECT_EQ(in.echo("\x17"), wipe);
    EXPECT_EQ(in.line(), "camera ");
}

TEST(Editor, IgnoredBytesChangeNothing)
{
    Interp in;
    // The length 14 is needed because the text holds a zero byte, where a plain literal would end.
    // The "b" stands in a literal of its own because the compiler would otherwise read \xffb as
    // one escape. A newline is among the ignored bytes: it does not end the line.
    EXPECT_EQ(in.echo(std::string("a\x00\x07\n\x0c\x0e\x14\x16\x18\x1b\x1f\x80\xff"
                                  "b",
                                  14)),
              "ab");
    EXPECT_EQ(in.line(), "ab");
}

TEST(Editor, WordMotionAndOverwrite)
{
    Interp in;
    // "look" starts at 8 and "left" at 13, with two blanks before the first and one before the
    // second. Going back stops at the start of each word, and going forward from 0 skips the word
    // and its blanks to reach 8.
    in.feed("camera  look left");
    cli_s_rev_word(in.c);
    EXPECT_EQ(in.c->cursor, 13u);
    cli_s_rev_word(in.c);
    EXPECT_EQ(in.c->cursor, 8u);
    cli_s_rev_word(in.c);
    EXPECT_EQ(in.c->cursor, 0u);
    cli_s_fwd_word(in.c);
    EXPECT_EQ(in.c->cursor, 8u);
    // Deleting takes "look" but not the blank behind it, so three blanks remain. The cursor is
    // then on a blank, and the next call takes that blank together with "left".
    cli_s_del_word(in.c);
    EXPECT_EQ(in.line(), "camera   left");
    cli_s_del_word(in.c);
    EXPECT_EQ(in.line(), "camera  ");
    in.out.clear();
    cli_s_bol(in.c);
    cli_s_insert_overwrite(in.c, 'C');
    EXPECT_EQ(in.line(), "Camera  ");
    // Eight backspaces come from going to the beginning. Overwriting prints just the new
    // character, since nothing after it moves.
    EXPECT_EQ(in.out, std::string(8, '\b') + "C");
    cli_s_eol(in.c);
    // At the end there is nothing to overwrite, so the character is appended and the terminator
    // has to move with it.
    cli_s_insert_overwrite(in.c, 'x');
    EXPECT_EQ(in.line(), "Camera  x");
    EXPECT_EQ(in.c->buffer[in.c->len], 0);
}

TEST(Editor, LineKeepsAtMost2046Characters)
{
    Interp in;
    in.feed(std::string(2046, 'a'));
    EXPECT_EQ(in.c->len, 2046u);
    // Characters past the limit are dropped without an echo, so the screen still matches the line.
    EXPECT_EQ(in.echo("bc"), "");
    EXPECT_EQ(in.c->len, 2046u);
    EXPECT_EQ(in.line(), std::string(2046, 'a'));
    cli_s_bol(in.c);
    cli_s_insert_overwrite(in.c, 'z'); // a full line takes no overwrite either
    EXPECT_EQ(in.c->buffer[0], 'a');
}

TEST(Editor, HistoryKeepsEightLinesInARing)
{
    Interp in;
    in.feed("exit\rexit\r");
    // A line equal to the one before it is not stored again.
    EXPECT_EQ(in.c->hist_count, 1u);
    for (int i = 1; i <= 8; i++)
        in.feed("camera set " + std::to_string(i) + "\r");
    EXPECT_EQ(in.c->hist_count, 8u);
    // "exit" took slot 0 and sets 1 to 7 took slots 1 to 7, so set 8 goes round to slot 0. The
    // oldest line is then in slot 1.
    EXPECT_EQ(in.c->hist_last, 0u);
    EXPECT_STREQ(in.c->hist_ent[0], "camera set 8"); // the ninth distinct line replaced "exit"
    EXPECT_STREQ(in.c->hist_ent[1], "camera set 1");
    // Recall: back from the newest, wrapping forward past the last slot to 0.
    in.out.clear();
    // The first step back shows the newest line itself. The line was empty, so nothing has to be
    // wiped before the text is printed.
    cli_hist_prev(in.c);
    EXPECT_EQ(in.line(), "camera set 8");
    EXPECT_EQ(in.out, "camera set 8");
    EXPECT_EQ(in.c->cursor, in.c->len);
    cli_hist_prev(in.c); // from slot 0 recall stays at slot 0
    EXPECT_EQ(in.line(), "camera set 8");
    // Forward from slot 0 leads to slot 1, which holds the oldest line.
    cli_hist_next(in.c);
    EXPECT_EQ(in.line(), "camera set 1");
    in.out.clear();
    cli_hist_prev(in.c);
    // The recalled line replaces one of 12 characters: go back over it, blank it out, go back
    // again, then print.
    EXPECT_EQ(in.out, std::string(12, '\b') + std::string(12, ' ') + std::string(12, '\b') + "camera set 8");
    // A line that fails to parse is recorded too.
    cli_s_erase(in.c);
    in.feed("zork\r");
    EXPECT_STREQ(in.c->hist_ent[in.c->hist_last], "zork");
}

TEST(Editor, HistoryRecallWithoutHistoryChangesNothing)
{
    Interp in;
    in.feed("abc");
    in.out.clear();
    // With an empty history the typed text must survive, and nothing is redrawn.
    cli_hist_prev(in.c);
    EXPECT_EQ(in.line(), "abc");
    EXPECT_EQ(in.out, "");
}

// ------------------------------------------------------------------ lines, help, completion

TEST(Lines, EndOfLineEchoesAndPrompts)
{
    Interp in;
    // An empty line gives a new line and a prompt, with no command and no error.
    EXPECT_EQ(in.echo("\r"), "\r\n# ");
    EXPECT_EQ(in.echo("exit\r"), "exit\r\n# ");
    EXPECT_EQ(in.commands.size(), 1u);
    // The cursor may be anywhere: the whole line runs.
    in.feed("cam adv\x01\r");
    EXPECT_EQ(in.commands.back(), "1 14");
}

TEST(Lines, ParseErrorGoesToErrorCallbackOrOutput)
{
    Interp withError;
    // With an error callback the output holds only the echo and the prompt. Without one, the
    // message and the detailed reason are both written there, between the line and the next
    // prompt.
    EXPECT_EQ(withError.echo("ex\r"), "ex\r\n# ");
    EXPECT_EQ(withError.errors, std::vector<std::string>{"Unambigious command!\r\n"});
    Interp noError(false);
    EXPECT_EQ(noError.echo("ex\r"), "ex\r\nUnambigious command!\r\n\"ex\" could be exit or exec\r\n# ");
}

struct ProblemCase {
    const char *line;
    const char *problem;  // why it was rejected
};

// The first word that fails is the one reported, with the words before it as its place. A near
// miss, such as swapped or missing letters or the wrong case, gets a suggestion. A word close to
// nothing gets the list of what could stand there, and an ambiguous one gets its candidates.
const ProblemCase kProblems[] = {
    {"veiw switch plan", "\"veiw\" not understood; did you mean view?"},
    {"view swich plan", "\"swich\" not understood after \"view\"; did you mean switch?"},
    {"CAMERA LOG", "\"CAMERA\" not understood; did you mean camera?"},
    {"cmaera adv", "\"cmaera\" not understood; did you mean camera?"},
    {"camera advnce", "\"advnce\" not understood after \"camera\"; did you mean advance?"},
    {"model 0 lod cave.off", "\"lod\" not understood after \"model 0\"; did you mean load?"},
    {"model x load cave.off", "\"x\" not understood after \"model\"; expected one of all or a number"},
    {"ex", "\"ex\" could be exit or exec"},
    {"view switch p", "\"p\" after \"view switch\" could be plan or profile"},
    {"zork", "\"zork\" not understood; expected one of camera, bind, keymap, view, model, light, exit, exec, flag, status, pick or measure"},
    {"keymap fly bind prss a camera up", "\"prss\" not understood after \"keymap fly bind\"; did you mean press?"},
    {"x", "\"x\" not understood; expected one of camera, bind, keymap, view, model, light, exit, exec, flag, status, pick or measure"},
    {"CA ADV", "\"CA\" not understood; did you mean camera?"},
};

// A rejected line says which word was not understood, where, and the
// keywords of that place it may have meant; a line that parses clears it.
TEST(Lines, RejectedLineSaysWhatWasNotUnderstood)
{
    // One interpreter takes every row, so each rejection must replace the text the previous one
    // left in problem.
    Interp in;
    for (const ProblemCase &k : kProblems) {
        in.feed(std::string(k.line) + "\r");
        EXPECT_EQ(std::string(in.c->problem), k.problem) << k.line;
    }
    in.feed("exit\r");
    EXPECT_STREQ(in.c->problem, "");
    EXPECT_EQ(in.errors.size(), std::size(kProblems)) << "each reported once, in the interpreter's own words";
}

// Keywords are padded to 16 characters and followed by a blank; a longer keyword gets just the
// blank. The prompt at the end is drawn again, because the help has pushed the old one up.
const char kRootHelp[] = "\r\n"
                         "  camera           Alter camera position and orientation\r\n"
                         "  bind             Bind an action to key code\r\n"
                         "  keymap           Work on specific keymap\r\n"
                         "  view             Change view parameters\r\n"
                         "  model            Load or change model specifics\r\n"
                         "  light            Control light\r\n"
                         "  exit             Disconnect CLI\r\n"
                         "  exec             Execute a file\r\n"
                         "  flag             Set or reset miscellaneous flags\r\n"
                         "  status           Show camera, view, models and connections\r\n"
                         "  pick             Pick the point under a window pixel\r\n"
                         "  measure          Keep, list and save measurements\r\n"
                         "# ";

TEST(Help, QuestionMarkListsTheListReached)
{
    Interp in;
    EXPECT_EQ(in.echo("?"), kRootHelp);
    EXPECT_EQ(in.line(), ""); // "?" never enters the line
    // Nothing can follow "exit" and nothing matches "zork", so neither has a list to show and only
    // the typed letters come out. Ctrl-U empties the line between the cases, since "?" leaves it
    // as it was.
    EXPECT_EQ(in.echo("exit?"), "exit");
    in.feed("\x15");
    EXPECT_EQ(in.echo("zork?"), "zork");
    in.feed("\x15");
    in.feed("model 0 fl");
    EXPECT_EQ(in.echo("?"), "");
    in.feed("\x15");
    in.feed("view fog");
    // No blank is needed after "fog": the finished keyword already leads to the list below it. The
    // prompt and the typed line are then drawn again.
    EXPECT_EQ(in.echo("?"), "\r\n"
                            "  on               Turn fog on\r\n"
                            "  off              Turn fog off\r\n"
                            "  set              Set fog distance\r\n"
                            "  in               Bring fog in\r\n"
                            "  out              Bring fog out\r\n"
                            "  slightly         Bring fog in or out slightly\r\n"
                            "# view fog");
    in.feed("\x15");
    in.feed("model 0 nvm camera next reproject");
    // Searched for single rows instead of compared whole. The first row checked has a keyword
    // longer than the column, the second one that just fits.
    std::string help = in.echo("?");
    EXPECT_NE(help.find("\r\n  recolor-projectable Recolor all points projectable by this camera\r\n"),
              std::string::npos);
    EXPECT_NE(help.find("\r\n  depth-tolerance  Specify depth map tolerance\r\n"), std::string::npos);
    in.feed("\x15");
    in.feed("model ");
    // Places that take a value have no keyword, so help shows a placeholder in angle brackets for
    // them. The blank typed after "model" comes back in the redrawn line.
    EXPECT_EQ(in.echo("?"), "\r\n  all              Every loaded model (selection, select and display)\r\n"
                            "  <number>         Model number\r\n# model ");
    in.feed("\x15");
    in.feed("camera capture");
    EXPECT_EQ(in.echo("?"), "\r\n  <string>         File name\r\n# camera capture");
}

TEST(Help, TypingContinuesAtTheCursor)
{
    Interp in;
    in.feed("view fog\x01"); // cursor to the beginning
    std::string help = in.echo("?");
    // The last 18 characters are the 2 of the prompt, the 8 of "view fog" and 8 backspaces that
    // return the cursor to the beginning.
    EXPECT_EQ(help.substr(help.size() - 18), "# view fog\b\b\b\b\b\b\b\b") << "the cursor goes back";
    EXPECT_EQ(in.echo("X"), "Xview fog\b\b\b\b\b\b\b\b");
    EXPECT_EQ(in.line(), "Xview fog");
}

TEST(Help, AmbiguousWordListsItsList)
{
    Interp in;
    in.feed("ex");
    // "ex" cannot choose between exit and exec, so help shows the list the word itself stands in,
    // not one below it. Tab cannot complete the word either and shows the same list.
    EXPECT_EQ(in.echo("?"), std::string(kRootHelp) + "ex");
    EXPECT_EQ(in.echo("\t"), std::string(kRootHelp) + "ex");
    EXPECT_EQ(in.line(), "ex");
}

TEST(Help, CamListsTheCameraList)
{
    Interp in;
    // Unlike "ex", a shortened keyword with one match counts as that keyword, so help goes down to
    // the list of "camera". The redrawn line keeps "cam" as typed.
    in.feed("cam");
    std::string help = in.echo("?");
    EXPECT_EQ(help.rfind("\r\n  capture          Render and save into file\r\n", 0), 0u);
    EXPECT_NE(help.find("  fov              Change FOV\r\n  go               Go to a named place\r\n# cam"),
              std::string::npos);
}

struct CompleteCase {
    const char *typed;
    const char *echo;
    const char *line;
};

void PrintTo(const CompleteCase &c, std::ostream *os)
{
    *os << '"' << c.typed << '"';
}

// Only what is missing is echoed: "cam" gets "era" and a blank. A whole keyword gets just the
// blank, and a line that already ends in one gets nothing.
const CompleteCase kCompleteCases[] = {
    {"cam", "era ", "camera "},
    {"camera", " ", "camera "},
    {"camera ", "", "camera "},
    {"", "", ""},
    {"zork", "", "zork"},
    {"camera adv", "ance ", "camera advance "},
    {"view switch pr", "ofile ", "view switch profile "},
    {"camera set 1", "", "camera set 1"}, // words are not completed by the default callback
    {"exec fi", "", "exec fi"},
    {"camera log now", " ", "camera log now "}, // "log" ended the command, it is the last match
};

class Completion : public ::testing::TestWithParam<CompleteCase>
{
};

TEST_P(Completion, TabInsertsTheRestOfTheKeyword)
{
    Interp in;
    in.feed(GetParam().typed);
    EXPECT_EQ(in.echo("\t"), GetParam().echo);
    EXPECT_EQ(in.line(), GetParam().line);
    // Completing must not run the line.
    EXPECT_TRUE(in.commands.empty());
}

INSTANTIATE_TEST_SUITE_P(Tab, Completion, ::testing::ValuesIn(kCompleteCases));

TEST(Completion, BlankAtCursorIsNotDoubled)
{
    Interp in;
    // Each inserted letter is printed together with the blank behind it and one backspace, three
    // times for "era". The blank already there serves as the separator, so the line ends in one
    // blank and not two.
    in.feed("cam \x02"); // cursor after "cam", on the blank
    EXPECT_EQ(in.echo("\t"), "e \br \ba \b");
    EXPECT_EQ(in.line(), "camera ");
}

TEST(Completion, CallbackExtendsWordArguments)
{
    Interp in;
    // The callback gets the word typed so far in text, may rewrite it in place within capacity,
    // and returns 1 if it did or 0 for no completion. "file.txt " with its terminator takes 10 of
    // the 128 bytes.
    in.c->complete = [](cli *, void *, unsigned code, char *text, unsigned capacity) {
        EXPECT_EQ(code, CMD_EXEC_FILE);
        EXPECT_EQ(capacity, 128u);
        if (strncmp(text, "fi", 2) != 0) return 0;
        strcpy(text, "file.txt ");
        return 1;
    };
    in.feed("exec fi");
    // The callback returned the whole word, but only the part after the typed "fi" is inserted and
    // echoed.
    EXPECT_EQ(in.echo("\t"), "le.txt ");
    EXPECT_EQ(in.line(), "exec file.txt ");
    // With a blank already at the cursor the callback's final blank is left out.
    in.feed("\x15");
    in.feed("exec fi \x02");
    in.feed("\t");
    EXPECT_EQ(in.line(), "exec file.txt ");
}

TEST(Quiet, EditsSilentlyButPassesPrintfOutput)
{
    Interp in;
    in.c->quiet = 1;
    in.out.clear();
    // While quiet, tab and "?" do nothing. Had the tab completed "ca", the line would have become
    // "camera b" and not "cab". Edits still work, as the backspace that removes "c" shows.
    EXPECT_EQ(in.echo("ca\t?bc\b\r"), "");
    EXPECT_EQ(in.errors.size(), 1u); // "cab" matches nothing
    in.feed("cam adv\r");
    EXPECT_EQ(in.commands, std::vector<std::string>{"1 14"});
    EXPECT_EQ(cli_help(in.c, in.c->tree), 0);
    EXPECT_EQ(in.out, "");
    // Quiet silences the editor's own echo, prompt and help, but a command's answers still have to
    // come through.
    cli_printf(in.c, "Model %d not loaded\r\n", 4);
    EXPECT_EQ(in.out, "Model 4 not loaded\r\n");
}

TEST(Output, PrintfCutsAt2047Characters)
{
    Interp in;
    in.out.clear();
    std::string big(3000, 'x');
    cli_printf(in.c, "%s", big.c_str());
    // The rest is dropped without a mark or an error, so a caller with longer text has to print it
    // in parts.
    EXPECT_EQ(in.out, std::string(2047, 'x'));
}

TEST(Output, PromptIsCutAt47Characters)
{
    Interp in;
    cli_set_prompt(in.c, std::string(60, 'p').c_str());
    EXPECT_EQ(std::string(in.c->prompt), std::string(47, 'p'));
    // The cut prompt is the stored one, so each later line shows it in the same length.
    EXPECT_EQ(in.echo("\r"), "\r\n" + std::string(47, 'p'));
}

// ------------------------------------------------------------------ contexts

TEST(Contexts, SavedLinesPrefixLaterLines)
{
    Interp in;
    in.feed("model 2");
    // Entering saves the current line as a prefix but leaves it in the editor, so it has to be
    // erased before the next one is typed.
    cli_enter_context(in.c);
    // Set after entering: the prompt saved with the context is the old one, and that is what
    // leaving brings back.
    cli_set_prompt(in.c, "model 2> ");
    cli_s_erase(in.c);
    in.feed("display points\r");
    EXPECT_EQ(in.commands.back(), "2 56#2 86 90");
    // The cursor is at the beginning, yet the whole line must be saved. Had it been saved up to
    // the cursor, the "?" below would list what can follow a model number.
    in.feed("camera\x01");
    cli_enter_context(in.c);
    cli_s_erase(in.c);
    in.out.clear();
    in.feed("?");
    EXPECT_EQ(in.out, ""); // "camera" matches nothing after a model number
    // Contexts are left in reverse order. Each exit removes one prefix, restores the prompt in use
    // when that context was entered, and returns 1; with none left it returns 0.
    EXPECT_EQ(cli_exit_context(in.c), 1);
    EXPECT_STREQ(in.c->prompt, "model 2> ");
    EXPECT_EQ(cli_exit_context(in.c), 1);
    EXPECT_STREQ(in.c->prompt, "# ");
    EXPECT_EQ(cli_exit_context(in.c), 0);
    in.feed("cam adv\r");
    EXPECT_EQ(in.commands.back(), "1 14");
}

TEST(Contexts, AtMostEightAreEntered)
{
    Interp in;
    in.feed("flag");
    cli_enter_context(in.c);
    cli_s_erase(in.c);
    in.feed("set");
    cli_enter_context(in.c);
    cli_s_erase(in.c);
    in.feed("fix-lmb");
    // "flag" and "set" already hold two of the eight places, so six of these ten calls save
    // "fix-lmb" and the others change nothing.
    for (int i = 0; i < 10; i++)
        cli_enter_context(in.c);
    EXPECT_EQ(in.c->ctx_pos, 8u);
    cli_s_erase(in.c);
    in.feed("log-all\r");
    // flag set + 7 saved "fix-lmb" + the typed word
    EXPECT_EQ(in.commands.back(), "2 6 147=1 147=1 147=1 147=1 147=1 147=1 147=2");
    // cli_free releases the entered contexts (checked by the sanitizer build).
}

TEST(Contexts, JoinedCopyIsCutAt2046Characters)
{
    Interp in;
    in.feed("flag set");
    cli_enter_context(in.c);
    cli_s_erase(in.c);
    // The two prefixes with their blanks come to 9 + 2034 + 1 = 2044 characters, which leaves 2 of
    // the 2046 for the typed word. Whole, "keep-movingXYZ" names no flag; that the line runs shows
    // it was cut.
    in.feed("log-all" + std::string(2020, ' ') + "log-all");
    cli_enter_context(in.c); // the copy holds 9 + 2034 + 1 characters so far
    cli_s_erase(in.c);
    in.feed("keep-movingXYZ\r"); // only "ke" fits, which still names keep-moving
    ASSERT_EQ(in.commands.size(), 1u);
    EXPECT_EQ(in.commands.back(), "2 6 147=2 147=2 147=4");
}

// ------------------------------------------------------------------ small trees

// Builds a one-list tree from readable rows for rules the real table never
// exercises: "$" keywords, placeholders of unknown types, exact-match precedence.
struct Row {
    uint8_t type;
    uint16_t code;
    const char *keyword;
    const char *help;
};

// Each row becomes one node: its length, the code with its high byte first, the type, three fixed
// bytes, then the help and, where there is one, the keyword, both led by their length. Lengths
// take a single byte, so a whole node must stay under 256 bytes.
std::vector<unsigned char> build_root(std::initializer_list<Row> rows)
{
    std::vector<unsigned char> t;
    for (const Row &r : rows) {
        std::vector<unsigned char> n = {
            0,    (unsigned char)(r.code >> 8), (unsigned char)r.code, r.type, 0xff, 0xff,
            0xff, (unsigned char)strlen(r.help)};
        n.insert(n.end(), r.help, r.help + strlen(r.help));
        // Just the types 1 and 7 have a keyword. The other rows pass a null pointer, which strlen
        // must not be given.
        if (r.type == 1 || r.type == 7) {
            n.push_back((unsigned char)strlen(r.keyword));
            n.insert(n.end(), r.keyword, r.keyword + strlen(r.keyword));
            // A valued keyword ends in its value as two bytes, here 9 for every such row. It comes
            // back in the test as "13=9".
            if (r.type == 7) n.insert(n.end(), {0, 9});
        }
        // Filled in last, when the size is known.
        n[0] = (unsigned char)n.size();
        t.insert(t.end(), n.begin(), n.end());
    }
    // A node of length 0 ends the list, which is also where the loop in describe_from stops.
    t.push_back(0);
    return t;
}

// A word that is a whole keyword means it, even where it begins a longer one.
TEST(SmallTree, ExactKeywordWinsAndDollarIsHidden)
{
    // Declared before the interpreter and so destroyed after it, which keeps the bytes alive as
    // long as they may be read.
    std::vector<unsigned char> tree = build_root({{1, 10, "set", "Short"},
                                                  {1, 11, "setup", "Long"},
                                                  {1, 12, "$secret", "Hidden"},
                                                  {7, 13, "averyverylongkeyword", "Valued"},
                                                  {4, 14, nullptr, "Address"},
                                                  {6, 15, nullptr, "End"},
                                                  {9, 16, nullptr, "Odd"}});
    Interp in(true, tree.data());
    // Five lines: "set" is exact and gives 10 although "setup" begins with it, "setu" is left with
    // one match and gives 11, and the long keyword gives 13=9. "$secret" and "$" are the two
    // errors, as a keyword with a dollar sign cannot be typed.
    in.feed("set\r$secret\r$\rsetu\raveryverylongkeyword\r");
    EXPECT_EQ(in.errors.size(), 2u);
    EXPECT_EQ(in.commands, (std::vector<std::string>{"10", "11", "13=9"}));
    // "$secret" has no row here. The types 4 and 6 have placeholders of their own, and the unknown
    // type 9 falls back to <?>.
    EXPECT_EQ(in.echo("?"), "\r\n"
                            "  set              Short\r\n"
                            "  setup            Long\r\n"
                            "  averyverylongkeyword Valued\r\n"
                            "  <ip>             Address\r\n"
                            "  <CR>             End\r\n"
                            "  <?>              Odd\r\n"
                            "# ");
}

} // namespace
