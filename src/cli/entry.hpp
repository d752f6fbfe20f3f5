// The process entry: command line, configuration file, worker threads, the
// runtime, and the main task driven to its end on the main thread.
#pragma once

namespace vexa::cli {

// Returns the exit status: 0 after an orderly stop, 1 on any failure, whose
// text has been written to standard error.
int process_main(int argc, char** argv);

}  // namespace vexa::cli
