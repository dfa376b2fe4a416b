// MessagePack helpers: reading one value from the start of a payload into an object tree and
// converting its fields by the link's rules; packing into a std::string in the shortest forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <msgpack.hpp>

namespace framework::natsx::mp {

// The one value at the start of bytes; bytes after it are ignored. nullopt when bytes are empty,
// end inside the value or hold a byte that is no MessagePack format. Texts in the tree point into
// bytes, which must outlive the result.
[[nodiscard]] std::optional<msgpack::object_handle> parse_first(std::string_view bytes);

// A text field: str or bin (their bytes), nil (the empty text). False for every other type.
[[nodiscard]] bool read_text(const msgpack::object& o, std::string& out);

// An integer field: every integer form, nil as 0; the value keeps its low 64 bits as a signed
// number (narrower fields take the low bits of this). False for every other type.
[[nodiscard]] bool read_int(const msgpack::object& o, int64_t& out);

// A map key: str, bin, or nil (the empty text). False for every other type.
[[nodiscard]] bool read_key(const msgpack::object& o, std::string_view& out);

// Appends to a std::string; every length in its shortest form.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), packer_(*this) {}

  void map(uint32_t entries) { packer_.pack_map(entries); }
  void array(uint32_t elements) { packer_.pack_array(elements); }
  void str(std::string_view s);
  void bin(std::string_view s);
  void nil() { packer_.pack_nil(); }
  void integer(int64_t v) { packer_.pack_int64(v); }
  void raw(std::string_view bytes) { out_.append(bytes); }

  // The stream interface of msgpack::packer.
  void write(const char* data, size_t size) { out_.append(data, size); }

 private:
  std::string& out_;
  msgpack::packer<Writer> packer_;
};

}  // namespace framework::natsx::mp
