/*
 * Checks the Ini reader, its integer parser and its path helpers through their return values and
 * error messages alone. Line rules come from tables: each LookupCase is parsed from memory by
 * parse_text and one key is looked up, while each BadLineCase must fail and leave the earlier
 * content in place. Includes, read errors and very long lines need real files, so those tests
 * write them into a TempDir and hand the path to parse_file. The expansion cases depend on
 * environment variables that the lookup suite sets before its first case.
 */
#include "framework/config/ini.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

using framework::Status;
using framework::config::Ini;
using framework::config::IniInteger;

namespace fs = std::filesystem;

// Owns one fresh directory and deletes it with its content at the end of the scope, so it must be
// a named local that outlives the parsing of its files. An ASSERT or GTEST_SKIP that leaves the
// test early still runs the clean-up.
class TempDir {
 public:
  // The name is lower-case: include lines are lower-cased whole, absolute paths too.
  TempDir() {
    // create_directory gives false when the directory already exists, for example one left by a
    // killed run whose process id came up again, and the next number is tried. The process id
    // keeps test processes that run side by side apart. Other failures, such as a missing parent,
    // throw and so end the loop.
    for (int n = 0;; ++n) {
      path_ = fs::temp_directory_path() /
              ("ini-test-" + std::to_string(::getpid()) + "-" + std::to_string(n));
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Parent directories are made first, so a name like "conf/sub/inner.conf" works in an empty
  // TempDir. A file of the same name is overwritten, and the full path comes back ready for
  // parse_file.
  std::string file(const std::string& name, const std::string& content) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps CR and byte-order marks as given. The stream is a temporary, so it is
    // flushed and closed at the end of this statement, before a caller can read the file.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

struct LookupCase {
  // Becomes the end of the gtest name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string text;
  std::string key;
  // An empty string is expected both for a missing key and for a key with an empty value: text()
  // does not tell them apart.
  std::string expected;
};

class IniLookup : public ::testing::TestWithParam<LookupCase> {
 protected:
  // Runs once, before the first case. It sets up the three states that expansion has to tell
  // apart: a value, a value that is empty, and no variable at all. The unset call matters when the
  // calling shell happens to export that name.
  static void SetUpTestSuite() {
    ::setenv("INI_TEST_SET", "from-env", 1);
    ::setenv("INI_TEST_EMPTY", "", 1);
    ::unsetenv("INI_TEST_UNSET");
  }
};

TEST_P(IniLookup, GivesValue) {
  const LookupCase& c = GetParam();
  Ini ini;
  Status r = ini.parse_text(c.text, ".");
  // A failed parse ends the case here with its message; the lookup after it would only add a
  // misleading empty value.
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ini.text(c.key), c.expected);
}

// Quotes are removed only from a value that begins with one: "reg"istry loses its first quote,
// while re"g" stays whole. Expansion needs the value to start with ${ and end with }. The name
// stops at the first || or closing brace, and a default runs to the last brace:
// ${INI_TEST_UNSET||b}||c} gives b}||c, and ${INI_TEST_SET}x} gives from-env with the x dropped.
// An empty variable takes the default just as an unset one does.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniLookup,
    ::testing::Values(
        LookupCase{"plain", "a = 1", "a", "1"},
        LookupCase{"key_case_in_file", "HTTPPORT = 9000", "httpport", "9000"},
        LookupCase{"key_case_in_lookup", "httpport = 9000", "HttpPort", "9000"},
        LookupCase{"trimmed_line", " \t a=1 \t ", "a", "1"},
        LookupCase{"unicode_space_trimmed",
                   "\xC2\xA0"
                   "a = 1\xE3\x80\x80",
                   "a", "1"},
        LookupCase{"value_keeps_later_equals", "a = x = y", "a", "x = y"},
        LookupCase{"no_comment_after_value", "a = value ; note", "a", "value ; note"},
        LookupCase{"hash_comment", "# a = 1", "a", ""},
        LookupCase{"semicolon_comment", "; a = 1", "a", ""},
        LookupCase{"later_line_replaces", "a = 1\na = 2", "a", "2"},
        LookupCase{"empty_value", "a =", "a", ""}, LookupCase{"missing_key", "a = 1", "b", ""},
        LookupCase{"empty_lookup_key", "a = 1", "", ""},
        LookupCase{"crlf_lines", "a = 1\r\nb = 2\r\n", "b", "2"},
        LookupCase{"lone_cr_is_no_line_end", "a = 1\rb = 2", "a", "1\rb = 2"},
        LookupCase{"last_line_without_newline", "a = 1\nb = 2", "b", "2"},
        LookupCase{"blank_lines", "\n\n  \na = 1\n\n", "a", "1"},
        // quoting
        LookupCase{"one_pair_of_quotes", R"(a = "registry")", "a", "registry"},
        LookupCase{"two_pairs_of_quotes", R"(a = ""registry"")", "a", "registry"},
        LookupCase{"quote_inside", R"(a = "reg"istry)", "a", "reg\"istry"},
        LookupCase{"quote_not_first", R"(a = re"g")", "a", "re\"g\""},
        LookupCase{"only_quotes", R"(a = """)", "a", ""},
        LookupCase{"spaces_inside_quotes_kept", R"(a = " x ")", "a", " x "},
        // environment expansion
        LookupCase{"env_set", "a = ${INI_TEST_SET||fallback}", "a", "from-env"},
        LookupCase{"env_unset_default", "a = ${INI_TEST_UNSET||fallback}", "a", "fallback"},
        LookupCase{"env_empty_default", "a = ${INI_TEST_EMPTY||fallback}", "a", "fallback"},
        LookupCase{"env_unset_no_default", "a = ${INI_TEST_UNSET}", "a", ""},
        LookupCase{"env_no_default_set", "a = ${INI_TEST_SET}", "a", "from-env"},
        LookupCase{"env_default_runs_to_last_brace", "a = ${INI_TEST_UNSET||b}||c}", "a", "b}||c"},
        LookupCase{"env_name_ends_at_first_brace", "a = ${INI_TEST_SET}x}", "a", "from-env"},
        LookupCase{"env_inside_text_kept", "a = x${INI_TEST_SET}", "a", "x${INI_TEST_SET}"},
        LookupCase{"env_not_at_end_kept", "a = ${INI_TEST_SET}x", "a", "${INI_TEST_SET}x"},
        LookupCase{"env_after_quote_removal", R"(a = "${INI_TEST_SET}")", "a", "from-env"},
        LookupCase{"env_empty_name", "a = ${}", "a", ""},
        LookupCase{"env_name_with_equals", "a = ${INI_TEST_SET=x||d}", "a", "d"},
        // sections
        LookupCase{"section_key", "[Prod]\na = 1", "prod::a", "1"},
        LookupCase{"section_key_any_case", "[prod]\na = 1", "PROD::A", "1"},
        LookupCase{"section_not_default", "[prod]\na = 1", "a", ""},
        LookupCase{"default_named", "a = 1\n[prod]\na = 2", "default::a", "1"},
        LookupCase{"section_spaces_kept", "[ my sec ]\na = 1", " my sec ::a", "1"},
        LookupCase{"section_continues", "[s]\na = 1\n[t]\na = 2\n[s]\nb = 3", "s::a", "1"},
        LookupCase{"section_restarted_adds", "[s]\na = 1\n[t]\na = 2\n[s]\nb = 3", "s::b", "3"},
        LookupCase{"missing_section", "a = 1", "none::a", ""},
        // byte-order mark
        LookupCase{"bom_skipped",
                   "\xEF\xBB\xBF"
                   "a = 1",
                   "a", "1"},
        LookupCase{"bom_later_is_text",
                   "a = 1\n\xEF\xBB\xBF"
                   "b = 2",
                   "b", ""}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

struct BadLineCase {
  const char* name;
  std::string text;
  // The whole message, which quotes the offending line trimmed but with its letter case kept.
  std::string error;
};

class IniBadLine : public ::testing::TestWithParam<BadLineCase> {};

// A failed parse must not disturb what an earlier one stored, so good content goes in first and is
// looked up again after the failure.
TEST_P(IniBadLine, IsAnErrorAndKeepsPreviousContent) {
  const BadLineCase& c = GetParam();
  Ini ini;
  ASSERT_TRUE(ini.parse_text("kept = yes", ".").ok());
  Status r = ini.parse_text(c.text, ".");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), c.error);
  EXPECT_EQ(ini.text("kept"), "yes");
}

// An include line counts as one only with exactly one name after the word; with none or two it
// falls under the key = val rule and is reported by that message. The same goes for a section
// without its closing bracket. In after_good_lines the error quotes the third line alone, though
// valid lines stand on both sides of it.
INSTANTIATE_TEST_SUITE_P(
    Lines, IniBadLine,
    ::testing::Values(BadLineCase{"key_only", "httpport",
                                  R"(read the content error: "httpport", should key = val)"},
                      BadLineCase{"trimmed_case_kept", "  HttpPort \t",
                                  R"(read the content error: "HttpPort", should key = val)"},
                      BadLineCase{"after_good_lines", "a = 1\n[s]\nbad line\nb = 2",
                                  R"(read the content error: "bad line", should key = val)"},
                      BadLineCase{"include_alone", "include",
                                  R"(read the content error: "include", should key = val)"},
                      BadLineCase{"include_three_words", "include a b",
                                  R"(read the content error: "include a b", should key = val)"},
                      BadLineCase{"unclosed_section", "[section",
                                  R"(read the content error: "[section", should key = val)"}),
    [](const ::testing::TestParamInfo<BadLineCase>& info) { return std::string(info.param.name); });

// The include sits between two assignments to b, so order shows in both directions: b goes main,
// extra, after, while a goes main, extra and stays there.
TEST(IniFile, IncludeReadsLowerCasedNameBesideIncludingFile) {
  TempDir dir;
  // The line says Extra.conf but the file on disk is extra.conf, so on a case-sensitive file
  // system the include works only if the name is lower-cased.
  std::string main = dir.file("conf/app.conf",
                              "[s]\nx = main\nw = main\n"
                              "[default]\na = main\nb = main\n"
                              "include Extra.conf\n"
                              "b = after\n");
  dir.file("conf/extra.conf", "a = extra\nb = extra\n[s]\nx = extra\n[other]\ny = extra\n");
  Ini ini;
  Status r = ini.parse_file(main);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ini.text("a"), "extra");    // the included value replaces the earlier one
  EXPECT_EQ(ini.text("b"), "after");    // a later line replaces the included one...
  EXPECT_EQ(ini.text("other::b"), "");  // ...in the including file's section, not the included's
  EXPECT_EQ(ini.text("s::x"), "extra");
  EXPECT_EQ(ini.text("s::w"), "main");  // sections merge key by key
  EXPECT_EQ(ini.text("other::y"), "extra");
}

TEST(IniFile, IncludeNamesQuotedNestedAndAbsolute) {
  TempDir dir;
  // deeper.conf exists in conf/sub only. Resolved against conf, the directory of the first file,
  // it would not be found and the parse would fail.
  dir.file("conf/sub/inner.conf", "include deeper.conf\ninner = 1\n");
  dir.file("conf/sub/deeper.conf", "deeper = 1\n");
  std::string absolute = dir.file("elsewhere/abs.conf", "absolute = 1\n");
  // Include lines are lower-cased and paths cleaned, so under a temporary directory such as
  // /tmp/Work the absolute include would look in /tmp/work and fail for a reason that has nothing
  // to do with the parser.
  if (absolute != framework::config::clean_path(absolute) ||
      absolute.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    GTEST_SKIP() << "the temporary directory's path is not lower-case: " << absolute;
  }
  std::string main = dir.file("conf/app.conf", "include \"sub/inner.conf\"\ninclude " + absolute);
  Ini ini;
  Status r = ini.parse_file(main);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(ini.text("inner"), "1");
  EXPECT_EQ(ini.text("deeper"), "1");  // relative to the included file, not the first one
  EXPECT_EQ(ini.text("absolute"), "1");
}

TEST(IniFile, BomFileAndEmptyFileParse) {
  TempDir dir;
  Ini ini;
  EXPECT_TRUE(ini.parse_file(dir.file("empty.conf", "")).ok());
  // The three mark bytes are the whole file. Taken as text they would be a line without an equals
  // sign, and so an error.
  EXPECT_TRUE(ini.parse_file(dir.file("bom-only.conf", "\xEF\xBB\xBF")).ok());
  ASSERT_TRUE(ini.parse_file(dir.file("bom.conf", "\xEF\xBB\xBFhttpport = 1\n")).ok());
  // Were the mark kept as part of the first key, this lookup would give an empty string.
  EXPECT_EQ(ini.text("httpport"), "1");
}

// Each path leads to a different failure, and the message must name the file that failed, which
// for an include is the included one and not the one passed to parse_file.
TEST(IniFile, UnreadablePathsAreErrorsNamingThePath) {
  TempDir dir;
  const std::string base = dir.path().string();
  dir.file("conf/app.conf", "a = 1\n");
  dir.file("conf/missing-include.conf", "include nothere.conf\n");
  // An empty name joined to the including file's directory gives that directory itself, so the
  // expected error is the one for reading a directory.
  dir.file("conf/empty-include.conf", "include \"\"\n");
  dir.file("conf/bad-include.conf", "include bad.conf\n");
  dir.file("conf/bad.conf", "a = 1\nnot a pair\n");
  // The two files include each other. Starting from loop-a, the chain is loop-a, loop-b, loop-a,
  // and the error names the path that comes round again.
  dir.file("conf/loop-a.conf", "include loop-b.conf\n");
  dir.file("conf/loop-b.conf", "include loop-a.conf\n");
  dir.file("conf/self.conf", "include self.conf\n");

  struct Case {
    std::string path;
    std::string error;
  };
  // A directory can be opened for reading on Linux and fails only at the read, hence "read" for it
  // and "open" for the others. A bad line inside an included file gives the plain content error,
  // without a path.
  const Case cases[] = {
      {base + "/conf/none.conf", "open " + base + "/conf/none.conf: no such file or directory"},
      {base + "/conf", "read " + base + "/conf: is a directory"},
      {base + "/conf/app.conf/x", "open " + base + "/conf/app.conf/x: not a directory"},
      {base + "/conf/missing-include.conf",
       "open " + base + "/conf/nothere.conf: no such file or directory"},
      {base + "/conf/empty-include.conf", "read " + base + "/conf: is a directory"},
      {base + "/conf/bad-include.conf",
       R"(read the content error: "not a pair", should key = val)"},
      {base + "/conf/loop-a.conf",
       "include " + base + "/conf/loop-a.conf: the file includes itself"},
      {base + "/conf/self.conf", "include " + base + "/conf/self.conf: the file includes itself"},
  };
  for (const Case& c : cases) {
    Ini ini;
    Status r = ini.parse_file(c.path);
    EXPECT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.message(), c.error) << c.path;
  }
}

TEST(IniFile, NoPermissionIsAnError) {
  // Permission bits do not stop root, so the open would succeed and the test would fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  // Taking all permissions from the file does not hinder the clean-up: deleting it needs write
  // access to the directory, not to the file.
  std::string path = dir.file("app.conf", "a = 1\n");
  ::chmod(path.c_str(), 0);
  Ini ini;
  Status r = ini.parse_file(path);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "open " + path + ": permission denied");
}

TEST(IniFile, HugeLinesParse) {
  TempDir dir;
  // 10 MiB, far beyond any usual line buffer.
  const std::string huge(size_t{10} * 1024 * 1024, 'v');
  Ini ini;
  // The long text appears once in a comment and once as a value. The short last line shows that
  // the reader finds its place again after both.
  ASSERT_TRUE(
      ini.parse_file(dir.file("big.conf", "# " + huge + "\nbig = " + huge + "\nz = 1")).ok());
  EXPECT_EQ(ini.text("big"), huge);
  EXPECT_EQ(ini.text("z"), "1");

  Status r = ini.parse_file(dir.file("bad.conf", huge + "\n"));
  EXPECT_FALSE(r.ok());
  // The offending line is quoted in full, without being cut, even at this length.
  EXPECT_EQ(r.message(), "read the content error: \"" + huge + "\", should key = val");
}

struct IntegerCase {
  std::string text;
  // Checked for invalid texts too: a number out of range gives the nearest limit, and a text that
  // is no number gives 0.
  int64_t value;
  bool valid;
};

TEST(IniInteger, ParsesSignAndDecimalDigitsOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limits are tried exactly and one step beyond: 9223372036854775807 is valid, and
  // 9223372036854775808 gives the maximum with valid false. A wrong character outweighs overflow:
  // 99999999999999999999x is too large before its x is reached, yet the value is 0 and not the
  // maximum.
  const IntegerCase cases[] = {
      {"80", 80, true},
      {"+80", 80, true},
      {"-80", -80, true},
      {"0080", 80, true},
      {"-0", 0, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},
      {"+99999999999999999999999", kMax, false},
      {"-9223372036854775809", kMin, false},
      {"80a", 0, false},
      {"0x50", 0, false},
      {"8 0", 0, false},
      {" 80", 0, false},
      {"", 0, false},
      {"+", 0, false},
      {"-", 0, false},
      {"+-1", 0, false},
      {"1_000", 0, false},
      {"8.0", 0, false},
      {"99999999999999999999x", 0, false},
      {"\xEF\xBC\x98\xEF\xBC\x90", 0, false},  // full-width digits
  };
  for (const IntegerCase& c : cases) {
    IniInteger got = framework::config::parse_integer(c.text);
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(got.valid, c.valid) << '"' << c.text << '"';
  }
}

// The paths need not exist, as cleaning works on the text alone.
TEST(IniPath, CleansJoinsAndSplits) {
  using framework::config::clean_path;
  using framework::config::dir_of;
  using framework::config::join_path;
  EXPECT_EQ(clean_path(""), ".");
  EXPECT_EQ(clean_path("conf/./x/../app.conf"), "conf/app.conf");
  EXPECT_EQ(clean_path("//a//b/"), "/a/b");
  // Nothing lies above the root, so the leading ".." is dropped here, while a relative path has to
  // keep it, as in the next check.
  EXPECT_EQ(clean_path("/../a"), "/a");
  EXPECT_EQ(clean_path("../../a"), "../../a");
  EXPECT_EQ(clean_path("a/.."), ".");
  EXPECT_EQ(join_path("conf", ""), "conf");
  EXPECT_EQ(join_path("", "x.conf"), "x.conf");
  EXPECT_EQ(join_path(".", "x.conf"), "x.conf");
  // Joining also cleans: /w/conf/../x.conf becomes /w/x.conf.
  EXPECT_EQ(join_path("/w/conf", "../x.conf"), "/w/x.conf");
  EXPECT_EQ(dir_of("app.conf"), ".");
  EXPECT_EQ(dir_of("/app.conf"), "/");
  EXPECT_EQ(dir_of("conf/app.conf"), "conf");
  // The directory part comes out cleaned as well, without the "/." before the last name.
  EXPECT_EQ(dir_of("/opt/bin/./dr"), "/opt/bin");
}

}  // namespace
