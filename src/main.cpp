/*
 * Hands the command line to vorn::cli::main and returns its exit status.
 */
#include "cli/main.h"

int main(int argc, char** argv) { return vorn::cli::main(argc, argv); }
