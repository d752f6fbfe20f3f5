// The vexa daemon.
#include <exception>

#include "cli/entry.hpp"
#include "cli/terminate_report.hpp"

// The handler std::terminate calls unless another is set: ours in place of
// the library's, which would link its demangler.
void __gnu_cxx::__verbose_terminate_handler() { vexa::cli::report_terminate(); }

int main(int argc, char** argv) { return vexa::cli::process_main(argc, argv); }
