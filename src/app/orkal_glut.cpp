// The one place that talks to GLUT: the window, the callbacks that feed the
// input actions, the timer and the main loop. Everything it calls is plain
// logic or the GL layer.
#include <GL/freeglut.h>
#include <unistd.h>

#include "app/orkal_shell.h"
#include "app/render_input.h"
#include "base/gfx.h"
#include "base/orkal.h"
#include "base/orkal_progress.h"
#include "cmd/cliexec.h"
#include "cmd/cliops.h"
#include "gl/render_gl.h"
#include "model/offloader.h"
#include "server/server.h"
#include "view/orkal_start.h"
#include "view/render.h"
#include "view/render_pace.h"

static_assert(ORKAL_BUTTON_LEFT == GLUT_LEFT_BUTTON && ORKAL_BUTTON_RIGHT == GLUT_RIGHT_BUTTON &&
              ORKAL_BUTTON_DOWN == GLUT_DOWN && ORKAL_BUTTON_UP == GLUT_UP && ORKAL_MOD_SHIFT == GLUT_ACTIVE_SHIFT &&
              ORKAL_MOD_CTRL == GLUT_ACTIVE_CTRL && ORKAL_MOD_ALT == GLUT_ACTIVE_ALT);

int orkal_glut_window(const char *title)
{
    glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB | GLUT_DEPTH);
    glutInitWindowSize(640, 480);
    return glutCreateWindow(title);
}

int orkal_glut_test_window(const char *title)
{
    int argc = 1;
    char name[] = "orkal";
    char *argv[] = {name, nullptr};
    glutInit(&argc, argv);
    int window = orkal_glut_window(title);
    glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_CONTINUE_EXECUTION);
    return window;
}

void orkal_glut_select(int window)
{
    glutSetWindow(window);
}

void orkal_mouse(int button, int buttonState, int x, int y)
{
    orkal_mouse_event(button, buttonState, x, y, glutGetModifiers());
}

void orkal_timer(int)
{
    orkal_tick();
    glutTimerFunc(10, orkal_timer, 0);
    // The command server's share of the tick; the transport does its work here.
    if (state.sources.server) server_perform(state.sources.server);
}

int orkal_main(int argc, char **argv)
{
    // Line-buffered standard output: the reshape and drag lines and the camera
    // log reach a pipe or file as they happen, not at exit.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (orkal_batch_asked(argc, argv)) return orkal_batch(argc, argv);  // before GLUT looks for a display
    glutInit(&argc, argv);
    orkal_init(&state);
    orkal_glut_window(ORKAL_TITLE);
    orkal_gfx_use(&state, &orkal_gfx_gl);
    state.pace.clock = orkal_pace_monotonic;
    glGenTextures(1, &state.recon.nvmTexture);
    cli_init_internal(&state);

    int status = orkal_options(argc, argv);
    if (status >= 0) return status;

    orkal_run_init();
    cl_keymap_title(&state, state.title, sizeof state.title);
    orkal_gfx_title(&state, state.title);
    glEnable(GL_COLOR_MATERIAL);
    for (int i = optind; i < argc; i++) load(argv[i]);
    orkal_find_model(&state);

    glutIgnoreKeyRepeat(1);
    glutDisplayFunc(orkal_display);
    glutReshapeFunc(orkal_reshape);
    glutMouseFunc(orkal_mouse);
    glutMotionFunc(orkal_mousemotion);
    glutPassiveMotionFunc(orkal_mousemotion);
    glutKeyboardFunc(orkal_keyboard);
    glutKeyboardUpFunc(orkal_keyboardup);
    // orkal_idle does nothing; registering it would make GLUT spin a core at 100 %
    // between events, so it is left unregistered.
    for (uint32_t i = 0; i < state.modelsLoaded; i++) off_relist(&state, &state.models[i]);
    glutTimerFunc(1, orkal_timer, 0);
    glutMainLoop();
    return 0;
}
