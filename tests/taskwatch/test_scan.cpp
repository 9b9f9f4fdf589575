// taskwatch: registration, configuration and filters, the /proc walk and the
// seven counts.
#include "taskwatch/taskwatch.h"

#include <dirent.h>

#include <functional>
#include <set>

#include "tw_fixture.h"

using namespace taskwatch;

namespace {

using tw::proc_s;
using Registration = tw::ProcTree;
using PmConfig = tw::ProcTree;
using PmRead = tw::ProcTree;
using PmHostile = tw::ProcTree;

const char *const COUNT_NAMES[] = {"count.monitored",      "count.total",         "count.state.running",
                                   "count.state.sleeping", "count.state.waiting", "count.state.zombie",
                                   "count.state.stopped"};
const char *const STATE_COUNTS[] = {"count.state.running", "count.state.sleeping", "count.state.waiting",
                                    "count.state.zombie", "count.state.stopped"};

// The process name of a plug-in instance: what follows its second blank.
std::string name_of(const std::string &instance) {
  return instance.substr(instance.find(' ', instance.find(' ') + 1) + 1);
}

size_t list_length(const pm_list_t *head) {
  size_t n = 0;
  for (; head != nullptr; head = head->next) ++n;
  return n;
}

// The taskwatch messages logged so far, with their levels.
std::vector<std::pair<int, std::string>> tw_logs() {
  std::vector<std::pair<int, std::string>> out;
  for (const auto &l : fake::daemon().logs)
    if (l.text.rfind("taskwatch plugin", 0) == 0) out.emplace_back(l.level, l.text);
  return out;
}

TEST_F(Registration, ConfigReadAndShutdownUnderTaskwatchOnly) {
  auto &d = fake::daemon();
  ASSERT_EQ(d.complex_config.size(), 1u);
  EXPECT_EQ(d.complex_config[0].first, "taskwatch");
  ASSERT_EQ(d.read.size(), 1u);
  EXPECT_EQ(d.read[0].first, "taskwatch");
  ASSERT_EQ(d.shutdown.size(), 1u);
  EXPECT_EQ(d.shutdown[0].first, "taskwatch");
  EXPECT_TRUE(d.init.empty());
  EXPECT_TRUE(d.write.empty());
  EXPECT_TRUE(d.flush.empty());
}

// Which processes a filter lets through: unanchored, case-sensitive, the
// blacklist consulted after the whitelist and winning; keys in any case.
TEST_F(PmConfig, FiltersDecideWhichProcessesAreSampled) {
  struct {
    const char *label;
    std::vector<std::string> whitelist, blacklist;
    std::set<std::string> monitored;
  } cases[] = {
      {"no filter", {}, {}, {"sshd", "SSHD", "bash", "sh", "zsh", "my app"}},
      {"unanchored", {"ssh"}, {}, {"sshd"}},
      {"blacklist wins", {"sh"}, {"^bash$"}, {"sshd", "sh", "zsh"}},
      {"blacklist only", {}, {"^bash$"}, {"sshd", "SSHD", "sh", "zsh", "my app"}},
      {"nothing matches", {"^nomatch$"}, {}, {}},
      {"any pattern", {"^bash$", "^zsh$"}, {}, {"bash", "zsh"}},
      {"blank in name", {"^my app$"}, {}, {"my app"}},
  };
  const char *white_keys[] = {"WhiteList", "whitelist", "WHITELIST"};
  const char *black_keys[] = {"BlackList", "BLACKLIST", "blacklist"};
  const char *names[] = {"sshd", "SSHD", "bash", "sh", "zsh", "my app"};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    for (size_t i = 0; i < std::size(names); ++i) add({.pid = std::to_string(10 + i), .name = names[i]});
    fake::config_s block("Plugin", {"taskwatch"});
    for (size_t i = 0; i < c.whitelist.size(); ++i) block.add(white_keys[i % 3], c.whitelist[i]);
    for (size_t i = 0; i < c.blacklist.size(); ++i) block.add(black_keys[i % 3], c.blacklist[i]);
    ASSERT_EQ(configure(block), 0);
    ASSERT_EQ(read(), 0);

    std::set<std::string> monitored;
    for (const auto &instance : instances()) monitored.insert(name_of(instance));
    EXPECT_EQ(monitored, c.monitored);
    EXPECT_EQ(counts()["count.monitored"], c.monitored.size());
    EXPECT_EQ(counts()["count.total"], 6);  // filtered or not, every process counts
    EXPECT_EQ(counts()["count.state.sleeping"], 6);
    EXPECT_TRUE(tw_logs().empty());
  }
}

using namespace std::string_literals;

// With MatchCommandLine on, the patterns see the command line: the arguments
// joined by single blanks, its first 4095 bytes, or the name where it is
// empty. It is read only then, and only when there is a pattern to match.
TEST_F(PmConfig, CommandLineDecidesWhenMatchCommandLineIsOn) {
  const std::string long_line = "/usr/bin/python3\0-c\0"s + std::string(5000, 'x') + "\0--tail-marker\0"s;
  const proc_s procs[] = {
      {.pid = "10", .name = "java", .cmdline = "/usr/bin/java\0-Dservice=billing\0-jar\0billing.jar\0"s},
      {.pid = "11", .name = "java", .cmdline = "/usr/bin/java\0-Dservice=search\0-jar\0search.jar\0"s},
      {.pid = "12", .name = "kworker/0:1", .cmdline = ""},
      {.pid = "13", .name = "postgres", .cmdline = "postgres: checkpointer\0\0\0\0"s},  // rewritten, padded
      {.pid = "14", .name = "python3", .cmdline = long_line},
      {.pid = "15", .name = "two", .cmdline = "a\0\0b"s},  // an empty argument; no NUL at the end
  };
  struct {
    const char *label;
    bool on;
    std::vector<std::string> whitelist, blacklist;
    std::set<std::string> monitored;  // pids
    bool read;                        // whether the command lines were read
  } cases[] = {
      {"whole line", true, {"^/usr/bin/java -Dservice=billing -jar billing.jar$"}, {}, {"10"}, true},
      {"unanchored", true, {"java"}, {}, {"10", "11"}, true},
      {"blacklist on an argument", true, {"java"}, {"service=search"}, {"10"}, true},
      {"blacklist only", true, {}, {"-Dservice="}, {"12", "13", "14", "15"}, true},
      {"empty: the name", true, {"^kworker/"}, {}, {"12"}, true},
      {"padding dropped", true, {"^postgres: checkpointer$"}, {}, {"13"}, true},
      {"the head only", true, {"tail-marker"}, {}, {}, true},
      {"4095 bytes of it", true, {"^/usr/bin/python3 -c x{4075}$"}, {}, {"14"}, true},
      {"empty argument", true, {"^a  b$"}, {}, {"15"}, true},
      {"no pattern", true, {}, {}, {"10", "11", "12", "13", "14", "15"}, false},
      {"off: the name", false, {"^java$"}, {"service"}, {"10", "11"}, false},
  };
  const char *keys[] = {"MatchCommandLine", "matchcommandline", "MATCHCOMMANDLINE"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    for (const auto &p : procs) add(p);
    tw::count_opens("cmdline");
    fake::config_s block("Plugin", {"taskwatch"});
    block.add(keys[i % 3], c.on);
    for (const auto &w : c.whitelist) block.add("WhiteList", w);
    for (const auto &b : c.blacklist) block.add("BlackList", b);
    ASSERT_EQ(configure(block), 0);
    ASSERT_EQ(read(), 0);

    std::set<std::string> monitored;
    for (const auto &instance : instances()) monitored.insert(instance.substr(0, instance.find(' ')));
    EXPECT_EQ(monitored, c.monitored);
    EXPECT_EQ(counts()["count.total"], 6);
    EXPECT_EQ(tw::opens_of("cmdline"), c.read ? 6 : 0);
    EXPECT_TRUE(tw_logs().empty());
  }
  // The plug-in instance keeps the process name.
  auto kept = instances();
  EXPECT_EQ(std::set(kept.begin(), kept.end()), (std::set<std::string>{"10 root java", "11 root java"}));
}

// A command line that cannot be read leaves the filter nothing to decide on:
// the process is logged and skipped, or skipped silently when it is gone.
TEST_F(PmConfig, CommandLineThatCannotBeReadSkipsTheProcess) {
  add({.pid = "20"});
  std::filesystem::create_directory(path("20/cmdline"));  // opens, but cannot be read: EISDIR
  add({.pid = "21"});  // gone: no command line any more
  add({.pid = "22", .cmdline = "worker\0"s});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("MatchCommandLine", true).add("WhiteList", "work");
  ASSERT_EQ(configure(block), 0);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(tw_logs(), (std::vector<std::pair<int, std::string>>{
                           {LOG_ERR, "taskwatch plugin: reading " + path("20/cmdline") + " failed: errno 21"}}));
  EXPECT_EQ(counts()["count.total"], 3);
  EXPECT_EQ(counts()["count.state.sleeping"], 1);
  EXPECT_EQ(instances(), std::vector<std::string>{"22 root worker"});
}

// The filter sees the whole name; the plug-in instance carries 79 characters.
TEST_F(PmConfig, FilterSeesTheNameBeforeItIsCut) {
  std::string name = std::string(79, 'a') + "tail";
  add({.pid = "9", .name = name});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("WhiteList", "tail$");
  ASSERT_EQ(configure(block), 0);
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(instances(), std::vector<std::string>{"9 root " + std::string(79, 'a')});
}

// Patterns are pushed at the head, and a second block adds to the first.
TEST_F(PmConfig, ListsHoldPatternsInReverseOrder) {
  fake::config_s first("Plugin", {"taskwatch"});
  first.add("WhiteList", "^a$").add("WhiteList", "^b$");
  fake::config_s second("Plugin", {"taskwatch"});
  second.add("WhiteList", "^c$").add("BlackList", "^x$");
  ASSERT_EQ(configure(first), 0);
  ASSERT_EQ(configure(second), 0);
  std::string order;
  for (const pm_list_t *n = whitlelist_head; n != nullptr; n = n->next)
    for (const char *name : {"a", "b", "c"})
      if (regexec(&n->preg, name, 0, nullptr, 0) == 0) order += name;
  EXPECT_EQ(order, "cba");
  EXPECT_EQ(list_length(blacklist_head), 1u);
}

TEST_F(PmConfig, BadOptionsEndTheBlockAndKeepWhatCameBefore) {
  struct {
    const char *label;
    std::function<void(fake::config_s &)> options;
    int result;
    std::vector<std::pair<int, std::string>> logs;
    size_t whitelist, blacklist;
  } cases[] = {
      {"empty block", [](fake::config_s &) {}, 0, {}, 0, 0},
      {"pattern that does not compile",
       [](fake::config_s &b) { b.add("WhiteList", "^sh$").add("WhiteList", "(").add("BlackList", "x"); },
       -1,
       {{LOG_ERR, "taskwatch plugin: add_to_list: regex compile failed."},
        {LOG_ERR, "taskwatch plugin: config error for WhiteList"}},
       1, 0},
      {"pattern that is a number",
       [](fake::config_s &b) { b.add("blacklist", 5); },
       -1, {{LOG_ERR, "taskwatch plugin: config error for blacklist"}}, 0, 0},
      {"two patterns in one option",
       [](fake::config_s &b) { b.add("BlackList", "^x$").add("BLACKLIST", {"a", "b"}); },
       -1, {{LOG_ERR, "taskwatch plugin: config error for BLACKLIST"}}, 0, 1},
      {"readio not a boolean",
       [](fake::config_s &b) { b.add("ReadIO", "maybe").add("WhiteList", "x"); },
       -1, {{LOG_ERR, "taskwatch plugin: config error for ReadIO"}}, 0, 0},
      {"MatchCommandLine not a boolean",
       [](fake::config_s &b) { b.add("WhiteList", "x").add("matchCommandLine", 1).add("WhiteList", "y"); },
       -1, {{LOG_ERR, "taskwatch plugin: config error for matchCommandLine"}}, 1, 0},
      {"unknown key",
       [](fake::config_s &b) { b.add("Verbose", true).add("WhiteList", "x"); },
       0, {{LOG_WARNING, "taskwatch plugin: Ignored config `Verbose'."}}, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    fake::config_s block("Plugin", {"taskwatch"});
    c.options(block);
    EXPECT_EQ(configure(block), c.result);
    EXPECT_EQ(tw_logs(), c.logs);
    EXPECT_EQ(list_length(whitlelist_head), c.whitelist);
    EXPECT_EQ(list_length(blacklist_head), c.blacklist);
  }
}

TEST_F(PmConfig, LastReadIOWins) {
  struct {
    std::vector<bool> values;
    bool io;
  } cases[] = {{{}, false}, {{true}, true}, {{true, false}, false}, {{false, true}, true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    TearDown();
    SetUp();
    add({.pid = "7"});
    fake::config_s block("Plugin", {"taskwatch"});
    for (size_t i = 0; i < c.values.size(); ++i) block.add(i % 2 ? "readio" : "ReadIO", bool(c.values[i]));
    ASSERT_EQ(configure(block), 0);
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(value_of("7 root worker", "io.read_char").has_value(), c.io);
  }
}

TEST_F(PmConfig, ShutdownEmptiesBothLists) {
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("WhiteList", "a").add("BlackList", "b");
  ASSERT_EQ(configure(block), 0);
  fake::shutdown_all();
  EXPECT_EQ(whitlelist_head, nullptr);
  EXPECT_EQ(blacklist_head, nullptr);
}

TEST_F(PmRead, CountsEveryStateAndDispatchesTheCountsInOrder) {
  const char states[] = {'R', 'S', 'S', 'D', 'Z', 'T', 't', 'I', 'X'};
  for (size_t i = 0; i < std::size(states); ++i) add({.pid = std::to_string(100 + i), .state = states[i]});
  ASSERT_EQ(read(), 0);

  const auto &dispatched = fake::daemon().dispatched;
  ASSERT_GE(dispatched.size(), 7u);
  std::vector<std::pair<std::string, double>> got;
  for (size_t i = dispatched.size() - 7; i < dispatched.size(); ++i) {
    const auto &d = dispatched[i];
    EXPECT_EQ(d.plugin(), "taskwatch");
    EXPECT_EQ(d.plugin_instance(), "NULL");
    EXPECT_EQ(d.type(), "count");
    EXPECT_EQ(d.values.size(), 1u);
    got.emplace_back(d.type_instance(), d.values[0].gauge);
  }
  std::vector<std::pair<std::string, double>> want = {
      {"count.monitored", 9},     {"count.total", 9},        {"count.state.running", 1},
      {"count.state.sleeping", 2}, {"count.state.waiting", 1}, {"count.state.zombie", 1},
      {"count.state.stopped", 2}};
  EXPECT_EQ(got, want);
}

TEST_F(PmRead, EmptyTreeGivesSevenZeroCounts) {
  add({.pid = "not-a-pid"});
  ASSERT_EQ(read(), 0);
  ASSERT_EQ(fake::daemon().dispatched.size(), 7u);
  for (const char *name : COUNT_NAMES) EXPECT_EQ(counts()[name], 0) << name;
}

TEST_F(PmRead, OnlyAllDigitNamesAreProcesses) {
  add({.pid = "7"});
  for (const char *name : {"self", "12a", "-1", "1.5", " 3", "sys"}) add({.pid = name});
  write("42", "a plain file is still an entry to try");
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(counts()["count.total"], 2);
  EXPECT_EQ(counts()["count.monitored"], 1);
  EXPECT_EQ(instances(), std::vector<std::string>{"7 root worker"});
}

// The name runs from the first "(" to the last ")"; the state letter stands
// two places after that ")".
TEST_F(PmRead, StatTexts) {
  std::string tail;  // fields 4 to 52 of a well-formed text
  {
    std::string full = tw::stat_text({.pid = "5", .name = "x"});
    tail = full.substr(full.find(") S") + 3);
  }
  struct {
    const char *label;
    std::string stat;
    const char *error;  // message, with the stat path after it
    const char *state;  // the count it lands in
    const char *name;   // the name in the plug-in instance, if sampled
  } cases[] = {
      {"plain", "5 (worker) R" + tail, nullptr, "count.state.running", "worker"},
      {"blanks", "5 (my app) S" + tail, nullptr, "count.state.sleeping", "my app"},
      {"parenthesis inside", "5 (a) b) D" + tail, nullptr, "count.state.waiting", "a) b"},
      {"nested", "5 (x (y)) Z" + tail, nullptr, "count.state.zombie", "x (y)"},
      {"one-character name ')'", "5 ()) T" + tail, nullptr, "count.state.stopped", ")"},
      {"a dash, which identifiers take", "5 (systemd-journald) S" + tail, nullptr, "count.state.sleeping",
       "systemd-journald"},
      {"empty name", "5 () S" + tail, "Failed to get process name from ", "count.state.sleeping", nullptr},
      {"no parentheses", "5 worker S" + tail, "Failed to get process name from ", nullptr, nullptr},
      {"no closing parenthesis", "5 (worker S" + tail, "Failed to get process name from ", nullptr, nullptr},
      {"empty file", "", "Error reading ", nullptr, nullptr},
      {"19 fields after the name", "5 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n", "Error reading ",
       nullptr, nullptr},
      {"ends at the parenthesis", "5 (worker)", "Error reading ", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    add({.pid = "5"}, c.stat);
    ASSERT_EQ(read(), 0);  // a process that cannot be handled never fails the read

    auto logs = tw_logs();
    if (c.error == nullptr) {
      EXPECT_TRUE(logs.empty());
    } else {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0], std::make_pair(LOG_ERR, "taskwatch plugin: " + std::string(c.error) + path("5/stat")));
    }
    EXPECT_EQ(counts()["count.total"], 1);
    for (const char *name : STATE_COUNTS) EXPECT_EQ(counts()[name], c.state && !strcmp(c.state, name) ? 1 : 0) << name;
    EXPECT_EQ(counts()["count.monitored"], c.name ? 1 : 0);
    EXPECT_EQ(instances(), c.name ? std::vector<std::string>{std::string("5 root ") + c.name}
                                  : std::vector<std::string>{});
  }
}

// A text that ends at ")" has no state; unmonitored, it is counted in the
// total alone and logs nothing.
TEST_F(PmRead, TextEndingAtTheNameCountsInNoState) {
  add({.pid = "5"}, "5 (worker)");
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("WhiteList", "^other$");
  ASSERT_EQ(configure(block), 0);
  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(tw_logs().empty());
  EXPECT_EQ(counts()["count.total"], 1);
  for (const char *name : STATE_COUNTS) EXPECT_EQ(counts()[name], 0) << name;
}

// Processes exit between the listing and the reading of their files: such a
// process counts in the total (and, once its stat was read, in its state),
// nowhere else, and nothing is logged.
TEST_F(PmRead, VanishedProcessIsSkippedSilently) {
  std::filesystem::create_directory(path("40"));  // gone before its stat was read
  proc_s after_stat{.pid = "41"};
  write("41/stat", tw::stat_text(after_stat));  // gone before its status was read
  proc_s before_io{.pid = "42"};
  write("42/stat", tw::stat_text(before_io));
  write("42/status", tw::status_text(before_io));  // gone before its io was read
  add({.pid = "43"});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", true);
  ASSERT_EQ(configure(block), 0);

  ASSERT_EQ(read(), 0);
  EXPECT_TRUE(fake::daemon().logs.empty());
  EXPECT_EQ(counts()["count.total"], 4);
  EXPECT_EQ(counts()["count.state.sleeping"], 3);
  EXPECT_EQ(counts()["count.monitored"], 1);
  EXPECT_EQ(instances(), std::vector<std::string>{"43 root worker"});
}

// Reads in which processes vanish at every step, or fail, leave no file
// descriptor behind.
TEST_F(PmRead, VanishingProcessesLeaveNoDescriptorOpen) {
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", true);
  ASSERT_EQ(configure(block), 0);
  write("50", "a plain file where a process directory should be");
  const int before = tw::open_fds();
  for (int round = 0; round < 3; ++round) {
    std::filesystem::create_directory(path("40"));  // gone before its stat was read
    write("41/stat", tw::stat_text({.pid = "41"}));  // gone before its status was read
    add({.pid = "42"});
    std::filesystem::remove(path("42/io"));  // gone before its io was read
    add({.pid = "43"});
    std::filesystem::remove(path("43/status"));
    std::filesystem::create_directory(path("43/status"));  // a status that cannot be read
    for (const char *pid : {"44", "45", "46"}) add({.pid = pid});
    // Gone while the read is under way, each at another step.
    tw::before_open("stat", [&] { std::filesystem::remove_all(path("44")); });
    tw::before_open("status", [&] { std::filesystem::remove_all(path("45")); });
    tw::before_open("io", [&] { std::filesystem::remove_all(path("46")); });
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(tw::open_fds(), before) << "after read " << round + 1;
  }
  EXPECT_EQ(counts()["count.total"], 8);
}

// A file that is there but cannot be read is logged and skips that process
// alone; the read still succeeds. (A symbolic link to itself fails to open
// for root too.)
TEST_F(PmRead, OtherFailuresSkipOnlyThatProcess) {
  write("50", "a plain file where a process directory should be");
  proc_s loop_status{.pid = "51"};
  write("51/stat", tw::stat_text(loop_status));
  std::filesystem::create_symlink("status", path("51/status"));
  proc_s loop_io{.pid = "52"};
  write("52/stat", tw::stat_text(loop_io));
  write("52/status", tw::status_text(loop_io));
  std::filesystem::create_symlink("io", path("52/io"));
  add({.pid = "53"});
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", true);
  ASSERT_EQ(configure(block), 0);

  ASSERT_EQ(read(), 0);
  std::set<std::pair<int, std::string>> want = {
      {LOG_ERR, "taskwatch plugin: Error reading " + path("50/stat")},
      {LOG_ERR, "taskwatch plugin: Failed to fopen file " + path("51/status") + ", errno:40 "},
      {LOG_ERR, "taskwatch plugin: Failed to fopen file " + path("52/io") + ", errno:40 '"},
  };
  auto logs = tw_logs();
  EXPECT_EQ(std::set(logs.begin(), logs.end()), want);
  EXPECT_EQ(logs.size(), 3u);
  EXPECT_EQ(counts()["count.total"], 4);
  EXPECT_EQ(counts()["count.state.sleeping"], 3);  // 51 and 52 were counted before they failed
  EXPECT_EQ(counts()["count.monitored"], 1);
  EXPECT_EQ(instances(), std::vector<std::string>{"53 root worker"});
}

// A status or io file that opens but cannot be read (here a directory:
// EISDIR) is logged with the error like one that cannot be opened, and the
// process is not dispatched with an empty user or without its I/O.
TEST_F(PmRead, ReadErrorAfterTheOpenSkipsTheProcess) {
  struct {
    const char *leaf, *message;
  } cases[] = {
      {"status", "taskwatch plugin: Failed to fopen file %s, errno:21 "},
      {"io", "taskwatch plugin: Failed to fopen file %s, errno:21 '"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.leaf);
    TearDown();
    SetUp();
    add({.pid = "60"});
    std::filesystem::remove(path(std::string("60/") + c.leaf));
    std::filesystem::create_directory(path(std::string("60/") + c.leaf));
    add({.pid = "61"});
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("ReadIO", true);
    ASSERT_EQ(configure(block), 0);

    ASSERT_EQ(read(), 0);
    char want[512];
    snprintf(want, sizeof(want), c.message, path(std::string("60/") + c.leaf).c_str());
    EXPECT_EQ(tw_logs(), (std::vector<std::pair<int, std::string>>{{LOG_ERR, want}}));
    EXPECT_EQ(counts()["count.total"], 2);
    EXPECT_EQ(counts()["count.state.sleeping"], 2);
    EXPECT_EQ(counts()["count.monitored"], 1);
    EXPECT_EQ(instances(), std::vector<std::string>{"61 root worker"});
  }
}

// A failure that repeats read after read is logged the first time for its
// process and kind (file and error), then counted, and the counts are summed
// up once a minute. A pid taken by a newcomer is a process of its own.
TEST_F(PmRead, RepeatedFailuresAreLoggedOnceThenSummedUp) {
  write("50", "a plain file where a process directory should be");  // stat: ENOTDIR
  add({.pid = "70"});
  add({.pid = "71"});
  add({.pid = "72"});
  std::filesystem::remove(path("72/status"));
  std::filesystem::create_directory(path("72/status"));  // status: EISDIR
  tw::fail_open("io", EACCES);
  fake::config_s block("Plugin", {"taskwatch"});
  block.add("ReadIO", true);
  ASSERT_EQ(configure(block), 0);
  auto read_at = [&](double seconds) {
    fake::daemon().logs.clear();
    fake::set_time(seconds);
    EXPECT_EQ(read(), 0);
    auto logs = tw_logs();
    return std::multiset(logs.begin(), logs.end());
  };
  auto io_failed = [&](const char *pid) {
    return std::make_pair(LOG_ERR, "taskwatch plugin: Failed to fopen file " + path(std::string(pid) + "/io") +
                                       ", errno:13 '");
  };
  using logs_t = std::multiset<std::pair<int, std::string>>;

  EXPECT_EQ(read_at(1000), (logs_t{
                               {LOG_ERR, "taskwatch plugin: Error reading " + path("50/stat")},
                               {LOG_ERR, "taskwatch plugin: Failed to fopen file " + path("72/status") + ", errno:21 "},
                               io_failed("70"),
                               io_failed("71"),
                           }));
  for (int t = 1010; t <= 1060; t += 10) EXPECT_EQ(read_at(t), logs_t{}) << t;  // counting since 1010
  EXPECT_EQ(read_at(1070), (logs_t{
                               {LOG_ERR, "taskwatch plugin: 14 more failures reading io (EACCES) in the last 60 s"},
                               {LOG_ERR, "taskwatch plugin: 7 more failures reading stat (ENOTDIR) in the last 60 s"},
                               {LOG_ERR, "taskwatch plugin: 7 more failures reading status (EISDIR) in the last 60 s"},
                           }));
  EXPECT_EQ(read_at(1080), logs_t{});
  // 70 exits and a newcomer takes its pid; 73 is new too.
  add({.pid = "70", .starttime = 9000});
  add({.pid = "73"});
  EXPECT_EQ(read_at(1090), (logs_t{io_failed("70"), io_failed("73")}));
  EXPECT_EQ(read_at(1140), (logs_t{
                               {LOG_ERR, "taskwatch plugin: 6 more failures reading io (EACCES) in the last 60 s"},
                               {LOG_ERR, "taskwatch plugin: 3 more failures reading stat (ENOTDIR) in the last 60 s"},
                               {LOG_ERR, "taskwatch plugin: 3 more failures reading status (EISDIR) in the last 60 s"},
                           }));
  EXPECT_EQ(counts()["count.monitored"], 0);
}

// What any local user controls, turned against the plug-in: a process's
// name (prctl PR_SET_NAME takes any bytes but NUL, nothing at all included)
// and the texts the patterns see (the command line, a cgroup's path). Each
// row once flooded the log or left a process out of the counts, put a path
// or a line of its own into an identifier, or took a pattern that may match
// in time exponential in the text. Only a name with control characters
// carries meta data: its text as the daemon passed it before they were
// replaced, '/' as '_' as the daemon makes it, so that no series is renamed.
// Eight reads, ten seconds apart.
TEST_F(PmHostile, WhatALocalUserControls) {
  const std::string backref = "^(a*)*\\1b", refusal = "\" holds the back-reference \\1, which extended regular "
                                                       "expressions do not have (matching one may take time "
                                                       "exponential in the text)";
  const std::string long_name = std::string(70, 'a') + "/\t" + std::string(20, 'b');  // cut at 79 bytes
  struct {
    const char *label;
    std::string name;  // process 5's
    std::vector<std::pair<const char *, fake::config_s::value_v>> options;
    std::string shown;  // the name in its plug-in instance; empty: not sampled
    std::optional<std::string> raw;  // the meta data: the name as the daemon passed it before
    std::vector<std::string> errors;  // "%s": the stat file's path
  } rows[] = {
      {"empty name", "", {}, "", std::nullopt,
       {"taskwatch plugin: Failed to get process name from %s",
        "taskwatch plugin: 7 more failures reading stat (no process name) in the last 60 s"}},
      {"a path", "../../../../tmp", {}, ".._.._.._.._tmp", std::nullopt, {}},
      {"a kernel thread's", "kworker/0:1", {}, "kworker_0:1", std::nullopt, {}},
      {"line feed and escape codes", "x\n\x1b[31mred\r", {}, "x__[31mred_", "x\n\x1b[31mred\r", {}},
      {"DEL and a C1 control (CSI)", "a\x7f\xc2\x9b" "2J\xc3\xa9", {}, "a__2J\xc3\xa9", "a\x7f\xc2\x9b" "2J\xc3\xa9", {}},
      {"'/' and a line feed", "tw/a\nb", {}, "tw_a_b", "tw_a\nb", {}},
      {"'/' and a tab in a long name", long_name, {}, std::string(70, 'a') + "__" + std::string(7, 'b'),
       std::string(70, 'a') + "_\t" + std::string(7, 'b'), {}},
      {"back-reference, WhiteList", "aab", {{"WhiteList", backref}}, "", std::nullopt,
       {"taskwatch plugin: config error for WhiteList: \"" + backref + refusal}},
      {"back-reference, BlackList, command lines", "aab", {{"MatchCommandLine", true}, {"blacklist", backref}}, "",
       std::nullopt, {"taskwatch plugin: config error for blacklist: \"" + backref + refusal}},
      {"back-reference after a bracket, CgroupWhiteList", "aab", {{"CgroupWhiteList", "(a)[\\]\\1"}}, "",
       std::nullopt,
       {"taskwatch plugin: config error for CgroupWhiteList: \"(a)[\\]\\1" + refusal}},
      {"back-reference after a backslash, CgroupBlackList", "aab", {{"CgroupBlackList", "(a)\\\\\\1"}}, "",
       std::nullopt,
       {"taskwatch plugin: config error for CgroupBlackList: \"(a)\\\\\\1" + refusal}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.label);
    TearDown();
    SetUp();
    add({.pid = "5", .name = r.name, .cgroup = "0::/user.slice/aab\n"});
    fake::config_s block("Plugin", {"taskwatch"});
    for (const auto &[key, value] : r.options) block.add(key, {value});
    bool refused = configure(block) != 0;
    EXPECT_EQ(refused, !r.options.empty());
    std::vector<std::string> errors;
    for (int t = 1000; !refused && t <= 1070; t += 10) {
      fake::set_time(t);
      ASSERT_EQ(read(), 0);
      EXPECT_EQ(counts()["count.state.sleeping"], 1) << "read at " << t;
      EXPECT_EQ(counts()["count.monitored"], r.shown.empty() ? 0 : 1);
    }
    for (const auto &e : r.errors) {
      char text[1024];
      snprintf(text, sizeof(text), e.c_str(), path("5/stat").c_str());
      errors.push_back(text);
    }
    EXPECT_EQ(fake::messages(LOG_ERR), errors);
    EXPECT_EQ(instances(), r.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{"5 root " + r.shown});
    for (const auto &d : fake::daemon().dispatched) {
      if (d.plugin_instance() == "NULL") continue;
      EXPECT_EQ(d.meta != nullptr, r.raw.has_value()) << d.type_instance();
      EXPECT_EQ(d.meta_string(PM_META_NAME), r.raw) << d.type_instance();
    }
  }
}

// Back-references are told apart exactly: a backslash that is escaped, or
// one inside a bracket expression, starts none; such patterns are taken and
// match as the C library reads them.
TEST_F(PmConfig, PatternsWithoutBackReferencesAreTaken) {
  struct {
    const char *pattern, *name;  // a name the pattern matches
  } cases[] = {
      {"^a\\\\1$", "a\\1"},        // an escaped backslash, then 1
      {"^[\\1]+$", "1\\1"},          // backslash and 1 inside brackets
      {"^[]\\1]+$", "]1"},            // a ']' first is an ordinary character
      {"^[^]\\1]x$", "ax"},
      {"^[[:digit:]\\1]+$", "7\\"},  // a class inside brackets
      {"^[[.].]\\1]+$", "]\\"},      // a collating element
      {"^\\(a\\)\\0$", "(a)0"},      // escaped parentheses; \0 is no back-reference
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    TearDown();
    SetUp();
    add({.pid = "5", .name = c.name});
    add({.pid = "6", .name = "other"});
    fake::config_s block("Plugin", {"taskwatch"});
    block.add("WhiteList", c.pattern);
    ASSERT_EQ(configure(block), 0);
    EXPECT_TRUE(fake::messages(LOG_ERR).empty());
    ASSERT_EQ(read(), 0);
    EXPECT_EQ(instances(), std::vector<std::string>{"5 root " + std::string(c.name)});
  }
}

// A /proc that shows a daemon without root only its own user's processes
// (mounted with hidepid) gets one warning, at the first read.
TEST_F(PmRead, ProcShowingOnlyOwnProcessesWarnsOnce) {
  const uid_t test_uid = geteuid();
  const uid_t own = test_uid == 0 ? 4242 : test_uid;  // the daemon's user, as geteuid() will answer
  struct {
    const char *label;
    uid_t euid;
    bool warned;
  } cases[] = {
      {"only own processes", own, true},
      {"processes of others", own + 1, false},
      {"root sees all", 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    taskwatch::pm_owners_checked = false;
    for (const char *pid : {"1", "30", "31"}) {
      add({.pid = pid});
      if (test_uid == 0 && c.euid != 0) {
        ASSERT_EQ(chown(path(pid).c_str(), own, own), 0);
      }
    }
    tw::fake_euid(c.euid);
    ASSERT_EQ(read(), 0);
    ASSERT_EQ(read(), 0);
    std::vector<std::string> want;
    if (c.warned)
      want.push_back("taskwatch plugin: " + root + " shows only processes of user id " + std::to_string(own) +
                     " (mounted with hidepid?): counts cover only visible processes");
    EXPECT_EQ(fake::messages(), want);
    EXPECT_EQ(counts()["count.monitored"], 3);
  }
}

TEST_F(PmRead, ProcThatCannotBeOpenedFailsTheReadAndDispatchesNothing) {
  snprintf(pm_proc_root, sizeof(pm_proc_root), "%s/missing", root.c_str());
  EXPECT_EQ(read(), -1);
  EXPECT_EQ(fake::messages(), std::vector<std::string>{"taskwatch plugin: failed to opendir /proc errorno: 2"});
  EXPECT_EQ(fake::messages(LOG_ERR).size(), 1u);
  EXPECT_TRUE(fake::daemon().dispatched.empty());
}

// What the test sees in /proc, by its own reading: process entries and state
// letters after the last ")".
struct proc_view_s {
  int total = 0;
  std::map<char, int> states;
};

proc_view_s look_at_proc() {
  proc_view_s v;
  DIR *d = opendir("/proc");
  while (const dirent *e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ++v.total;
    std::ifstream in("/proc/" + name + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) ++v.states[text[close + 2]];
  }
  if (d) closedir(d);
  return v;
}

TEST_F(PmRead, RealProcMatchesWhatTheTestSees) {
  snprintf(pm_proc_root, sizeof(pm_proc_root), "/proc");
  proc_view_s before = look_at_proc();
  ASSERT_EQ(read(), 0);
  proc_view_s after = look_at_proc();

  // Processes of other jobs on the machine come and go meanwhile, and busy
  // ones flip between running and sleeping: allow for a little churn.
  const double churn = 10;
  auto c = counts();
  EXPECT_GE(c["count.total"], std::min(before.total, after.total) - churn);
  EXPECT_LE(c["count.total"], std::max(before.total, after.total) + churn);
  std::pair<const char *, std::string> states[] = {{"count.state.running", "R"},  {"count.state.sleeping", "S"},
                                                   {"count.state.waiting", "D"},  {"count.state.zombie", "Z"},
                                                   {"count.state.stopped", "Tt"}};
  double states_total = 0;
  for (const auto &[name, letters] : states) {
    int seen_before = 0, seen_after = 0;
    for (char l : letters) seen_before += before.states[l], seen_after += after.states[l];
    SCOPED_TRACE(name);
    EXPECT_GE(c[name], std::min(seen_before, seen_after) - churn);
    EXPECT_LE(c[name], std::max(seen_before, seen_after) + churn);
    states_total += c[name];
  }
  EXPECT_GE(c["count.state.running"], 1);  // the read itself runs
  EXPECT_LE(states_total, c["count.total"]);
  // No filter: every process that was still there was sampled.
  EXPECT_GE(c["count.monitored"], c["count.total"] - churn);
  EXPECT_EQ(static_cast<double>(instances().size()), c["count.monitored"]);
  EXPECT_TRUE(fake::messages(LOG_ERR).empty()) << testing::PrintToString(fake::messages(LOG_ERR));
}

}  // namespace
