/*
 * Passes the command line to orkal_main, whose result becomes the exit status.
 */
#include "app/orkal_shell.h"

int main(int argc, char **argv) { return orkal_main(argc, argv); }
