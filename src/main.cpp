/*
 * Passes the command line on and returns the shell's result as exit status.
 */
#include "lib/shell.hpp"

int main(int argc, char** argv) { return kiv::shell::run(argc, argv); }
