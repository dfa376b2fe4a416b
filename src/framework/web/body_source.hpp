// An answer body made while it is sent, for answers too large to hold whole (a long list): it is
// measured first, in shares, so that the head gives its exact Content-Length; then it is made
// piece by piece, each piece written to the socket before the next is made. The connection's
// I/O thread serves its other connections between shares and pieces.
#pragma once

#include <cstddef>
#include <string>

namespace framework::web {

// About how many bytes one piece (or one share of the measuring) takes.
inline constexpr std::size_t kBodyPiece = 64 << 10;

class BodySource {
 public:
  virtual ~BodySource() = default;

  // Does a share of the measuring; true once size() is known.
  virtual bool measure() = 0;
  // The exact size of the body; once measure() has given true.
  virtual std::size_t size() const = 0;
  // Appends the next piece to out; false once the body is complete (the last piece may still
  // have been appended). Together the pieces are size() bytes.
  virtual bool next(std::string& out) = 0;
};

}  // namespace framework::web
