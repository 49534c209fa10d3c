// The checksum tool fed with a file while a writer still fills it: the result is the tool's own for the
// whole file, and anything odd leaves no result rather than a wrong one, without hanging.
#include "wlib/checksum_feed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::WriteFile;
using wlib::ChecksumFeed;
using WaitResult = wlib::Process::WaitResult;

constexpr int kStepMillis = 2;

class ChecksumFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    file_ = tmp_.path() + "/PlimUpgrade.tar";
    // The appliance's "cksum -o 3": the system cksum behind the option check.
    tool_ = Tool("cksum-o3", "[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 2\nshift 2\nexec cksum \"$@\"\n");
  }

  std::string Tool(const std::string& name, const std::string& body) {
    std::string path = tmp_.path() + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  // The checksum and size the tool prints for the finished file, as a record line starts.
  std::string ToolOnFile() {
    char line[WLIB_CKSUM_LINE_MAX + 1];
    if (WLIBCChecksumLineMake(tmp_.path().c_str(), "PlimUpgrade.tar", tool_.c_str(), -1, line, sizeof line, nullptr) !=
        0) {
      return "line not made";
    }
    std::string text(line);
    return text.substr(0, text.find(' ', text.find(' ') + 1));
  }

  // Writes bytes (a pattern) in chunks from a child process while the feed follows, as the
  // decompression does; then finishes. The feed's result, "" when it has none.
  std::string FeedWhileWriting(const std::string& tool, size_t bytes, size_t chunk = size_t{64} * 1024) {
    int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    pid_t writer = fork();
    if (writer == 0) {
      std::vector<char> data(chunk);
      for (size_t done = 0; done < bytes; done += chunk) {
        for (size_t i = 0; i < chunk; ++i) data[i] = static_cast<char>((done + i) * 131 % 251);
        size_t n = bytes - done < chunk ? bytes - done : chunk;
        if (write(fd, data.data(), n) != static_cast<ssize_t>(n)) _exit(1);
        usleep(200);
      }
      _exit(0);
    }
    std::string result;
    {
      ChecksumFeed feed(fd, tool.c_str());
      int status = 0;
      while (waitpid(writer, &status, WNOHANG) == 0) {
        if (feed.Give() == ChecksumFeed::Step::kFull) feed.WaitForRoom(kStepMillis);
        usleep(500);
      }
      EXPECT_EQ(status, 0);
      WaitResult state;
      while ((state = feed.Finish(kStepMillis)) == WaitResult::kRunning) {
      }
      if (state == WaitResult::kEnded && feed.result()) {
        result = std::string(feed.result()->checksum) + " " + feed.result()->size;
      }
    }
    close(fd);
    return result;
  }

  test_support::TempDir tmp_{"cksumfeed"};
  std::string file_, tool_;
};

TEST_F(ChecksumFeedTest, ResultIsTheToolsForTheWholeFile) {
  // Empty, one byte, across a page, and many times the pipe's room.
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{4097}, size_t{6 * 1024 * 1024 + 7}}) {
    std::string fed = FeedWhileWriting(tool_, bytes);
    EXPECT_FALSE(fed.empty()) << bytes;
    EXPECT_EQ(fed, ToolOnFile()) << bytes;
    EXPECT_EQ(fed.substr(fed.find(' ') + 1), std::to_string(bytes));
  }
}

TEST_F(ChecksumFeedTest, AnOddToolLeavesNoResult) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"fails after a good line", "cksum; exit 1\n"},
      {"prints another size", "cat >/dev/null; echo 123 5\n"},
      {"names a file", "cat >/dev/null; echo 123 3145728 -\n"},
      {"prints no line end", "cat >/dev/null; printf '123 3145728'\n"},
      {"prints letters", "cat >/dev/null; echo 12a 3145728\n"},
      {"prints nothing", "cat >/dev/null\n"},
      // Gone without reading: the pipe fills; the feed must notice rather than wait for room.
      {"never reads", "exit 0\n"},
      {"is killed", "kill -9 $$\n"},
      {"cannot be run", nullptr},
  };
  for (const Case& c : cases) {
    std::string tool = c.body ? Tool("odd", c.body) : tmp_.path() + "/missing";
    EXPECT_EQ(FeedWhileWriting(tool, size_t{3} * 1024 * 1024), "") << c.name;
  }
}

TEST_F(ChecksumFeedTest, AFileThatShrinksLeavesNoResult) {
  int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(100000, 'x');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ChecksumFeed feed(fd, tool_.c_str());
  while (feed.Give() == ChecksumFeed::Step::kFull) feed.WaitForRoom(kStepMillis);
  ASSERT_EQ(ftruncate(fd, 10), 0);
  WaitResult state;
  while ((state = feed.Finish(kStepMillis)) == WaitResult::kRunning) {
  }
  EXPECT_EQ(state, WaitResult::kFailed);
  EXPECT_EQ(feed.result(), nullptr);
  close(fd);
}

}  // namespace
