#include "framework/log/writer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <climits>

#include <algorithm>
#include <array>
#include <cerrno>

#include "framework/log/console.hpp"

namespace framework::log {
namespace {

// Writes iov[0..count) whole, in as many calls as it takes; false when the descriptor refuses.
bool write_all(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

Console::Kind Console::kind_of_fd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Kind::Queued;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISFIFO(st.st_mode)) return Kind::Pipe;
  if (S_ISSOCK(st.st_mode)) return Kind::Socket;
  return Kind::Queued;  // a terminal may wait for its user: only the writer thread writes there
}

Console::Console(int out_fd, int err_fd, std::size_t capacity)
    : out_fd_(out_fd),
      err_fd_(err_fd),
      out_kind_(kind_of_fd(out_fd)),
      err_kind_(kind_of_fd(err_fd)),
      capacity_(capacity),
      thread_([this] { run(); }) {}

Console::~Console() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::size_t Console::write_now(Stream stream, const std::string& text) const {
  const int fd = fd_of(stream);
  switch (kind_of(stream)) {
    case Kind::Queued:
      return 0;
    case Kind::File: {
      // A file never waits for a reader: written here, whatever the length.
      iovec iov{const_cast<char*>(text.data()), text.size()};
      write_all(fd, &iov, 1);
      return text.size();  // what a refusing file did not take is given up on
    }
    case Kind::Pipe: {
      // With room for one buffer page, a write of at most PIPE_BUF bytes goes in at once; and
      // nothing else of this process writes between the look and the write.
      if (text.size() > PIPE_BUF) return 0;
      pollfd p{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = ::poll(&p, 1, 0);
      } while (ready < 0 && errno == EINTR);
      if (ready != 1 || (p.revents & POLLOUT) == 0) return 0;
      ssize_t n = 0;
      do {
        n = ::write(fd, text.data(), text.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return errno == EAGAIN ? 0 : text.size();
      return static_cast<std::size_t>(n);
    }
    case Kind::Socket: {
      std::size_t sent = 0;
      while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) return sent;
          return text.size();
        }
        sent += static_cast<std::size_t>(n);
      }
      return sent;
    }
  }
  return 0;
}

void Console::write(Stream stream, std::string text, bool keep) {
  if (text.empty()) return;
  std::unique_lock lock(mutex_);
  if (!turn_taken_ && queue_.empty() && dropped_ == 0 && kind_of(stream) != Kind::Queued) {
    turn_taken_ = true;
    ++taken_;
    lock.unlock();
    const std::size_t written = write_now(stream, text);
    lock.lock();
    turn_taken_ = false;
    if (written >= text.size()) {
      ++done_;
    } else {
      // The rest goes first: lines queued meanwhile came after it.
      text.erase(0, written);
      const std::size_t rest = text.size();
      if (queue_line_locked(stream, std::move(text), true)) {
        bytes_ += rest;
      } else {
        ++done_;  // given up on, and counted as dropped
      }
    }
    const bool wake = writer_asleep_ && !queue_.empty();
    if (flushers_ > 0) written_.notify_all();
    lock.unlock();
    if (wake) wake_.notify_one();
    return;
  }
  if (!keep && bytes_ > 0 && bytes_ + text.size() > capacity_) {
    ++dropped_;
    return;
  }
  if (dropped_ > 0) push_notice_locked();
  const std::size_t size = text.size();
  if (!queue_line_locked(stream, std::move(text), false)) return;
  bytes_ += size;
  ++taken_;
  const bool wake = writer_asleep_ && !turn_taken_;
  lock.unlock();
  if (wake) wake_.notify_one();
}

bool Console::queue_line_locked(Stream stream, std::string&& text, bool first) noexcept {
  try {
    if (first) {
      queue_.push_front(Line{stream, std::move(text)});
    } else {
      queue_.push_back(Line{stream, std::move(text)});
    }
    return true;
  } catch (...) {
    // No memory for the queue: the line is dropped like one that finds it full.
    ++dropped_;
    return false;
  }
}

void Console::push_notice_locked() noexcept {
  try {
    std::string notice =
        format_notice(Level::Warning, "console: " + std::to_string(dropped_) +
                                          " lines dropped: the console queue was full while its "
                                          "output was not read");
    if (notice.empty()) {  // warnings are left out
      dropped_ = 0;
      return;
    }
    const std::size_t size = notice.size();
    queue_.push_back(Line{Stream::Out, std::move(notice)});
    dropped_ = 0;
    bytes_ += size;
    ++taken_;
  } catch (...) {
    // No memory for the notice now: the count stays, and a later one tells it.
  }
}

bool Console::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = taken_;
  ++flushers_;
  const bool all = written_.wait_for(lock, limit, [&] { return done_ >= target; });
  --flushers_;
  return all;
}

void Console::run() noexcept {
  std::deque<Line> batch;
  // On the thread's stack: writing a batch allocates nothing. Each write fills what it hands on.
  std::array<iovec, IOV_MAX> iov;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  std::unique_lock lock(mutex_);
  for (;;) {
    while ((queue_.empty() && !ending_) || turn_taken_) {
      writer_asleep_ = true;
      wake_.wait(lock);
      writer_asleep_ = false;
    }
    if (queue_.empty()) return;  // ending, and everything written
    turn_taken_ = true;
    batch.swap(queue_);
    lock.unlock();

    // Runs of lines to one descriptor go out in one call each.
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < batch.size();) {
      const Stream stream = batch[at].stream;
      std::size_t count = 0;
      while (at < batch.size() && batch[at].stream == stream && count < iov.size()) {
        iov[count++] = iovec{batch[at].text.data(), batch[at].text.size()};
        bytes += batch[at].text.size();
        ++at;
      }
      write_all(fd_of(stream), iov.data(), static_cast<int>(count));
    }
    const std::size_t lines = batch.size();
    batch.clear();

    lock.lock();
    turn_taken_ = false;
    bytes_ -= bytes;
    done_ += lines;
    if (dropped_ > 0 && bytes_ < capacity_) push_notice_locked();
    if (flushers_ > 0) written_.notify_all();
  }
}

}  // namespace framework::log
