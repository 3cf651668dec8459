/*
 * Ends the run by exception, so destructors run on the way out.
 */
#include "status/exit.h"

void requestExit(int code) { throw ExitRequest{code}; }
