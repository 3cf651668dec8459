// A consistency check of an indexed area for the sysop: the base header,
// both chains of frames, every frame's identity and lengths, and the index
// against the message chain.
#ifndef QUARLO_MSGBASE_INDEXED_CHECK_H_
#define QUARLO_MSGBASE_INDEXED_CHECK_H_

#include <string>

// Opens "%s.ibd" and "%s.ibi" of `basePath` for reading only (they are never
// changed), appends one line ("...\n") per problem to `report` and returns
// the number of problems; 0 means the area is sound.
//
// Closing its own handles drops the region locks this process holds on the
// files, as every close does; run it from a program that has not locked the
// area.
int checkIndexedArea(const char* basePath, std::string* report);

#endif  // QUARLO_MSGBASE_INDEXED_CHECK_H_
