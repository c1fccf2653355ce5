/*
 * Hands the command line to orkal_main and returns its result.
 */
#include "orkal.h"

int main(int argc, char **argv) { return orkal_main(argc, argv); }
