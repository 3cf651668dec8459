// The one exit path. A fatal error anywhere becomes an ExitRequest that
// unwinds to the driver, which runs the exit step and returns the code.
#ifndef QUARLO_STATUS_EXIT_H_
#define QUARLO_STATUS_EXIT_H_

enum ExitCode {
  EXIT_NORMAL = 0,
  EXIT_USAGE = 1,     // usage, command line, unreadable configuration file
  EXIT_CONFIG = 2,    // error in the configuration
  EXIT_MEMORY = 3,    // memory exhausted
  EXIT_FILE = 4,      // log, compiled file or output file error
  EXIT_INTERNAL = 5,  // internal inconsistency of the configuration reader
};

struct ExitRequest {
  int code;
};

// Ends the run with `code` through the driver's exit step.
[[noreturn]] void requestExit(int code);

#endif  // QUARLO_STATUS_EXIT_H_
