// Ctrl-Break: SIGINT and SIGQUIT.
#ifndef QUARLO_PLATFORM_SIGNALS_H_
#define QUARLO_PLATFORM_SIGNALS_H_

namespace platform {

// Installs `handler` for Ctrl-Break. The handler must do only
// async-signal-safe work; when it returns false the process ends at once
// with exit code 0.
void installBreakHandler(bool (*handler)());

}  // namespace platform

#endif  // QUARLO_PLATFORM_SIGNALS_H_
