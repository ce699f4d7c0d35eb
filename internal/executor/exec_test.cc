#include "internal/executor/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "internal/executor/quote.h"
#include "internal/executor/signals.h"
#include "tests/support/testsupport.h"

namespace korvane::executor {
namespace {

using testsupport::DrainLogs;
using testsupport::LogLine;
using testsupport::Messages;

// Large enough that no test line is dropped for want of room.
constexpr std::size_t kRoomy = 100000;

std::string errorText(const model::Status& status) {
  return status ? std::string("<ok>") : status.error().message;
}

model::Status runSh(events::Subscription& sink, const std::string& script,
                    std::stop_token stop = {}) {
  return RunCmd(stop, sink, 42, "sh", {"-c", script});
}

TEST(RunCmdTest, LineRulesThroughRealPipes) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const std::string big = "head -c 65535 /dev/zero | tr '\\0' a";
  const std::vector<Case> cases = {
      {"nothing", "true", {}, {}},
      {"crlf and unterminated", "printf 'a\\r\\nb'", {"a", "b"}, {}},
      {"empty lines", "printf '\\n\\n'", {"", ""}, {}},
      {"one cr removed on stderr", "printf 'x\\r\\r\\n' >&2", {}, {"x\r"}},
      {"65535-byte line", big + "; echo", {std::string(65535, 'a')}, {}},
      {"65536-byte line cut, later lines kept",
       "echo before; " + big + "; printf b; echo; echo after; echo e >&2",
       {"before", std::string(65516, 'a') + " \xE2\x80\xA6 [20 bytes cut]", "after"},
       {"e"}},
      {"50 MB line cut, the next line kept",
       "head -c 50000000 /dev/zero | tr '\\0' a; echo; echo after",
       {std::string(65510, 'a') + " \xE2\x80\xA6 [49934490 bytes cut]", "after"},
       {}},
      {"overlong last line cut at the end of the stream",
       big + "; " + big,
       {std::string(65513, 'a') + " \xE2\x80\xA6 [65557 bytes cut]"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events::Subscription sink(kRoomy);
    EXPECT_EQ(errorText(runSh(sink, c.script)), "<ok>");
    const std::vector<LogLine> lines = DrainLogs(sink);
    for (const LogLine& line : lines) EXPECT_EQ(line.tag_key, "stream");
    EXPECT_EQ(Messages(lines, "stdout"), c.out);
    EXPECT_EQ(Messages(lines, "stderr"), c.err);
    EXPECT_EQ(lines.size(), c.out.size() + c.err.size());
  }
}

TEST(RunCmdTest, EventsCarryRepoIdAndStreamsNeverMix) {
  // Two writers at once, one per stream, with lines longer than one pipe read.
  const std::string script =
      "pad=$(head -c 5000 /dev/zero | tr '\\0' p); "
      "(i=0; while [ $i -lt 300 ]; do echo \"out-$i-$pad\"; i=$((i+1)); done) & "
      "(i=0; while [ $i -lt 300 ]; do echo \"err-$i-$pad\" >&2; i=$((i+1)); done) & wait";
  events::Subscription sink(kRoomy);
  ASSERT_EQ(errorText(RunCmd({}, sink, 77, "sh", {"-c", script})), "<ok>");
  std::vector<events::EventPtr> raw;
  while (auto ev = sink.TryPop()) raw.push_back(*ev);
  ASSERT_EQ(raw.size(), 600u);
  std::vector<std::string> out, err;
  for (const events::EventPtr& ev : raw) {
    EXPECT_EQ(ev->repo_id, 77);
    EXPECT_EQ(ev->type, "log");
    const std::string& msg = std::get<std::string>(ev->data.at("message"));
    const std::string& stream = std::get<std::string>(ev->data.at("stream"));
    (stream == "stdout" ? out : err).push_back(msg);
  }
  const std::string pad(5000, 'p');
  ASSERT_EQ(out.size(), 300u);
  ASSERT_EQ(err.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(out[i], "out-" + std::to_string(i) + "-" + pad);
    EXPECT_EQ(err[i], "err-" + std::to_string(i) + "-" + pad);
  }
}

TEST(RunCmdTest, EndingTexts) {
  // No core files, so a crash reads the same everywhere.
  rlimit old{};
  ::getrlimit(RLIMIT_CORE, &old);
  rlimit none = old;
  none.rlim_cur = 0;
  ::setrlimit(RLIMIT_CORE, &none);
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"exit 0", "<ok>"},
      {"exit 2", "exit status 2"},
      {"exit 255", "exit status 255"},
      {"kill -15 $$", "signal: terminated"},
      {"kill -SEGV $$", "signal: segmentation fault"},
      {"kill -USR1 $$", "signal: user defined signal 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    events::Subscription sink(kRoomy);
    EXPECT_EQ(errorText(runSh(sink, c.script)), c.want);
  }
  ::setrlimit(RLIMIT_CORE, &old);
}

TEST(RunCmdTest, EndingFromWaitStatus) {
  EXPECT_EQ(errorText(ChildEnding(0, false)), "<ok>");
  EXPECT_EQ(errorText(ChildEnding(0, true)), "context canceled");  // exited 0 despite a kill
  EXPECT_EQ(errorText(ChildEnding(3 << 8, true)), "exit status 3");
  EXPECT_EQ(errorText(ChildEnding(SIGSEGV | 0x80, false)),
            "signal: segmentation fault (core dumped)");
  EXPECT_EQ(errorText(ChildEnding(SIGKILL, true)), "signal: killed");
  EXPECT_EQ(errorText(ChildEnding(SIGABRT, false)), "signal: aborted");
  EXPECT_EQ(SignalDescription(31), "bad system call");
  EXPECT_EQ(SignalDescription(34), "signal 34");
}

TEST(RunCmdTest, StartFailures) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string later = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/tool", "#!/bin/sh\necho should-not-run\n", 0644);
  testsupport::WriteFile(dir + "/noshebang", "echo hi\n", 0755);
  testsupport::WriteFile(later + "/both", "#!/bin/sh\necho later\n", 0755);
  testsupport::WriteFile(dir + "/both", "#!/bin/sh\necho first\n", 0644);
  testsupport::ScopedEnv path("PATH", dir + ":" + later + ":/usr/bin:/bin");
  struct Case {
    std::string cmd;
    std::string want;
  };
  const Case cases[] = {
      {"korvane-no-such-tool",
       "exec: \"korvane-no-such-tool\": executable file not found in $PATH"},
      {"we\"ird\\na\tme\n",
       "exec: \"we\\\"ird\\\\na\\tme\\n\": executable file not found in $PATH"},
      {"", "exec: \"\": executable file not found in $PATH"},
      {"tool", "fork/exec " + dir + "/tool: permission denied"},
      {dir + "/tool", "fork/exec " + dir + "/tool: permission denied"},
      {"noshebang", "fork/exec " + dir + "/noshebang: exec format error"},
      {dir + "/missing", "fork/exec " + dir + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    events::Subscription sink(kRoomy);
    EXPECT_EQ(errorText(RunCmd({}, sink, 1, c.cmd, {})), c.want);
    EXPECT_EQ(sink.Size(), 0u);
  }
  // An executable later on PATH wins over a non-executable earlier one.
  events::Subscription sink(kRoomy);
  EXPECT_EQ(errorText(RunCmd({}, sink, 1, "both", {})), "<ok>");
  EXPECT_EQ(Messages(DrainLogs(sink), "stdout"), std::vector<std::string>{"later"});
}

TEST(RunCmdTest, AlreadyStoppedStartsNothing) {
  const std::string dir = testsupport::MakeTempDir();
  std::stop_source source;
  source.request_stop();
  events::Subscription sink(kRoomy);
  EXPECT_EQ(errorText(runSh(sink, "echo ran; touch " + dir + "/ran", source.get_token())),
            "context canceled");
  EXPECT_FALSE(testsupport::Exists(dir + "/ran"));
  EXPECT_EQ(sink.Size(), 0u);
}

TEST(RunCmdTest, StopKillsChildAndKeepsEarlierLines) {
  std::stop_source source;
  events::Subscription sink(kRoomy);
  model::Status result;
  std::jthread run([&] {
    result = runSh(sink, "echo one; echo two >&2; echo three; exec sleep 60", source.get_token());
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Size() == 3; }));
  source.request_stop();
  run.join();
  EXPECT_EQ(errorText(result), "signal: killed");
  const std::vector<LogLine> lines = DrainLogs(sink);
  EXPECT_EQ(Messages(lines, "stdout"), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(Messages(lines, "stderr"), std::vector<std::string>{"two"});
}

TEST(RunCmdTest, GrandchildHoldingOutputDoesNotHoldTheCall) {
  const std::string dir = testsupport::MakeTempDir();
  events::Subscription sink(kRoomy);
  const auto started = std::chrono::steady_clock::now();
  const model::Status result =
      runSh(sink, "sleep 120 & echo $! > " + dir + "/pid; echo hi; exit 3");
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string pid = testsupport::ReadFile(dir + "/pid");
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_EQ(errorText(result), "exit status 3");
  EXPECT_LT(took, std::chrono::seconds(60));  // well before the grandchild's sleep ends
  EXPECT_EQ(Messages(DrainLogs(sink), "stdout"), std::vector<std::string>{"hi"});
}

TEST(RunCmdTest, ChildSeesNullInputInheritedStateAndOnlyThreeDescriptors) {
  // A descriptor opened here without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::string dir = testsupport::MakeTempDir();
  testsupport::ScopedEnv var("KORVANE_EXEC_TEST_VAR", "inherited value");
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  events::Subscription sink(kRoomy);
  const model::Status result =
      runSh(sink,
            "readlink /proc/self/fd/0; cat; echo \"[$KORVANE_EXEC_TEST_VAR]\"; pwd; "
            "ls /proc/self/fd | tr '\\n' ' '; echo; tr '\\0' ' ' < /proc/$$/cmdline; echo");
  ASSERT_EQ(::chdir(old_cwd), 0);
  ::close(leaky);
  EXPECT_EQ(errorText(result), "<ok>");
  const std::vector<std::string> out = Messages(DrainLogs(sink), "stdout");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0], "/dev/null");
  EXPECT_EQ(out[1], "[inherited value]");
  char real[4096];
  ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(out[2], real);
  EXPECT_EQ(out[3], "0 1 2 3 ");             // 3 is ls's own listing
  EXPECT_EQ(out[4].substr(0, 6), "sh -c ");  // argv[0] is the name as passed
}

TEST(RunCmdTest, ArgumentsPassUnchanged) {
  events::Subscription sink(kRoomy);
  const std::vector<std::string> args = {
      "-c",        "for a; do printf '[%s]\\n' \"$a\"; done", "zero", "two words", "*", "$HOME", "",
      "semi;colon"};
  ASSERT_EQ(errorText(RunCmd({}, sink, 1, "sh", args)), "<ok>");
  EXPECT_EQ(Messages(DrainLogs(sink), "stdout"),
            (std::vector<std::string>{"[two words]", "[*]", "[$HOME]", "[]", "[semi;colon]"}));
}

TEST(RunCmdTest, ArgumentWithNulByteStartsNothing) {
  // The system would end the argument at the NUL: "/srv/x/base-7:latest\0..." would reach
  // the child as another repository's image name.
  const std::string dir = testsupport::MakeTempDir();
  const std::string cut("/srv/x/base-7:latest\0tail", 26);
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"sh", {"-c", "touch " + dir + "/ran", cut}, "exec: \"sh\": argument 3 contains a NUL byte"},
      {"sh",
       {std::string("-c\0", 3), "touch " + dir + "/ran"},
       "exec: \"sh\": argument 1 contains a NUL byte"},
      {std::string("sh\0x", 4),
       {"-c", "touch " + dir + "/ran"},
       "exec: \"sh\\x00x\": name contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    events::Subscription sink(kRoomy);
    EXPECT_EQ(errorText(RunCmd({}, sink, 1, c.cmd, c.args)), c.want);
    EXPECT_FALSE(testsupport::Exists(dir + "/ran"));
    EXPECT_EQ(sink.Size(), 0u);
  }
  events::Subscription sink(kRoomy);
  auto limited = RunCmdLimited({}, sink, 1, "sh", {"-c", "touch " + dir + "/ran", cut},
                               std::chrono::seconds(5));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().at_start);
  EXPECT_FALSE(testsupport::Exists(dir + "/ran"));
}

TEST(RunCmdTest, TimeLimitKillsTheChild) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"still writing", "echo before; exec sleep 60", {"before"}},
      // Output closed early: the limit still ends the wait for the child itself.
      {"output closed", "echo before; exec >&- 2>&-; exec sleep 60", {"before"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events::Subscription sink(kRoomy);
    const auto started = std::chrono::steady_clock::now();
    auto result = RunCmdLimited({}, sink, 1, "sh", {"-c", c.script}, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().timed_out);
    EXPECT_FALSE(result.error().at_start);
    EXPECT_EQ(result.error().error.message, "timed out after 1s");
    EXPECT_EQ(Messages(DrainLogs(sink), "stdout"), c.lines);
  }

  // Within its limit a child ends as usual; zero means no limit.
  for (const auto limit : {std::chrono::seconds(60), std::chrono::seconds(0)}) {
    events::Subscription sink(kRoomy);
    auto result = RunCmdLimited({}, sink, 1, "sh", {"-c", "echo ok; exit 3"}, limit);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().timed_out);
    EXPECT_EQ(result.error().error.message, "exit status 3");
  }
  // A limit too large to be a deadline is no limit.
  events::Subscription sink(kRoomy);
  EXPECT_TRUE(RunCmdLimited({}, sink, 1, "sh", {"-c", "exit 0"},
                            std::chrono::seconds(std::numeric_limits<std::int64_t>::max())));
}

TEST(RunCmdTest, StopBeforeTheLimitReportsTheKill) {
  std::stop_source source;
  events::Subscription sink(kRoomy);
  std::expected<void, ChildError> result;
  std::jthread run([&] {
    result = RunCmdLimited(source.get_token(), sink, 1, "sh", {"-c", "echo up; exec sleep 60"},
                           std::chrono::seconds(600));
  });
  ASSERT_TRUE(testsupport::WaitFor([&] { return sink.Size() == 1; }));
  source.request_stop();
  run.join();
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().timed_out);
  EXPECT_EQ(result.error().error.message, "signal: killed");
}

TEST(RunCmdTest, ExtraEnvironmentReplacesOrAdds) {
  testsupport::ScopedEnv replaced("KORVANE_EXEC_TEST_A", "old");
  testsupport::ScopedEnv kept("KORVANE_EXEC_TEST_B", "kept");
  events::Subscription sink(kRoomy);
  auto result =
      RunCmdLimited({}, sink, 1, "sh",
                    {"-c",
                     "echo \"$KORVANE_EXEC_TEST_A $KORVANE_EXEC_TEST_B $KORVANE_EXEC_TEST_C\"; "
                     "env | grep -c '^KORVANE_EXEC_TEST_A='"},
                    {}, {"KORVANE_EXEC_TEST_A=new", "KORVANE_EXEC_TEST_C=added"});
  ASSERT_TRUE(result) << result.error().error.message;
  EXPECT_EQ(Messages(DrainLogs(sink), "stdout"), (std::vector<std::string>{"new kept added", "1"}));
}

TEST(RunCmdTest, ClosedSinkStillCompletes) {
  events::Subscription sink(kRoomy);
  sink.Close();
  EXPECT_EQ(
      errorText(runSh(sink, "i=0; while [ $i -lt 200 ]; do echo $i; i=$((i+1)); done; exit 4")),
      "exit status 4");
  EXPECT_EQ(sink.Size(), 0u);
}

TEST(RunCmdTest, FullSinkDropsLinesButCompletes) {
  events::Subscription sink(1);  // nobody reads: the second line waits its bound and is lost
  EXPECT_EQ(errorText(runSh(sink, "echo first; echo second")), "<ok>");
  EXPECT_EQ(Messages(DrainLogs(sink), "stdout"), std::vector<std::string>{"first"});
}

TEST(QuoteTextTest, EscapesLikeAQuotedLiteral) {
  EXPECT_EQ(QuoteText("git"), "\"git\"");
  EXPECT_EQ(QuoteText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(QuoteText("\a\b\f\n\r\t\v\x01\x7f"), "\"\\a\\b\\f\\n\\r\\t\\v\\x01\\x7f\"");
  EXPECT_EQ(QuoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // valid UTF-8 kept
  EXPECT_EQ(QuoteText("\xff\xc3"), "\"\\xff\\xc3\"");      // invalid bytes escaped
  EXPECT_EQ(QuoteText("\xc2\x85"), "\"\\u0085\"");         // C1 control
}

}  // namespace
}  // namespace korvane::executor
