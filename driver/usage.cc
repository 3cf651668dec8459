/*
 * Prints the command-line help and ends the run through requestExit, so callers rely on printUsage
 * not returning.
 */
#include "driver/usage.h"

#include "driver/exit.h"
#include "driver/log.h"

void printUsage() {
  consoleText("Command Format:\n\n");
  consoleText("Quarlo [[/X]...]\n\n");
  consoleText("If no configuration file is specified, then Quarlo will use QUARLO.CFG\n");
  consoleText("by default.\n");
  requestExit(EXIT_USAGE);
}
