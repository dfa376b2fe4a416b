#include "Nats/Nats.hpp"

#include <fcntl.h>
#include <nats/nats.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "conf/conf.hpp"
#include "framework/log/console.hpp"
#include "framework/natsx/errors.hpp"
#include "framework/natsx/handles.hpp"
#include "framework/natsx/servers.hpp"
#include "framework/posix.hpp"

namespace Nats {
namespace {

namespace log = framework::log;
namespace natsx = framework::natsx;

constexpr int64_t kConnectTimeoutMs = 2000;
constexpr int64_t kReconnectWaitMs = 2000;
constexpr int64_t kJitterMs = 100;
constexpr int64_t kJitterTlsMs = 1000;
constexpr int kReconnectBufferBytes = 8 * 1024 * 1024;
// Reconnect attempts never run out: an outage longer than two minutes must not leave the
// service refusing every login until someone restarts it.
constexpr int kReconnectForever = -1;

framework::Status fail(std::string error) {
  log::line_out(log::Level::Error, "nats 连接失败！");
  return framework::Status::failure(std::move(error));
}

std::string last_error_detail() {
  const char* detail = nats_GetLastError(nullptr);
  return detail != nullptr ? detail : "";
}

bool tls_files(const conf::Settings& settings) {
  return !settings.NatsServer_CA.empty() || !settings.NatsServer_Cert.empty();
}

// Empty when the file named by setting can be opened for reading, else what to do about it.
std::string unreadable(std::string_view setting, const std::string& path, std::string_view holds) {
  const framework::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) return {};
  return std::string(setting) + " " + log::escape_controls(path) +
         ": cannot read it: " + std::strerror(errno) + "; set " + std::string(setting) +
         " to a readable PEM file of " + std::string(holds);
}

// The library's detail of a failed option, without the place in its sources.
std::string library_detail() {
  std::string detail = last_error_detail();
  if (detail.starts_with('(')) {
    const size_t end = detail.find("): ");
    if (end != std::string::npos) detail.erase(0, end + 3);
  }
  return log::escape_controls(detail);
}

constexpr std::string_view kCaHolds =
    "the CA certificates that signed the NATS server's certificate";
constexpr std::string_view kCertHolds = "the client certificate (and its intermediates)";
constexpr std::string_view kKeyHolds = "the client certificate's private key, unencrypted";

// The private root and the client certificate of NatsServer_CA, NatsServer_Cert and
// NatsServer_Key, loaded into opts now, so that a bad file stops start-up naming its setting.
framework::Status load_tls_files(const conf::Settings& settings, natsOptions* opts) {
  const std::string& ca = settings.NatsServer_CA;
  if (!ca.empty()) {
    if (std::string why = unreadable("NatsServer_CA", ca, kCaHolds); !why.empty())
      return framework::Status::failure(why);
    if (natsOptions_LoadCATrustedCertificates(opts, ca.c_str()) != NATS_OK) {
      return framework::Status::failure(
          "NatsServer_CA " + log::escape_controls(ca) + ": no usable CA certificate in it (" +
          library_detail() + "); set NatsServer_CA to a PEM file of " + std::string(kCaHolds));
    }
  }
  const std::string& cert = settings.NatsServer_Cert;
  const std::string& key = settings.NatsServer_Key;
  if (cert.empty()) return {};
  if (std::string why = unreadable("NatsServer_Cert", cert, kCertHolds); !why.empty())
    return framework::Status::failure(why);
  if (std::string why = unreadable("NatsServer_Key", key, kKeyHolds); !why.empty())
    return framework::Status::failure(why);
  if (natsOptions_LoadCertificatesChain(opts, cert.c_str(), key.c_str()) != NATS_OK) {
    return framework::Status::failure(
        "NatsServer_Cert " + log::escape_controls(cert) + " and NatsServer_Key " +
        log::escape_controls(key) + " cannot be used (" + library_detail() +
        "); set them to the PEM files of one client certificate and its unencrypted key");
  }
  return {};
}

// The stop text of a failed first connection; with NatsServer_CA, NatsServer_Cert or
// NatsServer_Key set, a failure that TLS explains also says which of them to look at.
std::string connect_failure(const conf::Settings& settings, natsStatus s,
                            const natsx::ServerList& list) {
  std::string text = natsx::connect_error_text(s, last_error_detail(), list.servers.back());
  if (!tls_files(settings)) return text;
  const std::string trusted =
      settings.NatsServer_CA.empty()
          ? std::string("the system's trusted roots (NatsServer_CA is not set)")
          : "NatsServer_CA " + log::escape_controls(settings.NatsServer_CA) +
                " and the system's trusted roots";
  if (s == NATS_SSL_ERROR && text.find("mismatch") != std::string::npos) {
    return text +
           "; the NATS server's certificate is not for the host it was reached by: write "
           "in NatsServer_Url a name or address the certificate holds, or give the server "
           "a certificate for it";
  }
  if (s == NATS_SSL_ERROR) {
    return text + "; the NATS server's certificate is not trusted by " + trusted +
           ": set NatsServer_CA to the CA certificate that signed it";
  }
  if (text == "nats: Secure Connection not available") {
    return text +
           "; NatsServer_CA and NatsServer_Cert ask for TLS, which the NATS server does not "
           "offer: turn TLS on in the server (tls { cert_file, key_file }) or remove them";
  }
  // During the TLS handshake the server hangs up on a client certificate it does not accept;
  // the client then reads nothing where it waits for the server's answer.
  if (text == "nats: expected 'PONG', got ''") {
    if (settings.NatsServer_Cert.empty()) {
      return text +
             "; the NATS server closed the connection after the TLS handshake: it may "
             "require a client certificate; set NatsServer_Cert and NatsServer_Key";
    }
    return text +
           "; the NATS server closed the connection after the TLS handshake: it may not "
           "accept NatsServer_Cert " +
           log::escape_controls(settings.NatsServer_Cert) +
           "; give it a client certificate signed by a CA of the server's ca_file";
  }
  return text;
}

// The options of the one connection, or why the library refused them.
framework::Result<natsx::OptionsPtr> connection_options(const conf::Settings& settings,
                                                        const natsx::ServerList& list) {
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
  // 2 minutes and 2 unless set: a frozen server is then noticed after 6 minutes at most.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, settings.NatsServer_PingInterval * 1000);
  if (s == NATS_OK) {
    s = natsOptions_SetMaxPingsOut(opts, static_cast<int>(settings.NatsServer_MaxPingsOut));
  }
  if (s == NATS_OK) s = natsOptions_SetVerbose(opts, false);
  if (s == NATS_OK) s = natsOptions_SetPedantic(opts, false);
  // TLS 1.2 at least, with the system's trusted roots; a private root or a client certificate
  // asks for TLS as a "tls://" server does, whatever the scheme of the servers.
  if (s == NATS_OK && (list.tls || tls_files(settings))) s = natsOptions_SetSecure(opts, true);
  if (s != NATS_OK) {
    return framework::Status::failure(
        natsx::connect_error_text(s, last_error_detail(), list.servers.back()));
  }
  if (framework::Status files = load_tls_files(settings, opts); files.failed()) return files;
  return options;
}

}  // namespace

framework::Status Init(const conf::Settings& settings, natsx::Connection& link) {
  log::line_out("============Nats init============");
  std::string address = "nats://" + settings.NatsServer_Url;
  natsx::ServerList list = natsx::parse_server_list(address);
  if (list.status.failed()) return fail(list.status.message());
  if (list.servers.size() > 1) {
    std::mt19937_64 rng(
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    std::shuffle(list.servers.begin(), list.servers.end(), rng);
  }

  framework::Result<natsx::OptionsPtr> opts = connection_options(settings, list);
  if (opts.failed()) return fail(opts.message());
  // The link adds its callbacks (asynchronous errors among them) to the options.
  natsStatus s = link.open(std::move(opts).value());
  if (s != NATS_OK) return fail(connect_failure(settings, s, list));
  log::line_out("nats OK！");
  return {};
}

}  // namespace Nats
