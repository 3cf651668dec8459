// The run: start-up, command line, passes, and the orderly end.
#ifndef QUARLO_DRIVER_RUN_H_
#define QUARLO_DRIVER_RUN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/area_scan.h"
#include "search/dry_run.h"
#include "search/effects.h"

constexpr const char* kVersion = "1.10";

struct RunState {
  uint16_t passNumber = 1;
  bool compiledCurrent = true;
  DateFilter dateFilter = DateFilter::All;
  bool dateDebug = false;
  bool fFlag = false;
  bool dryRun = false;  // option N
  int startDrive = 2;
  // One entry per drive A to Z: "L:\dir" or empty.
  std::string savedDirectories[26];
  std::unique_ptr<char[]> textBuffer;
  uint16_t textBufferSize = 0;
  // What the run's changes go through: a normal run's effects, or the
  // recorder of a dry run. Chosen once, after the command line.
  std::unique_ptr<DryRun> recorder;
  RunEffects* effects = &realEffects();
};

extern RunState runState;

// Sets every default of the run and records the start drive.
void setDefaults();
// Applies the options; may end the run with code 1.
void parseCommandLine(const std::vector<std::string>& args);
// Picks the run's effects by the options read.
void chooseEffects();
void saveDirectories();
void restoreDirectories();
// Closes the area's open output files and deletes its empty ones.
void finishArea(AreaEntry* area);
// The last step of every orderly end.
void onExit();

// The whole program: returns its exit code.
int runQuarlo(int argc, char** argv);

#endif  // QUARLO_DRIVER_RUN_H_
