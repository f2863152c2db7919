// The tpz command: compress, restore, test or list each file named on the command line.
#pragma once

namespace tilepress::detail {

// Runs the command; returns the exit status: 0 when every file succeeded, 1 when any failed,
// 2 for a usage error.
[[nodiscard]] int tpz_run(int argc, char** argv);

}  // namespace tilepress::detail
