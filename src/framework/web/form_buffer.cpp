/*
 * Gathers bytes in a string until the total would pass kMappedFrom, then in an anonymous mapping
 * that first takes over the string's content. A non-null mapped_ marks the second mode, which
 * lasts until clear(). A view holds only until the next append or clear, as either may move or
 * free the bytes.
 */
#include "framework/web/form_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace framework::web {

namespace {

std::size_t page_rounded(std::size_t n) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 4097 gives 8192 and 8192 stays 8192.
  return (n + page - 1) / page * page;
}

}  // namespace

FormBuffer::~FormBuffer() {
  clear();
}

bool FormBuffer::append(std::string_view data) {
  if (mapped_ == nullptr && small_.size() + data.size() <= kMappedFrom) {
    try {
      small_.append(data);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  const std::size_t held = mapped_ != nullptr ? size_ : small_.size();
  const std::size_t needed = held + data.size();
  if (needed > capacity_) {
    // At least doubling keeps remaps few; for the first mapping capacity_ is 0, so needed decides.
    const std::size_t wanted = page_rounded(std::max(needed, capacity_ * 2));
    void* grown = mapped_ == nullptr ? ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : ::mremap(mapped_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) return false;
    if (mapped_ == nullptr) {
      std::memcpy(grown, small_.data(), small_.size());
      size_ = small_.size();
      // Swapping with a temporary frees the string's heap block, which its own clear() would keep.
      std::string().swap(small_);
    }
    mapped_ = static_cast<char*>(grown);
    capacity_ = wanted;
  }
  std::memcpy(mapped_ + size_, data.data(), data.size());
  size_ += data.size();
  return true;
}

std::string_view FormBuffer::view() const {
  if (mapped_ != nullptr) return {mapped_, size_};
  return small_;
}

void FormBuffer::clear() {
  if (mapped_ != nullptr) ::munmap(mapped_, capacity_);
  mapped_ = nullptr;
  capacity_ = 0;
  size_ = 0;
  std::string().swap(small_);
}

}  // namespace framework::web
