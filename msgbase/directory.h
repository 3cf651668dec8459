// The directory format: one "%u.msg" file per message.
#ifndef QUARLO_MSGBASE_DIRECTORY_H_
#define QUARLO_MSGBASE_DIRECTORY_H_

#include <cstdint>

#include "msgbase/area.h"

MsgArea* dirOpen(const char* path, uint16_t mode, uint16_t type);
int16_t dirExists(const char* path);

#endif  // QUARLO_MSGBASE_DIRECTORY_H_
