// The user-action log T_S, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "Nats/NatsServer/NatsLogs.hpp"
#include "lib/Nats.hpp"

namespace {

using NatsServer::encode_T_S;
using NatsServer::T_S;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The map with the fixed keys around the given encoded values.
std::string expected_map(const std::string& uuid, const std::string& cls, const std::string& title,
                         const std::string& txt) {
  std::string out = "\x84";
  out.append("\xa6T_uuid").append(uuid);
  out.append("\xa7T_class").append(cls);
  out.append("\xa7T_title").append(title);
  out.append("\xa5T_txt").append(txt);
  return out;
}

TEST(T_S, TheSixtyThreeByteExample) {
  std::string out = encode_T_S(T_S{"u1", "动环控制", "设备添加", "SN1"});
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

TEST_P(TxtLength, ShortestStrForm) {
  const StrCase& c = GetParam();
  std::string txt(c.length, 'x');
  std::string out = encode_T_S(T_S{"u", "c", "t", txt});
  EXPECT_EQ(out, expected_map("\xa1u",
                              "\xa1"
                              "c",
                              "\xa1t", c.header + txt));
}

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
  EXPECT_EQ(out, expected_map(bytes({0xda, 0x01, 0x2c}) + uuid, bytes({0xa0}),
                              bytes({0xd9, 0x28}) + title, "\xa1x"));
}

TEST(T_S, EmptyTextsStayInTheMap) {
  std::string out = encode_T_S(T_S{"", "", "", ""});
  EXPECT_EQ(out, expected_map(bytes({0xa0}), bytes({0xa0}), bytes({0xa0}), bytes({0xa0})));
  EXPECT_EQ(out.size(), 1u + 7 + 8 + 8 + 6 + 4);
}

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

TEST(AddUserLogs, WithoutAConnectionReportsNothing) {
  natsConnection* saved = lib::Nats;
  lib::Nats = nullptr;
  NatsServer::AddUserLogs("u1", "动环控制", "设备添加", "SN1");
  NatsServer::AddUserLogs("u1", "动环控制", "设备添加", std::nullopt);
  lib::Nats = saved;
}

}  // namespace
