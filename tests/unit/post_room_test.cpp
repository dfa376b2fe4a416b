// Posts and descriptor waits made in a PostRoom reach their io_context while every allocation
// of the posting thread fails: a completion handed over from a callback, a thread of its own or
// a destructor cannot be lost for want of memory.
#include "framework/post_room.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// While one lives, every allocation of its thread fails.
thread_local bool refusing = false;
std::atomic<int> refused{0};

struct Refusing {
  Refusing() { refusing = true; }
  ~Refusing() { refusing = false; }
  Refusing(const Refusing&) = delete;
  Refusing& operator=(const Refusing&) = delete;
};

}  // namespace

// The replacements are kept out of line: inlined, the compiler would see malloc's memory go
// to delete and free's come from new. They are the heap's owners, through malloc and free.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (refusing) {
    refused.fetch_add(1);
    throw std::bad_alloc();
  }
  void* p = std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-owning-memory)
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-owning-memory)
}
[[gnu::noinline]] void operator delete(void* p, std::size_t /*unused*/) noexcept {
  std::free(p);  // NOLINT(cppcoreguidelines-owning-memory)
}

namespace {

using framework::PostRoom;

TEST(PostRoom, APostFromAThreadWithoutMemoryIsDelivered) {
  asio::io_context io;
  PostRoom room;
  int ran = 0;
  const int refused_before = refused.load();
  for (int i = 0; i < 2; ++i) {
    std::thread poster([&] {
      const Refusing none;
      framework::post_in(room, io, [&ran] { ++ran; });
    });
    poster.join();
    io.run();
    io.restart();
  }
  EXPECT_EQ(ran, 2);
  // The room was used both times, and nothing asked the heap.
  EXPECT_EQ(room.placed(), 2U);
  EXPECT_EQ(room.spilled(), 0U);
  EXPECT_EQ(refused.load(), refused_before);
}

TEST(PostRoom, ThroughAnyIoExecutorToo) {
  asio::io_context io;
  PostRoom room;
  int ran = 0;
  {
    const asio::any_io_executor plain = io.get_executor();
    const Refusing none;
    framework::post_in(room, plain, [&ran] { ++ran; });
  }
  io.run();
  io.restart();
  {
    // As a coroutine's executor may be: with the context's work counted.
    const asio::any_io_executor tracked =
        asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
    const Refusing none;
    framework::post_in(room, tracked, [&ran] { ++ran; });
  }
  io.run();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(room.placed(), 2U);
  EXPECT_EQ(room.spilled(), 0U);
}

TEST(PostRoom, ASecondPendingPostGoesToTheHeap) {
  asio::io_context io;
  PostRoom room;
  int ran = 0;
  framework::post_in(room, io, [&ran] { ++ran; });
  framework::post_in(room, io, [&ran] { ++ran; });
  io.run();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(room.placed(), 1U);
  EXPECT_EQ(room.spilled(), 1U);
  // And the room is free again.
  {
    const Refusing none;
    framework::post_in(room, io, [&ran] { ++ran; });
  }
  io.restart();
  io.run();
  EXPECT_EQ(ran, 3);
}

TEST(PostRoom, ADescriptorWaitIsArmedWithoutMemory) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  asio::io_context io;
  asio::posix::stream_descriptor reader(io, fds[0]);
  PostRoom room;
  bool readable = false;
  {
    const Refusing none;
    reader.async_wait(asio::posix::descriptor_base::wait_read,
                      framework::in_room(room, [&readable](const boost::system::error_code& ec) {
                        readable = !ec;
                      }));
  }
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  io.run();
  EXPECT_TRUE(readable);
  EXPECT_EQ(room.placed(), 1U);
  EXPECT_EQ(room.spilled(), 0U);
  ::close(fds[1]);
}

}  // namespace
