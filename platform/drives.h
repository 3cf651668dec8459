// Drive letters, per-drive current directories and the resolution of DOS
// paths to host paths.
//
// Drive L maps to the host directory named by QUARLO_DRIVE_<L>; C: maps to
// "/" when QUARLO_DRIVE_C is not set. A drive that is not mapped does not
// exist. Components are matched ignoring ASCII case (an exact match wins)
// through a per-directory name cache; directories resolved once are
// remembered, so that the files of one directory cost no look-up of it.
#ifndef QUARLO_PLATFORM_DRIVES_H_
#define QUARLO_PLATFORM_DRIVES_H_

#include <functional>
#include <cstdint>
#include <string>

namespace platform {

// Reads the drive mapping from the environment and derives the current
// drive and directory from the host working directory. Runs implicitly on
// first use; tests call it again after changing the environment.
void initDrives();

// Drive numbers count from 0 = A.
bool driveMapped(int drive);
int currentDrive();
void setCurrentDrive(int drive);

// The current directory of a drive as DOS reports it: without the drive and
// without the leading '\' ("" at the root, "MSG\TECH" below it). False when
// the drive is not mapped.
bool currentDirectory(int drive, std::string* dir);

// Changes the emulated current directory of the drive the path names (the
// current drive when it names none); the current drive stays. The target
// must exist as a directory.
bool changeDirectory(const char* dosPath);

// Resolves a DOS path (drive letter optional, '\' and '/' both separators,
// relative paths against the drive's current directory, "." and ".."
// resolved) to a host path. With `mayCreate`, the last component need not
// exist: it keeps the spelling given unless an entry matching it ignoring
// case exists. False for an unmapped drive, a missing directory on the way
// or an over-long path. Every component is looked up (a stat each), and the
// directories found refresh the cache that onExistingPath uses.
bool resolvePath(const char* dosPath, std::string* hostPath, bool mayCreate = false);

// The host path a DOS path names whether or not it exists: the leading
// components that exist take their host spellings (matched as resolvePath
// matches them), the first missing one and all after it keep the spelling
// given. False only for an unmapped drive or an over-long path.
bool mapPath(const char* dosPath, std::string* hostPath);

// An operation on a host path: true on success, false with errno set.
using HostAction = std::function<bool(const std::string& hostPath)>;

// Run `action` on the host path of a DOS path, resolved as resolvePath does
// but cheaply for many files in one directory: the directories on the way
// come from a cache of directories resolved before, and are resolved afresh
// once when the action fails with ENOENT or ENOTDIR. onExistingPath is for an
// entry that must exist: the action is tried on the exact spelling first and
// on an entry matching it ignoring case only when that fails with ENOENT.
// onCreatablePath resolves the last component as resolvePath does with
// `mayCreate`. Both return what the last action returned (false with errno
// ENOENT when the path cannot be resolved).
bool onExistingPath(const char* dosPath, const HostAction& action);
bool onCreatablePath(const char* dosPath, const HostAction& action);

// The spelling of a host path to hand to the host's file calls: relative to
// the process's working directory when the path lies below it, which spares
// the host the look-up of every directory above. (The process never changes
// its working directory; the emulated current directories are our own.)
// Points into `hostPath`.
const char* hostCallPath(const std::string& hostPath);

// Tells the name cache that the program itself created or removed an entry
// in the directory that holds `hostPath`; resolved directories it may affect
// are resolved afresh at their next use.
void noteDirectoryChanged(const std::string& hostPath);

// How many times the name cache has read a host directory since start-up;
// tests use it to prove that look-ups are served from the cache.
uint64_t directoryReads();

// Finds `name` in the host directory `hostDir` as path resolution does (the
// exact spelling first, then ignoring case through the name cache); the
// host path goes into `hostPath`. Used by the program search of runProgram.
bool findHostEntry(const std::string& hostDir, const std::string& name, std::string* hostPath);

}  // namespace platform

#endif  // QUARLO_PLATFORM_DRIVES_H_
