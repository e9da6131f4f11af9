// The program started where no display can be opened: one line and exit code
// 1, not the widget library's abort.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vcl/display.h"

extern char** environ;

namespace {

struct Outcome {
  bool signalled = false;
  int exitCode = -1;
  std::string standardError;
};

// Runs the program with the environment of the test, less the variables that
// choose or name a display, plus `extra`.
Outcome RunProgram(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM") continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipeEnds[2];
  EXPECT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string program = VELVORN_EXAMPLE_PATH;
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  Outcome outcome;
  EXPECT_EQ(spawned, 0) << std::strerror(spawned);
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) outcome.standardError.append(buffer, n);
  close(pipeEnds[0]);
  if (spawned != 0) return outcome;
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  outcome.signalled = WIFSIGNALED(status);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

struct NoDisplayCase {
  const char* name;
  std::vector<std::string> environment;
};

class NoDisplay : public testing::TestWithParam<NoDisplayCase> {};

// Guards against: a start-up without a display aborting with a core dump instead of saying how to get one.
TEST_P(NoDisplay, SaysSoInOneLineAndExitsWithOne) {
  const Outcome outcome = RunProgram(GetParam().environment);
  EXPECT_FALSE(outcome.signalled);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.standardError, std::string(vcl::kNoDisplayMessage) + "\n");
}

// Guards against: a platform plugin name that nothing answers to reported as a missing display.
TEST(PlatformPlugin, AnUnknownOneIsNamedAndNotTakenForAMissingDisplay) {
  const Outcome outcome = RunProgram({"QT_QPA_PLATFORM=bogus", "DISPLAY=:0"});
  EXPECT_FALSE(outcome.signalled);
  EXPECT_EQ(outcome.exitCode, 1);
  const std::string expected =
      "cannot start the platform plugin \"bogus\" that QT_QPA_PLATFORM names: there is no "
      "such plugin (there are: ";
  EXPECT_EQ(outcome.standardError.substr(0, expected.size()), expected) << outcome.standardError;
  EXPECT_NE(outcome.standardError.find("offscreen"), std::string::npos) << outcome.standardError;
  EXPECT_EQ(outcome.standardError.find('\n'), outcome.standardError.size() - 1) << outcome.standardError;
}

INSTANTIATE_TEST_SUITE_P(Display, NoDisplay,
                         testing::Values(NoDisplayCase{"DisplayUnset", {"QT_QPA_PLATFORM=xcb"}},
                                         // A display number that no server listens on.
                                         NoDisplayCase{"DisplayUnreachable", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:9873"}},
                                         NoDisplayCase{"PlatformUnchosen", {}}),
                         [](const testing::TestParamInfo<NoDisplayCase>& row) { return std::string(row.param.name); });

}  // namespace
