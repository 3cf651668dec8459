/*
 * Passes the command line to runQuarlo and returns its exit code.
 */
#include "driver/run.h"

int main(int argc, char** argv) { return runQuarlo(argc, argv); }
