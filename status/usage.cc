/*
 * Prints the command help on the console, bypassing the log, then leaves by the exception
 * requestExit throws, so printUsage does not return to its caller.
 */
#include "status/usage.h"

#include "status/exit.h"
#include "status/log.h"

void printUsage() {
  consoleText("Command Format:\n\n");
  consoleText("Quarlo [[/X]...]\n\n");
  consoleText("If no configuration file is specified, then Quarlo will use QUARLO.CFG\n");
  consoleText("by default.\n");
  consoleText("An area path that starts with # names a JAM base, with $ an indexed base.\n");
  consoleText("With /N, Quarlo shows what it would do and changes nothing on disk.\n");
  requestExit(EXIT_USAGE);
}
