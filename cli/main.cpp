/*
 * Passes the arguments to program_main and returns its result as exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return vellumtide::cli::program_main(argc, argv); }
