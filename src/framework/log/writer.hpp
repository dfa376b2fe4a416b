// The console writer: the one place that writes to standard output and standard error.
//
// A line is handed over whole and written whole: only the holder of the write turn writes to
// the two descriptors, so no other line of the process lands inside it. The turn is normally the
// writer thread's; a caller takes it for its own line only when nothing is queued and the write
// cannot block (a regular file; a pipe with room for a line of at most PIPE_BUF bytes; a socket
// sent to without waiting), so that the line is out before the caller goes on, as an operator
// tailing the output expects. Everything else waits in a bounded queue for the writer thread,
// and a reader that stops reading stalls that thread only: callers never wait for it. When the
// queue is full (or there is no memory for it), new lines are dropped and counted, and once
// there is room again one warning entry on standard output says how many.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace framework::log {

class Console {
 public:
  enum class Stream { Out, Err };

  // 64 MiB: a few long statement echoes and a burst of request lines fit; more is lost rather
  // than grow without bound while nobody reads.
  static constexpr std::size_t kDefaultCapacity = std::size_t{64} << 20;

  // Writes to out_fd and err_fd (not owned). capacity counts the bytes of queued lines and of
  // those being written; a line longer than it is still taken into an empty queue.
  Console(int out_fd, int err_fd, std::size_t capacity = kDefaultCapacity);
  // Waits until every queued line is written, then ends the writer thread.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Hands text over (the caller supplies its line feed). A kept text is taken even into a full
  // queue: the last words of a process that is about to end. It never throws: a line without
  // memory to queue it is dropped and counted.
  void write(Stream stream, std::string text, bool keep = false);

  // Waits until everything handed over before the call is written, at most limit; whether it
  // was.
  bool flush(std::chrono::milliseconds limit);

 private:
  enum class Kind { Queued, File, Pipe, Socket };
  struct Line {
    Stream stream;
    std::string text;
  };

  // How a descriptor can be written to without waiting for whoever reads it.
  static Kind kind_of_fd(int fd);
  int fd_of(Stream stream) const { return stream == Stream::Out ? out_fd_ : err_fd_; }
  Kind kind_of(Stream stream) const { return stream == Stream::Out ? out_kind_ : err_kind_; }
  // Writes what it can of text now without waiting; the bytes written.
  std::size_t write_now(Stream stream, const std::string& text) const;
  // Queues a line (first: before the others), or counts it dropped when there is no memory for
  // the queue; whether it was queued. Neither these nor the writer thread ever throw.
  bool queue_line_locked(Stream stream, std::string&& text, bool first) noexcept;
  void push_notice_locked() noexcept;
  void run() noexcept;

  const int out_fd_;
  const int err_fd_;
  const Kind out_kind_;
  const Kind err_kind_;
  const std::size_t capacity_;

  std::mutex mutex_;                 // guards everything below
  std::condition_variable wake_;     // the writer thread: lines to write, or the end
  std::condition_variable written_;  // flush(): lines written
  std::deque<Line> queue_;
  std::size_t bytes_ = 0;    // of queued lines and those being written
  bool turn_taken_ = false;  // someone is writing to the descriptors
  bool writer_asleep_ = false;
  bool ending_ = false;
  std::size_t flushers_ = 0;
  std::uint64_t dropped_ = 0;  // since the last notice
  std::uint64_t taken_ = 0;    // lines handed over and not dropped
  std::uint64_t done_ = 0;     // of those, lines written (or given up on)

  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace framework::log
