// Room for one pending operation of an io_context, set aside with what it belongs to, so that
// handing a completion to an I/O thread allocates nothing and so cannot fail for want of memory.
//
// A completion that must not be lost (a token check's reply, a fiber's wakeup, a storage job's
// result) is often handed over where an exception cannot go: a C library's callback, a thread
// of its own, a destructor, an Asio initiation. Asio builds the operation of a post (or of a
// descriptor wait) with the handler's allocator; a handler made by in_room allocates from its
// room, which one operation at a time may hold, and from the heap only while the room is held
// by another one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "framework/asio.hpp"

namespace framework {

class PostRoom {
 public:
  // Enough for a post's operation and for a descriptor wait's (checked where they are made).
  static constexpr std::size_t kSize = 256;

  PostRoom() = default;
  PostRoom(const PostRoom&) = delete;
  PostRoom& operator=(const PostRoom&) = delete;
  ~PostRoom() = default;

  // Operations that were placed in the room so far, and those that had to go to the heap.
  std::size_t placed() const { return placed_.load(std::memory_order_relaxed); }
  std::size_t spilled() const { return spilled_.load(std::memory_order_relaxed); }

 private:
  template <class T>
  friend class RoomAllocator;

  void* take() noexcept {
    if (taken_.exchange(true, std::memory_order_acquire)) return nullptr;
    placed_.fetch_add(1, std::memory_order_relaxed);
    return bytes_;
  }
  bool give_back(const void* p) noexcept {
    if (p != static_cast<const void*>(bytes_)) return false;
    taken_.store(false, std::memory_order_release);
    return true;
  }

  alignas(std::max_align_t) std::byte bytes_[kSize]{};
  std::atomic<bool> taken_{false};
  std::atomic<std::size_t> placed_{0};
  std::atomic<std::size_t> spilled_{0};
};

template <class T>
class RoomAllocator {
 public:
  using value_type = T;

  explicit RoomAllocator(PostRoom& room) noexcept : room_(&room) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room_(other.room_) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= PostRoom::kSize && alignof(T) <= alignof(std::max_align_t),
                  "the operation does not fit its room: make PostRoom::kSize larger");
    if (n == 1) {
      if (void* p = room_->take()) return static_cast<T*>(p);
    }
    room_->spilled_.fetch_add(1, std::memory_order_relaxed);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!room_->give_back(p)) std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }

 private:
  template <class U>
  friend class RoomAllocator;
  PostRoom* room_;
};

// A handler whose operation is placed in room. The room must outlive the operation: the
// handler's function owns it, or owns what holds it (Asio frees the operation's memory before
// it calls the handler, while a moved copy of the handler is still alive).
template <class F>
class InRoom {
 public:
  using allocator_type = RoomAllocator<void>;

  InRoom(PostRoom& room, F f) : f_(std::move(f)), room_(&room) {}

  allocator_type get_allocator() const noexcept { return allocator_type(*room_); }

  template <class... Args>
  void operator()(Args&&... args) {
    f_(std::forward<Args>(args)...);
  }

 private:
  F f_;
  PostRoom* room_;
};

template <class F>
InRoom<F> in_room(PostRoom& room, F f) {
  return InRoom<F>(room, std::move(f));
}

// Posts f to ctx. Nothing is allocated while the room is free, so a post from any thread, a
// callback or a destructor cannot fail then.
template <class F>
void post_in(PostRoom& room, asio::io_context& ctx, F f) {
  asio::post(ctx, in_room(room, std::move(f)));
}

// The io_context whose executor ex is (with outstanding work tracked or not), or null.
inline asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Plain>(),
                                                     asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = ex.target<Plain>()) return &asio::query(*plain, asio::execution::context);
  if (const auto* tracked = ex.target<Tracked>()) {
    return &asio::query(*tracked, asio::execution::context);
  }
  return nullptr;
}

// Posts f to the io_context of ex as above; to an executor of another kind as asio::post does,
// which allocates.
template <class F>
void post_in(PostRoom& room, const asio::any_io_executor& ex, F f) {
  if (asio::io_context* io = io_context_of(ex)) {
    post_in(room, *io, std::move(f));
  } else {
    asio::post(ex, std::move(f));
  }
}

}  // namespace framework
