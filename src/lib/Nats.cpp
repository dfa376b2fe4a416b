#include "lib/Nats.hpp"

namespace lib {
namespace {

// Never destroyed: the client's threads, the publisher thread and the I/O threads may still use
// the link while the process exits, and its destructor would wait for them.
union Forever {
  Forever() : link() {}
  ~Forever() {}
  framework::natsx::Connection link;
};
Forever forever;

}  // namespace

framework::natsx::Connection& Nats = forever.link;

}  // namespace lib
