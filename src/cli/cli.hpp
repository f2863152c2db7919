// Command-line front end: four positional arguments, dispatch, usage text.
#pragma once

// Runs the program on its arguments and returns the process status: 0 after the usage text, for
// an unknown mode letter and for a completed operation; 1 after printing a failed operation's
// one-line message on standard error.
int cli_run(int argc, const char* const* argv);
