// Decoding the account service's reply T_R, and the token choice of Verification.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include "Nats/NatsServer/Account.hpp"
#include "Nats/NatsServer/NatsUser.hpp"
#include "framework/natsx/link.hpp"
#include "framework/natsx/msgpack.hpp"

namespace {

using NatsServer::decode_T_R;
using NatsServer::T_R;

// Bytes from hex pairs; spaces are ignored.
std::string hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  framework::natsx::mp::Writer(out).str(s);
  return out;
}

std::string bin(std::string_view s) {
  std::string out;
  framework::natsx::mp::Writer(out).bin(s);
  return out;
}

std::string integer(int64_t v) {
  std::string out;
  framework::natsx::mp::Writer(out).integer(v);
  return out;
}

const std::string kNil = hex("c0");

// The eight User fields as a fixmap.
std::string user_map(std::string_view uuid, int64_t pid) {
  return hex("88") + str("T_uuid") + str(uuid) + str("T_pid") + integer(pid) + str("T_power") +
         integer(3) + str("T_name") + str("Name") + str("T_user") + str("login") + str("T_phone") +
         str("123") + str("T_mail") + str("m@x") + str("T_wx") + str("wx");
}

std::string reply_map(const std::string& code, const std::string& msg, const std::string& pid,
                      const std::string& data) {
  return hex("84") + str("Code") + code + str("Msg") + msg + str("Pid") + pid + str("Data") + data;
}

models::User full_user(std::string uuid, int64_t pid) {
  return models::User{std::move(uuid), pid, 3, "Name", "login", "123", "m@x", "wx"};
}

T_R reply(int16_t code, std::string msg, int64_t pid, models::User data = {}) {
  return T_R{code, std::move(msg), pid, std::move(data)};
}

struct DecodeCase {
  const char* name;
  std::string payload;
  bool ok;
  T_R expected;  // when ok
};

// Failures name the case instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

void expect_equal(const T_R& got, const T_R& want) {
  EXPECT_EQ(got.Code, want.Code);
  EXPECT_EQ(got.Msg, want.Msg);
  EXPECT_EQ(got.Pid, want.Pid);
  EXPECT_EQ(got.Data.T_uuid, want.Data.T_uuid);
  EXPECT_EQ(got.Data.T_pid, want.Data.T_pid);
  EXPECT_EQ(got.Data.T_power, want.Data.T_power);
  EXPECT_EQ(got.Data.T_name, want.Data.T_name);
  EXPECT_EQ(got.Data.T_user, want.Data.T_user);
  EXPECT_EQ(got.Data.T_phone, want.Data.T_phone);
  EXPECT_EQ(got.Data.T_mail, want.Data.T_mail);
  EXPECT_EQ(got.Data.T_wx, want.Data.T_wx);
}

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  T_R out;
  out.Code = 99;  // whatever the caller had, the result starts all empty
  out.Data.T_uuid = "stale";
  bool ok = decode_T_R(c.payload, out);
  ASSERT_EQ(ok, c.ok);
  expect_equal(out, c.ok ? c.expected : T_R{});
}

const std::string kFull = reply_map(integer(200), str("ok"), integer(7), user_map("u-1", 7));

INSTANTIATE_TEST_SUITE_P(
    Shapes, DecodeTest,
    testing::Values(
        DecodeCase{"full_map", kFull, true, reply(200, "ok", 7, full_user("u-1", 7))},
        DecodeCase{"trailing_bytes_ignored", kFull + hex("c1 ff 00"), true,
                   reply(200, "ok", 7, full_user("u-1", 7))},
        DecodeCase{"empty_payload", "", false, {}},
        DecodeCase{"truncated_value", kFull.substr(0, kFull.size() - 1), false, {}},
        DecodeCase{"truncated_header", hex("de 00"), false, {}},
        DecodeCase{"never_used_byte", hex("c1"), false, {}},
        DecodeCase{"nil_record", kNil, true, {}}, DecodeCase{"empty_map", hex("80"), true, {}},
        DecodeCase{"empty_array", hex("90"), true, {}},
        DecodeCase{"array_of_four",
                   hex("94") + integer(200) + str("m") + integer(5) + user_map("a", 5), true,
                   reply(200, "m", 5, full_user("a", 5))},
        DecodeCase{"array_of_three", hex("93") + integer(200) + str("m") + integer(5), false, {}},
        DecodeCase{"array_of_five",
                   hex("95") + integer(200) + str("m") + integer(5) + kNil + kNil,
                   false,
                   {}},
        DecodeCase{"array16_of_four", hex("dc 00 04") + integer(200) + str("m") + integer(5) + kNil,
                   true, reply(200, "m", 5)},
        DecodeCase{"map16", hex("de 00 01") + str("Pid") + integer(9), true, reply(0, "", 9)},
        DecodeCase{"map32", hex("df 00 00 00 01") + str("Pid") + integer(9), true, reply(0, "", 9)},
        DecodeCase{"json_text", R"({"Code":200,"Pid":1})", false, {}},
        DecodeCase{"top_level_text", str("Code"), false, {}},
        DecodeCase{"top_level_integer", integer(200), false, {}},
        DecodeCase{"top_level_true", hex("c3"), false, {}},
        DecodeCase{"top_level_float", hex("cb 40 69 00 00 00 00 00 00"), false, {}},
        // A forged length must fail on the missing bytes, not reserve memory for them.
        DecodeCase{"forged_array32_length", hex("dd ff ff ff ff c0"), false, {}},
        DecodeCase{"forged_map32_length", hex("df ff ff ff ff c0 c0"), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

std::string nested_arrays(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += hex("91");
  return s + kNil;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DecodeTest,
    testing::Values(
        DecodeCase{"bin_keys", hex("82") + bin("Code") + integer(200) + bin("Pid") + integer(4),
                   true, reply(200, "", 4)},
        DecodeCase{"nil_key_skipped",
                   hex("82") + kNil + hex("ca 3f 80 00 00") + str("Pid") + integer(4), true,
                   reply(0, "", 4)},
        DecodeCase{"integer_key_fails", hex("81 01") + integer(200), false, {}},
        DecodeCase{"array_key_fails", hex("81 90") + integer(200), false, {}},
        DecodeCase{"lower_case_key_is_unknown",
                   hex("82") + str("code") + integer(200) + str("Pid") + integer(4), true,
                   reply(0, "", 4)},
        DecodeCase{"unknown_key_with_nested_value",
                   hex("83") + str("Extra") + hex("82 a1 61 92 01 c3 a1 62 c7 02 05 ff ff") +
                       str("Code") + integer(200) + str("Pid") + integer(4),
                   true, reply(200, "", 4)},
        DecodeCase{"unknown_key_with_float_and_ext",
                   hex("84") + str("f") + hex("cb 3f f0 00 00 00 00 00 00") + str("e") +
                       hex("d4 01 00") + str("Code") + integer(200) + str("b") + hex("c2"),
                   true, reply(200, "", 0)},
        DecodeCase{"unknown_key_deeply_nested",
                   hex("82") + str("deep") + nested_arrays(20000) + str("Code") + integer(200),
                   true, reply(200, "", 0)},
        DecodeCase{"later_key_wins",
                   hex("83") + str("Code") + integer(201) + str("Code") + integer(200) +
                       str("Pid") + integer(4),
                   true, reply(200, "", 4)},
        DecodeCase{
            "later_data_names_only_its_fields",
            hex("82") + str("Data") + user_map("u-1", 7) + str("Data") + hex("81") + str("T_name") +
                str("Other"),
            true, reply(0, "", 0, models::User{"u-1", 7, 3, "Other", "login", "123", "m@x", "wx"})},
        DecodeCase{"later_nil_data_empties_it",
                   hex("82") + str("Data") + user_map("u-1", 7) + str("Data") + kNil, true,
                   reply(0, "", 0)}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Integers, DecodeTest,
    testing::Values(
        DecodeCase{"positive_fixint", hex("81") + str("Code") + hex("7f"), true, reply(127, "", 0)},
        DecodeCase{"negative_fixint", hex("81") + str("Code") + hex("ff"), true, reply(-1, "", 0)},
        DecodeCase{"uint8", hex("81") + str("Code") + hex("cc c8"), true, reply(200, "", 0)},
        DecodeCase{"uint16_40000_keeps_low_bits", hex("81") + str("Code") + hex("cd 9c 40"), true,
                   reply(-25536, "", 0)},
        DecodeCase{"uint32_65537_keeps_low_bits", hex("81") + str("Code") + hex("ce 00 01 00 01"),
                   true, reply(1, "", 0)},
        DecodeCase{"uint64_code", hex("81") + str("Code") + hex("cf 00 00 00 01 00 00 00 c8"), true,
                   reply(200, "", 0)},
        DecodeCase{"int8", hex("81") + str("Code") + hex("d0 80"), true, reply(-128, "", 0)},
        DecodeCase{"int16", hex("81") + str("Code") + hex("d1 80 00"), true, reply(-32768, "", 0)},
        DecodeCase{"int32_keeps_low_bits", hex("81") + str("Code") + hex("d2 ff fe 00 c8"), true,
                   reply(200, "", 0)},
        DecodeCase{"int64", hex("81") + str("Pid") + hex("d3 80 00 00 00 00 00 00 00"), true,
                   reply(0, "", std::numeric_limits<int64_t>::min())},
        DecodeCase{"uint64_above_int64_max",
                   hex("81") + str("Pid") + hex("cf ff ff ff ff ff ff ff ff"), true,
                   reply(0, "", -1)},
        DecodeCase{"uint64_sign_bit", hex("81") + str("Pid") + hex("cf 80 00 00 00 00 00 00 00"),
                   true, reply(0, "", std::numeric_limits<int64_t>::min())},
        DecodeCase{"pid_uint16_and_data_nil",
                   hex("82") + str("Pid") + hex("cd 12 34") + str("Data") + kNil, true,
                   reply(0, "", 0x1234)},
        DecodeCase{"nil_integers", hex("82") + str("Code") + kNil + str("Pid") + kNil, true, {}},
        DecodeCase{"code_float32", hex("81") + str("Code") + hex("ca 43 48 00 00"), false, {}},
        DecodeCase{
            "code_float64", hex("81") + str("Code") + hex("cb 40 69 00 00 00 00 00 00"), false, {}},
        DecodeCase{"code_text", hex("81") + str("Code") + str("200"), false, {}},
        DecodeCase{"code_bool", hex("81") + str("Code") + hex("c3"), false, {}},
        DecodeCase{"pid_bin", hex("81") + str("Pid") + bin("1"), false, {}},
        DecodeCase{"user_pid_float",
                   hex("81") + str("Data") + hex("81") + str("T_pid") + hex("ca 3f 80 00 00"),
                   false,
                   {}},
        DecodeCase{"user_power_ext",
                   hex("81") + str("Data") + hex("81") + str("T_power") + hex("d4 01 00"),
                   false,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeTest,
    testing::Values(
        DecodeCase{"str8", hex("81") + str("Msg") + str(std::string(40, 'm')), true,
                   reply(0, std::string(40, 'm'), 0)},
        DecodeCase{"str16", hex("81") + str("Msg") + str(std::string(300, 'm')), true,
                   reply(0, std::string(300, 'm'), 0)},
        DecodeCase{"str32", hex("81") + str("Msg") + hex("db 00 00 00 02") + "ok", true,
                   reply(0, "ok", 0)},
        DecodeCase{"bin8", hex("81") + str("Msg") + bin("raw\xff"), true, reply(0, "raw\xff", 0)},
        DecodeCase{"bin16", hex("81") + str("Msg") + hex("c5 00 02") + "ok", true,
                   reply(0, "ok", 0)},
        DecodeCase{"bin32", hex("81") + str("Msg") + hex("c6 00 00 00 02") + "ok", true,
                   reply(0, "ok", 0)},
        DecodeCase{"nil_text", hex("81") + str("Msg") + kNil, true, {}},
        DecodeCase{"msg_integer", hex("81") + str("Msg") + integer(1), false, {}},
        DecodeCase{"msg_array", hex("81") + str("Msg") + hex("90"), false, {}},
        DecodeCase{"user_uuid_bin", hex("81") + str("Data") + hex("81") + str("T_uuid") + bin("b"),
                   true, reply(0, "", 0, models::User{"b", 0, 0, "", "", "", "", ""})},
        DecodeCase{"user_wx_map",
                   hex("81") + str("Data") + hex("81") + str("T_wx") + hex("80"),
                   false,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Data, DecodeTest,
    testing::Values(
        DecodeCase{"data_array_of_eight",
                   hex("81") + str("Data") + hex("98") + str("u") + integer(1) + integer(2) +
                       str("n") + str("l") + str("p") + str("m") + str("w"),
                   true, reply(0, "", 0, models::User{"u", 1, 2, "n", "l", "p", "m", "w"})},
        DecodeCase{"data_array_of_seven",
                   hex("81") + str("Data") + hex("97") + str("u") + integer(1) + integer(2) +
                       str("n") + str("l") + str("p") + str("m"),
                   false,
                   {}},
        DecodeCase{"data_empty_array", hex("81") + str("Data") + hex("90"), true, {}},
        DecodeCase{"data_unknown_keys_skipped",
                   hex("82") + str("Data") + hex("82") + str("T_uuid") + str("u") + str("x") +
                       hex("93 01 02 03") + str("Code") + integer(200),
                   true, reply(200, "", 0, models::User{"u", 0, 0, "", "", "", "", ""})},
        DecodeCase{"data_text", hex("81") + str("Data") + str("u"), false, {}},
        DecodeCase{"data_integer", hex("81") + str("Data") + integer(1), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Verification without a token never reaches the account service.
TEST(Verification, EmptyTokensAreRefusedWithoutARequest) {
  // The link is never opened here: a request would fail differently, but none must be made.
  asio::io_context io;
  framework::natsx::Connection link;
  const NatsServer::Account account(link);
  models::User user{"stale", 1, 2, "n", "u", "p", "m", "w"};
  NatsServer::Verified verified{true, 5};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { verified = co_await account.Verification("", "", user); },
      asio::detached);
  io.run();
  EXPECT_FALSE(verified.accepted);
  EXPECT_EQ(verified.pid, 0);
  EXPECT_EQ(user.T_uuid, "");
  EXPECT_EQ(user.T_pid, 0);
  EXPECT_EQ(user.T_wx, "");
}

}  // namespace
