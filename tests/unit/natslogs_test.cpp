// The user-action log T_S, byte for byte, and what becomes of one that cannot be published.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Nats/NatsServer/Account.hpp"
#include "Nats/NatsServer/NatsLogs.hpp"
#include "framework/natsx/link.hpp"
#include "framework/posix.hpp"

namespace {

using NatsServer::encode_T_S;
using NatsServer::T_S;

// Builds a string from byte values, NUL included, which a plain literal converted to std::string
// would be cut at: {0xda, 0x01, 0x00} gives three bytes.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The map with the fixed keys around the given encoded values.
std::string expected_map(const std::string& uuid, const std::string& cls, const std::string& title,
                         const std::string& txt) {
  // 0x84 opens a MessagePack map of four pairs, and 0xa6 a string of six bytes, the length of
  // T_uuid. The arguments must already carry their own headers, because they are appended as they
  // are, in this fixed key order.
  std::string out = "\x84";
  out.append("\xa6T_uuid").append(uuid);
  out.append("\xa7T_class").append(cls);
  out.append("\xa7T_title").append(title);
  out.append("\xa5T_txt").append(txt);
  return out;
}

TEST(T_S, TheSixtyThreeByteExample) {
  std::string out = encode_T_S(T_S{"u1", "动环控制", "设备添加", "SN1"});
  // 0xac is 0xa0 plus 12, as four Chinese characters take three bytes each in UTF-8. The sum is 1
  // for the map, 7+3, 8+13, 8+13 and 6+4 for the pairs: 63.
  std::string expected =
      "\x84"
      "\xa6T_uuid\xa2u1"
      "\xa7T_class\xac动环控制"
      "\xa7T_title\xac设备添加"
      "\xa5T_txt\xa3SN1";
  EXPECT_EQ(out.size(), 63u);
  EXPECT_EQ(out, expected);
}

TEST(T_S, ControlGroupTitlesTakeFifteenBytes) {
  // Five characters of three bytes make 15, so the header is 0xaf, still the one-byte form, which
  // reaches up to 31.
  for (const char* title : {"控制组添加", "控制组修改", "控制组删除"}) {
    std::string out = encode_T_S(T_S{"u", "动环控制", title, "g"});
    EXPECT_EQ(out,
              expected_map("\xa1u", "\xac动环控制", std::string("\xaf").append(title), "\xa1g"));
  }
}

struct StrCase {
  size_t length;
  std::string header;  // the str header the text must get
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const StrCase& c, std::ostream* os) {
  *os << c.length << " bytes";
}

class TxtLength : public testing::TestWithParam<StrCase> {};

// The length of the text picks the header, and the other three fields stay at one byte so that
// only T_txt varies.
TEST_P(TxtLength, ShortestStrForm) {
  const StrCase& c = GetParam();
  std::string txt(c.length, 'x');
  std::string out = encode_T_S(T_S{"u", "c", "t", txt});
  // The literal is split after \xa1 because c is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  EXPECT_EQ(out, expected_map("\xa1u",
                              "\xa1"
                              "c",
                              "\xa1t", c.header + txt));
}

// The lengths sit on both sides of each change of form: 31 and 32, 255 and 256, 65535 and 65536.
// Length bytes come high byte first: 70000 is 0x11170, written 00 01 11 70.
INSTANTIATE_TEST_SUITE_P(Sizes, TxtLength,
                         testing::Values(StrCase{0, bytes({0xa0})}, StrCase{1, bytes({0xa1})},
                                         StrCase{31, bytes({0xbf})},
                                         StrCase{32, bytes({0xd9, 0x20})},
                                         StrCase{40, bytes({0xd9, 0x28})},
                                         StrCase{255, bytes({0xd9, 0xff})},
                                         StrCase{256, bytes({0xda, 0x01, 0x00})},
                                         StrCase{65535, bytes({0xda, 0xff, 0xff})},
                                         StrCase{65536, bytes({0xdb, 0x00, 0x01, 0x00, 0x00})},
                                         StrCase{70000, bytes({0xdb, 0x00, 0x01, 0x11, 0x70})}));

TEST(T_S, EveryFieldTakesTheShortestForm) {
  std::string uuid(300, 'u');
  std::string title(40, 't');
  std::string out = encode_T_S(T_S{uuid, "", title, "x"});
  // 300 is 0x012c and needs the two-byte length, 40 is 0x28 and needs one, and the empty class is
  // the single byte 0xa0.
  EXPECT_EQ(out, expected_map(bytes({0xda, 0x01, 0x2c}) + uuid, bytes({0xa0}),
                              bytes({0xd9, 0x28}) + title, "\xa1x"));
}

TEST(T_S, EmptyTextsStayInTheMap) {
  std::string out = encode_T_S(T_S{"", "", "", ""});
  EXPECT_EQ(out, expected_map(bytes({0xa0}), bytes({0xa0}), bytes({0xa0}), bytes({0xa0})));
  // One byte for the map, the four keys with their headers, and one 0xa0 for each empty value: 34
  // in all.
  EXPECT_EQ(out.size(), 1u + 7 + 8 + 8 + 6 + 4);
}

// A missing text is written as nil, 0xc0, which a reader can tell from the empty string, 0xa0.
TEST(T_S, NoValueIsNil) {
  std::string out = encode_T_S(T_S{"u1", "c", "t", std::nullopt});
  EXPECT_EQ(out, expected_map("\xa2u1",
                              "\xa1"
                              "c",
                              "\xa1t", bytes({0xc0})));
}

TEST(T_S, TextBytesPassUnchanged) {
  // Not UTF-8, NUL included: the bytes are the text.
  std::string odd = bytes({0xff, 0x00, 0xfe});
  std::string out = encode_T_S(T_S{odd, "c", "t", "x"});
  EXPECT_EQ(out, expected_map("\xa3" + odd,
                              "\xa1"
                              "c",
                              "\xa1t", "\xa1x"));
}

// What the process writes to standard output meanwhile (console lines are written straight to
// the descriptor, on the calling thread).
class StdoutCapture {
 public:
  // The old standard output must be duplicated before the body points the descriptor at the memory
  // file; otherwise there would be nothing to go back to.
  StdoutCapture()
      : file_(memfd_create("captured-stdout", MFD_CLOEXEC)), saved_(dup(STDOUT_FILENO)) {
    dup2(file_.get(), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Puts standard output back before reading, so whatever the test prints next, failure messages
  // included, goes to the real one.
  std::string finish() {
    restore();
    std::string out;
    char buf[4096];
    // The duplicated descriptors share one file offset, which the writes have left at the end.
    // pread takes its own position, the count of bytes read so far, and so starts from 0.
    for (ssize_t n = 0;
         (n = pread(file_.get(), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Called by finish and again by the destructor; dropping saved_ after the first time makes the
  // second call do nothing.
  void restore() {
    if (!saved_) return;
    dup2(saved_.get(), STDOUT_FILENO);
    saved_.reset();
  }
  framework::UniqueFd file_;
  framework::UniqueFd saved_;
};

// The message of each error entry in out, in order.
std::vector<std::string> error_entries(const std::string& out) {
  std::vector<std::string> messages;
  // The red [E] mark with its colour codes as the console writes it. Lines without it are skipped,
  // so other output in the capture does no harm.
  const std::string tag = "\x1b[1;31m[E]\x1b[0m ";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(tag);
    if (at == std::string::npos) continue;
    std::string message = line.substr(at + tag.size());
    // With source locations on, "[file:line] " comes first.
    if (!message.empty() && message[0] == '[') message.erase(0, message.find(']') + 1);
    messages.push_back(message.substr(message.find_first_not_of(' ')));
  }
  return messages;
}

TEST(AddUserLogs, ALogTheClientRefusesIsAnErrorEntry) {
  // The link is never opened here: the client refuses a publish on no connection at once.
  framework::natsx::Connection link;
  NatsServer::Account account(link);
  StdoutCapture out;
  account.AddUserLogs("u1", "动环控制", "设备添加", "SN1");
  account.AddUserLogs("u1", "动环控制", "设备删除", std::nullopt);
  const std::string text = out.finish();
  // Taken from the library, so the check does not depend on its exact wording.
  const std::string reason = natsStatus_GetText(NATS_INVALID_ARG);
  // The first log is the 63-byte example. In the second the title is just as long, but nil takes
  // one byte where "SN1" took four, which makes 60.
  EXPECT_EQ(error_entries(text),
            (std::vector<std::string>{
                "user-action log not published on Varn_User_AddUserLogs (63 bytes): " + reason,
                "user-action log not published on Varn_User_AddUserLogs (60 bytes): " + reason}))
      << text;
}

TEST(AddUserLogs, ARefusalReportedLaterIsAnErrorEntry) {
  framework::natsx::Connection link;
  NatsServer::Account account(link);
  {
    // This first log fails too and writes an error entry. The inner capture swallows it and ends
    // with the block, before the cases start their own.
    StdoutCapture quiet;
    account.AddUserLogs("u1", "c", "t", "x");  // the logs' hook is set by the first log
  }
  // Only a refused publish on the logs' own subject counts, with or without single quotes around
  // the whole text. Another subject, a subscription, a missing closing quote or a different error
  // must not be taken for it.
  struct Case {
    std::string text;  // the error text the connection's error handler was given
    bool reported;
  } cases[] = {
      {"Permissions Violation for Publish to \"Varn_User_AddUserLogs\"", true},
      {"'Permissions Violation for Publish to \"Varn_User_AddUserLogs\"'", true},
      {"Permissions Violation for Publish to \"Varn_User_verification\"", false},
      {"Permissions Violation for Subscription to \"Varn_User_AddUserLogs\"", false},
      {"Permissions Violation for Publish to \"Varn_User_AddUserLogs", false},
      {"Authorization Violation", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StdoutCapture out;
    EXPECT_EQ(link.publisher().report_refused_later(NATS_NOT_PERMITTED, c.text), c.reported);
    const std::vector<std::string> entries = error_entries(out.finish());
    if (c.reported) {
      // The late report names no size, unlike the immediate one: the error text tells the subject
      // but not which log was refused.
      EXPECT_EQ(
          entries,
          (std::vector<std::string>{"user-action log not published on Varn_User_AddUserLogs: " +
                                    std::string(natsStatus_GetText(NATS_NOT_PERMITTED))}));
    } else {
      // A text that is not about these logs must leave no entry as well as give false.
      EXPECT_TRUE(entries.empty());
    }
  }
}

}  // namespace
