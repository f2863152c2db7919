// Entry point of the tpz executable.
#include "tpz/tpz.hpp"

int main(int argc, char** argv) { return tilepress::detail::tpz_run(argc, argv); }
