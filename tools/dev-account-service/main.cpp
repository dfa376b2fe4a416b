// dev-account-service: a stand-in for the platform's account service, for local runs and tests.
//
//   dev-account-service [--url nats://127.0.0.1:4222] [--token TOKEN=PID:UUID]... [--delay-ms N]
//                       [--twice] [--no-verify] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]
//
// Answers "Varn_User_verification": a token given with --token gets Code 200 with tenant PID and
// a user whose T_uuid is UUID; any other token gets Code 201. --delay-ms answers N milliseconds
// late, --twice sends a second, different reply after the first, --no-verify answers nothing.
// Prints "ready" once subscribed, then one JSON line per user-action log received on
// "Varn_User_AddUserLogs". --tls-ca trusts a private root beside the system's, --tls-cert and
// --tls-key present a client certificate; any of them asks for TLS (a server that requires it
// gets it anyway).
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asio.hpp"
#include "framework/log/console.hpp"
#include "framework/natsx/errors.hpp"
#include "framework/natsx/handles.hpp"
#include "framework/natsx/msgpack.hpp"

namespace {

namespace log = framework::log;
namespace mp = framework::natsx::mp;
namespace natsx = framework::natsx;

struct Account {
  int64_t pid = 0;
  std::string uuid;
};

struct Options {
  std::string url = "nats://127.0.0.1:4222";
  std::map<std::string, Account, std::less<>> tokens;
  int delay_ms = 0;
  bool twice = false;
  bool no_verify = false;
  std::string tls_ca;
  std::string tls_cert;
  std::string tls_key;
};

// --url may carry a user and password, or a token, in front of each server ("user:pass@host",
// "token@host", comma-separated): nothing this program prints shows them. The user information
// of a piece is taken to run from its "://" (or its start) to its last "@", the widest reading,
// so that whatever the client takes for a password is inside it.
struct UserInfo {
  size_t secret_start = 0;  // the password after "user:", or the whole token
  size_t at = std::string_view::npos;
};

UserInfo user_info(std::string_view piece) {
  UserInfo info;
  const size_t scheme = piece.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  info.at = piece.rfind('@');
  if (info.at == std::string_view::npos || info.at < start) {
    info.at = std::string_view::npos;
    return info;
  }
  const size_t colon = piece.substr(0, info.at).find(':', start);
  info.secret_start = colon == std::string_view::npos ? start : colon + 1;
  return info;
}

template <class Piece>
void for_each_piece(std::string_view urls, Piece piece) {
  for (size_t start = 0;;) {
    const size_t comma = urls.find(',', start);
    piece(urls.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

// The URL text as it may be shown: "nats://user:***@host:4222", "nats://***@host:4222".
std::string masked_url(std::string_view urls) {
  std::string out;
  bool first = true;
  for_each_piece(urls, [&](std::string_view piece) {
    if (!first) out.push_back(',');
    first = false;
    const UserInfo info = user_info(piece);
    if (info.at == std::string_view::npos) {
      out.append(piece);
      return;
    }
    out.append(piece.substr(0, info.secret_start)).append("***").append(piece.substr(info.at));
  });
  return out;
}

// The passwords and tokens of the URL text, to be kept out of the client's error texts.
std::vector<std::string> url_secrets(std::string_view urls) {
  std::vector<std::string> secrets;
  for_each_piece(urls, [&](std::string_view piece) {
    const UserInfo info = user_info(piece);
    if (info.at != std::string_view::npos && info.at > info.secret_start) {
      secrets.emplace_back(piece.substr(info.secret_start, info.at - info.secret_start));
    }
  });
  return secrets;
}

// text with every occurrence of a secret, and every URL's user information, shown as "***".
std::string scrubbed(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out = masked_url(text);
  for (const std::string& secret : secrets) {
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

[[noreturn]] void usage(std::string_view problem) {
  log::line_err(std::string("dev-account-service: ") + std::string(problem));
  log::line_err(
      "usage: dev-account-service [--url URL] [--token TOKEN=PID:UUID]... [--delay-ms N] "
      "[--twice] [--no-verify] [--tls-ca FILE] [--tls-cert FILE --tls-key FILE]");
  std::exit(2);
}

bool parse_int(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::string copy(s);
  long long v = std::strtoll(copy.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

// TOKEN=PID:UUID; the token ends at the first "=" that a PID and a colon follow.
bool parse_token(std::string_view arg, std::string& token, Account& account) {
  for (size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
    std::string_view rest = arg.substr(eq + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    if (!parse_int(rest.substr(0, colon), account.pid)) continue;
    token = std::string(arg.substr(0, eq));
    account.uuid = std::string(rest.substr(colon + 1));
    return true;
  }
  return false;
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--url") {
      o.url = std::string(value());
    } else if (a == "--token") {
      std::string token;
      Account account;
      if (!parse_token(value(), token, account)) usage("--token takes TOKEN=PID:UUID");
      o.tokens[token] = account;
    } else if (a == "--delay-ms") {
      int64_t ms = 0;
      if (!parse_int(value(), ms) || ms < 0) usage("--delay-ms takes a number of milliseconds");
      o.delay_ms = static_cast<int>(ms);
    } else if (a == "--twice") {
      o.twice = true;
    } else if (a == "--no-verify") {
      o.no_verify = true;
    } else if (a == "--tls-ca") {
      o.tls_ca = std::string(value());
    } else if (a == "--tls-cert") {
      o.tls_cert = std::string(value());
    } else if (a == "--tls-key") {
      o.tls_key = std::string(value());
    } else {
      // "--url=nats://user:pass@host" is one of these.
      usage("unknown option " + masked_url(a));
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) usage("--tls-cert and --tls-key go together");
  return o;
}

std::string encode_reply(int64_t code, std::string_view msg, int64_t pid, std::string_view uuid) {
  std::string out;
  mp::Writer w(out);
  w.map(4);
  w.str("Code");
  w.integer(code);
  w.str("Msg");
  w.str(msg);
  w.str("Pid");
  w.integer(pid);
  w.str("Data");
  w.map(8);
  w.str("T_uuid");
  w.str(uuid);
  w.str("T_pid");
  w.integer(pid);
  w.str("T_power");
  w.integer(uuid.empty() ? 0 : 1);
  w.str("T_name");
  w.str(uuid.empty() ? "" : "Dev User");
  w.str("T_user");
  w.str(uuid);
  w.str("T_phone");
  w.str("");
  w.str("T_mail");
  w.str(uuid.empty() ? std::string() : std::string(uuid) + "@example.invalid");
  w.str("T_wx");
  w.str("");
  return out;
}

std::string json_text(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

// One decoded user-action log as a JSON line: each field as a text, or null when it is nil or
// not a text; "hex" holds the payload as it arrived.
std::string log_line(std::string_view payload) {
  std::map<std::string, std::string, std::less<>> fields = {
      {"T_uuid", "null"}, {"T_class", "null"}, {"T_title", "null"}, {"T_txt", "null"}};
  auto value = mp::parse_first(payload);
  if (value && value->get().type == msgpack::type::MAP) {
    const msgpack::object_map& m = value->get().via.map;
    for (uint32_t i = 0; i < m.size; ++i) {
      std::string_view key;
      std::string text;
      if (!mp::read_key(m.ptr[i].key, key)) continue;
      auto field = fields.find(key);
      if (field == fields.end()) continue;
      bool is_text =
          m.ptr[i].val.type == msgpack::type::STR || m.ptr[i].val.type == msgpack::type::BIN;
      field->second = is_text && mp::read_text(m.ptr[i].val, text) ? json_text(text) : "null";
    }
  }
  static const char* hex = "0123456789abcdef";
  std::string hex_payload;
  for (unsigned char u : payload) {
    hex_payload.push_back(hex[u >> 4]);
    hex_payload.push_back(hex[u & 15]);
  }
  return "{\"T_uuid\":" + fields["T_uuid"] + ",\"T_class\":" + fields["T_class"] +
         ",\"T_title\":" + fields["T_title"] + ",\"T_txt\":" + fields["T_txt"] + R"(,"hex":")" +
         hex_payload + "\"}";
}

// The members in the order they may be let go of, last first: the subscriptions (their
// callbacks reach the connection and the io_context), then the connection, then the io_context.
struct Service {
  Options options;
  asio::io_context io;
  natsx::ConnectionPtr nc;
  natsx::SubscriptionPtr logs;
  natsx::SubscriptionPtr verification;
};

void send_replies(Service& s, const std::string& reply_to, const std::string& token) {
  auto found = s.options.tokens.find(token);
  std::string first = found != s.options.tokens.end()
                          ? encode_reply(200, "ok", found->second.pid, found->second.uuid)
                          : encode_reply(201, "token unknown", 0, "");
  natsConnection_Publish(s.nc.get(), reply_to.c_str(), first.data(),
                         static_cast<int>(first.size()));
  if (s.options.twice) {
    std::string second = encode_reply(201, "second reply", -1, "second");
    natsConnection_Publish(s.nc.get(), reply_to.c_str(), second.data(),
                           static_cast<int>(second.size()));
  }
}

void on_verification(natsConnection* /*unused*/, natsSubscription* /*unused*/, natsMsg* raw,
                     void* closure) {
  const natsx::MsgPtr msg(raw);
  Service& s = *static_cast<Service*>(closure);
  const char* reply = natsMsg_GetReply(msg.get());
  if (reply == nullptr || *reply == '\0') return;
  std::string reply_to(reply);
  std::string token(natsMsg_GetData(msg.get()),
                    static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
  if (s.options.delay_ms == 0) {
    send_replies(s, reply_to, token);
    return;
  }
  // Late answers wait on a timer, so one slow reply holds up no other request.
  auto timer = std::make_shared<asio::steady_timer>(s.io);
  timer->expires_after(std::chrono::milliseconds(s.options.delay_ms));
  timer->async_wait([&s, timer, reply_to, token](const boost::system::error_code&) {
    send_replies(s, reply_to, token);
  });
}

void on_log(natsConnection* /*unused*/, natsSubscription* /*unused*/, natsMsg* raw,
            void* /*unused*/) {
  const natsx::MsgPtr msg(raw);
  std::string_view payload(natsMsg_GetData(msg.get()),
                           static_cast<size_t>(natsMsg_GetDataLength(msg.get())));
  log::line_out(log_line(payload));
}

// A step that failed; main prints the message (which shows no secret) and exits with status 1,
// after every handle has been given back.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(natsStatus st, std::string_view what, const std::vector<std::string>& secrets) {
  if (st == NATS_OK) return;
  const char* detail = nats_GetLastError(nullptr);
  throw Failure(std::string("dev-account-service: ") + std::string(what) + ": " +
                natsStatus_GetText(st) +
                (detail != nullptr ? " (" + scrubbed(detail, secrets) + ")" : ""));
}

void run(Service& s) {
  const std::vector<std::string> secrets = url_secrets(s.options.url);
  natsOptions* raw_opts = nullptr;
  check(natsOptions_Create(&raw_opts), "options", secrets);
  const natsx::OptionsPtr opts(raw_opts);
  natsStatus st = natsOptions_SetURL(opts.get(), s.options.url.c_str());
  // Back quickly after a NATS restart, before the service it stands beside.
  if (st == NATS_OK) st = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (st == NATS_OK) st = natsOptions_SetReconnectWait(opts.get(), 100);
  if (st == NATS_OK) st = natsOptions_SetSendAsap(opts.get(), true);
  if (st == NATS_OK) {
    st = natsOptions_SetErrorHandler(opts.get(), framework::natsx::write_async_error, nullptr);
  }
  const Options& o = s.options;
  if (st == NATS_OK && (!o.tls_ca.empty() || !o.tls_cert.empty())) {
    st = natsOptions_SetSecure(opts.get(), true);
  }
  if (st == NATS_OK && !o.tls_ca.empty()) {
    st = natsOptions_LoadCATrustedCertificates(opts.get(), o.tls_ca.c_str());
  }
  if (st == NATS_OK && !o.tls_cert.empty()) {
    st = natsOptions_LoadCertificatesChain(opts.get(), o.tls_cert.c_str(), o.tls_key.c_str());
  }
  check(st, "options", secrets);

  natsConnection* raw_nc = nullptr;
  st = natsConnection_Connect(&raw_nc, opts.get());
  s.nc.reset(raw_nc);
  check(st, "connect to " + scrubbed(s.options.url, secrets), secrets);

  natsSubscription* raw_sub = nullptr;
  st = natsConnection_Subscribe(&raw_sub, s.nc.get(), "Varn_User_AddUserLogs", on_log, nullptr);
  s.logs.reset(raw_sub);
  if (st == NATS_OK && !s.options.no_verify) {
    raw_sub = nullptr;
    st = natsConnection_Subscribe(&raw_sub, s.nc.get(), "Varn_User_verification", on_verification,
                                  &s);
    s.verification.reset(raw_sub);
  }
  if (st == NATS_OK) st = natsSubscription_SetPendingLimits(s.logs.get(), -1, -1);
  if (st == NATS_OK && s.verification) {
    st = natsSubscription_SetPendingLimits(s.verification.get(), -1, -1);
  }
  if (st == NATS_OK) st = natsConnection_Flush(s.nc.get());
  check(st, "subscribe", secrets);
  log::line_out("ready");

  auto work = asio::make_work_guard(s.io);
  s.io.run();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Service s;
    s.options = parse_options(argc, argv);
    run(s);
    return 0;
  } catch (const Failure& failure) {
    log::line_err(failure.what());
  } catch (const std::exception& e) {
    log::line_err(std::string("dev-account-service: ") + e.what());
  }
  return 1;
}
