// The bytes of a URL-encoded body while they arrive. Small bodies live in a string; past
// kMappedFrom a body moves to pages mapped for it alone, grown in place by the kernel (no copy,
// no second buffer at the peak) and unmapped when the buffer goes, so that the memory of a large
// body follows the bytes that arrived and is back with the system when its request ends, not kept
// by the allocator for later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework::web {

class FormBuffer {
 public:
  static constexpr std::size_t kMappedFrom = 1 << 20;

  FormBuffer() = default;
  ~FormBuffer();
  FormBuffer(const FormBuffer&) = delete;
  FormBuffer& operator=(const FormBuffer&) = delete;

  // False when the memory for it could not be had: the buffer is then as before.
  [[nodiscard]] bool append(std::string_view data);
  std::string_view view() const;
  // Gives every byte back.
  void clear();

 private:
  std::string small_;
  char* mapped_ = nullptr;  // owned: capacity_ bytes mapped for this buffer, or null
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace framework::web
