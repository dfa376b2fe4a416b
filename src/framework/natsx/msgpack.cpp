#include "framework/natsx/msgpack.hpp"

namespace framework::natsx::mp {
namespace {

// Texts stay in the caller's bytes instead of being copied into the tree.
bool refer_to_bytes(msgpack::type::object_type /*unused*/, std::size_t /*unused*/,
                    void* /*unused*/) {
  return true;
}

}  // namespace

std::optional<msgpack::object_handle> parse_first(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // Every element takes at least one byte, so no count above the payload's length can be
  // genuine; the limits keep a forged header from reserving gigabytes before the end is found.
  std::size_t n = bytes.size();
  msgpack::unpack_limit limit(n, n / 2, n, n, n, n);
  try {
    std::size_t offset = 0;
    return msgpack::unpack(bytes.data(), bytes.size(), offset, refer_to_bytes, nullptr, limit);
  } catch (const std::exception&) {
    // Truncated, malformed or over a limit: not a value.
    return std::nullopt;
  }
}

bool read_text(const msgpack::object& o, std::string& out) {
  switch (o.type) {
    case msgpack::type::STR:
      out.assign(o.via.str.ptr, o.via.str.size);
      return true;
    case msgpack::type::BIN:
      out.assign(o.via.bin.ptr, o.via.bin.size);
      return true;
    case msgpack::type::NIL:
      out.clear();
      return true;
    default:
      return false;
  }
}

bool read_int(const msgpack::object& o, int64_t& out) {
  switch (o.type) {
    case msgpack::type::POSITIVE_INTEGER:
      out = static_cast<int64_t>(o.via.u64);
      return true;
    case msgpack::type::NEGATIVE_INTEGER:
      out = o.via.i64;
      return true;
    case msgpack::type::NIL:
      out = 0;
      return true;
    default:
      return false;
  }
}

bool read_key(const msgpack::object& o, std::string_view& out) {
  switch (o.type) {
    case msgpack::type::STR:
      out = std::string_view(o.via.str.ptr, o.via.str.size);
      return true;
    case msgpack::type::BIN:
      out = std::string_view(o.via.bin.ptr, o.via.bin.size);
      return true;
    case msgpack::type::NIL:
      out = {};
      return true;
    default:
      return false;
  }
}

void Writer::str(std::string_view s) {
  packer_.pack_str(static_cast<uint32_t>(s.size()));
  packer_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void Writer::bin(std::string_view s) {
  packer_.pack_bin(static_cast<uint32_t>(s.size()));
  packer_.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
}

}  // namespace framework::natsx::mp
