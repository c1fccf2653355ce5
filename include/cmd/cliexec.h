// Command execution: the executor that every parsed command ends in, and the
// keymaps that key and drag bindings live in.
//
// The executor runs a fixed list of handlers, each of which looks for the
// token codes of its command and does nothing when they are absent; a line
// can thus carry several commands. Some outcomes end the command at once:
// the later handlers and the final redraw are then skipped ("exit", "camera
// log", "camera capture", "exec" and some model commands). Messages go to
// the interpreter that runs the command. Number words that are "nan" or
// "inf" are refused ("Invalid number '%s'"), as are zoom and clip factors
// that are not above 0, and camera moves and fog steps that would overflow
// are not made, so no view or camera value ever becomes non-finite.
//
// A keymap is a named set of bindings: a command text (ending in a carriage
// return, fed to the local interpreter as if typed) per key code and phase,
// and a drag action with a factor per mouse button and axis. Lookups try the
// active keymap first and fall back to the one named "root". The state owns
// the keymaps (st->keys) and every text bound in them.
//
// The command folder is where commands meet the subsystems: it reads tokens
// from the interpreter (cli/), changes the state through the model, nvm,
// geometry and view calls, and asks for a frame. The executor and the
// command sources (cliops.h) call each other on purpose: "exec" runs a
// command file through cli_load, whose lines come back to the executor.
#pragma once

#include <string>

#include "base/common.h"

struct cli;

constexpr int RK_KEY_PHASES = 3; // 0 press, 1 hold, 2 release
constexpr int RK_KEYS = 256;
constexpr int RK_AXIS_SLOTS = 10;   // button b (1..4) and axis a (0, 1) at b * 2 + a
constexpr int RK_EXEC_NESTING = 16; // command files executing command files

enum : int { KEY_PRESS = 0, KEY_HOLD = 1, KEY_RELEASE = 2 };

struct rk_keymap {
    rk_keymap *next;                        // next keymap, older
    char *name;                             // owned; compared exactly
    char *actions[RK_KEY_PHASES * RK_KEYS]; // owned texts "command\r" at phase * 256 + key, or null
    uint8_t axisAction[RK_AXIS_SLOTS];      // CMDV_DRAG_* (clidata.h) at button * 2 + axis
    float axisFactor[RK_AXIS_SLOTS];        // pixels to action units, same index
};

// --- keymaps ---

// The keymap with that name, created at the head of st->keys.keymaps when missing
// (becoming st->keys.rootKeymap when named "root"). Null or no name means "root".
rk_keymap *findmap(rk_state *st, const char *keyMap);

// Frees every keymap with its names and texts; the state has none after.
void cl_free_keymaps(rk_state *st);

// Key code of a key text: one character stands for itself, anything else is
// read as an integer (0x hex, 0 octal, else decimal; 0 when not a number).
// Always 0..255: the value is reduced modulo 256, negative values included.
int cl_key_code(const char *key);

// Stores "action\r" at phase * 256 + key code in keymap keyMap (created when
// missing), replacing and releasing an earlier binding of that slot.
void bindkey(rk_state *st, const char *keyMap, const char *key, int phase, const char *action);

// The bound text for key and phase: the active keymap's, else root's, else null.
// It lives until the slot is bound again, which the command it holds may do:
// run a copy of it.
const char *cl_key_binding(const rk_state *st, int key, int phase);

// The keymap whose drag binding of button b and axis a counts: the active one
// when it binds that slot to an action other than none, else root (or null).
const rk_keymap *cl_axis_keymap(const rk_state *st, int button, int axis);

// --- executor ---

// Reports that the command failed: prints the message and a line end to the
// interpreter that runs it (cli_printf), after "<file>:<line>: " when the
// command is a line of a command file, and marks its record failed, which a
// frame with status tells its client (cliops.h). Returns 0.
int cl_fail(cli *c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Reads the word of `code` as a float (its leading numeric part, 0 when there
// is none) into *out; an absent word leaves *out unchanged. A word reading as
// infinity or NaN is refused with "Invalid number '%s'": returns 0, else 1.
int cl_word_float(cli *c, unsigned code, float *out);

// Reads the three words of `codes` as a position in the user's coordinates,
// in double (an absent word is 0). A word that is not a finite number is
// refused with "Invalid number '%s'": returns 0, else 1.
int cl_user_point(cli *c, const unsigned codes[3], double user[3]);

// Reads the words CMD_RED, CMD_GREEN and CMD_BLUE as a colour: each a whole
// number from 0 to 255. Refused (printed, returns 0) when one is missing or
// is anything else.
int cl_rgb(cli *c, uint8_t rgb[3]);

// The lines of the keys overlay (view keys): every key binding in effect
// (the active keymap's, then root's for what it leaves) by key and phase,
// then the drags, under a line naming the keymap. One line each, "\n"
// after each.
std::string cl_keys_text(const rk_state *st);

// Remakes st->view.keysText from the keymaps while the overlay is on, frees
// it while it is off.
void cl_keys_refresh(rk_state *st);

// The window's title for the keymap in use into `out`: which key shows the
// keys and which captures the mouse, as the root keymap binds them; says so
// when no key is bound at all.
void cl_keymap_title(const rk_state *st, char *out, size_t size);

// Runs the command whose tokens `c` holds, from the interpreter with
// connection `record`; ends with a redraw unless the command says otherwise.
void cl_exec_real(cli *c, cli_conn *record, rk_state *st);

// The model and reconstruction commands ("model N ..."), one handler of the
// executor. Returns 1 when the executor goes on with its later handlers and
// the redraw, 0 when the command has ended. Does nothing (returns 1) when the
// command is not a model command.
int cl_exec_model(cli *c, cli_conn *record, rk_state *st);

// The reconstruction commands of a loaded model N, two steps of the model
// handler (cliexec_nvm.cpp). Loading ("model N nvm load M from <file>")
// prints the loader's message on failure. Camera commands do nothing
// without a reconstruction. Each returns 1 when the executor goes on, 0 when
// the command has ended (a camera not found, diagnostics, a refused number).
int cl_exec_nvm_load(cli *c, rk_state *st, long n);

// "status": the camera, view, shift, models and their reconstructions, the
// active keymap, the light and the command server, one subject a line
// (cliexec_status.cpp). Returns 0 when it answered (the command ends without
// a redraw), 1 for any other command.
int cl_exec_status(cli *c, rk_state *st);

// "pick X Y", "pick clear" and "measure add|list|clear|save <file>"
// (cliexec_measure.cpp). Returns 1 when the executor goes on (a pick is
// drawn), 0 when the command has ended.
int cl_exec_measure(cli *c, rk_state *st);

// camera go station NAME (cliexec_survey.cpp): the walker at the station,
// facing along its first leg. 0 when the command ends (it then asked for a frame).
int cl_exec_go_station(cli *c, rk_state *st);
// model N survey ...: lists, what shows, leg colours, the leg-to-wall
// report. 1; failures are told on the connection.
int cl_exec_model_survey(cli *c, rk_state *st, long n);
// model N point P set-to station NAME: the station's position as point P of
// survey model N. 1 when saved; 0 when told why not.
int cl_exec_survey_point(cli *c, rk_state *st, long n, long p);
int cl_exec_nvm_camera(cli *c, rk_state *st, long n);
