// Files a deletion moved aside and a killed run left there.
//
// A deletion moves its file out of the area first, under a name no listing
// takes, and deletes it only once it is known to hold what was examined; a
// file that changed meanwhile goes back. A run killed in between leaves the
// file aside: the message it examined, or one another program had just
// changed, which no rule ever saw. Neither may stay hidden, so the next run
// puts it back among the messages, to be examined like any other.
#ifndef QUARLO_PLATFORM_ASIDE_H_
#define QUARLO_PLATFORM_ASIDE_H_

#include <functional>
#include <string>

namespace platform {

// Whether a directory entry bears a name that deletions put a file aside
// under, or a deletion thread's folder aside: ".quarlo-<pid>[-<n>].del".
bool isAsideName(const char* name);

// Moves every file left aside in `dir` by a run that no longer runs back
// into `dir`, each under the first name `freeName` offers that is free (the
// number it had is not known). Left as they are: the folder of a thread
// still running (it holds the folder locked), a file aside of a process
// still running, and anything that is not a regular file. An emptied
// folder goes. Nothing changes while changes are refused. Returns the
// files put back.
unsigned putBackAside(int dir, const std::function<bool(std::string* name)>& freeName);
// The files putBackAside would try to put back, left where they are.
unsigned countLeftAside(int dir);

// Holds the deletion thread's folder `folder` (a descriptor of it) locked
// while it is open, for putBackAside in other runs to leave alone.
void holdAsideFolder(int folder);

}  // namespace platform

#endif  // QUARLO_PLATFORM_ASIDE_H_
