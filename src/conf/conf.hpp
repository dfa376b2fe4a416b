// The settings of the service: read once at start from the settings file into a Settings value,
// which main owns and hands to each part what it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/config/ini.hpp"
#include "framework/log/console.hpp"
#include "framework/status.hpp"

namespace conf {

// The modes of MysqlServer_TLS.
enum class MysqlTls { Off, Required, VerifyCa, VerifyIdentity };

// The settings of the service, as read from the settings file: each member carries the name
// of its key and, without the key, its default.
struct Settings {
  int64_t HTTPPort = 0;
  std::string AppName;
  std::string MysqlServer_UrlPort;
  std::string MysqlServer_Database;
  std::string MysqlServer_Username;
  std::string MysqlServer_Password;
  int64_t MysqlServer_MaxIdleConnections = 0;
  int64_t MysqlServer_MaxOpenConnections = 0;
  // The most statements waiting for the database's answer at once; the rest queue in order of
  // arrival, each tenant's at most its share of the places. 0 (the default): no limit.
  int64_t MysqlServer_MaxRunningStatements = 0;
  // Milliseconds a statement may wait for its turn at that limit before it fails (default
  // 5000); 0 or less: as long as it takes. Without the limit nothing waits.
  int64_t MysqlServer_MaxQueueWait = 5000;
  // Seconds a database connection is used for from when it was opened: older, it is closed
  // when it comes back from a statement (never in use), and a new one opened when needed; 0
  // (the default): connections live as long as the server keeps them.
  int64_t MysqlServer_ConnMaxLifetime = 0;
  // Milliseconds a statement that the server could not serve waits before it runs once more on
  // a new connection (a read, or a change the server refused before running it), so that a
  // balancer in front of several database servers has taken the failing one out by then; 0 (the
  // default): at once.
  int64_t MysqlServer_RetryDelay = 0;
  std::string NatsServer_Url;

  // TLS to the database, off unless MysqlServer_TLS says otherwise: `required` encrypts without
  // checking the server's certificate, `verify_ca` also checks its chain against MysqlServer_CA
  // (the system's roots without it), `verify_identity` also checks that it names the host of
  // MysqlServer_UrlPort. MysqlServer_Cert and MysqlServer_Key: a client certificate, both or
  // none.
  MysqlTls MysqlServer_TLS = MysqlTls::Off;
  std::string MysqlServer_CA;
  std::string MysqlServer_Cert;
  std::string MysqlServer_Key;
  // TLS to NATS: a private root added to the system's, and a client certificate with its key
  // (both or none). Any of them turns TLS on also without a "tls://" server.
  std::string NatsServer_CA;
  std::string NatsServer_Cert;
  std::string NatsServer_Key;
  // How the NATS client finds a server that has stopped answering: a PING every
  // NatsServer_PingInterval seconds (default 120), and the connection counts as lost when more
  // than NatsServer_MaxPingsOut of them (default 2) are unanswered in a row.
  int64_t NatsServer_PingInterval = 120;
  int64_t NatsServer_MaxPingsOut = 2;

  // Options of the HTTP layer, in seconds (0 or less: no limit): how long a request head may
  // take from its first byte, how long a body or an answer may make no progress, how long a
  // connection may wait for its next request. A key that is missing or not an integer keeps
  // the default.
  int64_t ReadHeaderTimeout = 30;
  int64_t IOTimeout = 60;
  int64_t IdleTimeout = 120;
  // Seconds that SIGTERM or SIGINT give the requests in progress before the process ends (the
  // user-action logs get what is left, at least 2 s more); 0 or less: none.
  int64_t DrainTimeout = 10;
  // Seconds that SIGTERM leaves the service serving as before, with readiness answering 503
  // "draining", before the drain above begins: time for load balancers to see it and send
  // nothing more (default 0: none). SIGINT drains at once.
  int64_t DrainDelay = 0;
  // The admin listener (health, readiness, metrics): its port, 0 or less for none (the
  // default), and its address, an IP literal (default 127.0.0.1).
  int64_t AdminPort = 0;
  std::string AdminAddr = "127.0.0.1";

  // The console: `loglevel` (debug, the default, info, warning, error) leaves out the lines of
  // the levels below it; `logformat = json` writes each line as one JSON object (default text).
  framework::log::Level LogLevel = framework::log::Level::Debug;
  framework::log::Format LogFormat = framework::log::Format::Text;

  // corsorigins: the origins whose pages may read the answers with the user's cookies, each
  // exactly as a browser sends it in Origin; empty (the default): none, cross-origin reading
  // stays off.
  std::vector<std::string> CorsOrigins;
};

// Start-up stages 1 and 2: finds and parses the settings file, then reads the settings from it.
// Fails on a settings file that exists but cannot be read or parsed, and as Fill does; no
// settings file at all is no error.
[[nodiscard]] framework::Result<Settings> Init(const char* argv0);

// The environment variable that presets the run mode and renames the settings file.
inline constexpr const char* kRunModeVariable = "APP_RUNMODE";

// A parsed settings file (or none) seen through a run mode: a key is first looked up in the
// section named after the run mode, then in the default section.
class SettingsFile {
 public:
  SettingsFile() = default;
  SettingsFile(framework::config::Ini ini, std::string run_mode);

  // The run-mode section's value when it is not empty, else the default section's; missing: "".
  std::string text(std::string_view key) const;
  // The run-mode section's value when it is a valid integer (in range), else the default
  // section's value: its nearest limit when out of range, 0 when missing or not an integer.
  int64_t integer(std::string_view key) const;
  // The same lookup for a key with a default: fallback when neither section holds a valid
  // integer (in range).
  int64_t integer_or(std::string_view key, int64_t fallback) const;

  const std::string& run_mode() const { return run_mode_; }

 private:
  framework::config::Ini ini_;
  std::string run_mode_ = "prod";
};

// The run mode while the settings are read: the preset when not empty, else the file's
// `runmode` key (looked up as under the run mode "prod"), else "prod".
std::string reading_run_mode(const framework::config::Ini& ini, std::string_view preset);

// "app.conf", or "<preset>.app.conf" when the run-mode preset is not empty.
std::string settings_file_name(std::string_view preset);

// The directory part of argv0 made absolute against work_dir (the work dir itself for a bare
// program name).
std::string program_dir(const char* argv0, std::string_view work_dir);

// The first of <work_dir>/conf/<name> and <program_dir>/conf/<name> that exists, or "" for none.
// A path exists unless looking it up says it does not (so a directory or an unreadable file is
// found, and then fails to parse).
std::string find_settings_file(std::string_view name, std::string_view work_dir,
                               std::string_view program_dir);

// Where start-up looks for the settings file.
struct Environment {
  std::string work_dir;     // absolute
  std::string program_dir;  // absolute
  std::string run_mode_preset;
};

// What stage 1 found, before anything is written or the process stopped.
struct Loaded {
  // The reader's own attempt at conf/app.conf (relative to the process's working directory);
  // its failure is logged as a warning.
  framework::Status warning;
  // The settings file found, empty when there is none.
  std::string path;
  // Whether the settings file found could be read and parsed; start-up stops on a failure.
  framework::Status error;
  SettingsFile file;
};

Loaded Load(const Environment& environment);

// The value of MysqlServer_TLS: empty or "off", "required", "verify_ca", "verify_identity"
// (letter case aside); any other value is a failure naming the setting and these values.
[[nodiscard]] framework::Result<MysqlTls> parse_mysql_tls(std::string_view text);

// The value of corsorigins: a comma-separated list of origins, each as a browser sends it in
// Origin, "scheme://host[:port]" (space around an entry is dropped): the scheme http or https,
// the host a name or IPv4 address in lower case or an IPv6 address in brackets, the port from 1
// to 65535 and not the scheme's default, nothing after it (no path, not even "/"). "*" and
// "null" are no origins a page can be trusted by. Empty or blank: none. Anything else is a
// failure naming the entry and what to write.
[[nodiscard]] framework::Result<std::vector<std::string>> parse_cors_origins(std::string_view text);

// The values of loglevel (debug, info, warning, error; empty: debug) and logformat (text, json;
// empty: text), letter case aside; any other value is a failure naming the setting and these.
[[nodiscard]] framework::Result<framework::log::Level> parse_log_level(std::string_view text);
[[nodiscard]] framework::Result<framework::log::Format> parse_log_format(std::string_view text);

// The settings as file gives them, unchecked: an unknown MysqlServer_TLS reads as off, an
// unknown loglevel or logformat as the default.
Settings Read(const SettingsFile& file);

// Stage 2: the settings of file (see Read), checked. Fails on a TLS setting that cannot be used
// as written (an unknown mode, a file for a mode that does not read it, a certificate without
// its key), on a ping setting or a delay out of its range and on an unknown loglevel or
// logformat: the failure says which setting and what to write instead. Start-up stops on it.
[[nodiscard]] framework::Result<Settings> Fill(const SettingsFile& file);

}  // namespace conf
