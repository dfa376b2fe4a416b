// The decoder of the account service's verification reply T_R (MessagePack).
//
// Properties: a refused payload leaves the reply all empty; bytes after the value change
// nothing; each field holds what the MessagePack library itself reads at that field's place
// (the last entry of its name in a map, its position in an array), integers by their low bits;
// what a payload decodes to, packed again as a map by name or as arrays in declared order,
// decodes to the same reply.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "Nats/NatsServer/NatsUser.hpp"
#include "check.hpp"
#include "framework/natsx/msgpack.hpp"

namespace {

using fuzz::expect;
using NatsServer::decode_T_R;
using NatsServer::T_R;
namespace mp = framework::natsx::mp;

bool same(const models::User& a, const models::User& b) {
  return a.T_uuid == b.T_uuid && a.T_pid == b.T_pid && a.T_power == b.T_power &&
         a.T_name == b.T_name && a.T_user == b.T_user && a.T_phone == b.T_phone &&
         a.T_mail == b.T_mail && a.T_wx == b.T_wx;
}

bool same(const T_R& a, const T_R& b) {
  return a.Code == b.Code && a.Msg == b.Msg && a.Pid == b.Pid && same(a.Data, b.Data);
}

void pack_user_map(mp::Writer& w, const models::User& u) {
  w.map(8);
  w.str("T_uuid");
  w.str(u.T_uuid);
  w.str("T_pid");
  w.integer(u.T_pid);
  w.str("T_power");
  w.integer(u.T_power);
  w.str("T_name");
  w.str(u.T_name);
  w.str("T_user");
  w.str(u.T_user);
  w.str("T_phone");
  w.str(u.T_phone);
  w.str("T_mail");
  w.str(u.T_mail);
  w.str("T_wx");
  w.str(u.T_wx);
}

// The same reply as a map by name, with the keys in another order and texts as bin.
std::string as_map(const T_R& r) {
  std::string out;
  mp::Writer w(out);
  w.map(4);
  w.str("Data");
  pack_user_map(w, r.Data);
  w.str("Pid");
  w.integer(r.Pid);
  w.str("Msg");
  w.bin(r.Msg);
  w.str("Code");
  w.integer(r.Code);
  return out;
}

// The same reply as arrays of its fields in declared order.
std::string as_arrays(const T_R& r) {
  std::string out;
  mp::Writer w(out);
  w.array(4);
  w.integer(r.Code);
  w.str(r.Msg);
  w.integer(r.Pid);
  const models::User& u = r.Data;
  w.array(8);
  w.str(u.T_uuid);
  w.integer(u.T_pid);
  w.integer(u.T_power);
  w.str(u.T_name);
  w.str(u.T_user);
  w.str(u.T_phone);
  w.str(u.T_mail);
  w.bin(u.T_wx);
  return out;
}

// --- the library's own reading of the payload, to compare the fields with -----------------------

std::optional<int64_t> integer_of(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      return static_cast<int64_t>(o.via.u64);
    case msgpack::type::NEGATIVE_INTEGER:
      return o.via.i64;
    case msgpack::type::NIL:
      return 0;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> text_of(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::STR:
      return std::string(o.via.str.ptr, o.via.str.size);
    case msgpack::type::BIN:
      return std::string(o.via.bin.ptr, o.via.bin.size);
    case msgpack::type::NIL:
      return std::string();
    default:
      return std::nullopt;
  }
}

// The value at a field's place in a record given as a map or as an array of all its fields;
// nullptr when the record does not give it.
const msgpack::object* place_of(const msgpack::object& record, std::string_view name,
                                uint32_t index, uint32_t count) {
  if (record.type == msgpack::type::ARRAY) {
    return record.via.array.size == count ? &record.via.array.ptr[index] : nullptr;
  }
  if (record.type != msgpack::type::MAP) return nullptr;
  const msgpack::object* found = nullptr;
  for (uint32_t i = 0; i < record.via.map.size; ++i) {
    const msgpack::object_kv& kv = record.via.map.ptr[i];
    const std::optional<std::string> key = text_of(kv.key);
    if (key && *key == name) found = &kv.val;
  }
  return found;
}

void expect_integer(const msgpack::object& record, std::string_view name, uint32_t index,
                    uint32_t count, int64_t got, std::string_view payload) {
  if (const msgpack::object* at = place_of(record, name, index, count)) {
    const std::optional<int64_t> want = integer_of(*at);
    expect(want && *want == got, "an integer field holds the value at its place", payload);
  }
}

void expect_text(const msgpack::object& record, std::string_view name, uint32_t index,
                 uint32_t count, const std::string& got, std::string_view payload) {
  if (const msgpack::object* at = place_of(record, name, index, count)) {
    const std::optional<std::string> want = text_of(*at);
    expect(want && *want == got, "a text field holds the text at its place", payload);
  }
}

void compare_with_library(std::string_view payload, const T_R& r) {
  msgpack::object_handle handle;
  try {
    std::size_t offset = 0;
    const std::size_t n = payload.size();
    handle = msgpack::unpack(payload.data(), n, offset, nullptr, nullptr,
                             msgpack::unpack_limit(n, n, n, n, n, n));
  } catch (const std::exception&) {
    fuzz::fail("the library reads a payload that decoded", payload);
  }
  const msgpack::object& reply = handle.get();
  if (const msgpack::object* code = place_of(reply, "Code", 0, 4)) {
    const std::optional<int64_t> want = integer_of(*code);
    expect(want && static_cast<int16_t>(*want) == r.Code, "Code holds the low 16 bits", payload);
  }
  expect_text(reply, "Msg", 1, 4, r.Msg, payload);
  expect_integer(reply, "Pid", 2, 4, r.Pid, payload);
  const msgpack::object* data = place_of(reply, "Data", 3, 4);
  if (data == nullptr) return;
  const models::User& u = r.Data;
  expect_text(*data, "T_uuid", 0, 8, u.T_uuid, payload);
  expect_integer(*data, "T_pid", 1, 8, u.T_pid, payload);
  expect_integer(*data, "T_power", 2, 8, u.T_power, payload);
  expect_text(*data, "T_name", 3, 8, u.T_name, payload);
  expect_text(*data, "T_user", 4, 8, u.T_user, payload);
  expect_text(*data, "T_phone", 5, 8, u.T_phone, payload);
  expect_text(*data, "T_mail", 6, 8, u.T_mail, payload);
  expect_text(*data, "T_wx", 7, 8, u.T_wx, payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload = fuzz::as_text(data, size);
  // Filled beforehand, so that a refusal must empty it.
  T_R r{7, "stale", 9, models::User{"u", 1, 2, "n", "l", "p", "m", "w"}};
  if (!decode_T_R(payload, r)) {
    expect(same(r, T_R{}), "a refused reply is all empty", payload);
    return 0;
  }

  compare_with_library(payload, r);

  // 0xc1 is no MessagePack format: only bytes past the value can hold it and still decode.
  T_R longer;
  const std::string followed = std::string(payload) + "\xc1" + std::string(payload);
  expect(decode_T_R(followed, longer) && same(longer, r), "bytes after the value are ignored",
         payload);

  for (const std::string& packed : {as_map(r), as_arrays(r)}) {
    T_R again;
    expect(decode_T_R(packed, again), "a reply packed again decodes", packed);
    expect(same(again, r), "a reply packed again decodes to the same reply", packed);
  }
  return 0;
}
