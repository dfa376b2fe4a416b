// Console log entries and storage log lines: the exact bytes around the message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/log/console.hpp"
#include "framework/log/writer.hpp"

namespace {

using framework::log::Level;

// Whether text begins with a stamp of the given shape, where 9 stands for any digit.
bool has_stamp(const std::string& text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(ConsoleEntry, LayoutPerLevel) {
  struct Case {
    Level level;
    const char* file;
    unsigned line;
    std::string tail;  // everything after the timestamp
  } cases[] = {
      {Level::Debug, "", 0, "\x1b[1;44m[D]\x1b[0m  msg\n"},
      {Level::Informational, "/x/y/main.cpp", 41, "\x1b[1;34m[I]\x1b[0m [main.cpp:41]  msg\n"},
      {Level::Warning, "conf.cpp", 7, "\x1b[1;33m[W]\x1b[0m [conf.cpp:7]  msg\n"},
      {Level::Error, "", 0, "\x1b[1;31m[E]\x1b[0m  msg\n"},
      {Level::Critical, "", 0, "\x1b[1;35m[C]\x1b[0m  msg\n"},
      {Level::Emergency, "", 0, "\x1b[1;37m[M]\x1b[0m  msg\n"},
  };
  const std::string_view stamp = "9999/99/99 99:99:99.999 ";
  for (const auto& c : cases) {
    std::string got = framework::log::format_entry(c.level, "msg", c.file, c.line);
    ASSERT_TRUE(has_stamp(got, stamp)) << got;
    EXPECT_EQ(got.substr(stamp.size()), c.tail);
  }
}

TEST(ConsoleEntry, ArgumentsAppendedAfterOneSpace) {
  EXPECT_EQ(framework::log::with_args("ListenAndServe: ", "listen tcp :80: bind"),
            "ListenAndServe:  listen tcp :80: bind");
  EXPECT_EQ(framework::log::with_args("the request url is", "/Device/List"),
            "the request url is /Device/List");
}

TEST(StorageLogLine, Layout) {
  std::string got = framework::log::format_orm_line(" -[Queries/default] - [x]");
  const std::string_view stamp = "[ORM]9999/99/99 99:99:99 ";
  ASSERT_TRUE(has_stamp(got, stamp)) << got;
  EXPECT_EQ(got.substr(stamp.size()), " -[Queries/default] - [x]\n");
}

TEST(EscapeControls, OnlyControlBytesBecomeHex) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"/Device/List", "/Device/List"},
      {"a\tb", "a\tb"},  // tab stays
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {"\x1b[1;35m[C]\x1b[0m", "\\x1b[1;35m[C]\\x1b[0m"},
      {"\x00x\x1f\x7f"s, R"(\x00x\x1f\x7f)"},
      {" ~\x80\xff", " ~\x80\xff"},  // bytes above 0x7F are left to the terminal's UTF-8
      {"中文 µs", "中文 µs"},
      {"\\x0a", "\\x0a"},  // already escaped text is not escaped twice
      {"\n", "\\x0a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framework::log::escape_controls(c.text), c.escaped) << c.text;
    EXPECT_EQ(framework::log::has_controls(c.text), c.text != c.escaped) << c.text;
    std::string appended = "x";
    framework::log::append_escaped(appended, c.text);
    EXPECT_EQ(appended, "x" + c.escaped);
  }
  // Every byte value: the result never holds a control byte other than tab.
  for (int b = 0; b < 256; ++b) {
    const std::string got = framework::log::escape_controls(std::string(1, static_cast<char>(b)));
    const bool control = (b < 0x20 && b != '\t') || b == 0x7f;
    EXPECT_EQ(got.size(), control ? 4u : 1u) << b;
    EXPECT_FALSE(framework::log::has_controls(got)) << b;
  }
}

// The console's output, read from a pipe in small pieces.
class Pipe {
 public:
  Pipe() {
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(pipe(fds_), 0);
  }
  ~Pipe() {
    close_write();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  int write_fd() const { return fds_[1]; }
  void close_write() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything until the write end is closed, 1000 bytes a read.
  std::string read_all() {
    std::string all;
    char piece[1000];
    ssize_t n = 0;
    while ((n = read(fds_[0], piece, sizeof piece)) != 0) {
      if (n > 0) all.append(piece, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t nl = 0; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(text.substr(from, nl - from));
  }
  EXPECT_EQ(from, text.size()) << "output ends inside a line";
  return lines;
}

// "<thread> <number> " and filler of one letter per thread up to the length the number gives.
std::string test_line(int thread, int number, size_t length) {
  std::string line = std::to_string(thread) + " " + std::to_string(number) + " ";
  line.append(length > line.size() ? length - line.size() : 0, static_cast<char>('a' + thread));
  return line;
}

// Checks that every line is a whole test line and that each thread's lines came in its order;
// gives how many lines came, the others (such as notices) appended to rest.
size_t check_test_lines(const std::vector<std::string>& lines, size_t (*length_of)(int),
                        std::vector<std::string>& rest) {
  std::map<int, int> last;
  size_t count = 0;
  for (const auto& line : lines) {
    int thread = -1;
    int number = -1;
    if (std::sscanf(line.c_str(), "%d %d ", &thread, &number) != 2 || thread < 0 || thread > 25) {
      rest.push_back(line);
      continue;
    }
    EXPECT_EQ(line, test_line(thread, number, length_of(number))) << line.substr(0, 40);
    auto seen = last.find(thread);
    if (seen != last.end()) {
      EXPECT_GT(number, seen->second) << line.substr(0, 40);
    }
    last[thread] = number;
    ++count;
  }
  return count;
}

size_t long_every_third(int number) {
  return number % 3 == 0 ? 200 * 1024 : 80;
}

TEST(ConsoleWriter, LongLinesThroughAPipeStayWhole) {
  Pipe out;
  constexpr int kThreads = 6;
  constexpr int kLines = 60;
  std::string got;
  {
    framework::log::Console console(out.write_fd(), out.write_fd());
    std::thread reader([&] { got = out.read_all(); });
    std::vector<std::thread> writers;
    writers.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          auto stream =
              i % 2 ? framework::log::Console::Stream::Out : framework::log::Console::Stream::Err;
          console.write(stream, test_line(t, i, long_every_third(i)) + "\n");
        }
      });
    }
    for (auto& w : writers) w.join();
    EXPECT_TRUE(console.flush(std::chrono::minutes(1)));
    out.close_write();
    reader.join();
  }
  std::vector<std::string> rest;
  EXPECT_EQ(check_test_lines(lines_of(got), long_every_third, rest), size_t{kThreads} * kLines);
  EXPECT_TRUE(rest.empty()) << rest.front().substr(0, 80);
}

size_t short_lines(int /*unused*/) {
  return 100;
}

TEST(ConsoleWriter, StalledReaderDropsNewLinesAndThenCountsThem) {
  Pipe out;
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  framework::log::Console console(out.write_fd(), out.write_fd(), size_t{64} * 1024);
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        console.write(framework::log::Console::Stream::Out, test_line(t, i, 100) + "\n");
      }
    });
  }
  // Nobody reads: the writers still finish, and the queue cannot be written out.
  for (auto& w : writers) w.join();
  EXPECT_FALSE(console.flush(std::chrono::milliseconds(50)));
  console.write(framework::log::Console::Stream::Err, "last words\n", true);

  std::string got;
  std::thread reader([&] { got = out.read_all(); });
  EXPECT_TRUE(console.flush(std::chrono::minutes(1)));
  console.write(framework::log::Console::Stream::Out, "after\n");
  EXPECT_TRUE(console.flush(std::chrono::minutes(1)));
  out.close_write();
  reader.join();

  std::vector<std::string> rest;
  const size_t came = check_test_lines(lines_of(got), short_lines, rest);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "after");
  size_t dropped = 0;
  bool last_words = false;
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    const std::string& line = rest[i];
    if (line == "last words") {
      last_words = true;
      continue;
    }
    const std::string_view prefix = "\x1b[1;33m[W]\x1b[0m  console: ";
    const size_t at = line.find(prefix);
    ASSERT_NE(at, std::string::npos) << line;
    dropped += std::stoul(line.substr(at + prefix.size()));
    EXPECT_NE(line.find(" lines dropped"), std::string::npos) << line;
  }
  EXPECT_TRUE(last_words);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(came + dropped, size_t{kThreads} * kLines);
}

// In a child: closes the descriptors of closed, opens the standard ones again; the exit status
// is 0 when 0, 1 and 2 are all /dev/null or as they were, and a new socket is none of them.
int reopen_in_child(const std::vector<int>& closed) {
  const pid_t pid = fork();
  if (pid == 0) {
    struct stat null_st {};
    if (stat("/dev/null", &null_st) != 0) _exit(10);
    for (int fd : closed) close(fd);
    if (!framework::log::open_standard_descriptors()) _exit(11);
    for (int fd : closed) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) _exit(20 + fd);
      if ((fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) _exit(30 + fd);
    }
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    _exit(sock > STDERR_FILENO ? 0 : 40);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StandardDescriptors, ClosedOnesBecomeDevNull) {
  const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    EXPECT_EQ(reopen_in_child(closed), 0) << ::testing::PrintToString(closed);
  }
}

}  // namespace
