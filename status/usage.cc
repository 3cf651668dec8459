#include "status/usage.h"

#include "status/exit.h"
#include "status/log.h"

void printUsage() {
  consoleText("Command Format:\n\n");
  consoleText("Quarlo [[/X]...]\n\n");
  consoleText("If no configuration file is specified, then Quarlo will use QUARLO.CFG\n");
  consoleText("by default.\n");
  requestExit(EXIT_USAGE);
}
