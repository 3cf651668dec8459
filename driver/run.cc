/*
 * Runs the program from banner to exit code. runQuarlo sets the defaults, applies the options,
 * picks the effects and repeats runPass until the configuration asks for no further pass; runState
 * and config carry what these steps share. Fatal stops travel as ExitRequest exceptions up to
 * runQuarlo, which closes the area and still calls onExit. Changes a dry run must not make go
 * through runState.effects, so chooseEffects comes after parseCommandLine and before the first
 * pass.
 */
#include "driver/run.h"

#include <cstring>
#include <new>

#include "config/compiled.h"
#include "config/model.h"
#include "config/prepare.h"
#include "config/reader.h"
#include "msgbase/area.h"
#include "status/exit.h"
#include "status/log.h"
#include "status/usage.h"
#include "output/archiver.h"
#include "output/slots.h"
#include "platform/console.h"
#include "platform/data_space.h"
#include "platform/drives.h"
#include "platform/file.h"
#include "platform/signals.h"
#include "search/area_scan.h"
#include "support/files.h"
#include "support/tokens.h"

RunState runState;

namespace {

void printBanner() {
  consolePrintf("\nQUARLO %s  Topical message searching and extraction system\n", kVersion);
  consoleText("Written and maintained by the Quarlo developers.\n\n");
}

// Ctrl-Break. The current directories are the program's own emulated
// state, so there is nothing outside the process to put back; the handler
// only answers that the run is not to go on, which ends it with code 0.
bool onBreak() { return false; }

void loadConfiguration() {
  if (!config.useCompiled) {
    readConfiguration();
    return;
  }
  // Once the compiled file was found out of date, later passes extend the
  // one being rebuilt without asking again.
  if (runState.compiledCurrent) runState.compiledCurrent = datIsCurrent();
  if (runState.compiledCurrent) {
    readCompiled(runState.passNumber);
  } else {
    readConfiguration();
    // Written now, while config still holds this pass's areas; releasePassAreas drops them when
    // the pass ends.
    runState.effects->writeCompiled(runState.passNumber);
  }
}

void releasePassAreas() {
  while (!config.areas.empty()) config.areas.pop_back();
}

void runPass() {
  loadConfiguration();

  // Only the first pass removes a batch file left by an earlier run. Later passes must keep what
  // this run's earlier passes put there.
  if (runState.passNumber == 1 && !config.arcBatch.empty() &&
      fileExists(config.arcBatch.c_str())) {
    runState.effects->removeFile(config.arcBatch.c_str());
  }

  prepareForPass();

  if (!config.logFile.empty() && !runState.effects->openLog(config.logFile.c_str())) {
    consoleText("Fatal error opening Quarlo log file!\n");
    requestExit(EXIT_FILE);
  }
  if (runState.passNumber == 1) logMessage("+begin, Quarlo v%s", kVersion);
  if (config.anotherPass) {
    logMessage("#Pass #%d - Available memory: %u", runState.passNumber,
               platform::availableMemory());
  } else {
    logMessage("#Available memory: %u", platform::availableMemory());
  }

  saveDirectories();

  runState.textBufferSize = platform::availableMemory();
  // A size of 0 skips the allocation and leaves the pointer null, so the test below catches both
  // no memory at all and a failed new.
  if (runState.textBufferSize != 0) {
    runState.textBuffer.reset(new (std::nothrow) char[runState.textBufferSize]);
  }
  if (!runState.textBuffer) {
    logMessage("!Ran out of memory!\n");
    requestExit(EXIT_MEMORY);
  }

  ScanOptions options;
  options.dateFilter = runState.dateFilter;
  options.dateDebug = runState.dateDebug;
  // The options only borrow the buffer, which must outlive the area loop.
  options.textBuffer = runState.textBuffer.get();
  options.textBufferSize = runState.textBufferSize;
  options.effects = runState.effects;

  for (AreaEntry& area : config.areas) {
    logMessage(":Processing area %s", area.path.c_str());
    // An area that does not open is skipped, and the run goes on with the next.
    if (openArea(&area, *runState.effects)) {
      scanArea(options);
      finishArea(&area);
      closeArea();
    }
  }

  runState.textBuffer.reset();
  runState.textBufferSize = 0;

  restoreDirectories();
  // saveDirectories leaves the entries of drives outside driveSet untouched, so an old entry would
  // be restored again after a later pass.
  for (std::string& saved : runState.savedDirectories) saved.clear();

  runState.effects->archive(runState.passNumber);
  closeLog();
  releasePassAreas();
  // Raised last, because the steps above tell the first pass from later ones by this number.
  ++runState.passNumber;
}

// The number test guarantees a first pass whatever multiPassActive holds; after it, the flag alone
// decides.
void runPasses() {
  while (config.multiPassActive || runState.passNumber == 1) runPass();

  config.macros.clear();
  config.allBlocks.clear();
  // Clearing useCompiled and arcBatch makes a normal end keep both files. An exception skips these
  // lines, so onExit still finds them set and removes the batch file and a compiled file under
  // rebuild.
  config.useCompiled = false;
  config.arcBatch.reset();
}

}  // namespace

void setDefaults() {
  runState.passNumber = 1;
  runState.compiledCurrent = true;
  runState.dateFilter = DateFilter::All;
  runState.dateDebug = false;
  runState.fFlag = false;
  runState.dryRun = false;
  // A usage error can end the run before chooseEffects, and onExit already needs effects to call.
  runState.effects = &realEffects();
  runState.recorder.reset();
  runState.startDrive = platform::currentDrive();
  for (std::string& saved : runState.savedDirectories) saved.clear();
  runState.textBuffer.reset();
  runState.textBufferSize = 0;
  resetConfig();
  resetSlots();
  closeLog();
}

void parseCommandLine(const std::vector<std::string>& args) {
  // Each argument is a copy because its letter is raised in place; `/q' is therefore reported as
  // `/Q'.
  for (std::string arg : args) {
    if (arg.empty() || (arg[0] != '/' && arg[0] != '-')) printUsage();
    if (arg.size() > 1) arg[1] = asciiUpper(arg[1]);
    // A lone `/' gives the zero character and ends in the default case as an invalid option.
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    switch (letter) {
      case 'A':
        // A, T and Y set the same field, so the last one given wins: /T /A scans all dates.
        runState.dateFilter = DateFilter::All;
        break;
      case 'C':
        config.configPath = arg.substr(2);
        break;
      case 'D':
        runState.dateDebug = true;
        consoleText("Date debugging mode on!\n\n");
        break;
      case 'F':
        runState.fFlag = true;
        break;
      case 'N':
        runState.dryRun = true;
        break;
      case 'P':
        config.useCompiled = true;
        break;
      case 'T':
        runState.dateFilter = DateFilter::Today;
        break;
      case 'Y':
        runState.dateFilter = DateFilter::Yesterday;
        break;
      case '?':
        // printUsage does not return, so control never falls into the default case.
        printUsage();
      default:
        consolePrintf("Invalid command-line option: `%s'!\n\n", arg.c_str());
        printUsage();
    }
  }
  // Tested after the loop so that /F /T and /T /F mean the same.
  if (runState.dateFilter == DateFilter::All && runState.fFlag) {
    consoleText("Warning!  -F has no effect if not used in conjunction with -T or -Y!\n");
    runState.fFlag = false;
  }
}

void chooseEffects() {
  if (runState.dryRun) {
    runState.recorder = std::make_unique<DryRun>(runState.dateDebug);
    // The recorder owns the object and effects only points to it.
    runState.effects = runState.recorder.get();
  } else {
    runState.recorder.reset();
    runState.effects = &realEffects();
  }
}

void saveDirectories() {
  for (int drive = 0; drive < 26; ++drive) {
    // Bit 0 is drive A, so a driveSet of 4 saves drive C alone.
    if ((config.driveSet & (uint32_t{1} << drive)) == 0) continue;
    std::string dir;
    // A drive whose directory cannot be reported is kept at its root.
    platform::currentDirectory(drive, &dir);
    std::string saved;
    saved += static_cast<char>('A' + drive);
    saved += ":\\";
    saved += dir;
    runState.savedDirectories[drive] = std::move(saved);
  }
}

void restoreDirectories() {
  for (const std::string& saved : runState.savedDirectories) {
    if (!saved.empty()) platform::changeDirectory(saved.c_str());
  }
  platform::setCurrentDrive(runState.startDrive);
}

void finishArea(AreaEntry* area) { runState.effects->finishArea(area); }

void onExit() {
  runState.effects->runEnds();
  // The log is closed here after a finished pass, or when the run stopped before opening it; it is
  // reopened to take the end line.
  if (!config.logFile.empty() && !logIsOpen() &&
      !runState.effects->openLog(config.logFile.c_str())) {
    consoleText("Fatal error opening Quarlo log file!\n");
    // This leaves onExit at once, so the end line and the removals below are skipped.
    requestExit(EXIT_FILE);
  }
  logMessage("+end, Quarlo v%s\n", kVersion);
  closeLog();
  if (config.useCompiled && !runState.compiledCurrent && !config.datPath.empty()) {
    runState.effects->removeFile(config.datPath.c_str());
  }
  if (!config.arcBatch.empty()) runState.effects->removeFile(config.arcBatch.c_str());
}

int runQuarlo(int argc, char** argv) {
  int code = EXIT_NORMAL;
  try {
    printBanner();
    setDefaults();
    refreshRunTime();
    // Region locks guard the indexed bases that tossers write at the same time.
    msgLibOpen(LibSettings{});
    platform::installBreakHandler(onBreak);
    parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    chooseEffects();
    if (config.configPath.size() > kMaxPathText ||
        datNameFor(config.configPath).size() > kMaxPathText) {
      consolePrintf("Configuration file name too long: `%s'!\n\n", config.configPath.c_str());
      printUsage();
    }
    config.datPath = datNameFor(config.configPath);
    runPasses();
  } catch (const ExitRequest& request) {
    code = request.code;
    // A fatal error can stop the run inside an area; its message base is
    // still closed properly, so that an indexed base keeps its header.
    closeArea();
  } catch (const OutOfDataSpace&) {
    // A charge no reader was there to catch, such as the defaults of a data
    // space too small for them: memory is exhausted like any other time.
    closeArea();
    logMessage("!Ran out of memory!\n");
    code = EXIT_MEMORY;
  }
  // A code raised in onExit replaces the earlier one. A log that cannot be opened fails in runPass
  // and again here, so its message appears twice.
  try {
    onExit();
  } catch (const ExitRequest& request) {
    code = request.code;
  }
  // The disk is the caller's again.
  runState.effects = &realEffects();
  // Released only now, since onExit makes its last calls through it and effects must stop pointing
  // to it first.
  runState.recorder.reset();
  platform::consoleFlush();
  return code;
}
