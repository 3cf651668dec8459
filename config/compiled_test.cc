#include "config/compiled.h"

#include <gtest/gtest.h>

TEST(DatNameFor, ReplacesOrAppendsTheExtension) {
  struct Case {
    const char* config;
    const char* dat;
  } cases[] = {
      {"C:\\QUARLO.CFG", "C:\\QUARLO.DAT"},
      {"..\\FIDO\\SEARCH", "..\\FIDO\\SEARCH.DAT"},
      {".CFG", ".DAT"},
      {"MY.CFG", "MY.DAT"},
      {"MY", "MY.DAT"},
      {"C:\\A.B\\NAME", "C:\\A.B\\NAME.DAT"},
      {"NAME.X.Y", "NAME.X.DAT"},
  };
  for (const Case& c : cases) EXPECT_EQ(datNameFor(c.config), c.dat) << c.config;
}
