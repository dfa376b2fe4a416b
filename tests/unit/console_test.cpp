// Console log entries and storage log lines: the exact bytes around the message.
#include <gtest/gtest.h>

#include <string>

#include "framework/log/console.hpp"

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
      {"\x00x\x1f\x7f"s, "\\x00x\\x1f\\x7f"},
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

}  // namespace
