// The usage text of the command line.
#ifndef QUARLO_STATUS_USAGE_H_
#define QUARLO_STATUS_USAGE_H_

// Prints the usage text and ends the run with exit code 1.
[[noreturn]] void printUsage();

#endif  // QUARLO_STATUS_USAGE_H_
