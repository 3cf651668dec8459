// The dry run through the quarlo binary: it must leave every file as it was,
// and what it prints must be what a normal run on the same files then does,
// message by message.
#include "search/dry_run.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/blackbox.h"

using testing_support::crlf;
using testing_support::qmsgBinary;
using testing_support::quarloBinary;
using testing_support::RunResult;
using testing_support::Sandbox;

namespace {

// The tests fill this by position, so a new field belongs at the end. An empty `to` is sent as
// "All".
struct Msg {
  std::string from;
  std::string to;
  std::string subject;
  std::string text;
  uint32_t attributes = 0;
  bool today = false;  // arrived today; otherwise long ago
};

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char above 127 may have; hence the
  // cast.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Dropping the carriage return lets DOS files and console output be compared line by line in
    // the same form.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Every file below the root with its bytes, and every directory.
std::map<std::string, std::string> snapshot(const Sandbox& box) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
    // Cuts off the root and the separator after it, so the keys are relative paths that box.read
    // accepts.
    const std::string relative = entry.path().string().substr(box.root().size() + 1);
    // Directories get an entry too, so that a folder created or removed by a dry run shows up as a
    // difference even if it is empty.
    files[relative] = entry.is_regular_file() ? box.read(relative) : "<dir>";
  }
  return files;
}

// Status lines without their times; archiver lines are left out, since the
// dry run reports those in its own words.
std::vector<std::string> statusLines(const std::string& output) {
  // Captures the mark in the first column and the text after QUAR, and leaves out the time between
  // them: ": 05 Mar 10:11:12 QUAR Pass #3" becomes ":Pass #3". Two runs at different moments can
  // then be compared.
  static const std::regex status(R"(^(.) \d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d QUAR (.*)$)");
  std::vector<std::string> out;
  for (const std::string& line : lines(output)) {
    std::smatch m;
    // The lines of the dry run's own report do not have this shape, so they drop out here.
    if (!std::regex_match(line, m, status)) continue;
    const std::string text = m[1].str() + m[2].str();
    if (text.rfind(":Cmd:", 0) == 0 || text.rfind(":Executing", 0) == 0) continue;
    out.push_back(text);
  }
  return out;
}

// One message line of the dry run's report.
struct Predicted {
  std::string area;
  // Line of the configuration file that holds the matching group, taken from the heading above the
  // message.
  int line = 0;
  uint32_t number = 0;
  std::string actions;
  std::string from;
  std::string subject;
};

struct Report {
  std::vector<Predicted> messages;
  std::map<std::string, std::pair<int, int>> examined;  // area -> examined, passed
  int groupsMatched = 0;                                // sum of "N matched"
  std::string totalLine;
};

// Reads the report from top to bottom and remembers the last area and group heading, because a
// message line names neither. This depends on DryRun printing an area, then its groups, then the
// messages of each group.
Report parseReport(const std::string& output) {
  static const std::regex area(
      R"re(^Dry run: area (.*?)( "[^"]*")?: (\d+) examined, (\d+) passed the date filter$)re");
  // Fits headings that begin with "line" and a number. The heading of a compiled group does not
  // match, so its messages would be filed under the previous line number and its matches left out
  // of the sum.
  static const std::regex group(R"(^  line (\d+): .*: (\d+) matched$)");
  // The number captured is the first one, which a normal run would meet; the "(now #...)" part is
  // passed over.
  static const std::regex message(
      R"re(^    #(\d+)(?: \(now #\d+\))? (.*): from "(.*)", subject "(.*)"$)re");
  Report report;
  std::string currentArea;
  int currentLine = 0;
  for (const std::string& line : lines(output)) {
    std::smatch m;
    if (std::regex_match(line, m, area)) {
      currentArea = m[1];
      report.examined[currentArea] = {std::stoi(m[3]), std::stoi(m[4])};
    } else if (std::regex_match(line, m, group)) {
      currentLine = std::stoi(m[1]);
      report.groupsMatched += std::stoi(m[2]);
    } else if (std::regex_match(line, m, message)) {
      report.messages.push_back(Predicted{currentArea, currentLine,
                                          static_cast<uint32_t>(std::stoul(m[1])), m[2], m[3],
                                          m[4]});
    } else if (line.rfind("Total ", 0) == 0) {
      report.totalLine = line;
    }
  }
  return report;
}

// This is a plain substring search: "delete" is also found in "not deleted", so a caller that asks
// for deletions has to rule that text out itself.
bool has(const std::string& actions, const std::string& action) {
  return actions.find(action) != std::string::npos;
}

// Builds message bases and a configuration in one sandbox, lets a dry run predict, then lets a
// normal run act on the same files and compares the two.
class DryRunTest : public ::testing::Test {
 protected:
  // Each message is added by a run of the qmsg binary, so the bases are written by a program and
  // not by the test. A failed ASSERT here leaves this helper only; the calling test goes on with
  // its next statement.
  void add(const std::string& area, const Msg& m) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm counts years from 1900 and months from 0. The time of day is midnight, so the date alone
    // decides whether the message counts as arrived today.
    nlohmann::json arrived = m.today ? nlohmann::json::array({local.tm_year + 1900,
                                                              local.tm_mon + 1, local.tm_mday, 0,
                                                              0, 0})
                                     : nlohmann::json::array({2020, 1, 15, 10, 0, 0});
    nlohmann::json j = {{"from", m.from},       {"to", m.to.empty() ? "All" : m.to},
                        {"subject", m.subject}, {"text", m.text + "\r"},
                        {"attributes", m.attributes}, {"arrived", arrived},
                        {"written", arrived}};
    RunResult r = box.run(qmsgBinary(), {"add", area}, {}, j.dump() + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.output << r.errors;
  }

  // from + "|" + subject of every message of an area.
  std::multiset<std::string> messagesOf(const std::string& area) {
    RunResult r = box.run(qmsgBinary(), {"dump", area});
    // A multiset keeps two messages with the same sender and subject apart, so losing one of them
    // is still noticed.
    std::multiset<std::string> out;
    for (const std::string& line : lines(r.output)) {
      if (line.empty()) continue;
      nlohmann::json j = nlohmann::json::parse(line);
      // Records of the other kinds of base carry sender and subject directly; the presence of
      // "subfields" tells a JAM record from them.
      if (!j.contains("subfields")) {
        out.insert(j["from"].get<std::string>() + "|" + j["subject"].get<std::string>());
        continue;
      }
      // A JAM base keeps its deleted messages, marked, and its names in subfields.
      if (j["deleted"].get<bool>()) continue;
      std::string from;
      std::string subject;
      // A subfield is an array with its name first and its value second.
      for (const auto& field : j["subfields"]) {
        if (field[0] == "SENDERNAME") from = field[1].get<std::string>();
        if (field[0] == "SUBJECT") subject = field[1].get<std::string>();
      }
      out.insert(from + "|" + subject);
    }
    return out;
  }

  // A netmail directory with a gap at number 3, an indexed echo base and a
  // JAM base.
  void buildAreas() {
    box.makeDir("MSG/NET");
    box.makeDir("OUT");
    box.makeDir("LOG");
    const std::vector<Msg> net = {
        {"Ann", "Sysop", "Quarlo question", "How do I set up quarlo?"},
        {"Bob", "", "Spam offer", "buy now, cheap"},
        {"Gap", "", "Removed before the run", "gone"},
        {"Cid", "Sysop", "Private note", "for your eyes", 1},
        {"Dan", "", "Spam again", "cheap cheap", 0, true},
        {"Eve", "", "Hello", "hello world", 0, true},
        {"Fay", "", "More spam", "spam spam", 1},
    };
    for (const Msg& m : net) add("C:\\MSG\\NET", m);
    // Removes the third message added, the one from "Gap", to make the hole in the numbering.
    ASSERT_EQ(box.run(qmsgBinary(), {"delete", "C:\\MSG\\NET", "3"}).exitCode, 0);
    const std::vector<Msg> echo = {
        {"Carl", "", "Modem speeds", "V.34 at last", 0, true},
        {"Rich", "", "Make money fast", "send money"},
        {"Rich", "", "Make money faster", "send more money", 0, true},
        {"Dora", "Sysop", "Noisy machine", "the fan of the power supply"},
        {"Sam", "", "Cheap stuff", "cheap things", 0, true},
        {"Tom", "", "Last one", "nothing to see"},
        {"Rich", "", "Money again", "money", 0, true},
    };
    // The $ prefix selects the indexed base here, and # the JAM base below; without a prefix the
    // path is a directory of messages.
    for (const Msg& m : echo) add("$C:\\MSG\\ECHO", m);
    const std::vector<Msg> jam = {
        {"Joe", "", "Junk mail", "junk"},
        {"Kim", "Sysop", "Question", "how?", 0, true},
        {"Joe", "", "More junk", "junk again", 0, true},
        {"Lea", "", "Answer", "like this"},
    };
    for (const Msg& m : jam) add("#C:\\MSG\\JAM", m);
  }

  // Every kind of rule: an `all` group, stop, delete, log, no extract, an
  // attribute mask, a shared output file, archiving, and the same indexed
  // base listed twice, so that the second listing must not see what the
  // first deleted, and must see the renumbered rest.
  static std::string configuration(const std::string& extra = "") {
    // `extra` goes in front of everything and must end with a newline, or it would run into the
    // log line. An area listing here holds at most one deleting group: dryThenReal counts a
    // deletion for each group that reports one, so two of them on one message would predict two
    // losses where the base has one.
    return crlf(extra +
                "log C:\\LOG\\QUARLO.LOG\n"
                "arcbatch C:\\PACK.BAT\n"
                "archiver packer a @archive@ @extract@\n"
                "\n"
                "all echoarea\n"
                "TL \"to: sysop\" C:\\OUT\\SYSOP.TXT\n"
                "\n"
                "netarea C:\\MSG\\NET \"Netmail\"\n"
                "SL \"quarlo\" C:\\OUT\\QUARLO.TXT\n"
                "SDX \"spam\" C:\\OUT\\SPAM.TXT\n"
                "F&P C:\\OUT\\PRIVATE.TXT\n"
                "SL \"spam\" C:\\OUT\\NEVER.TXT\n"
                "MNL \"hello\"\n"
                "FA C:\\OUT\\NETALL.TXT C:\\ARC\\NETALL\n"
                "\n"
                "echoarea $C:\\MSG\\ECHO \"Echo\"\n"
                "SDL \"money\" C:\\OUT\\MONEY.TXT\n"
                "M \"fan\" C:\\OUT\\HARDWARE.TXT\n"
                "S \"modem\" | \"machine\" C:\\OUT\\HARDWARE.TXT\n"
                "\n"
                "echoarea $C:\\MSG\\ECHO \"Echo again\"\n"
                "SD \"cheap\" C:\\OUT\\CHEAP.TXT\n"
                "FL C:\\OUT\\ECHOALL.TXT\n"
                "\n"
                "echoarea #C:\\MSG\\JAM \"Jam\"\n"
                "SDLX \"junk\" C:\\OUT\\JUNK.TXT\n"
                "F C:\\OUT\\JAMALL.TXT\n"
                "\n"
                "echoarea #C:\\MSG\\JAM \"Jam again\"\n"
                "FL C:\\OUT\\JAMALL.TXT\n");
  }

  // Runs the dry run and then the normal run with `args`, and holds what the
  // first printed against what the second did.
  void dryThenReal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& shown) {
    // What the bases hold before either run. As the dry run must change nothing, this is also the
    // starting point of the normal run.
    const auto netBefore = messagesOf("C:\\MSG\\NET");
    const auto echoBefore = messagesOf("$C:\\MSG\\ECHO");
    const auto jamBefore = messagesOf("#C:\\MSG\\JAM");
    // Taken after the dumps above, so that nothing those runs may leave behind is blamed on the
    // dry run.
    const auto before = snapshot(box);

    std::vector<std::string> dryArgs = args;
    // The option is given in lower case here and in capitals in other tests; both forms must work.
    dryArgs.push_back("/n");
    const RunResult dry = box.run(quarloBinary(), dryArgs, env);
    ASSERT_EQ(dry.exitCode, 0) << dry.output;
    // Checked before the normal run starts, since that run changes the same sandbox.
    EXPECT_EQ(snapshot(box), before) << dry.output;
    const Report report = parseReport(dry.output);
    // Without any predicted message many of the comparisons below would have little to compare, so
    // the check stops here.
    ASSERT_FALSE(report.messages.empty()) << dry.output;
    EXPECT_NE(dry.output.find(shown), std::string::npos) << dry.output;

    // Runs on the files the dry run has just read, with the same arguments and environment, so
    // that its results can be held against the predictions.
    const RunResult real = box.run(quarloBinary(), args, env);
    ASSERT_EQ(real.exitCode, 0) << real.output;
    // The same walk: every status line but the archiver's.
    EXPECT_EQ(statusLines(dry.output), statusLines(real.output)) << dry.output << real.output;

    // Logged: area and number of every "#Found in" line.
    std::multiset<std::string> logged;
    std::string area;
    for (const std::string& line : statusLines(box.read("LOG/QUARLO.LOG"))) {
      // 17 is the length of ":Processing area ". The area applies to the "#Found in" lines that
      // follow, until the next such line.
      if (line.rfind(":Processing area ", 0) == 0) area = line.substr(17);
      static const std::regex found(R"(^#Found in #(\d+): .*$)");
      std::smatch f;
      if (std::regex_match(line, f, found)) logged.insert(area + " #" + f[1].str());
    }
    std::multiset<std::string> predictedLogs;
    std::multiset<std::string> predictedExtracts;
    std::map<std::string, std::multiset<std::string>> predictedDeletes;
    int extracts = 0;
    int deletes = 0;
    for (const Predicted& p : report.messages) {
      // The number is the one a normal run meets after its own deletions. For the base that is
      // listed twice, this comparison fails if the dry run does not renumber the messages for the
      // second listing.
      if (has(p.actions, "log")) predictedLogs.insert(p.area + " #" + std::to_string(p.number));
      // Picks the file name after the last backslash and stops at a comma: "extract to
      // C:\OUT\SPAM.TXT, delete" gives SPAM.TXT.
      static const std::regex extract(R"(extract to [^,]*\\([^\\,]+))");
      std::smatch m;
      if (std::regex_search(p.actions, m, extract)) {
        // Names are compared in capitals, because the program may print a path in another case
        // than the configuration has.
        predictedExtracts.insert(upper(m[1]) + "|" + p.subject);
        ++extracts;
      }
      if (has(p.actions, "delete") && !has(p.actions, "not deleted")) {
        // Both listings of a base are collected under one key, since the base is dumped only once,
        // after the whole run.
        predictedDeletes[upper(p.area)].insert(p.from + "|" + p.subject);
        ++deletes;
      }
    }
    EXPECT_EQ(logged, predictedLogs);

    // Extracted: output file and subject of every block written.
    std::multiset<std::string> extracted;
    // Reads whatever the normal run left in OUT, so a file that was not predicted counts as a
    // difference as well.
    for (const auto& entry : std::filesystem::directory_iterator(box.path("OUT"))) {
      const std::string name = entry.path().filename().string();
      for (const std::string& line : lines(box.read("OUT/" + name))) {
        if (line.rfind("Subject: ", 0) != 0) continue;
        // The attribute names follow the padded subject.
        std::string subject = line.substr(9);
        // The padding makes two spaces the end of the subject, so subjects used in these tests
        // must not contain two spaces in a row.
        subject = subject.substr(0, subject.find("  "));
        while (!subject.empty() && subject.back() == ' ') subject.pop_back();
        extracted.insert(upper(name) + "|" + subject);
      }
    }
    EXPECT_EQ(extracted, predictedExtracts);

    // Deleted: what each base lost.
    auto lost = [](std::multiset<std::string> before, const std::multiset<std::string>& after) {
      for (const std::string& m : after) {
        auto at = before.find(m);
        if (at != before.end()) before.erase(at);
      }
      return before;
    };
    // Looking up an area without predicted deletions yields an empty set, so this also checks that
    // such a base lost nothing.
    EXPECT_EQ(lost(netBefore, messagesOf("C:\\MSG\\NET")), predictedDeletes["C:\\MSG\\NET"]);
    EXPECT_EQ(lost(echoBefore, messagesOf("$C:\\MSG\\ECHO")), predictedDeletes["$C:\\MSG\\ECHO"]);
    EXPECT_EQ(lost(jamBefore, messagesOf("#C:\\MSG\\JAM")), predictedDeletes["#C:\\MSG\\JAM"]);
    // Makes sure that the JAM comparison above had a deletion to compare. One of the two junk
    // messages is dated today, so this also holds when only today's messages are examined.
    EXPECT_FALSE(predictedDeletes["#C:\\MSG\\JAM"].empty());

    // Archived: the batch file holds the commands the dry run named.
    std::vector<std::string> predictedBatch;
    for (const std::string& line : lines(dry.output)) {
      // The text searched for is 12 characters long, which is why the command starts at `at + 12`.
      const size_t at = line.find(" would get: ");
      if (line.rfind("Dry run: the batch file ", 0) == 0 && at != std::string::npos) {
        predictedBatch.push_back(line.substr(at + 12));
      }
    }
    std::vector<std::string> batch;
    for (const std::string& line : lines(box.read("PACK.BAT"))) {
      // "echo off" is in the batch file without being one of the commands the dry run names.
      if (line != "echo off") batch.push_back(line);
    }
    EXPECT_FALSE(predictedBatch.empty());
    // Compared as lists and not as sets: the commands must also come in the predicted order.
    EXPECT_EQ(batch, predictedBatch);

    // The table adds up to the lists.
    std::ostringstream total;
    // Expected total row, made from the headings and the message lines: matches, extracts,
    // deletions.
    total << report.groupsMatched << " " << extracts << " " << deletes;
    // Skips "Total " and lets the stream pass over the padding between the numbers.
    std::istringstream row(report.totalLine.substr(6));
    int a = 0, b = 0, c = 0;
    row >> a >> b >> c;
    EXPECT_EQ(std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c), total.str())
        << report.totalLine;
    // Holds while every match is listed. An area here has at most 7 messages, below the limit of
    // kListedPerGroup for a group; larger areas would need /D.
    EXPECT_EQ(a, static_cast<int>(report.messages.size()));
  }

  Sandbox box;
};

TEST_F(DryRunTest, PrintsWhatANormalRunThenDoesAndChangesNothing) {
  // `shown` proves that a case reached the situation it is meant for, such as renumbered messages
  // or a third pass.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string extra;  // lines before the configuration
    std::string shown;  // a text the dry run must show
  };
  const std::vector<Case> cases = {
      {"every message", {}, {}, "", "(now #"},
      {"arrived today", {"/T"}, {}, "", "passed the date filter"},
      {"compiled file rebuilt", {"/P"}, {}, "", ""},
      {"one pass per area", {}, {"QUARLO_MEMORY=40000"}, "multipass 20700\n", "QUAR Pass #3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one sandbox, and the normal run of the previous case has deleted messages
    // and written output and log files. Those are removed and the areas built anew; otherwise old
    // extracts and log lines would be counted with the new ones.
    box.remove("MSG");
    box.remove("OUT");
    box.remove("LOG");
    box.remove("MSG.ibd");
    buildAreas();
    box.write("QUARLO.CFG", configuration(c.extra));
    dryThenReal(c.args, c.env, c.shown);
  }
}

// The console text of a run with times taken out and the dry run's own
// lines (its notice, its area reports and its table) left out.
std::string withoutReport(const std::string& output) {
  // The times are replaced by a fixed word, since the two runs compared do not happen at the same
  // moment.
  std::string text = std::regex_replace(
      output, std::regex(R"(\d\d [A-Z][a-z][a-z] \d\d:\d\d:\d\d QUAR)"), "<time> QUAR");
  const std::string notice = "Dry run: nothing on disk is changed; what a run would do is shown.\n\n";
  const size_t at = text.find(notice);
  if (at != std::string::npos) text.erase(at, notice.size());
  // The table head starts with a newline, which belongs to the table and is cut with it.
  const size_t table = text.find("\nDry run totals");
  const std::string last = "Nothing on disk was changed.\n\n";
  const size_t end = text.find(last);
  if (table != std::string::npos && end != std::string::npos) {
    // Erases from the start of the table through the closing notice. With the table at 100 and the
    // 30-character notice at 300, that is 230 characters.
    text.erase(table, end + last.size() - table);
  }
  return text;
}

// Runs that end early must end alike with and without the dry run: same exit code, same message,
// same console text. In the table, 1 stands for a bad option or a missing configuration file, 2
// for an error in the configuration, 3 for lack of memory and 4 for a log or output file that
// cannot be opened.
TEST(DryRunEndTest, EndsAsANormalRunWould) {
  const std::string groups =
      "S \"x\" C:\\OUT\\A.TXT\nS \"y\" C:\\OUT\\B.TXT\nS \"z\" C:\\OUT\\C.TXT\n";
  const std::string plain = "log C:\\LOG\\Q.LOG\nnetarea C:\\MSG\\NET\n" + groups;
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string message;  // shown by both
  };
  const std::vector<Case> cases = {
      {"undefined macro", "log C:\\LOG\\Q.LOG\nnetarea C:\\MSG\\NET\nS \"x\" @nosuch@\n", {}, {},
       2, "Error!  Undefined macro 'nosuch' in line 3 of configuration file!\n"},
      {"no configuration file", plain, {"/CNOPE"}, {}, 1,
       "Error opening configuration file `NOPE' for read!\n"},
      {"invalid option", plain, {"/Q"}, {}, 1, "Invalid command-line option: `/Q'!\n"},
      {"defaults do not fit", plain, {}, {"QUARLO_MEMORY=3000"}, 3, "QUAR Ran out of memory!\n"},
      {"configuration does not fit", plain, {}, {"QUARLO_MEMORY=16500"}, 3,
       "Ran out of memory while parsing configuration file!\n"},
      {"no room for a text buffer", plain, {}, {"QUARLO_MEMORY=17000"}, 3,
       "QUAR Ran out of memory!\n"},
      {"log folder missing", "log C:\\NOLOG\\Q.LOG\nnetarea C:\\MSG\\NET\n" + groups, {}, {}, 4,
       "Fatal error opening Quarlo log file!\n"},
      {"output folder missing", "log C:\\LOG\\Q.LOG\nnetarea C:\\MSG\\NET\nF C:\\NOOUT\\A.TXT\n",
       {}, {}, 4, "QUAR Error opening output file `C:\\Noout\\A.Txt'!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The normal run may change its files, so the dry run gets a sandbox of its own with the same
    // contents.
    Sandbox normal;
    Sandbox dry;
    for (Sandbox* box : {&normal, &dry}) {
      box->makeDir("MSG/NET");
      box->makeDir("OUT");
      box->makeDir("LOG");
      box->write("QUARLO.CFG", crlf(c.config));
      // One message is needed so that the case with the missing output folder has something to
      // extract; the output file is checked at the first extract.
      ASSERT_EQ(box->run(qmsgBinary(), {"add", "C:\\MSG\\NET"}, {},
                         "{\"subject\": \"x marks it\", \"text\": \"y\\r\"}\n")
                    .exitCode,
                0);
    }
    const auto before = snapshot(dry);
    const RunResult expected = normal.run(quarloBinary(), c.args, c.env);
    std::vector<std::string> args = c.args;
    // The option goes first, ahead of the options of the case, one of which is invalid and ends
    // the run.
    args.insert(args.begin(), "-N");
    const RunResult got = dry.run(quarloBinary(), args, c.env);
    EXPECT_EQ(expected.exitCode, c.code) << expected.output;
    EXPECT_EQ(got.exitCode, c.code) << got.output;
    EXPECT_NE(expected.output.find(c.message), std::string::npos) << expected.output;
    // Compares the whole text, so anything extra or absent in the dry run fails, not only a wrong
    // final message.
    EXPECT_EQ(withoutReport(got.output), withoutReport(expected.output));
    EXPECT_EQ(snapshot(dry), before);
  }
}

// Messages "note 1" to "note <count>" from Ann, added by qmsg to a new
// directory area C:\MSG\NET.
bool addNotes(const Sandbox& box, int count) {
  box.makeDir("MSG/NET");
  for (int i = 1; i <= count; ++i) {
    const std::string input =
        "{\"from\": \"Ann\", \"subject\": \"note " + std::to_string(i) + "\"}\n";
    // Stops at the first failure and leaves it to the caller to assert, as this helper returns a
    // value.
    if (box.run(qmsgBinary(), {"add", "C:\\MSG\\NET"}, {}, input).exitCode != 0) return false;
  }
  return true;
}

TEST(DryRunListTest, AScreenfulPerGroupUnlessDatesAreShownToo) {
  Sandbox box;
  ASSERT_TRUE(addNotes(box, 25));
  // The first group matches all 25 notes and has no output file. The second matches none of them,
  // so its output file stays empty.
  box.write("QUARLO.CFG", crlf("netarea C:\\MSG\\NET\nSN \"note\"\nS \"none\" C:\\EMPTY.TXT\n"));
  // The file must exist with no bytes in it before the run, as that is what gets reported for
  // removal.
  box.write("EMPTY.TXT", "");

  const RunResult cut = box.run(quarloBinary(), {"/N"});
  EXPECT_EQ(cut.exitCode, 0);
  Report report = parseReport(cut.output);
  // 25 matches against a limit of 20: "note 20" is the last one listed and 5 are left for the
  // closing line.
  ASSERT_EQ(report.messages.size(), DryRun::kListedPerGroup) << cut.output;
  EXPECT_EQ(report.messages.back().subject, "note 20");
  EXPECT_NE(cut.output.find("  line 2: SN \"note\": 25 matched\n"), std::string::npos);
  EXPECT_NE(cut.output.find("    ... and 5 more (/D lists them all)\n"), std::string::npos);

  const RunResult all = box.run(quarloBinary(), {"/D", "/N"});
  EXPECT_EQ(all.exitCode, 0);
  report = parseReport(all.output);
  ASSERT_EQ(report.messages.size(), 25u) << all.output;
  // The group neither extracts, deletes nor logs, so the report has to say that nothing would
  // happen.
  EXPECT_EQ(report.messages.back().actions, "no action");
  EXPECT_EQ(all.output.find("more (/D"), std::string::npos);

  // What a normal run would tidy up is named, and left alone.
  EXPECT_NE(all.output.find("  would remove the empty output file C:\\Empty.Txt\n"),
            std::string::npos)
      << all.output;
  EXPECT_TRUE(box.exists("EMPTY.TXT"));

  // A current compiled file is read, not rebuilt; it keeps no lines, and the
  // report says so instead of naming one.
  ASSERT_EQ(box.run(quarloBinary(), {"/P"}).exitCode, 0);
  EXPECT_FALSE(box.exists("EMPTY.TXT"));
  const auto before = snapshot(box);
  const RunResult compiled = box.run(quarloBinary(), {"/P", "/N"});
  EXPECT_EQ(compiled.exitCode, 0);
  EXPECT_NE(compiled.output.find("  group 1 (compiled; its line is not kept): 25 matched\n"),
            std::string::npos)
      << compiled.output;
  EXPECT_EQ(snapshot(box), before);
}

// A file a killed run left aside is named and left where it is, and the
// dry run examines only what is in the area; the next normal run puts it
// back under a free number and examines it too.
TEST(DryRunLeftAsideTest, NamesWhatAKilledRunLeftAsideAndLeavesIt) {
  Sandbox box;
  ASSERT_TRUE(addNotes(box, 3));
  const std::string folder = "MSG/NET/.quarlo-2147483647-0.del";
  box.makeDir(folder);
  // The folder is searched without regard to case, because the name of the message file on disk
  // may be in capitals. The message is copied, not moved: the area keeps its 3 messages and the
  // copy set aside will make a fourth.
  for (const auto& e : std::filesystem::directory_iterator(box.path("MSG/NET"))) {
    if (strcasecmp(e.path().filename().c_str(), "2.msg") == 0) {
      box.write(folder + "/0", box.read("MSG/NET/" + e.path().filename().string()));
    }
  }
  // Fails at once if message 2 was not found under the expected name, since the rest would then
  // test nothing.
  ASSERT_TRUE(box.exists(folder + "/0"));
  box.write("QUARLO.CFG", crlf("netarea C:\\MSG\\NET\nSN \"note\"\n"));
  const char kLeftAside[] =
      "  1 file(s) that a killed run left aside would be put back as messages under free "
      "numbers, and examined\n";

  const auto before = snapshot(box);
  const RunResult dry = box.run(quarloBinary(), {"/N"});
  EXPECT_EQ(dry.exitCode, 0);
  EXPECT_NE(dry.output.find(kLeftAside), std::string::npos) << dry.output;
  // The file set aside is announced but not counted: 3 messages are in the area and 3 match.
  EXPECT_NE(dry.output.find(": 3 matched\n"), std::string::npos) << dry.output;
  EXPECT_EQ(snapshot(box), before);

  const RunResult real = box.run(quarloBinary(), {});
  EXPECT_EQ(real.exitCode, 0) << real.output;
  // The normal run has put the file back and removed the folder.
  EXPECT_FALSE(box.exists(folder));
  const RunResult after = box.run(quarloBinary(), {"/N"});
  EXPECT_EQ(after.output.find(kLeftAside), std::string::npos) << after.output;
  // The 3 notes and the one put back make 4, and there is nothing left aside to announce.
  EXPECT_NE(after.output.find(": 4 matched\n"), std::string::npos) << after.output;
}

}  // namespace
