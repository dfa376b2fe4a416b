/*
 * Checks how settings text becomes a conf::Settings and how the settings file is found. Most tests
 * go through settings_of, which parses the text, settles the run mode and wraps both in a
 * SettingsFile. That object is then asked for single keys, or turned into Settings by conf::Read,
 * which does not reject bad values, or by conf::Fill, which returns a failure with a message for
 * them. The ConfFiles tests at the end write real files and call conf::Load; they change the
 * working directory of the whole process, so they must not run beside other tests in the same
 * process.
 */
#include "conf/conf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <cstdlib>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using framework::config::Ini;
namespace fs = std::filesystem;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The run mode is worked out in its own statement because it reads ini, which the next line moves
// from; in one call the order of the two arguments would not be fixed. A parse failure is recorded
// with EXPECT, since ASSERT cannot be used in a function that returns a value, and the test then
// goes on with what was parsed.
conf::SettingsFile settings_of(const std::string& text, const std::string& preset = "") {
  Ini ini;
  framework::Status r = ini.parse_text(text, ".");
  EXPECT_TRUE(r.ok()) << r.message();
  std::string run_mode = conf::reading_run_mode(ini, preset);
  return conf::SettingsFile(std::move(ini), run_mode);
}

// One lookup of httpport. An empty preset means that none was given, so the file's own runmode
// key, or else prod, decides the section.
struct IntegerCase {
  // Becomes part of the test's name, so it has to be unique within the suite and made of letters,
  // digits and underscores.
  const char* name;
  std::string file;
  std::string preset;
  int64_t httpport;
};

class ConfInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ConfInteger, HttpPort) {
  const IntegerCase& c = GetParam();
  EXPECT_EQ(settings_of(c.file, c.preset).integer("httpport"), c.httpport);
}

// Three different ports, so the number returned tells which section answered: 9000 the default
// one, 9001 prod, 9002 dev. The text starts in the default section, and a runmode line put in
// front of it therefore lands there too.
const std::string kThreeSections =
    "httpport = 9000\n[prod]\nhttpport = 9001\n[dev]\nhttpport = 9002\n";

// The section of the run mode is tried first and the default section second; if neither has a
// usable integer the result is 0, the same as for a missing key. Overflow is treated differently
// in the two: 9223372036854775808 under [prod] counts as invalid and falls through to 9000, or to
// 0 with no default, while in the default section it is clamped to kMax, and a value below the
// range to kMin.
INSTANTIATE_TEST_SUITE_P(
    Preference, ConfInteger,
    ::testing::Values(
        IntegerCase{"default_section", "httpport = 9000", "", 9000},
        IntegerCase{"upper_case_key", "HTTPPORT = 9000", "", 9000},
        IntegerCase{"prod_without_run_mode", kThreeSections, "", 9001},
        IntegerCase{"runmode_key_picks_dev", "runmode = dev\n" + kThreeSections, "", 9002},
        IntegerCase{"preset_over_runmode_key", "runmode = prod\n" + kThreeSections, "dev", 9002},
        IntegerCase{"preset_is_compared_lower_cased", kThreeSections, "DEV", 9002},
        IntegerCase{"preset_without_section", kThreeSections, "test", 9000},
        IntegerCase{"upper_case_section", "httpport = 9000\n[PROD]\nhttpport = 9001", "", 9001},
        IntegerCase{"negative_run_mode_value", "httpport = 9000\n[prod]\nhttpport = -1", "", -1},
        IntegerCase{"invalid_run_mode_value_falls_through",
                    "httpport = 9000\n[prod]\nhttpport = 80a", "", 9000},
        IntegerCase{"empty_run_mode_value_falls_through", "httpport = 9000\n[prod]\nhttpport =", "",
                    9000},
        IntegerCase{"run_mode_overflow_falls_through",
                    "httpport = 9000\n[prod]\nhttpport = 9223372036854775808", "", 9000},
        IntegerCase{"run_mode_overflow_is_not_saturated", "[prod]\nhttpport = 9223372036854775808",
                    "", 0},
        IntegerCase{"default_overflow_saturates_high", "httpport = 9223372036854775808", "", kMax},
        IntegerCase{"default_overflow_saturates_low", "httpport = -9223372036854775809", "", kMin},
        IntegerCase{"trailing_letter", "httpport = 80a", "", 0},
        IntegerCase{"hexadecimal", "httpport = 0x50", "", 0},
        IntegerCase{"inner_space", "httpport = 8 0", "", 0},
        IntegerCase{"empty", "httpport =", "", 0},
        IntegerCase{"quoted_digits", "httpport = \"8080\"", "", 8080},
        IntegerCase{"missing", "appname = x", "", 0}),
    [](const ::testing::TestParamInfo<IntegerCase>& info) { return std::string(info.param.name); });

// One lookup of appname without a preset, so the run mode can come from the text alone.
struct TextCase {
  const char* name;
  std::string file;
  std::string appname;
};

class ConfText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ConfText, AppName) {
  EXPECT_EQ(settings_of(GetParam().file).text("appname"), GetParam().appname);
}

// An empty value in the run mode's section counts as absent and the default section answers. In
// runmode_key_in_prod_section the runmode key is itself found under [prod], and it moves the later
// lookups to [dev], where appname is d.
INSTANTIATE_TEST_SUITE_P(
    Preference, ConfText,
    ::testing::Values(TextCase{"prod_value", "appname = registry\n[prod]\nappname = p", "p"},
                      TextCase{"empty_prod_value_falls_back",
                               "appname = registry\n[prod]\nappname =", "registry"},
                      TextCase{"dev_ignored_without_run_mode",
                               "appname = registry\n[dev]\nappname = d", "registry"},
                      TextCase{"runmode_key_any_case",
                               "RunMode = dev\nappname = registry\n[dev]\nappname = d", "d"},
                      TextCase{"runmode_key_in_prod_section",
                               "[prod]\nrunmode = dev\n[dev]\nappname = d", "d"},
                      TextCase{"missing", "httpport = 1", ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

TEST(ConfRunMode, PresetThenFileThenProd) {
  struct Case {
    std::string file, preset, run_mode;
  };
  // The preset wins over the file, the file over the built-in prod. An empty runmode key is the
  // same as no key, so it gives prod and not an empty mode.
  const Case cases[] = {
      {"", "", "prod"},
      {"runmode = dev", "", "dev"},
      {"runmode = dev", "test", "test"},
      {"runmode =", "", "prod"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settings_of(c.file, c.preset).run_mode(), c.run_mode) << c.file << " / " << c.preset;
  }
  // The preset also changes which file is looked for: it is put before the usual name with a dot,
  // and no preset leaves app.conf.
  EXPECT_EQ(conf::settings_file_name(""), "app.conf");
  EXPECT_EQ(conf::settings_file_name("dev"), "dev.app.conf");
}

TEST(ConfFill, NineSettingsFromTheirKeys) {
  ::setenv("CONF_TEST_NATS_ADDR", "127.0.0.1:4222", 1);
  // Key names match in any letter case, and the value under [prod] replaces the first httpport.
  // The quotes around the password keep =, ; and # as part of the value. The ${name||default} form
  // takes the environment variable, which is why it is set before the text is read.
  framework::Result<conf::Settings> filled = conf::Fill(
      settings_of("APPNAME = registry\nhttpport = 8080\n"
                  "mysqlserver_urlport = db:3306\nMysqlServer_Database = reg\n"
                  "MysqlServer_Username = u\nMysqlServer_Password = \"p=w;#\"\n"
                  "MysqlServer_MaxIdleConnections = 3\nMYSQLSERVER_MAXOPENCONNECTIONS = -1\n"
                  "MysqlServer_MaxRunningStatements = 48\nMysqlServer_MaxQueueWait = 750\n"
                  "NatsServer_Url = ${CONF_TEST_NATS_ADDR||fallback}\n"
                  "[prod]\nhttpport = 8081\n"));
  ASSERT_TRUE(filled.ok());
  // Refers into filled, so every check through it has to come before filled is assigned again
  // further down.
  const conf::Settings& s = filled.value();
  EXPECT_EQ(s.HTTPPort, 8081);
  EXPECT_EQ(s.AppName, "registry");
  EXPECT_EQ(s.MysqlServer_UrlPort, "db:3306");
  EXPECT_EQ(s.MysqlServer_Database, "reg");
  EXPECT_EQ(s.MysqlServer_Username, "u");
  EXPECT_EQ(s.MysqlServer_Password, "p=w;#");
  EXPECT_EQ(s.MysqlServer_MaxIdleConnections, 3);
  EXPECT_EQ(s.MysqlServer_MaxOpenConnections, -1);
  EXPECT_EQ(s.MysqlServer_MaxRunningStatements, 48);
  EXPECT_EQ(s.MysqlServer_MaxQueueWait, 750);
  EXPECT_EQ(s.NatsServer_Url, "127.0.0.1:4222");

  ::unsetenv("CONF_TEST_NATS_ADDR");
  // With the variable gone, the same line yields the text after the two bars. The settings without
  // a key show their defaults: zero or empty for those checked, except the queue wait, which is
  // 5000.
  filled = conf::Fill(settings_of("NatsServer_Url = ${CONF_TEST_NATS_ADDR||fallback}"));
  ASSERT_TRUE(filled.ok());
  const conf::Settings& fallback = filled.value();
  EXPECT_EQ(fallback.NatsServer_Url, "fallback");
  EXPECT_EQ(fallback.HTTPPort, 0);
  EXPECT_EQ(fallback.AppName, "");
  EXPECT_EQ(fallback.MysqlServer_Password, "");
  EXPECT_EQ(fallback.MysqlServer_MaxOpenConnections, 0);
  EXPECT_EQ(fallback.MysqlServer_MaxRunningStatements, 0);
  EXPECT_EQ(fallback.MysqlServer_MaxQueueWait, 5000);

  // A SettingsFile built from nothing stands for having no file at all; it fills without a
  // failure, so running with no settings is not an error at this stage.
  filled = conf::Fill(conf::SettingsFile());
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled.value().NatsServer_Url, "");
}

// Every value of MysqlServer_TLS: the four modes in any letter case, empty or absent for off;
// anything else names the setting, the value written and the values allowed.
TEST(ConfMysqlTls, ModesAndBadValues) {
  // The mode column holds what Read gives, and the error column the complete message of Fill.
  struct Case {
    std::string file;
    conf::MysqlTls mode;
    std::string error;  // empty: accepted
  };
  const std::string allowed = "write off, required, verify_ca or verify_identity";
  // Letter case is ignored but the spelling is not: verify-ca with a hyphen is refused. The whole
  // value is compared, so verify_identity x does not pass on its first word. Common switch words
  // such as on and true are refused too, not mapped to a mode.
  const Case cases[] = {
      {"", conf::MysqlTls::Off, ""},
      {"MysqlServer_TLS =", conf::MysqlTls::Off, ""},
      {"MysqlServer_TLS = off", conf::MysqlTls::Off, ""},
      {"MysqlServer_TLS = OFF", conf::MysqlTls::Off, ""},
      {"MysqlServer_TLS = required", conf::MysqlTls::Required, ""},
      {"mysqlserver_tls = Verify_CA", conf::MysqlTls::VerifyCa, ""},
      {"MysqlServer_TLS = verify_identity", conf::MysqlTls::VerifyIdentity, ""},
      {"MysqlServer_TLS = \"verify_ca\"", conf::MysqlTls::VerifyCa, ""},
      {"MysqlServer_TLS = off\n[prod]\nMysqlServer_TLS = required", conf::MysqlTls::Required, ""},
      {"MysqlServer_TLS = on", conf::MysqlTls::Off,
       "MysqlServer_TLS = on is not a TLS mode: " + allowed},
      {"MysqlServer_TLS = true", conf::MysqlTls::Off,
       "MysqlServer_TLS = true is not a TLS mode: " + allowed},
      {"MysqlServer_TLS = verify-ca", conf::MysqlTls::Off,
       "MysqlServer_TLS = verify-ca is not a TLS mode: " + allowed},
      {"MysqlServer_TLS = verify_identity x", conf::MysqlTls::Off,
       "MysqlServer_TLS = verify_identity x is not a TLS mode: " + allowed},
  };
  for (const Case& c : cases) {
    const framework::Result<conf::Settings> filled = conf::Fill(settings_of(c.file));
    EXPECT_EQ(filled.message(), c.error) << c.file;
    EXPECT_EQ(filled.ok(), c.error.empty()) << c.file;
    // Read turns an unknown mode into Off without saying so. The failure from Fill is therefore
    // what keeps a misspelt mode from being taken as off, and code that uses Read alone does not
    // get that protection.
    EXPECT_EQ(conf::Read(settings_of(c.file)).MysqlServer_TLS, c.mode) << c.file;
  }
  EXPECT_EQ(conf::parse_mysql_tls("VERIFY_IDENTITY").value(), conf::MysqlTls::VerifyIdentity);
  // The escape byte comes back as the four visible characters \x1b, so a control character in the
  // file does not reach the terminal or log that shows the message.
  EXPECT_EQ(conf::parse_mysql_tls("on\x1b").message(),
            "MysqlServer_TLS = on\\x1b is not a TLS mode: " + allowed);
}

// The files of TLS: read into their settings; a file no mode reads, or a certificate without
// its key, is a start-up error that names both settings concerned.
TEST(ConfMysqlTls, FilesMustBeUsedByTheMode) {
  struct Case {
    std::string file;
    std::string error;  // a part of the failure; empty: accepted
  };
  // A CA file needs a mode that checks the server's certificate, so required refuses it, yet
  // required accepts a client certificate with its key. With TLS off, a lone key is reported as
  // unused because of the mode, not as lacking its certificate: the mode is checked first. The
  // NATS settings have no mode, so there a CA file alone is fine and only the pairing of
  // certificate and key is checked.
  const Case cases[] = {
      {"MysqlServer_TLS = verify_ca\nMysqlServer_CA = /etc/ca.pem", ""},
      {"MysqlServer_TLS = verify_identity\nMysqlServer_CA = ca.pem\nMysqlServer_Cert = c.pem\n"
       "MysqlServer_Key = k.pem",
       ""},
      {"MysqlServer_TLS = required\nMysqlServer_Cert = c.pem\nMysqlServer_Key = k.pem", ""},
      {"MysqlServer_CA = ca.pem",
       "MysqlServer_CA is set but MysqlServer_TLS is off: set MysqlServer_TLS to required, "
       "verify_ca or verify_identity, or remove MysqlServer_CA"},
      {"MysqlServer_TLS = off\nMysqlServer_Key = k.pem",
       "MysqlServer_Key is set but MysqlServer_TLS is off"},
      {"MysqlServer_TLS = required\nMysqlServer_CA = ca.pem",
       "MysqlServer_CA is set but MysqlServer_TLS = required does not check the server's "
       "certificate: set MysqlServer_TLS to verify_ca or verify_identity, or remove "
       "MysqlServer_CA"},
      {"MysqlServer_TLS = verify_ca\nMysqlServer_Cert = c.pem",
       "MysqlServer_Cert is set but MysqlServer_Key is not: a client certificate needs both; set "
       "MysqlServer_Key or remove MysqlServer_Cert"},
      {"MysqlServer_TLS = verify_ca\nMysqlServer_Key = k.pem",
       "MysqlServer_Key is set but MysqlServer_Cert is not"},
      {"NatsServer_CA = ca.pem", ""},
      {"NatsServer_Cert = c.pem\nNatsServer_Key = k.pem", ""},
      {"NatsServer_Cert = c.pem",
       "NatsServer_Cert is set but NatsServer_Key is not: a client certificate needs both; set "
       "NatsServer_Key or remove NatsServer_Cert"},
      {"NatsServer_Key = k.pem", "NatsServer_Key is set but NatsServer_Cert is not"},
  };
  for (const Case& c : cases) {
    const framework::Result<conf::Settings> filled = conf::Fill(settings_of(c.file));
    EXPECT_EQ(filled.ok(), c.error.empty()) << c.file << ": " << filled.message();
    // An accepted case has an empty error, which is found in any message, so this line proves
    // nothing for it; the check of ok() above is the one that counts there.
    EXPECT_NE(filled.message().find(c.error), std::string::npos) << c.file;
  }

  // Valid files are read back one by one, with a different name in each setting so that a mix-up
  // between two keys would show. The quoted path keeps its inner space.
  framework::Result<conf::Settings> filled =
      conf::Fill(settings_of("MysqlServer_TLS = verify_identity\n"
                             "MysqlServer_CA = \"/etc/db ca.pem\"\n"
                             "MysqlServer_Cert = c.pem\nMysqlServer_Key = k.pem\n"
                             "NatsServer_CA = n-ca.pem\nNatsServer_Cert = n.pem\n"
                             "NatsServer_Key = n.key\n"));
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled.value().MysqlServer_CA, "/etc/db ca.pem");
  EXPECT_EQ(filled.value().MysqlServer_Cert, "c.pem");
  EXPECT_EQ(filled.value().MysqlServer_Key, "k.pem");
  EXPECT_EQ(filled.value().NatsServer_CA, "n-ca.pem");
  EXPECT_EQ(filled.value().NatsServer_Cert, "n.pem");
  EXPECT_EQ(filled.value().NatsServer_Key, "n.key");

  filled = conf::Fill(conf::SettingsFile());
  ASSERT_TRUE(filled.ok());
  EXPECT_EQ(filled.value().MysqlServer_TLS, conf::MysqlTls::Off);
  EXPECT_EQ(filled.value().MysqlServer_CA, "");
  EXPECT_EQ(filled.value().NatsServer_Key, "");
}

// The NATS client's pings: 120 s and 2 without the keys (or with values that are not integers,
// as for every integer setting); an integer out of range stops start-up and says what to write.
TEST(ConfNatsPings, DefaultsValuesAndRanges) {
  // The two numbers are what Read returns, also for the cases that Fill refuses.
  struct Case {
    std::string file;
    int64_t interval, max_out;
    std::string error;  // empty: accepted
  };
  const std::string interval_range = "write a number from 1 to 86400 (without the key: 120)";
  const std::string count_range = "write a number from 1 to 1000 (without the key: 2)";
  // The kind of mistake decides the outcome. A value that is no integer, such as 5s, is ignored
  // and the default of 120 applies without a message; an integer outside the range, such as 0 or
  // 86401, is a failure. Both ends of each range are accepted: 1 and 86400 for the interval, 1 and
  // 1000 for the count.
  const Case cases[] = {
      {"", 120, 2, ""},
      {"NatsServer_PingInterval = 5\nNatsServer_MaxPingsOut = 2", 5, 2, ""},
      {"natsserver_pinginterval = 86400\nNATSSERVER_MAXPINGSOUT = 1000", 86400, 1000, ""},
      {"NatsServer_PingInterval = 1\nNatsServer_MaxPingsOut = 1", 1, 1, ""},
      {"NatsServer_PingInterval = 5s\nNatsServer_MaxPingsOut = two", 120, 2, ""},
      {"NatsServer_PingInterval = 300\n[prod]\nNatsServer_PingInterval = 10", 10, 2, ""},
      {"NatsServer_PingInterval = 0", 0, 2,
       "NatsServer_PingInterval = 0 is not a ping interval in seconds: " + interval_range},
      {"NatsServer_PingInterval = -5", -5, 2,
       "NatsServer_PingInterval = -5 is not a ping interval in seconds: " + interval_range},
      {"NatsServer_PingInterval = 86401", 86401, 2,
       "NatsServer_PingInterval = 86401 is not a ping interval in seconds: " + interval_range},
      {"NatsServer_MaxPingsOut = 0", 120, 0,
       "NatsServer_MaxPingsOut = 0 is not a count of unanswered pings: " + count_range},
      {"NatsServer_MaxPingsOut = 1001", 120, 1001,
       "NatsServer_MaxPingsOut = 1001 is not a count of unanswered pings: " + count_range},
  };
  for (const Case& c : cases) {
    const framework::Result<conf::Settings> filled = conf::Fill(settings_of(c.file));
    EXPECT_EQ(filled.message(), c.error) << c.file;
    EXPECT_EQ(filled.ok(), c.error.empty()) << c.file;
    // Read hands back the number as written, even 86401 or -5, without clamping it or using the
    // default. Whoever needs a value in range has to go through Fill first.
    const conf::Settings read = conf::Read(settings_of(c.file));
    EXPECT_EQ(read.NatsServer_PingInterval, c.interval) << c.file;
    EXPECT_EQ(read.NatsServer_MaxPingsOut, c.max_out) << c.file;
  }
  ASSERT_TRUE(conf::Fill(conf::SettingsFile()).ok());
}

// The drain delay, the connections' lifetime and the retry delay: none without the keys (or
// with values that are not integers, as for every integer setting); an integer out of range stops
// start-up and says what to write.
TEST(ConfDelays, DefaultsValuesAndRanges) {
  // The drain delay and the lifetime are in seconds, the retry delay in milliseconds; the messages
  // for bad values name the unit.
  struct Case {
    std::string file;
    int64_t drain_delay, lifetime, retry_delay;
    std::string error;  // empty: accepted
  };
  // Zero is a valid value here and means the same as no key. Unit suffixes are not understood: 5m
  // is not five minutes but no integer at all, and reads as 0 without a failure. The longest
  // lifetime, 31536000, is 365 days of 86400 seconds. A value under [prod] replaces one setting
  // and leaves the others from the default section in place.
  const Case cases[] = {
      {"", 0, 0, 0, ""},
      {"draindelay = 0\nMysqlServer_ConnMaxLifetime = 0\nMysqlServer_RetryDelay = 0", 0, 0, 0, ""},
      {"draindelay = 15\nMysqlServer_ConnMaxLifetime = 300\nMysqlServer_RetryDelay = 500", 15, 300,
       500, ""},
      {"DrainDelay = 3600\nmysqlserver_connmaxlifetime = 31536000\nmysqlserver_retrydelay = "
       "60000",
       3600, 31536000, 60000, ""},
      {"draindelay = 15s\nMysqlServer_ConnMaxLifetime = 5m\nMysqlServer_RetryDelay = 1s", 0, 0, 0,
       ""},
      {"draindelay = 5\nMysqlServer_ConnMaxLifetime = 1\n[prod]\ndraindelay = 20", 20, 1, 0, ""},
      {"draindelay = -1", -1, 0, 0,
       "draindelay = -1 is not a number of seconds from 0 to 3600: write one (0 or no key: none)"},
      {"draindelay = 3601", 3601, 0, 0,
       "draindelay = 3601 is not a number of seconds from 0 to 3600: write one (0 or no key: "
       "none)"},
      {"MysqlServer_ConnMaxLifetime = -30", 0, -30, 0,
       "MysqlServer_ConnMaxLifetime = -30 is not a number of seconds from 0 to 31536000: write "
       "one (0 or no key: none)"},
      {"MysqlServer_RetryDelay = 60001", 0, 0, 60001,
       "MysqlServer_RetryDelay = 60001 is not a number of milliseconds from 0 to 60000: write one "
       "(0 or no key: none)"},
  };
  for (const Case& c : cases) {
    const framework::Result<conf::Settings> filled = conf::Fill(settings_of(c.file));
    EXPECT_EQ(filled.message(), c.error) << c.file;
    EXPECT_EQ(filled.ok(), c.error.empty()) << c.file;
    // As with the pings, out-of-range numbers come back unchanged from Read, so -30 is visible
    // here although Fill refuses the same text.
    const conf::Settings read = conf::Read(settings_of(c.file));
    EXPECT_EQ(read.DrainDelay, c.drain_delay) << c.file;
    EXPECT_EQ(read.MysqlServer_ConnMaxLifetime, c.lifetime) << c.file;
    EXPECT_EQ(read.MysqlServer_RetryDelay, c.retry_delay) << c.file;
  }
}

// corsorigins: exact origins as browsers send them, or nothing; every other entry stops start-up
// and says what is wrong with it.
TEST(ConfCorsOrigins, ExactOriginsOnly) {
  // A case with an empty fault must give exactly the origins listed; for the others the origins
  // stay empty and the fault is a piece of the message.
  struct Case {
    std::string value;
    std::vector<std::string> origins;
    std::string fault;  // in the message; empty: accepted
  };
  // Entries are separated by commas and blanks around them are dropped. Nothing is corrected: a
  // capital letter, a final slash or the scheme's own port is refused, because the entry would not
  // equal what a browser sends. Port 443 is refused after https but kept after http, where it is
  // not the default. An empty value means no origins, while an empty entry beside a real one, even
  // after a last comma, is a failure. Ports are refused with a leading zero (080) and from 65536
  // up.
  const Case cases[] = {
      {"", {}, ""},
      {"  ", {}, ""},
      {"http://127.0.0.1:8081", {"http://127.0.0.1:8081"}, ""},
      {"https://app.example.com, http://localhost:3000,https://[::1]:8443",
       {"https://app.example.com", "http://localhost:3000", "https://[::1]:8443"},
       ""},
      {"http://a.example:80", {}, "(a browser leaves out the scheme's own port)"},
      {"https://a.example:443", {}, "(a browser leaves out the scheme's own port)"},
      {"http://a.example:443", {"http://a.example:443"}, ""},
      {"http://xn--bcher-kva.example", {"http://xn--bcher-kva.example"}, ""},
      {"*", {}, "cannot list *: the pages of any site would read"},
      {"https://a.example, *", {}, "cannot list *"},
      {"null", {}, "cannot list null"},
      {"https://*.example.com", {}, "(the host has a character a host name cannot have)"},
      {"https://app.example.com/", {}, "(an origin ends after the host and port: no path)"},
      {"https://app.example.com/ui", {}, "(an origin ends after the host and port: no path)"},
      {"https://app.example.com?x", {}, "no path"},
      {"https://user@app.example.com", {}, "(an origin has no user name or password)"},
      {"https://App.Example.com", {}, "(a browser sends the host in lower case)"},
      {"HTTPS://app.example.com", {}, "(it does not begin with http:// or https://)"},
      {"app.example.com", {}, "(it does not begin with http:// or https://)"},
      {"ftp://app.example.com", {}, "(it does not begin with http:// or https://)"},
      {"https://", {}, "(the host is empty)"},
      {"https://:8080", {}, "(the host is empty)"},
      {"https://a.example:", {}, "(the port is empty)"},
      {"https://a.example:0", {}, "(the port is not a number from 1 to 65535)"},
      {"https://a.example:080", {}, "(the port is not a number from 1 to 65535)"},
      {"https://a.example:65536", {}, "(the port is not a number from 1 to 65535)"},
      {"https://a.example:8x", {}, "(the port is not a number from 1 to 65535)"},
      {"https://[::1", {}, "(the IPv6 address has no closing ])"},
      {"https://[]", {}, "(the IPv6 address is empty)"},
      {"https://[::G]", {}, "(the IPv6 address has a character a browser never sends there)"},
      {"https://[::1]x", {}, "(only :port may follow the host)"},
      {"https://a.example,,https://b.example", {}, "corsorigins has an empty entry"},
      {"https://a.example,", {}, "corsorigins has an empty entry"},
      {"https://a\x01.example", {}, "entry https://a\\x01.example is not an origin"},
  };
  for (const Case& c : cases) {
    // The value is parsed directly and also, in quotes, as part of a settings text, so the test
    // shows that Fill uses the same rules and passes the parser's message on unchanged.
    const framework::Result<std::vector<std::string>> parsed = conf::parse_cors_origins(c.value);
    const framework::Result<conf::Settings> filled =
        conf::Fill(settings_of("corsorigins = \"" + c.value + "\""));
    if (c.fault.empty()) {
      // ASSERT and not EXPECT, so that value() on the next line is not asked of a failed result.
      ASSERT_TRUE(parsed.ok()) << c.value << ": " << parsed.message();
      EXPECT_EQ(parsed.value(), c.origins) << c.value;
      ASSERT_TRUE(filled.ok()) << c.value << ": " << filled.message();
      EXPECT_EQ(filled.value().CorsOrigins, c.origins) << c.value;
      continue;
    }
    ASSERT_TRUE(parsed.failed()) << c.value;
    EXPECT_NE(parsed.message().find(c.fault), std::string::npos) << parsed.message();
    // Says what to write.
    EXPECT_NE(parsed.message().find("write each origin as scheme://host[:port]"), std::string::npos)
        << parsed.message();
    EXPECT_EQ(filled.message(), parsed.message()) << c.value;
    // Read alone does not check: a bad list reads as none.
    EXPECT_TRUE(conf::Read(settings_of("corsorigins = \"" + c.value + "\"")).CorsOrigins.empty());
  }
  EXPECT_TRUE(conf::Read(conf::SettingsFile()).CorsOrigins.empty());
}

TEST(ConfProgramDir, DirectoryOfTheCommandMadeAbsolute) {
  struct Case {
    const char* argv0;
    std::string dir;
  };
  // A relative command is joined to the given working directory and then simplified:
  // ../other/device-registry becomes /w/../other and so /other. A bare name gives the working
  // directory itself and is not searched for in PATH. An empty or null command gives the working
  // directory as well.
  const Case cases[] = {
      {"/opt/registry/bin/device-registry", "/opt/registry/bin"},
      {"bin/device-registry", "/w/bin"},
      {"./device-registry", "/w"},
      {"../other/device-registry", "/other"},
      {"device-registry", "/w"},
      {"", "/w"},
      {nullptr, "/w"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conf::program_dir(c.argv0, "/w"), c.dir) << (c.argv0 ? c.argv0 : "(null)");
  }
}

// A private directory that is also the working directory while the test runs.
class ConfFiles : public ::testing::Test {
 protected:
  // Work and program directories are made apart from each other under one new root, so a test can
  // place a file in either. The old working directory is saved before the move, since TearDown
  // needs it to go back.
  void SetUp() override {
    // Held in a string variable because mkdtemp writes the final name over the six X characters
    // and needs memory it may change.
    std::string pattern = (fs::temp_directory_path() / "conf-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    work_ = root_ / "work";
    program_ = root_ / "program";
    fs::create_directories(work_);
    fs::create_directories(program_);
    previous_ = fs::current_path();
    fs::current_path(work_);
  }
  // Leaves the directory before deleting it, so the process does not end up in a working directory
  // that no longer exists when the next test runs.
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(root_);
  }
  // Creates the conf directory when needed and replaces an existing file. The stream is a
  // temporary that closes at the end of its statement, so the text is on disk in full before load
  // is called.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Gives Load both directories as absolute paths. The warnings name the relative path
  // conf/app.conf, which the current directory resolves, so these tests also depend on the move
  // made in SetUp.
  conf::Loaded load(const std::string& preset = "") {
    return conf::Load(conf::Environment{work_.string(), program_.string(), preset});
  }

  // Set in SetUp, so they are valid inside a test body and in TearDown but empty before that.
  fs::path root_, work_, program_, previous_;
};

// An empty string means not found. The directory called app.conf shows that existence alone
// decides: the search stops at it and does not go on to the readable file of the program
// directory. The name must match too, so app.conf is no substitute for dev.app.conf.
TEST_F(ConfFiles, FindPrefersWorkDirThenProgramDir) {
  const std::string work = work_.string();
  const std::string program = program_.string();
  EXPECT_EQ(conf::find_settings_file("app.conf", work, program), "");
  write(program_ / "conf/app.conf", "a = 1");
  EXPECT_EQ(conf::find_settings_file("app.conf", work, program), program + "/conf/app.conf");
  fs::create_directories(work_ / "conf/app.conf");  // exists, even though it cannot be read
  EXPECT_EQ(conf::find_settings_file("app.conf", work, program), work + "/conf/app.conf");
  EXPECT_EQ(conf::find_settings_file("dev.app.conf", work, program), "");
}

TEST_F(ConfFiles, NoFileAnywhere) {
  // A missing file gives a warning but no error, so the caller can go on with defaults: integers
  // read as 0 and the run mode is prod.
  conf::Loaded loaded = load();
  EXPECT_EQ(loaded.warning.message(), "open conf/app.conf: no such file or directory");
  EXPECT_EQ(loaded.path, "");
  EXPECT_EQ(loaded.error.message(), "");
  EXPECT_EQ(loaded.file.integer("httpport"), 0);
  EXPECT_EQ(loaded.file.run_mode(), "prod");
}

TEST_F(ConfFiles, FileOnlyUnderProgramDirIsUsedAfterTheWarning) {
  write(program_ / "conf/app.conf", "httpport = 9000\n");
  // Warning and path are both set here: the warning is about conf/app.conf under the working
  // directory, while the settings come from the program directory.
  conf::Loaded loaded = load();
  EXPECT_EQ(loaded.warning.message(), "open conf/app.conf: no such file or directory");
  EXPECT_EQ(loaded.path, (program_ / "conf/app.conf").string());
  EXPECT_EQ(loaded.error.message(), "");
  EXPECT_EQ(loaded.file.integer("httpport"), 9000);
}

TEST_F(ConfFiles, WorkDirFileNeedsNoWarning) {
  write(work_ / "conf/app.conf", "httpport = 9000\n");
  // The second file has another port so that the result shows which one was read: 9000 means that
  // the file in the working directory won.
  write(program_ / "conf/app.conf", "httpport = 9999\n");
  conf::Loaded loaded = load();
  EXPECT_EQ(loaded.warning.message(), "");
  EXPECT_EQ(loaded.path, (work_ / "conf/app.conf").string());
  EXPECT_EQ(loaded.file.integer("httpport"), 9000);
}

TEST_F(ConfFiles, PresetRenamesTheFileAndPicksItsSection) {
  write(work_ / "conf/app.conf", "httpport = 1\n");
  // The numbers tell the sources apart: 1 is the plain file, 2 the default section of the preset's
  // file and 3 its [dev] section. Getting 3 proves that the preset chose both the file and the
  // section.
  write(work_ / "conf/dev.app.conf", "httpport = 2\n[dev]\nhttpport = 3\n");
  conf::Loaded loaded = load("dev");
  EXPECT_EQ(loaded.warning.message(), "");  // the reader's own attempt is always at conf/app.conf
  EXPECT_EQ(loaded.path, (work_ / "conf/dev.app.conf").string());
  EXPECT_EQ(loaded.file.run_mode(), "dev");
  EXPECT_EQ(loaded.file.integer("httpport"), 3);
}

TEST_F(ConfFiles, PresetFileMissingMeansNoSettings) {
  write(work_ / "conf/app.conf", "httpport = 1\n");
  // There is no falling back to app.conf, whose port would read as 1. A misspelt preset therefore
  // shows up as an empty path and default values, not as an error.
  conf::Loaded loaded = load("dev");
  EXPECT_EQ(loaded.path, "");
  EXPECT_EQ(loaded.error.message(), "");
  EXPECT_EQ(loaded.file.integer("httpport"), 0);
}

TEST_F(ConfFiles, UnparsableOrUnreadableFileIsAStop) {
  // The second line has a key without an equals sign. The good line before it does not save the
  // file: one bad line makes the whole load an error, and the message quotes the line.
  write(work_ / "conf/app.conf", "appname = x\nhttpport\n");
  conf::Loaded bad_line = load();
  const std::string line_error = R"(read the content error: "httpport", should key = val)";
  EXPECT_EQ(bad_line.warning.message(), line_error);
  EXPECT_EQ(bad_line.error.message(), line_error);

  // The file has to go before a directory of the same name can be made. The two messages then
  // differ in their path: the warning has the relative conf/app.conf, the error the full path of
  // the file that was chosen.
  fs::remove(work_ / "conf/app.conf");
  fs::create_directories(work_ / "conf/app.conf");
  conf::Loaded directory = load();
  EXPECT_EQ(directory.warning.message(), "read conf/app.conf: is a directory");
  EXPECT_EQ(directory.error.message(),
            "read " + (work_ / "conf/app.conf").string() + ": is a directory");

  // Removes the directory, which fs::remove can do because it is empty; otherwise the write below
  // could not open a file under that name.
  fs::remove(work_ / "conf/app.conf");
  // The name in the expected message is in lower case, missing.conf, although the file says
  // Missing.conf, so an included file needs a lower-case name to be found on a case-sensitive file
  // system. It is looked up beside the including file, and its absence is an error, unlike that of
  // the main file.
  write(work_ / "conf/app.conf", "include Missing.conf\n");
  conf::Loaded include = load();
  EXPECT_EQ(include.error.message(),
            "open " + (work_ / "conf/missing.conf").string() + ": no such file or directory");
}

}  // namespace
