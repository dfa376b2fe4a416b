#include "Nats/Nats.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "conf/conf.hpp"
#include "framework/log/console.hpp"
#include "framework/log/stop.hpp"
#include "framework/natsx/errors.hpp"
#include "framework/natsx/handles.hpp"
#include "framework/natsx/servers.hpp"
#include "lib/Nats.hpp"

namespace Nats {
namespace {

namespace log = framework::log;
namespace natsx = framework::natsx;

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kReconnectWaitMs = 2000;
constexpr int64_t kJitterMs = 100;
constexpr int64_t kJitterTlsMs = 1000;
constexpr int kReconnectBufferBytes = 8 * 1024 * 1024;
constexpr int64_t kPingIntervalMs = int64_t{2} * 60 * 1000;
constexpr int kMaxPingsOut = 2;
// Reconnect attempts never run out: an outage longer than two minutes must not leave the
// service refusing every login until someone restarts it.
constexpr int kReconnectForever = -1;

[[noreturn]] void fail(const std::string& error) {
  log::line_out("nats 连接失败！");
  log::stop(error);
}

std::string last_error_detail() {
  const char* detail = nats_GetLastError(nullptr);
  return detail != nullptr ? detail : "";
}

// The options of the one connection, or why the library refused them.
framework::Result<natsx::OptionsPtr> connection_options(const natsx::ServerList& list) {
  std::vector<const char*> urls;
  for (const natsx::ServerUrl& s : list.servers) urls.push_back(s.url.c_str());

  natsOptions* raw = nullptr;
  // The client's locks spin before they sleep by default; with one connection shared by every
  // I/O thread that spinning burns CPU under load, so they sleep at once.
  natsStatus s = nats_Open(0);
  if (s == NATS_OK) s = natsOptions_Create(&raw);
  natsx::OptionsPtr options(raw);
  natsOptions* opts = options.get();
  // The list is shuffled here, so that the entry tried last (whose error the stop names) is known.
  if (s == NATS_OK) s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  if (s == NATS_OK) s = natsOptions_SetAllowReconnect(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, kReconnectForever);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(opts, kJitterMs, kJitterTlsMs);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(opts, kReconnectBufferBytes);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, kMaxPingsOut);
  if (s == NATS_OK) s = natsOptions_SetVerbose(opts, false);
  if (s == NATS_OK) s = natsOptions_SetPedantic(opts, false);
  // TLS 1.2 at least, with the system's trusted roots.
  if (s == NATS_OK && list.tls) s = natsOptions_SetSecure(opts, true);
  if (s != NATS_OK) {
    return framework::Status::failure(
        natsx::connect_error_text(s, last_error_detail(), list.servers.back()));
  }
  return options;
}

}  // namespace

void Init() {
  log::line_out("============Nats init============");
  std::string address = "nats://" + conf::NatsServer_Url;
  natsx::ServerList list = natsx::parse_server_list(address);
  if (list.status.failed()) fail(list.status.message());
  if (list.servers.size() > 1) {
    std::mt19937_64 rng(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::shuffle(list.servers.begin(), list.servers.end(), rng);
  }

  framework::Result<natsx::OptionsPtr> opts = connection_options(list);
  if (opts.failed()) fail(opts.message());
  // The link adds its callbacks (asynchronous errors among them) to the options.
  natsStatus s = lib::Nats.open(std::move(opts).value());
  if (s != NATS_OK) fail(natsx::connect_error_text(s, last_error_detail(), list.servers.back()));
  log::line_out("nats OK！");
}

}  // namespace Nats
