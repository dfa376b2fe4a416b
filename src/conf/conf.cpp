#include "conf/conf.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "framework/log/console.hpp"
#include "framework/log/stop.hpp"

namespace conf {

int64_t HTTPPort = 0;
std::string AppName;
std::string MysqlServer_UrlPort;
std::string MysqlServer_Database;
std::string MysqlServer_Username;
std::string MysqlServer_Password;
int64_t MysqlServer_MaxIdleConnections = 0;
int64_t MysqlServer_MaxOpenConnections = 0;
int64_t MysqlServer_MaxRunningStatements = 0;
int64_t MysqlServer_MaxQueueWait = 5000;
std::string NatsServer_Url;
int64_t ReadHeaderTimeout = 30;
int64_t IOTimeout = 60;
int64_t IdleTimeout = 120;
int64_t DrainTimeout = 10;
int64_t AdminPort = 0;
std::string AdminAddr = "127.0.0.1";
MysqlTls MysqlServer_TLS = MysqlTls::Off;
std::string MysqlServer_CA;
std::string MysqlServer_Cert;
std::string MysqlServer_Key;
std::string NatsServer_CA;
std::string NatsServer_Cert;
std::string NatsServer_Key;
int64_t NatsServer_PingInterval = 120;
int64_t NatsServer_MaxPingsOut = 2;

namespace {

namespace config = framework::config;
namespace log = framework::log;

constexpr std::string_view kDefaultRunMode = "prod";

// Only "does not exist" means absent: anything else (no permission on the way, a directory)
// counts as a file that is there and must then be read.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string work_dir_or_stop() {
  std::string dir(256, '\0');
  while (::getcwd(dir.data(), dir.size()) == nullptr) {
    if (errno != ERANGE) log::stop(std::string("getwd: ") + std::strerror(errno));
    dir.resize(dir.size() * 2);
  }
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

constexpr std::string_view kMysqlTlsValues = "off, required, verify_ca or verify_identity";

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
  if (cert.empty() == key.empty()) return {};
  const std::string_view set = cert.empty() ? key_key : cert_key;
  const std::string_view missing = cert.empty() ? cert_key : key_key;
  return framework::Status::failure(std::string(set) + " is set but " + std::string(missing) +
                                    " is not: a client certificate needs both; set " +
                                    std::string(missing) + " or remove " + std::string(set));
}

// The database's files must be read by the mode chosen, so that none is silently left unused.
framework::Status check_mysql_tls() {
  if (MysqlServer_TLS == MysqlTls::Off) {
    const std::pair<std::string_view, const std::string*> files[] = {
        {"MysqlServer_CA", &MysqlServer_CA},
        {"MysqlServer_Cert", &MysqlServer_Cert},
        {"MysqlServer_Key", &MysqlServer_Key}};
    for (const auto& [key, value] : files) {
      if (value->empty()) continue;
      return framework::Status::failure(
          std::string(key) + " is set but MysqlServer_TLS is off: set MysqlServer_TLS to " +
          "required, verify_ca or verify_identity, or remove " + std::string(key));
    }
    return {};
  }
  if (MysqlServer_TLS == MysqlTls::Required && !MysqlServer_CA.empty()) {
    return framework::Status::failure(
        "MysqlServer_CA is set but MysqlServer_TLS = required does not check the server's "
        "certificate: set MysqlServer_TLS to verify_ca or verify_identity, or remove "
        "MysqlServer_CA");
  }
  return both_or_none("MysqlServer_Cert", MysqlServer_Cert, "MysqlServer_Key", MysqlServer_Key);
}

// A setting of the NATS client's pings: an integer from 1 to `most`; written as anything else,
// it keeps the default (as every integer setting does), but an integer out of range stops.
framework::Status check_ping_setting(std::string_view key, int64_t value, int64_t most,
                                     std::string_view what, int64_t fallback) {
  if (value >= 1 && value <= most) return {};
  return framework::Status::failure(std::string(key) + " = " + std::to_string(value) + " is not " +
                                    std::string(what) + ": write a number from 1 to " +
                                    std::to_string(most) +
                                    " (without the key: " + std::to_string(fallback) + ")");
}

}  // namespace

framework::Result<MysqlTls> parse_mysql_tls(std::string_view text) {
  const std::string value = lower(text);
  if (value.empty() || value == "off") return MysqlTls::Off;
  if (value == "required") return MysqlTls::Required;
  if (value == "verify_ca") return MysqlTls::VerifyCa;
  if (value == "verify_identity") return MysqlTls::VerifyIdentity;
  return framework::Status::failure("MysqlServer_TLS = " + log::escape_controls(text) +
                                    " is not a TLS mode: write " + std::string(kMysqlTlsValues));
}

Settings::Settings(config::Ini ini, std::string run_mode)
    : ini_(std::move(ini)), run_mode_(std::move(run_mode)) {}

std::string Settings::text(std::string_view key) const {
  std::string preferred = ini_.text(run_mode_ + "::" + std::string(key));
  if (!preferred.empty()) return preferred;
  return ini_.text(key);
}

int64_t Settings::integer(std::string_view key) const {
  config::IniInteger preferred = ini_.integer(run_mode_ + "::" + std::string(key));
  if (preferred.valid) return preferred.value;
  return ini_.integer(key).value;
}

int64_t Settings::integer_or(std::string_view key, int64_t fallback) const {
  config::IniInteger preferred = ini_.integer(run_mode_ + "::" + std::string(key));
  if (preferred.valid) return preferred.value;
  config::IniInteger plain = ini_.integer(key);
  return plain.valid ? plain.value : fallback;
}

std::string reading_run_mode(const config::Ini& ini, std::string_view preset) {
  if (!preset.empty()) return std::string(preset);
  std::string from_file = Settings(ini, std::string(kDefaultRunMode)).text("runmode");
  if (!from_file.empty()) return from_file;
  return std::string(kDefaultRunMode);
}

std::string settings_file_name(std::string_view preset) {
  if (preset.empty()) return "app.conf";
  return std::string(preset) + ".app.conf";
}

std::string program_dir(const char* argv0, std::string_view work_dir) {
  std::string dir = config::dir_of(argv0 == nullptr ? "" : argv0);
  if (dir.starts_with('/')) return dir;
  return config::join_path(work_dir, dir);
}

std::string find_settings_file(std::string_view name, std::string_view work_dir,
                               std::string_view program_dir) {
  for (std::string_view base : {work_dir, program_dir}) {
    std::string path = config::join_path(config::join_path(base, "conf"), name);
    if (exists(path)) return path;
  }
  return {};
}

Loaded Load(const Environment& environment) {
  Loaded loaded;
  config::Ini attempt;
  loaded.warning = attempt.parse_file("conf/app.conf");

  loaded.path = find_settings_file(settings_file_name(environment.run_mode_preset),
                                   environment.work_dir, environment.program_dir);
  config::Ini ini;
  if (!loaded.path.empty()) {
    loaded.error = ini.parse_file(loaded.path);
    if (loaded.error.failed()) return loaded;
  }
  std::string run_mode = reading_run_mode(ini, environment.run_mode_preset);
  loaded.settings = Settings(std::move(ini), std::move(run_mode));
  return loaded;
}

framework::Status Fill(const Settings& settings) {
  HTTPPort = settings.integer("httpport");
  AppName = settings.text("appname");
  MysqlServer_UrlPort = settings.text("MysqlServer_UrlPort");
  MysqlServer_Database = settings.text("MysqlServer_Database");
  MysqlServer_Username = settings.text("MysqlServer_Username");
  MysqlServer_Password = settings.text("MysqlServer_Password");
  MysqlServer_MaxIdleConnections = settings.integer("MysqlServer_MaxIdleConnections");
  MysqlServer_MaxOpenConnections = settings.integer("MysqlServer_MaxOpenConnections");
  MysqlServer_MaxRunningStatements = settings.integer_or("MysqlServer_MaxRunningStatements", 0);
  MysqlServer_MaxQueueWait = settings.integer_or("MysqlServer_MaxQueueWait", 5000);
  NatsServer_Url = settings.text("NatsServer_Url");
  ReadHeaderTimeout = settings.integer_or("readheadertimeout", 30);
  IOTimeout = settings.integer_or("iotimeout", 60);
  IdleTimeout = settings.integer_or("idletimeout", 120);
  DrainTimeout = settings.integer_or("draintimeout", 10);
  AdminPort = settings.integer_or("adminport", 0);
  AdminAddr = settings.text("adminaddr");
  if (AdminAddr.empty()) AdminAddr = "127.0.0.1";

  framework::Result<MysqlTls> mode = parse_mysql_tls(settings.text("MysqlServer_TLS"));
  MysqlServer_TLS = mode.ok() ? mode.value() : MysqlTls::Off;
  MysqlServer_CA = settings.text("MysqlServer_CA");
  MysqlServer_Cert = settings.text("MysqlServer_Cert");
  MysqlServer_Key = settings.text("MysqlServer_Key");
  NatsServer_CA = settings.text("NatsServer_CA");
  NatsServer_Cert = settings.text("NatsServer_Cert");
  NatsServer_Key = settings.text("NatsServer_Key");
  NatsServer_PingInterval = settings.integer_or("NatsServer_PingInterval", 120);
  NatsServer_MaxPingsOut = settings.integer_or("NatsServer_MaxPingsOut", 2);
  if (framework::Status pings =
          check_ping_setting("NatsServer_PingInterval", NatsServer_PingInterval, 86400,
                             "a ping interval in seconds", 120);
      pings.failed())
    return pings;
  if (framework::Status pings = check_ping_setting("NatsServer_MaxPingsOut", NatsServer_MaxPingsOut,
                                                   1000, "a count of unanswered pings", 2);
      pings.failed())
    return pings;
  if (mode.failed()) return mode.status();
  if (framework::Status mysql = check_mysql_tls(); mysql.failed()) return mysql;
  return both_or_none("NatsServer_Cert", NatsServer_Cert, "NatsServer_Key", NatsServer_Key);
}

void Init(const char* argv0) {
  Environment environment;
  environment.work_dir = work_dir_or_stop();
  environment.program_dir = program_dir(argv0, environment.work_dir);
  const char* preset = std::getenv(kRunModeVariable);
  environment.run_mode_preset = preset == nullptr ? "" : preset;

  Loaded loaded = Load(environment);
  if (loaded.warning.failed()) {
    log::entry(log::Level::Warning,
               log::with_args(
                   "init global config instance failed. If you donot use this, just ignore it. ",
                   loaded.warning.message()));
  }
  if (loaded.error.failed()) log::stop(loaded.error.message());
  if (!loaded.path.empty()) log::set_source_locations(true);
  if (framework::Status filled = Fill(loaded.settings); filled.failed())
    log::stop(filled.message());
}

}  // namespace conf
