#include "lib/Nats.hpp"

namespace lib {

natsConnection* Nats = nullptr;

}  // namespace lib
