#include "platform/aside.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/file.h"
#include "platform/test_dir.h"

namespace platform {
namespace {

using testing::TempDrive;

TEST(AsideName, OnlyTheNamesDeletionsPutFilesAsideUnder) {
  const struct {
    const char* name;
    bool aside;
  } cases[] = {
      {".quarlo-4711.del", true},     // one thread's file in the area
      {".quarlo-4711-3.del", true},   // a deletion thread's folder, or its file without one
      {".quarlo-4711-.del", false},   {".quarlo--3.del", false},    {".quarlo-x.del", false},
      {".quarlo-4711.delx", false},   {".quarlo-4711.DEL", false},  {"quarlo-4711.del", false},
      {".quarlo-4711-3-1.del", false}, {".quarlo-99999999999.del", false},
      {"Q4711-0.DEL", false},  // a file kept under a name of its own is in plain sight
  };
  for (const auto& c : cases) EXPECT_EQ(isAsideName(c.name), c.aside) << c.name;
}

// A process number no process has: above the highest the system gives.
const char kGone[] = "2147483647";

class PutBackAside : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.dir("AREA");
    dir_ = ::open(drive_.host("AREA").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override {
    ::close(dir_);
    setChangesRefused(false);
  }

  // Everything in the area, folders as "folder/" and their files as
  // "folder/name", with the bytes of each file.
  std::map<std::string, std::string> everything() const {
    std::map<std::string, std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(drive_.host("AREA"))) {
      std::string rel = e.path().lexically_relative(drive_.host("AREA")).string();
      if (e.is_symlink()) {
        found[rel] = "(link)";
      } else if (e.is_directory()) {
        found[rel + "/"] = "";
      } else {
        found[rel] = drive_.get("AREA/" + rel);
      }
    }
    return found;
  }
  unsigned putBack() {
    unsigned next = 2;
    return putBackAside(dir_, [&next](std::string* name) {
      if (next > 9) return false;
      *name = std::to_string(next++) + ".msg";
      return true;
    });
  }

  TempDrive drive_;
  int dir_ = -1;
};

// What runs that are gone left aside comes back under the free names in
// turn (3.msg is taken); what a running process holds, what is no regular
// file and what only looks like a place aside stay.
TEST_F(PutBackAside, WhatRunsThatAreGoneLeftComesBack) {
  const std::string gone = kGone;
  const std::string mine = std::to_string(long(getpid()));
  drive_.put("AREA/1.msg", "one");
  drive_.put("AREA/3.msg", "three");
  drive_.dir("AREA/.quarlo-" + gone + "-0.del");
  drive_.put("AREA/.quarlo-" + gone + "-0.del/0", "examined");
  drive_.put("AREA/.quarlo-" + gone + "-1.del", "aside without a folder");
  drive_.put("AREA/.quarlo-" + gone + ".del", "aside by the one thread");
  drive_.dir("AREA/.quarlo-" + gone + "-2.del");
  drive_.dir("AREA/.quarlo-" + gone + "-2.del/inner");
  drive_.put("AREA/.quarlo-" + gone + "-2.del/1", "beside a folder");
  drive_.dir("AREA/.quarlo-" + mine + "-0.del");
  drive_.put("AREA/.quarlo-" + mine + "-0.del/0", "a running thread's");
  drive_.put("AREA/.quarlo-" + mine + ".del", "a running process's");
  ASSERT_EQ(symlink("1.msg", drive_.host("AREA/.quarlo-" + gone + "-3.del").c_str()), 0);
  drive_.put("AREA/.quarlo-" + gone + ".tmp", "not a place aside");

  const std::map<std::string, std::string> before = everything();
  EXPECT_EQ(countLeftAside(dir_), 4u);
  EXPECT_EQ(everything(), before) << "counted only";
  EXPECT_EQ(putBack(), 4u);
  std::map<std::string, std::string> now = everything();
  std::multiset<std::string> back;
  for (const char* name : {"2.msg", "4.msg", "5.msg", "6.msg"}) {
    ASSERT_EQ(now.count(name), 1u) << name;
    back.insert(now[name]);
    now.erase(name);
  }
  EXPECT_EQ(back, (std::multiset<std::string>{"examined", "aside without a folder",
                                              "aside by the one thread", "beside a folder"}));
  EXPECT_EQ(now, (std::map<std::string, std::string>{
                     {"1.msg", "one"},
                     {"3.msg", "three"},
                     {".quarlo-" + gone + "-2.del/", ""},
                     {".quarlo-" + gone + "-2.del/inner/", ""},
                     {".quarlo-" + mine + "-0.del/", ""},
                     {".quarlo-" + mine + "-0.del/0", "a running thread's"},
                     {".quarlo-" + mine + ".del", "a running process's"},
                     {".quarlo-" + gone + "-3.del", "(link)"},
                     {".quarlo-" + gone + ".tmp", "not a place aside"},
                 }));
}

// A folder some thread holds locked stays, whatever its number says (a run
// of another host or container); so does everything while changes are
// refused, and what finds no free name.
TEST_F(PutBackAside, WhatCannotBeTakenStays) {
  const std::string gone = kGone;
  drive_.dir("AREA/.quarlo-" + gone + "-0.del");
  drive_.put("AREA/.quarlo-" + gone + "-0.del/0", "held");
  int held = ::open(drive_.host("AREA/.quarlo-" + gone + "-0.del").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  holdAsideFolder(held);
  drive_.put("AREA/.quarlo-" + gone + ".del", "refused");
  const std::map<std::string, std::string> before = everything();

  setChangesRefused(true);
  EXPECT_EQ(putBack(), 0u);
  EXPECT_EQ(countLeftAside(dir_), 1u) << "what a thread holds is not counted";
  EXPECT_EQ(everything(), before);
  setChangesRefused(false);

  for (int n = 2; n <= 9; ++n) drive_.put("AREA/" + std::to_string(n) + ".msg", "taken");
  EXPECT_EQ(putBack(), 0u) << "no name is free";
  EXPECT_EQ(drive_.get("AREA/.quarlo-" + gone + ".del"), "refused");

  std::filesystem::remove(drive_.host("AREA/9.msg"));
  EXPECT_EQ(putBack(), 1u);
  EXPECT_EQ(drive_.get("AREA/9.msg"), "refused");
  EXPECT_EQ(drive_.get("AREA/.quarlo-" + gone + "-0.del/0"), "held");

  ::close(held);
  std::filesystem::remove(drive_.host("AREA/9.msg"));
  EXPECT_EQ(putBack(), 1u) << "let go";
  EXPECT_EQ(drive_.get("AREA/9.msg"), "held");
  EXPECT_FALSE(std::filesystem::exists(drive_.host("AREA/.quarlo-" + gone + "-0.del")));
}

}  // namespace
}  // namespace platform
