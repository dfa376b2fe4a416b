/*
 * Builds and reads the connection string. parse_dsn cuts the text at its last slash, reads login,
 * network and address from the left part, then database and options from the right part.
 * split_address and read_option fill in the details and share the one Dsn being built. The cuts
 * depend on each other: the '@' is searched for only left of the slash, and the parentheses only
 * right of that '@', so delimiters inside a password are never taken for the real ones.
 */
#include "framework/orm/dsn.hpp"

namespace framework::orm {
namespace {

constexpr std::string_view kUnescaped = "invalid DSN: did you forget to escape a param value?";
constexpr std::string_view kDefaultPort = "3306";

// Fills host, port and address (with its port) from an address as written in the string.
void split_address(std::string_view written, Dsn& out) {
  if (written.empty()) written = "127.0.0.1";
  if (written.front() == '[') {
    const std::size_t close = written.find(']');
    if (close != std::string_view::npos) {
      out.host = std::string(written.substr(1, close - 1));
      std::string_view rest = written.substr(close + 1);
      if (rest.empty()) {
        out.port = std::string(kDefaultPort);
        out.address = std::string(written) + ":" + out.port;
        return;
      }
      out.port = std::string(rest.substr(rest.front() == ':' ? 1 : 0));
      out.address = std::string(written);
      return;
    }
  }
  const std::size_t colon = written.find(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(written);
    out.port = std::string(kDefaultPort);
    out.address = out.host + ":" + out.port;
  } else if (written.find(':', colon + 1) == std::string_view::npos) {
    out.host = std::string(written.substr(0, colon));
    out.port = std::string(written.substr(colon + 1));
    out.address = std::string(written);
  } else {
    // More than one colon and no brackets: an IPv6 address without a port.
    out.host = std::string(written);
    out.port = std::string(kDefaultPort);
    out.address = "[" + out.host + "]:" + out.port;
  }
}

// An empty result means the text is not a boolean, which the caller must tell apart from false.
// Only these spellings count, so "tRUE" is refused.
std::optional<bool> read_bool(std::string_view v) {
  if (v == "1" || v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "0" || v == "false" || v == "False" || v == "FALSE") return false;
  return std::nullopt;
}

Status read_option(std::string_view option, Dsn& out) {
  const std::size_t eq = option.find('=');
  if (eq == std::string_view::npos) return Status::failure(std::string(kUnescaped));
  const std::string_view name = option.substr(0, eq);
  const std::string_view value = option.substr(eq + 1);
  if (name == "charset") {
    out.charset = std::string(value);
  } else if (name == "loc") {
    if (value == "Local") {
      out.local_time = true;
    } else if (value == "UTC" || value.empty()) {
      // An empty loc means UTC, the same as leaving the option out.
      out.local_time = false;
    } else {
      return Status::failure("invalid DSN: unknown time zone " + std::string(value));
    }
  } else if (name == "parseTime") {
    std::optional<bool> b = read_bool(value);
    if (!b) return Status::failure("invalid DSN: invalid bool value: " + std::string(value));
    out.parse_time = *b;
  } else {
    // Only the options this service writes are known; anything else came from a value that
    // held "?" or "&".
    return Status::failure(std::string(kUnescaped));
  }
  return {};
}

}  // namespace

// parse_dsn ends the user name at the first ':', so user must not hold one; the password may.
std::string build_dsn(std::string_view user, std::string_view password, std::string_view url_port,
                      std::string_view database) {
  std::string out;
  // The fixed text comes to 49 characters, so 64 spare ones let the string be built with one
  // allocation.
  out.reserve(user.size() + password.size() + url_port.size() + database.size() + 64);
  out.append(user).append(":").append(password).append("@tcp(").append(url_port).append(")/");
  out.append(database).append("?charset=utf8mb4&loc=Local&parseTime=True");
  return out;
}

Status parse_dsn(std::string_view text, Dsn& out) {
  // Clears what an earlier call left. A later failure can still leave out partly filled, so it is
  // usable only on success.
  out = Dsn{};
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    if (!text.empty()) {
      return Status::failure("invalid DSN: missing the slash separating the database name");
    }
    split_address({}, out);
    return {};
  }

  // Left of the slash: [login@]network(address).
  const std::string_view left = text.substr(0, slash);
  // For "u:p@/x@tcp(db:3307)/app" the left part is "u:p@/x@tcp(db:3307)"; its last '@' leaves the
  // login "u:p@/x", and the first colon there gives user "u" and password "p@/x".
  const std::size_t at = left.rfind('@');
  std::string_view network = left;
  if (at != std::string_view::npos) {
    const std::string_view login = left.substr(0, at);
    network = left.substr(at + 1);
    const std::size_t colon = login.find(':');
    out.user = std::string(login.substr(0, colon));
    if (colon != std::string_view::npos) out.password = std::string(login.substr(colon + 1));
  }
  std::string_view protocol = network;
  std::string_view address;
  const std::size_t open = network.find('(');
  if (open != std::string_view::npos) {
    if (network.back() != ')') {
      // A ')' before the end means the last slash was not the one in front of the database. With
      // "tcp(db)/app?loc=Asia/Tokyo" the network reads "tcp(db)/app?loc=Asia", hence the hint
      // about escaping.
      if (network.find(')', open + 1) != std::string_view::npos)
        return Status::failure(std::string(kUnescaped));
      return Status::failure("invalid DSN: network address not terminated (missing closing brace)");
    }
    protocol = network.substr(0, open);
    // The 2 takes off both parentheses: "tcp(db:3307)" has 12 characters with '(' at 3, which
    // leaves the 7 of "db:3307".
    address = network.substr(open + 1, network.size() - open - 2);
  }
  if (!protocol.empty() && protocol != "tcp") {
    return Status::failure("invalid DSN: unknown network " + std::string(protocol));
  }
  split_address(address, out);

  // Right of the slash: database[?options].
  const std::string_view right = text.substr(slash + 1);
  const std::size_t question = right.find('?');
  out.database = std::string(right.substr(0, question));
  if (question == std::string_view::npos) return {};
  std::string_view options = right.substr(question + 1);
  // Empty options, as in "a=1&&b=2", are skipped, and a repeated option keeps its last value.
  while (!options.empty()) {
    const std::size_t amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    if (!option.empty()) {
      if (Status read = read_option(option, out); read.failed()) return read;
    }
    if (amp == std::string_view::npos) break;
    options.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace framework::orm
