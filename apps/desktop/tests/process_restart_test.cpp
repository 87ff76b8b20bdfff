// The new run a restart becomes: the command line exactly as given, never
// read by a shell, and none of the old run's descriptors but the standard three.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/process_restart.hpp"

namespace vantrel::app::shell::process_restart_test {
namespace {

// Runs exec_again in a child with its output into a pipe: what it printed.
std::string output_of(const std::string& executable, const std::vector<std::string>& argv) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    // A descriptor of the old run that is not close-on-exec.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ::dup2(leaked, 37);
    (void)exec_again(executable, argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text;
}

TEST(Restart, TheNewRunGetsTheCommandLineAsItWas) {
  // Quotes, a semicolon and a substitution mean nothing without a shell.
  EXPECT_EQ(output_of("/bin/echo", {"echo", "--headless", "a b", "'; touch /tmp/x'", "$(id)"}),
            "--headless a b '; touch /tmp/x' $(id)\n");
}

TEST(Restart, NoDescriptorOfTheOldRunLivesOn) {
  const std::string listing = output_of("/bin/ls", {"ls", "/proc/self/fd"});
  // ls's own handle on the folder may show beside the standard three.
  EXPECT_EQ(listing.find("37"), std::string::npos) << listing;
  EXPECT_NE(listing.find("0\n1\n2\n"), std::string::npos) << listing;
}

TEST(Restart, ANameThatCannotRunSaysWhy) {
  EXPECT_FALSE(exec_again("/nonexistent/vantrel", {"vantrel"}).empty());
}

}  // namespace
}  // namespace vantrel::app::shell::process_restart_test
