// The vexa daemon.
#include "cli/entry.hpp"

int main(int argc, char** argv) { return vexa::cli::process_main(argc, argv); }
