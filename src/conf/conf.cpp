/*
 * Finds the settings file, reads it into a Settings value and refuses values that the service
 * should not start with. Init drives it: it gathers the directories and the run mode preset, Load
 * picks and parses the file, and Fill takes the values through Read and then checks them. Read
 * itself cannot fail: a text it cannot parse becomes the default, and Fill parses the same text
 * again to report it. Most keys can be given per run mode, as the lookups try the run mode's
 * section before the plain key. The console's level and format are set only once the settings have
 * passed.
 */
#include "conf/conf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/log/console.hpp"

namespace conf {

namespace {

namespace config = framework::config;
namespace log = framework::log;

// Serves twice in reading_run_mode: as the section in which `runmode` is looked up first, and as
// the run mode when nothing names one.
constexpr std::string_view kDefaultRunMode = "prod";

// Only "does not exist" means absent: anything else (no permission on the way, a directory)
// counts as a file that is there and must then be read.
bool exists(const std::string& path) {
  struct stat st {};
  // errno is looked at only after stat has failed; after a success it could hold an older error.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Gives the current directory as an absolute path, or a failure with the system's reason, for
// example when the directory has been removed.
framework::Result<std::string> work_dir() {
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    // ERANGE means only that the path did not fit, so the buffer doubles (256, 512, 1024 and so
    // on) and the call is repeated; any other error would come back on each try.
    if (errno != ERANGE)
      return framework::Status::failure(std::string("getwd: ") + std::strerror(errno));
    dir.resize(dir.size() * 2);
  }
  // Cuts the string at the terminating NUL that getcwd wrote; otherwise the rest of the buffer
  // would stay part of the path.
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

// An hour: longer than any balancer's health checks take to see a copy go.
constexpr int64_t kMostDrainDelay = 3600;

// A year: a connection that old has as good as no lifetime.
constexpr int64_t kMostConnLifetime = int64_t{365} * 86400;
// Milliseconds: a minute.
constexpr int64_t kMostRetryDelay = 60000;

constexpr std::string_view kMysqlTlsValues = "off, required, verify_ca or verify_identity";

// Changes only the ASCII letters A to Z, so the result does not depend on the process's locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A client certificate needs its key and the other way round.
framework::Status both_or_none(std::string_view cert_key, const std::string& cert,
                               std::string_view key_key, const std::string& key) {
  // Both empty or both set is fine. Otherwise the message names the pair by which one is there:
  // with only the certificate given, `set` is cert_key and `missing` is key_key.
  if (cert.empty() == key.empty()) return {};
  const std::string_view set = cert.empty() ? key_key : cert_key;
  const std::string_view missing = cert.empty() ? cert_key : key_key;
  return framework::Status::failure(std::string(set) + " is set but " + std::string(missing) +
                                    " is not: a client certificate needs both; set " +
                                    std::string(missing) + " or remove " + std::string(set));
}

// The database's files must be read by the mode chosen, so that none is silently left unused.
framework::Status check_mysql_tls(const Settings& s) {
  if (s.MysqlServer_TLS == MysqlTls::Off) {
    // Pointers keep the texts from being copied; the first one set, in this order, is the one
    // reported.
    const std::pair<std::string_view, const std::string*> files[] = {
        {"MysqlServer_CA", &s.MysqlServer_CA},
        {"MysqlServer_Cert", &s.MysqlServer_Cert},
        {"MysqlServer_Key", &s.MysqlServer_Key}};
    for (const auto& [key, value] : files) {
      if (value->empty()) continue;
      return framework::Status::failure(
          std::string(key) + " is set but MysqlServer_TLS is off: set MysqlServer_TLS to " +
          "required, verify_ca or verify_identity, or remove " + std::string(key));
    }
    return {};
  }
  // A CA file only has a use in the two verifying modes. A client certificate is still accepted
  // with `required`, provided its key comes with it, which the last line checks.
  if (s.MysqlServer_TLS == MysqlTls::Required && !s.MysqlServer_CA.empty()) {
    return framework::Status::failure(
        "MysqlServer_CA is set but MysqlServer_TLS = required does not check the server's "
        "certificate: set MysqlServer_TLS to verify_ca or verify_identity, or remove "
        "MysqlServer_CA");
  }
  return both_or_none("MysqlServer_Cert", s.MysqlServer_Cert, "MysqlServer_Key", s.MysqlServer_Key);
}

// A setting of the NATS client's pings: an integer from 1 to `most`; written as anything else,
// it keeps the default (as every integer setting does), but an integer out of range stops.
framework::Status check_ping_setting(std::string_view key, int64_t value, int64_t most,
                                     std::string_view what, int64_t fallback) {
  // Zero is refused here, unlike in the duration settings, where it stands for none.
  if (value >= 1 && value <= most) return {};
  return framework::Status::failure(std::string(key) + " = " + std::to_string(value) + " is not " +
                                    std::string(what) + ": write a number from 1 to " +
                                    std::to_string(most) +
                                    " (without the key: " + std::to_string(fallback) + ")");
}

// A setting of a number of `unit` (seconds, milliseconds) from 0 (none) to `most`; an integer
// out of range stops, as a ping setting's does.
framework::Status check_duration_setting(std::string_view key, int64_t value, int64_t most,
                                         std::string_view unit) {
  // Both ends are allowed: with a most of 3600, 0 and 3600 pass, while -1 and 3601 stop.
  if (value >= 0 && value <= most) return {};
  return framework::Status::failure(std::string(key) + " = " + std::to_string(value) +
                                    " is not a number of " + std::string(unit) + " from 0 to " +
                                    std::to_string(most) + ": write one (0 or no key: none)");
}

framework::Status check_seconds_setting(std::string_view key, int64_t value, int64_t most) {
  return check_duration_setting(key, value, most, "seconds");
}

}  // namespace

// Letter case does not matter, so "Verify_CA" gives VerifyCa, and a missing key, read as empty
// text, gives Off. The message shows the text as written, with control characters escaped so that
// it cannot disturb the console.
framework::Result<MysqlTls> parse_mysql_tls(std::string_view text) {
  const std::string value = lower(text);
  if (value.empty() || value == "off") return MysqlTls::Off;
  if (value == "required") return MysqlTls::Required;
  if (value == "verify_ca") return MysqlTls::VerifyCa;
  if (value == "verify_identity") return MysqlTls::VerifyIdentity;
  return framework::Status::failure("MysqlServer_TLS = " + log::escape_controls(text) +
                                    " is not a TLS mode: write " + std::string(kMysqlTlsValues));
}

// As with the TLS mode, case is ignored and empty text is the default, here Debug.
framework::Result<log::Level> parse_log_level(std::string_view text) {
  const std::string value = lower(text);
  if (value.empty() || value == "debug") return log::Level::Debug;
  if (value == "info") return log::Level::Informational;
  if (value == "warning") return log::Level::Warning;
  if (value == "error") return log::Level::Error;
  return framework::Status::failure("loglevel = " + log::escape_controls(text) +
                                    " is not a log level: write debug, info, warning or error "
                                    "(without the key: debug)");
}

framework::Result<log::Format> parse_log_format(std::string_view text) {
  const std::string value = lower(text);
  if (value.empty() || value == "text") return log::Format::Text;
  if (value == "json") return log::Format::Json;
  return framework::Status::failure("logformat = " + log::escape_controls(text) +
                                    " is not a log format: write text or json (without the "
                                    "key: text)");
}

SettingsFile::SettingsFile(config::Ini ini, std::string run_mode)
    : ini_(std::move(ini)), run_mode_(std::move(run_mode)) {}

// The run mode's own key wins, in the form "prod::httpport". An empty value there counts as
// absent, so a section cannot blank out a plain key; it can only replace it with other text.
std::string SettingsFile::text(std::string_view key) const {
  std::string preferred = ini_.text(run_mode_ + "::" + std::string(key));
  if (!preferred.empty()) return preferred;
  return ini_.text(key);
}

// A section value that is not a valid integer is passed over in favour of the plain key. When that
// one is not valid either, the value the lookup holds is returned without notice; use integer_or
// where the default matters.
int64_t SettingsFile::integer(std::string_view key) const {
  config::IniInteger preferred = ini_.integer(run_mode_ + "::" + std::string(key));
  if (preferred.valid) return preferred.value;
  return ini_.integer(key).value;
}

// The fallback covers a missing key and one that is not an integer alike. An integer that is out
// of range is still returned, and it is up to Fill to refuse it.
int64_t SettingsFile::integer_or(std::string_view key, int64_t fallback) const {
  config::IniInteger preferred = ini_.integer(run_mode_ + "::" + std::string(key));
  if (preferred.valid) return preferred.value;
  config::IniInteger plain = ini_.integer(key);
  return plain.valid ? plain.value : fallback;
}

// The order is the preset, then `runmode` in the file, then the default. The file is asked through
// a temporary SettingsFile with the default run mode, since the real one is not known yet;
// "prod::runmode" therefore comes before a plain `runmode`.
std::string reading_run_mode(const config::Ini& ini, std::string_view preset) {
  if (!preset.empty()) return std::string(preset);
  std::string from_file = SettingsFile(ini, std::string(kDefaultRunMode)).text("runmode");
  if (!from_file.empty()) return from_file;
  return std::string(kDefaultRunMode);
}

// A preset changes the file name as well as the section: "dev" looks for dev.app.conf, and
// app.conf is not tried in its place.
std::string settings_file_name(std::string_view preset) {
  if (preset.empty()) return "app.conf";
  return std::string(preset) + ".app.conf";
}

// Accepts a null argv0 as an empty one. A directory that is not absolute is taken as relative to
// work_dir, so the result is absolute if work_dir is.
std::string program_dir(const char* argv0, std::string_view work_dir) {
  std::string dir = config::dir_of(argv0 == nullptr ? "" : argv0);
  if (dir.starts_with('/')) return dir;
  return config::join_path(work_dir, dir);
}

// Looks in the conf directory under the working directory first, then in the one beside the
// program, and gives the first match. An empty result means that neither has the file.
std::string find_settings_file(std::string_view name, std::string_view work_dir,
                               std::string_view program_dir) {
  for (std::string_view base : {work_dir, program_dir}) {
    std::string path = config::join_path(config::join_path(base, "conf"), name);
    // A file that is there but cannot be read is chosen too, so parsing reports it; going on to
    // the next directory would quietly use other settings.
    if (exists(path)) return path;
  }
  return {};
}

Loaded Load(const Environment& environment) {
  Loaded loaded;
  config::Ini attempt;
  // This parse of the fixed relative path serves only for its warning, which Init writes; the
  // contents are dropped, and the settings come from the file searched for below.
  loaded.warning = attempt.parse_file("conf/app.conf");

  loaded.path = find_settings_file(settings_file_name(environment.run_mode_preset),
                                   environment.work_dir, environment.program_dir);
  config::Ini ini;
  // Having no file is not an error: ini stays empty and the settings take their defaults.
  if (!loaded.path.empty()) {
    loaded.error = ini.parse_file(loaded.path);
    // On this path loaded.file has not been filled, so a caller has to look at error before using
    // it.
    if (loaded.error.failed()) return loaded;
  }
  // Has to come before the next line, which moves ini away.
  std::string run_mode = reading_run_mode(ini, environment.run_mode_preset);
  loaded.file = SettingsFile(std::move(ini), std::move(run_mode));
  return loaded;
}

// Collects the values without judging them. It is Fill that turns out-of-range numbers and unknown
// words into failures, so start-up should go through Fill.
Settings Read(const SettingsFile& file) {
  Settings s;
  s.HTTPPort = file.integer("httpport");
  s.AppName = file.text("appname");
  s.MysqlServer_UrlPort = file.text("MysqlServer_UrlPort");
  s.MysqlServer_Database = file.text("MysqlServer_Database");
  s.MysqlServer_Username = file.text("MysqlServer_Username");
  s.MysqlServer_Password = file.text("MysqlServer_Password");
  s.MysqlServer_MaxIdleConnections = file.integer("MysqlServer_MaxIdleConnections");
  s.MysqlServer_MaxOpenConnections = file.integer("MysqlServer_MaxOpenConnections");
  s.MysqlServer_MaxRunningStatements = file.integer_or("MysqlServer_MaxRunningStatements", 0);
  s.MysqlServer_MaxQueueWait = file.integer_or("MysqlServer_MaxQueueWait", 5000);
  s.MysqlServer_ConnMaxLifetime = file.integer_or("MysqlServer_ConnMaxLifetime", 0);
  s.MysqlServer_RetryDelay = file.integer_or("MysqlServer_RetryDelay", 0);
  s.NatsServer_Url = file.text("NatsServer_Url");
  // For the listener's three timeouts and the drain timeout, zero or a negative number is allowed:
  // seconds_or_none in the application code makes each of them zero seconds.
  s.ReadHeaderTimeout = file.integer_or("readheadertimeout", 30);
  s.IOTimeout = file.integer_or("iotimeout", 60);
  s.IdleTimeout = file.integer_or("idletimeout", 120);
  s.DrainTimeout = file.integer_or("draintimeout", 10);
  s.DrainDelay = file.integer_or("draindelay", 0);
  s.AdminPort = file.integer_or("adminport", 0);
  s.AdminAddr = file.text("adminaddr");
  // Without the key the admin listener binds to loopback, so other hosts reach it only when an
  // address is given.
  if (s.AdminAddr.empty()) s.AdminAddr = "127.0.0.1";

  // An unknown mode becomes Off for now; Fill parses the text again and stops on it, so that a
  // misspelt mode does not start the service without TLS.
  s.MysqlServer_TLS = parse_mysql_tls(file.text("MysqlServer_TLS")).value_or(MysqlTls::Off);
  s.MysqlServer_CA = file.text("MysqlServer_CA");
  s.MysqlServer_Cert = file.text("MysqlServer_Cert");
  s.MysqlServer_Key = file.text("MysqlServer_Key");
  s.NatsServer_CA = file.text("NatsServer_CA");
  s.NatsServer_Cert = file.text("NatsServer_Cert");
  s.NatsServer_Key = file.text("NatsServer_Key");
  s.NatsServer_PingInterval = file.integer_or("NatsServer_PingInterval", 120);
  s.NatsServer_MaxPingsOut = file.integer_or("NatsServer_MaxPingsOut", 2);

  s.LogLevel = parse_log_level(file.text("loglevel")).value_or(log::Level::Debug);
  s.LogFormat = parse_log_format(file.text("logformat")).value_or(log::Format::Text);

  s.CorsOrigins = parse_cors_origins(file.text("corsorigins")).value_or({});
  return s;
}

// Checks one setting after another and returns the first failure, so a file with several mistakes
// shows them one start at a time.
framework::Result<Settings> Fill(const SettingsFile& file) {
  Settings s = Read(file);
  if (framework::Status pings =
          check_ping_setting("NatsServer_PingInterval", s.NatsServer_PingInterval, 86400,
                             "a ping interval in seconds", 120);
      pings.failed())
    return pings;
  if (framework::Status pings =
          check_ping_setting("NatsServer_MaxPingsOut", s.NatsServer_MaxPingsOut, 1000,
                             "a count of unanswered pings", 2);
      pings.failed())
    return pings;
  if (framework::Status delay = check_seconds_setting("draindelay", s.DrainDelay, kMostDrainDelay);
      delay.failed())
    return delay;
  if (framework::Status lifetime = check_seconds_setting(
          "MysqlServer_ConnMaxLifetime", s.MysqlServer_ConnMaxLifetime, kMostConnLifetime);
      lifetime.failed())
    return lifetime;
  if (framework::Status retry = check_duration_setting(
          "MysqlServer_RetryDelay", s.MysqlServer_RetryDelay, kMostRetryDelay, "milliseconds");
      retry.failed())
    return retry;
  // Has to come before check_mysql_tls. Read has turned a misspelt mode into Off, so with a CA
  // file set that check would complain that TLS is off instead of naming the bad mode.
  if (framework::Result<MysqlTls> mode = parse_mysql_tls(file.text("MysqlServer_TLS"));
      mode.failed())
    return mode.status();
  if (framework::Status mysql = check_mysql_tls(s); mysql.failed()) return mysql;
  if (framework::Result<log::Level> level = parse_log_level(file.text("loglevel")); level.failed())
    return level.status();
  if (framework::Result<log::Format> format = parse_log_format(file.text("logformat"));
      format.failed())
    return format.status();
  if (framework::Status nats =
          both_or_none("NatsServer_Cert", s.NatsServer_Cert, "NatsServer_Key", s.NatsServer_Key);
      nats.failed())
    return nats;

  if (framework::Result<std::vector<std::string>> origins =
          parse_cors_origins(file.text("corsorigins"));
      origins.failed())
    return origins.status();
  return s;
}

// Gives the checked settings or the reason for which start-up should stop. It also sets the
// console's output, so messages written before it ends may still have the earlier form.
framework::Result<Settings> Init(const char* argv0) {
  Environment environment;
  framework::Result<std::string> dir = work_dir();
  if (dir.failed()) return dir.status();
  environment.work_dir = std::move(dir).value();
  // Needs work_dir already filled in, because a relative argv0 is resolved against it.
  environment.program_dir = program_dir(argv0, environment.work_dir);
  const char* preset = std::getenv(kRunModeVariable);
  // An unset variable and an empty one mean the same; the test is needed because a string must not
  // be made from a null pointer.
  environment.run_mode_preset = preset == nullptr ? "" : preset;

  Loaded loaded = Load(environment);
  // Called once on each way out after Load, so the warning is written whether or not the settings
  // are good. It does nothing when conf/app.conf was parsed.
  const auto warn = [&loaded] {
    if (!loaded.warning.failed()) return;
    log::entry(log::Level::Warning,
               log::with_args(
                   "init global config instance failed. If you donot use this, just ignore it. ",
                   loaded.warning.message()));
  };
  if (loaded.error.failed()) {
    warn();
    return loaded.error;
  }
  framework::Result<Settings> filled = Fill(loaded.file);
  // The console's level and form hold from the reader's own warning on, which is still written
  // before source locations are on.
  if (!filled.failed()) log::set_output({filled.value().LogLevel, filled.value().LogFormat});
  warn();
  if (filled.failed()) return filled;
  // Stays off when the service runs without a settings file.
  if (!loaded.path.empty()) log::set_source_locations(true);
  return filled;
}

// --- corsorigins ---------------------------------------------------------------------------

namespace {

// Upper case is left out on purpose: origin_fault tests for it beforehand to give a message of its
// own.
bool is_host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// The dot allows an address that ends in IPv4 form, such as ::ffff:127.0.0.1. Hex digits have to
// be lower case, the form browsers send.
bool is_ipv6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
}

// What keeps entry from being an origin as a browser sends it; "" when it is one.
std::string_view origin_fault(std::string_view entry) {
  // The messages returned are string literals, so the view stays valid after the call.
  // default_port is kept as text to be compared with the port as written.
  std::string_view rest;
  std::string_view default_port;
  if (entry.starts_with("http://")) {
    rest = entry.substr(7);
    default_port = "80";
  } else if (entry.starts_with("https://")) {
    rest = entry.substr(8);
    default_port = "443";
  } else {
    return "it does not begin with http:// or https://";
  }
  const std::size_t after = rest.find_first_of("/?#");
  if (after != std::string_view::npos) return "an origin ends after the host and port: no path";
  if (rest.find('@') != std::string_view::npos) return "an origin has no user name or password";
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8081" gives the host "[::1]", the tail ":8081" and the port "8081".
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return "the IPv6 address has no closing ]";
    host = rest.substr(0, close + 1);
    const std::string_view tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (!tail.starts_with(':')) return "only :port may follow the host";
      port = tail.substr(1);
      if (port.empty()) return "the port is empty";
    }
    const std::string_view address = host.substr(1, host.size() - 2);
    if (address.empty()) return "the IPv6 address is empty";
    for (char c : address) {
      if (!is_ipv6_char(c)) return "the IPv6 address has a character a browser never sends there";
    }
  } else {
    // Splits at the first colon. In "a:b:1" the port becomes "b:1", which the digit check below
    // then refuses.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return "the port is empty";
    }
    if (host.empty()) return "the host is empty";
    for (char c : host) {
      if (c >= 'A' && c <= 'Z') return "a browser sends the host in lower case";
      if (!is_host_name_char(c)) return "the host has a character a host name cannot have";
    }
  }
  if (!port.empty()) {
    // Five digits at most keep the value at 99999 or less, so the sum cannot overflow. Refusing a
    // leading zero rules out port 0 and spellings such as "080".
    if (port.size() > 5 || port.starts_with('0')) return "the port is not a number from 1 to 65535";
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return "the port is not a number from 1 to 65535";
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return "the port is not a number from 1 to 65535";
    if (port == default_port) return "a browser leaves out the scheme's own port";
  }
  return {};
}

// The result is a view into text and is valid only as long as that is.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Keeps the origins in the order written, repeated ones included. One bad entry fails the whole
// list, so none is dropped unnoticed.
framework::Result<std::vector<std::string>> parse_cors_origins(std::string_view text) {
  std::vector<std::string> origins;
  // A missing or blank setting gives an empty list, which is a valid result; only a list with
  // something in it can have an empty entry.
  if (trimmed(text).empty()) return origins;
  constexpr std::string_view kHow =
      ": write each origin as scheme://host[:port], for example https://app.example.com or "
      "http://127.0.0.1:8081, separated by commas";
  std::string_view rest = text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a comma the length is npos, and substr then takes all that is left.
    const std::string_view entry = trimmed(rest.substr(0, comma));
    // Catches "a,,b" and also a comma at the end, after which rest is empty and the loop runs once
    // more.
    if (entry.empty()) {
      return framework::Status::failure("corsorigins has an empty entry" + std::string(kHow));
    }
    if (entry == "*" || entry == "null") {
      return framework::Status::failure(
          "corsorigins cannot list " + std::string(entry) +
          ": the pages of any site would read the answers with the user's cookies" +
          std::string(kHow));
    }
    if (const std::string_view fault = origin_fault(entry); !fault.empty()) {
      return framework::Status::failure("corsorigins entry " + log::escape_controls(entry) +
                                        " is not an origin (" + std::string(fault) + ")" +
                                        std::string(kHow));
    }
    // Copies the entry, since the view points into the caller's text, which may be a temporary.
    origins.emplace_back(entry);
    // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut off
    // and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return origins;
}

}  // namespace conf
