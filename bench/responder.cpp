// bench-responder: a fast account service for load runs.
//
//   bench-responder --url nats://127.0.0.1:4222 --token TOKEN=PID:UUID... [--workers N] [--mute]
//
// Answers "Varn_User_verification" from N connections in one queue group, each reply packed once
// at start (Code 200 with tenant PID and user UUID; any other token gets Code 201). --mute
// subscribes but never answers, as an account service that hangs. User-action logs on
// "Varn_User_AddUserLogs" are only counted. Prints "ready" once subscribed; SIGUSR1 prints the
// counters ("answered=N logs=N"); SIGTERM or SIGINT ends it.
#include <nats/nats.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <msgpack.hpp>

namespace {

struct Account {
  std::string token;
  std::string reply;
};

// Shared by the callbacks on the library's threads. The accounts, the refusal and mute are set
// before the first subscription and only read afterwards, so they need no lock; the counters
// change while running and are atomic.
struct Responder {
  std::vector<Account> accounts;
  std::string refused;
  bool mute = false;
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> logs{0};
};

// Ends with status 2 for a bad command line; check ends with 1 when a NATS call fails.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr,
               "bench-responder: %s\nusage: bench-responder --url URL --token TOKEN=PID:UUID... "
               "[--workers N] [--mute]\n",
               problem.c_str());
  std::exit(2);
}

// The same reply form the platform's account service sends: Code, Msg, Pid, and the user.
std::string pack_reply(int64_t code, std::string_view msg, int64_t pid, std::string_view uuid) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> p(buf);
  auto str = [&p](std::string_view s) {
    p.pack_str(static_cast<uint32_t>(s.size()));
    p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  // A map header states how many pairs follow, so it must change with them: four here, eight in
  // the nested Data map.
  p.pack_map(4);
  str("Code");
  p.pack_int64(code);
  str("Msg");
  str(msg);
  str("Pid");
  p.pack_int64(pid);
  str("Data");
  p.pack_map(8);
  str("T_uuid");
  str(uuid);
  str("T_pid");
  p.pack_int64(pid);
  str("T_power");
  // An empty uuid marks the refusal: power 0 and no name.
  p.pack_int64(uuid.empty() ? 0 : 1);
  str("T_name");
  str(uuid.empty() ? "" : "Bench User");
  str("T_user");
  str(uuid);
  str("T_phone");
  str("");
  str("T_mail");
  str("");
  str("T_wx");
  str("");
  // Built with an explicit size, because packed bytes may contain zeros.
  return std::string(buf.data(), buf.size());
}

// Owns msg and destroys it on every path, muted or not. The token is a view into the message, so
// the destroy has to come last.
void on_verification(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  Responder& r = *static_cast<Responder*>(closure);
  const char* reply = natsMsg_GetReply(msg);
  // A message without a reply subject has nowhere to be answered and is not counted.
  if (!r.mute && reply != nullptr && *reply != '\0') {
    std::string_view token(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
    const std::string* payload = &r.refused;
    // The first match wins, so of two --token options with the same token the earlier one is used.
    for (const Account& a : r.accounts) {
      if (a.token == token) {
        payload = &a.reply;
        break;
      }
    }
    natsConnection_Publish(nc, reply, payload->data(), static_cast<int>(payload->size()));
    r.answered.fetch_add(1, std::memory_order_relaxed);
  }
  natsMsg_Destroy(msg);
}

void on_log(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Responder*>(closure)->logs.fetch_add(1, std::memory_order_relaxed);
  natsMsg_Destroy(msg);
}

void check(natsStatus s, const char* what) {
  if (s == NATS_OK) return;
  const char* detail = nats_GetLastError(nullptr);
  std::fprintf(stderr, "bench-responder: %s: %s%s%s\n", what, natsStatus_GetText(s),
               detail != nullptr ? " " : "", detail != nullptr ? detail : "");
  std::exit(1);
}

// Returns a connection the caller must destroy; a failure at any step ends the process in check,
// so the result needs no test.
natsConnection* connect(const std::string& url) {
  natsOptions* opts = nullptr;
  check(natsOptions_Create(&opts), "options");
  check(natsOptions_SetURL(opts, url.c_str()), "url");
  // Replies leave at once instead of waiting for the background flusher.
  check(natsOptions_SetSendAsap(opts, true), "send asap");
  natsConnection* nc = nullptr;
  check(natsConnection_Connect(&nc, opts), "connect");
  natsOptions_Destroy(opts);
  return nc;
}

}  // namespace

int main(int argc, char** argv) {
  Responder r;
  std::string url = "nats://127.0.0.1:4222";
  int workers = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances i past the value, so the loop does not read it as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--url") {
      url = value();
    } else if (a == "--workers") {
      workers = std::atoi(value().c_str());
      if (workers < 1) usage("--workers takes a positive number");
    } else if (a == "--mute") {
      r.mute = true;
    } else if (a == "--token") {
      const std::string t = value();
      // The last '=' splits, so a token may itself contain '=': "ab==5:u1" gives token "ab=", PID
      // 5 and UUID "u1". The UUID therefore cannot contain one.
      const size_t eq = t.rfind('=');
      // The colon is searched only after the '=', so one inside the token does no harm. A missing
      // '=' passes npos on, and the single test below covers both cases.
      const size_t colon = eq == std::string::npos ? eq : t.find(':', eq);
      if (colon == std::string::npos) usage("--token takes TOKEN=PID:UUID");
      const int64_t pid = std::strtoll(t.substr(eq + 1, colon - eq - 1).c_str(), nullptr, 10);
      r.accounts.push_back({t.substr(0, eq), pack_reply(200, "ok", pid, t.substr(colon + 1))});
    } else {
      usage("unknown option " + std::string(a));
    }
  }
  r.refused = pack_reply(201, "token unknown", 0, "");

  // The library's threads inherit this mask, so the signals reach only sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Has to precede nats_Open and the connections, since a thread takes its mask when it is
  // created. sigwait also needs the signals blocked in this thread.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  check(nats_Open(-1), "open");
  std::vector<natsConnection*> conns;
  std::vector<natsSubscription*> subs;
  for (int w = 0; w < workers; ++w) {
    natsConnection* nc = connect(url);
    natsSubscription* sub = nullptr;
    // Within the queue group each request goes to one member; plain subscriptions would answer it
    // once per connection.
    check(natsConnection_QueueSubscribe(&sub, nc, "Varn_User_verification", "bench-responder",
                                        on_verification, &r),
          "subscribe");
    // Lifts the limits on queued messages, so that a burst is held rather than dropped.
    check(natsSubscription_SetPendingLimits(sub, -1, -1), "pending limits");
    conns.push_back(nc);
    subs.push_back(sub);
  }
  natsSubscription* logs = nullptr;
  // Subscribed on one connection only, so that each log counts once. conns[0] exists because
  // workers is at least 1.
  check(natsConnection_Subscribe(&logs, conns[0], "Varn_User_AddUserLogs", on_log, &r),
        "subscribe logs");
  check(natsSubscription_SetPendingLimits(logs, -1, -1), "pending limits");
  // A flush waits for the server's answer, so the subscriptions have reached it before "ready" is
  // printed.
  for (natsConnection* nc : conns) check(natsConnection_Flush(nc), "flush");
  std::printf("ready\n");
  // Output to a pipe or file is buffered, and a script waiting for "ready" would not see it
  // without the flush.
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    sigwait(&signals, &sig);
    std::printf("answered=%llu logs=%llu\n",
                static_cast<unsigned long long>(r.answered.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(r.logs.load(std::memory_order_relaxed)));
    std::fflush(stdout);
    // The counters are printed before this test, so SIGTERM and SIGINT also give a final line.
    if (sig != SIGUSR1) break;
  }
  // Subscriptions go before the connections they belong to.
  natsSubscription_Destroy(logs);
  for (natsSubscription* s : subs) natsSubscription_Destroy(s);
  for (natsConnection* nc : conns) natsConnection_Destroy(nc);
  return 0;
}
