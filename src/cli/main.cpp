// Process entry point.
#include "cli/cli.hpp"

int main(int argc, char** argv) { return cli_run(argc, argv); }
