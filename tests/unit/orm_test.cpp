// The storage layer's own rules: column names, field lookup, statement texts, connection
// strings, pool limits, error texts, which failures retire a connection and run a statement again,
// the statement echo and the gate's order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/orm/dsn.hpp"
#include "framework/orm/echo.hpp"
#include "framework/orm/fiber.hpp"
#include "framework/orm/gate.hpp"
#include "framework/orm/pool.hpp"
#include "framework/orm/record.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/statement.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"
#include "models/Device/models.hpp"

namespace orm = framework::orm;
namespace ftime = framework::timex;
using namespace std::chrono_literals;

namespace {

// The service's records, registered once for the tests of this file.
const orm::Registry& service_records() {
  static const orm::Registry records = [] {
    orm::Registry r;
    models::RegisterModels(r);
    return r;
  }();
  return records;
}

const orm::ModelInfo& model(std::string_view table) {
  const orm::ModelInfo* m = service_records().find_model(table);
  EXPECT_NE(m, nullptr) << table;
  return *m;
}

const orm::FieldInfo& field(const orm::ModelInfo& m, std::string_view name) {
  const orm::FieldInfo* f = orm::find_field(m, name);
  EXPECT_NE(f, nullptr) << name;
  return *f;
}

// A record whose field names collide by case and by column, to see which rule wins.
struct Probe {
  int64_t Id = 0;
  std::string ab;
  std::string AB;
  std::string x_y;
  std::string XY;  // column x_y, as the field above
  std::string Tab;

  static std::string_view TableName() { return "probe"; }
  template <class R, class F>
  static void fields(R& r, F&& f) {
    f("Id", r.Id);
    f("ab", r.ab);
    f("AB", r.AB);
    f("x_y", r.x_y);
    f("XY", r.XY);
    f("Tab", r.Tab);
  }
};

}  // namespace

TEST(ColumnName, FollowsTheRule) {
  struct Case {
    const char* field;
    const char* column;
  } cases[] = {
      {"T_pid", "t_pid"},
      {"T_sn", "t_sn"},
      {"T_devName", "t_dev_name"},
      {"T_tab", "t_tab"},
      {"T_name", "t_name"},
      {"T_text", "t_text"},
      {"_A", "_a"},
      {"ABC", "a_b_c"},
      {"CreateTime", "create_time"},
      {"UpdateTime", "update_time"},
      {"Id", "id"},
      {"__Xy", "__xy"},
      {"T_Dev", "t__dev"},
      {"a", "a"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(orm::column_name(c.field), c.column) << c.field;
}

TEST(Registry, HoldsTheRecordsInRegistrationOrder) {
  orm::Registry records;
  models::RegisterModels(records);
  models::RegisterModels(records);  // a second call registers nothing more
  ASSERT_GE(records.models().size(), 2u);
  const orm::ModelInfo& first = records.models()[0];
  const orm::ModelInfo& second = records.models()[1];
  EXPECT_EQ(first.table, "device_sensor");
  EXPECT_EQ(first.qualified, "device-registry/models/Device.ControlGroup");
  EXPECT_EQ(second.table, "device");
  EXPECT_EQ(second.qualified, "device-registry/models/Device.Device");

  std::vector<std::string> columns;
  for (const orm::FieldInfo& f : second.fields) columns.push_back(f.column);
  EXPECT_THAT(columns, testing::ElementsAre("ID", "t_pid", "t_sn", "t_dev_name", "t_tab",
                                            "create_time", "update_time"));
  EXPECT_EQ(second.fields[second.pk].name, "Id");
}

TEST(Registry, FindsFieldsByNameThenCaseThenColumn) {
  const orm::ModelInfo& device = model("device");
  orm::Registry probes;
  probes.register_model<Probe>("test", "Probe", {{.field = "Id", .flags = orm::kPrimaryAuto}});
  ASSERT_NE(probes.find_model("probe"), nullptr);
  const orm::ModelInfo& probe = *probes.find_model("probe");
  struct Case {
    const orm::ModelInfo* m;
    const char* name;
    const char* found;  // field name, or nullptr
  } cases[] = {
      {&device, "T_devName", "T_devName"},
      {&device, "t_devname", "T_devName"},  // case of letters ignored
      {&device, "T_DEVNAME", "T_devName"},
      {&device, "t_dev_name", "T_devName"},  // column name
      {&device, "T_dev_name", nullptr},      // a column name only matches exactly
      {&device, "ID", "Id"},
      {&device, "create_time", "CreateTime"},
      {&device, "T_devName ", nullptr},
      {&device, "", nullptr},
      {&probe, "ab", "ab"},  // exact wins over the other field's case-insensitive match
      {&probe, "AB", "AB"},
      {&probe, "Ab", "ab"},    // case-insensitive: the first declared
      {&probe, "X_Y", "x_y"},  // case-insensitive before another field's column
      {&probe, "x_y", "x_y"},
      {&probe, "tab", "Tab"},
  };
  for (const Case& c : cases) {
    const orm::FieldInfo* f = orm::find_field(*c.m, c.name);
    if (c.found == nullptr) {
      EXPECT_EQ(f, nullptr) << c.name;
    } else {
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->name, c.found) << c.name;
    }
  }
}

TEST(Statements, CreateTable) {
  EXPECT_EQ(orm::create_statement(model("device_sensor"), "InnoDB"),
            "-- --------------------------------------------------\n"
            "--  Table Structure for `device-registry/models/Device.ControlGroup`\n"
            "-- --------------------------------------------------\n"
            "CREATE TABLE IF NOT EXISTS `device_sensor` (\n"
            "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
            "    `t_pid` integer NOT NULL DEFAULT 0 ,\n"
            "    `t_name` varchar(256) NOT NULL DEFAULT '' ,\n"
            "    `t_text` longtext NOT NULL,\n"
            "    `create_time` datetime NOT NULL,\n"
            "    `update_time` datetime NOT NULL\n"
            ") ENGINE=InnoDB;");
  EXPECT_EQ(orm::create_statement(model("device"), "INNODB"),
            "-- --------------------------------------------------\n"
            "--  Table Structure for `device-registry/models/Device.Device`\n"
            "-- --------------------------------------------------\n"
            "CREATE TABLE IF NOT EXISTS `device` (\n"
            "    `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
            "    `t_pid` integer NOT NULL DEFAULT 0 ,\n"
            "    `t_sn` varchar(256) NOT NULL DEFAULT '' ,\n"
            "    `t_dev_name` varchar(256) NOT NULL DEFAULT '' ,\n"
            "    `t_tab` varchar(256) NOT NULL DEFAULT '' ,\n"
            "    `create_time` datetime NOT NULL,\n"
            "    `update_time` datetime NOT NULL\n"
            ") ENGINE=INNODB;");
}

TEST(Statements, IndexAndAddColumn) {
  EXPECT_THAT(
      orm::index_statements(model("device_sensor")),
      testing::ElementsAre("CREATE INDEX `device_sensor_t_pid` ON `device_sensor` (`t_pid`);"));
  EXPECT_THAT(orm::index_statements(model("device")),
              testing::ElementsAre("CREATE INDEX `device_t_pid` ON `device` (`t_pid`);"));

  struct Case {
    const char* table;
    const char* field;
    const char* statement;
  } cases[] = {
      {"device", "Id", "ALTER TABLE `device` ADD COLUMN `ID` integer NOT NULL  DEFAULT 0 "},
      {"device", "T_pid", "ALTER TABLE `device` ADD COLUMN `t_pid` integer NOT NULL  DEFAULT 0 "},
      {"device", "T_tab",
       "ALTER TABLE `device` ADD COLUMN `t_tab` varchar(256) NOT NULL  DEFAULT '' "},
      {"device", "T_devName",
       "ALTER TABLE `device` ADD COLUMN `t_dev_name` varchar(256) NOT NULL  DEFAULT '' "},
      {"device", "CreateTime", "ALTER TABLE `device` ADD COLUMN `create_time` datetime NOT NULL "},
      {"device_sensor", "T_text",
       "ALTER TABLE `device_sensor` ADD COLUMN `t_text` longtext NOT NULL "},
      {"device_sensor", "UpdateTime",
       "ALTER TABLE `device_sensor` ADD COLUMN `update_time` datetime NOT NULL "},
  };
  for (const Case& c : cases) {
    const orm::ModelInfo& m = model(c.table);
    EXPECT_EQ(orm::add_column_statement(m, field(m, c.field)), c.statement) << c.field;
  }
}

TEST(Statements, Operations) {
  const orm::ModelInfo& d = model("device");
  const orm::ModelInfo& g = model("device_sensor");
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {d.select_by_pk,
       "SELECT `ID`, `t_pid`, `t_sn`, `t_dev_name`, `t_tab`, `create_time`, `update_time` FROM "
       "`device` WHERE `ID` = ? "},
      {g.select_by_pk,
       "SELECT `ID`, `t_pid`, `t_name`, `t_text`, `create_time`, `update_time` FROM "
       "`device_sensor` WHERE `ID` = ? "},
      {d.insert_without_pk,
       "INSERT INTO `device` (`t_pid`, `t_sn`, `t_dev_name`, `t_tab`, `create_time`, "
       "`update_time`) VALUES (?, ?, ?, ?, ?, ?)"},
      {d.insert_with_pk,
       "INSERT INTO `device` (`ID`, `t_pid`, `t_sn`, `t_dev_name`, `t_tab`, `create_time`, "
       "`update_time`) VALUES (?, ?, ?, ?, ?, ?, ?)"},
      {g.insert_without_pk,
       "INSERT INTO `device_sensor` (`t_pid`, `t_name`, `t_text`, `create_time`, `update_time`) "
       "VALUES (?, ?, ?, ?, ?)"},
      {g.insert_with_pk,
       "INSERT INTO `device_sensor` (`ID`, `t_pid`, `t_name`, `t_text`, `create_time`, "
       "`update_time`) VALUES (?, ?, ?, ?, ?, ?)"},
      {d.delete_by_pk, "DELETE FROM `device` WHERE `ID` = ?"},
      {g.delete_by_pk, "DELETE FROM `device_sensor` WHERE `ID` = ?"},
      {orm::list_query({.model = &d}, "T_pid", "T_tab").sql,
       "SELECT T0.`ID`, T0.`t_pid`, T0.`t_sn`, T0.`t_dev_name`, T0.`t_tab`, T0.`create_time`, "
       "T0.`update_time` FROM `device` T0 WHERE T0.`t_pid` = ? ORDER BY T0.`t_tab` ASC "},
      {orm::list_query({.model = &g}, "T_pid", "Id").sql,
       "SELECT T0.`ID`, T0.`t_pid`, T0.`t_name`, T0.`t_text`, T0.`create_time`, "
       "T0.`update_time` FROM `device_sensor` T0 WHERE T0.`t_pid` = ? ORDER BY T0.`ID` ASC "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A store used before its alias is opened (or a record type that was never registered) fails
// each operation with the reason, before any statement: there is no pool to send one on.
TEST(Records, OperationsWithoutAnOpenAliasOrARegistrationFailWithTheReason) {
  orm::Alias unopened;
  const orm::Table no_alias{.model = &model("device"), .alias = &unopened};
  const orm::Table no_model{.model = nullptr, .alias = &unopened};
  models::Device dev;
  dev.Id = 3;
  orm::Waiter& w = orm::blocking_waiter();
  struct Case {
    const orm::Table* table;
    const char* why;
  } cases[] = {{&no_alias, "DataBase alias not opened"}, {&no_model, "unknown record table"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    models::Device read = dev;
    EXPECT_EQ(orm::read_by_pk(*c.table, w, read).message(), c.why);
    EXPECT_EQ(read.Id, 3);
    EXPECT_EQ(orm::insert(*c.table, w, dev).message(), c.why);
    EXPECT_EQ(orm::update(*c.table, w, dev, {}).message(), c.why);
    EXPECT_EQ(orm::remove(*c.table, w, dev).message(), c.why);
    EXPECT_FALSE(orm::list<models::Device>(w, orm::list_query(*c.table, "T_pid", "T_tab"), 7));
  }
}

TEST(Statements, UpdateSetsNamedFieldsAndTheUpdateTime) {
  models::Device dev;
  dev.Id = 42;
  dev.T_pid = 7;
  dev.T_sn = "sn";
  dev.T_devName = "name";
  dev.T_tab = "tab";
  std::array<orm::Arg, 32> all;
  const std::size_t n = orm::detail::field_args(dev, all);
  const std::span<const orm::Arg> values(all.data(), n);
  const orm::ModelInfo& d = model("device");

  struct Case {
    std::vector<std::string> names;
    const char* statement;
    std::vector<std::string> texts;  // the arguments in order; "<now>" for the current time
  } cases[] = {
      {{"T_devName", "T_tab"},
       "UPDATE `device` SET `t_dev_name` = ?, `t_tab` = ?, `update_time` = ? WHERE `ID` = ?",
       {"name", "tab", "<now>", "42"}},
      {{},
       "UPDATE `device` SET `t_pid` = ?, `t_sn` = ?, `t_dev_name` = ?, `t_tab` = ?, "
       "`update_time` = ? WHERE `ID` = ?",
       {"7", "sn", "name", "tab", "<now>", "42"}},
      // The key and the creation time are never set; a named update time keeps its place.
      {{"Id", "UpdateTime", "CreateTime", "t_tab"},
       "UPDATE `device` SET `update_time` = ?, `t_tab` = ? WHERE `ID` = ?",
       {"<now>", "tab", "42"}},
      {{"t_dev_name", "T_SN"},
       "UPDATE `device` SET `t_dev_name` = ?, `t_sn` = ?, `update_time` = ? WHERE `ID` = ?",
       {"name", "sn", "<now>", "42"}},
  };
  for (const Case& c : cases) {
    std::string sql;
    std::vector<orm::Arg> args;
    ASSERT_FALSE(orm::detail::build_update(d, c.names, values, sql, args).failed());
    EXPECT_EQ(sql, c.statement);
    std::vector<std::string> texts;
    for (const orm::Arg& a : args) {
      switch (a.kind) {
        case orm::Arg::Kind::Int:
          texts.push_back(std::to_string(a.integer));
          break;
        case orm::Arg::Kind::Text:
          texts.emplace_back(a.text);
          break;
        case orm::Arg::Kind::Time:
          texts.emplace_back(a.time.is_zero() ? "<zero>" : "<now>");
          break;
      }
    }
    EXPECT_EQ(texts, c.texts) << c.statement;
  }

  std::string sql;
  std::vector<orm::Arg> args;
  EXPECT_TRUE(orm::detail::build_update(d, {"T_devName", "Nope"}, values, sql, args).failed());
}

TEST(Statements, InsertLeavesOutAZeroKeyAndFillsZeroTimes) {
  const orm::ModelInfo& g = model("device_sensor");
  models::ControlGroup cg;
  cg.T_pid = 3;
  cg.T_name = "n";
  cg.CreateTime = ftime::from_offset({2023, 1, 2, 10, 0, 0, 0}, 8 * 3600);
  std::array<orm::Arg, 32> all;
  std::size_t n = orm::detail::field_args(cg, all);
  std::span<orm::Arg> sent;
  EXPECT_EQ(orm::detail::build_insert(g, std::span<orm::Arg>(all.data(), n), sent),
            g.insert_without_pk);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].integer, 3);
  EXPECT_EQ(sent[1].text, "n");
  EXPECT_EQ(sent[3].time, cg.CreateTime);  // given: sent as given
  EXPECT_FALSE(sent[4].time.is_zero());    // zero: now

  cg.Id = 7;
  n = orm::detail::field_args(cg, all);
  EXPECT_EQ(orm::detail::build_insert(g, std::span<orm::Arg>(all.data(), n), sent),
            g.insert_with_pk);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].integer, 7);
}

TEST(Dsn, IsBuiltByConcatenation) {
  EXPECT_EQ(orm::build_dsn("u", "p@:/", "db.local:3307", "registry"),
            "u:p@:/@tcp(db.local:3307)/registry?charset=utf8mb4&loc=Local&parseTime=True");
  EXPECT_EQ(orm::build_dsn("", "", "", ""), ":@tcp()/?charset=utf8mb4&loc=Local&parseTime=True");
}

TEST(Dsn, ParsesFromTheRight) {
  struct Case {
    std::string user, password, url_port, database;  // built with build_dsn
    std::string want_user, want_password, want_address, want_host, want_port, want_database;
  } cases[] = {
      {"registry", "pw", "10.1.2.3:3307", "db", "registry", "pw", "10.1.2.3:3307", "10.1.2.3",
       "3307", "db"},
      {"", "", "", "", "", "", "127.0.0.1:3306", "127.0.0.1", "3306", ""},
      {"u", "p", "10.0.0.5", "db", "u", "p", "10.0.0.5:3306", "10.0.0.5", "3306", "db"},
      {"u", "p", "::1", "db", "u", "p", "[::1]:3306", "::1", "3306", "db"},
      {"u", "p", "[::1]:3310", "db", "u", "p", "[::1]:3310", "::1", "3310", "db"},
      {"u", "p", "[fe80::1]", "db", "u", "p", "[fe80::1]:3306", "fe80::1", "3306", "db"},
      {"u", "a@b:c/d?e", "h:1", "db", "u", "a@b:c/d?e", "h:1", "h", "1", "db"},
      {"u", "p@tcp(x)/y", "h:1", "db", "u", "p@tcp(x)/y", "h:1", "h", "1", "db"},
      // A user name is cut at its first ":", the rest joining the password.
      {"us:er", "pw", "h:1", "db", "us", "er:pw", "h:1", "h", "1", "db"},
      {"u@x", "pw", "h:1", "db", "u@x", "pw", "h:1", "h", "1", "db"},
      {"u", "p", "localhost:3306", "my-db", "u", "p", "localhost:3306", "localhost", "3306",
       "my-db"},
  };
  for (const Case& c : cases) {
    const std::string text = orm::build_dsn(c.user, c.password, c.url_port, c.database);
    orm::Dsn d;
    ASSERT_FALSE(orm::parse_dsn(text, d).failed()) << text;
    EXPECT_EQ(d.user, c.want_user) << text;
    EXPECT_EQ(d.password, c.want_password) << text;
    EXPECT_EQ(d.address, c.want_address) << text;
    EXPECT_EQ(d.host, c.want_host) << text;
    EXPECT_EQ(d.port, c.want_port) << text;
    EXPECT_EQ(d.database, c.want_database) << text;
    EXPECT_EQ(d.charset, "utf8mb4");
    EXPECT_TRUE(d.local_time);
    EXPECT_TRUE(d.parse_time);
  }
}

TEST(Dsn, RefusesWhatItCannotRead) {
  const std::string unescaped = "invalid DSN: did you forget to escape a param value?";
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {orm::build_dsn("u", "secret", "h:1", "a/b"), unescaped},
      {orm::build_dsn("u", "secret", "h:1", "db?x=1"), unescaped},
      {orm::build_dsn("u", "secret", "h:1", "db?x"), unescaped},
      {"u:secret@tcp(h:1/db",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"u:secret@udp(h:1)/db", "invalid DSN: unknown network udp"},
      {"u:secret@tcp(h:1)db", "invalid DSN: missing the slash separating the database name"},
      {"u:secret@tcp(h:1)/db?parseTime=maybe", "invalid DSN: invalid bool value: maybe"},
  };
  for (const Case& c : cases) {
    orm::Dsn d;
    const framework::Status reason = orm::parse_dsn(c.text, d);
    ASSERT_TRUE(reason.failed()) << c.text;
    EXPECT_EQ(reason.message(), c.reason) << c.text;
    EXPECT_EQ(reason.message().find("secret"), std::string::npos) << c.text;
  }
}

TEST(Pool, LimitsFollowTheRules) {
  struct Case {
    int64_t idle, open;
    orm::Limits want;
  } cases[] = {
      {10, 5, {5, 5}}, {0, 0, {0, 0}}, {-3, -1, {0, 0}}, {3, 0, {3, 0}},
      {2, 5, {2, 5}},  {5, 5, {5, 5}}, {7, -2, {7, 0}},  {-1, 4, {0, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orm::pool_limits(c.idle, c.open), c.want) << c.idle << " " << c.open;
  }
  EXPECT_EQ(orm::pool_limits(2, 5, 3), (orm::Limits{2, 5, 3}));
  EXPECT_EQ(orm::pool_limits(2, 5, -1), (orm::Limits{2, 5, 0}));
}

TEST(Pool, ErrorTexts) {
  struct Case {
    unsigned num;
    const char* message;
    const char* text;
  } cases[] = {
      {1045, "Access denied for user 'u'@'h' (using password: YES)",
       "Error 1045: Access denied for user 'u'@'h' (using password: YES)"},
      {1146, "Table 'db.device' doesn't exist", "Error 1146: Table 'db.device' doesn't exist"},
      {1062, "Duplicate entry '7' for key 'PRIMARY'",
       "Error 1062: Duplicate entry '7' for key 'PRIMARY'"},
      {4025, "CONSTRAINT failed", "Error 4025: CONSTRAINT failed"},
      {2002, "Can't connect to server on '127.0.0.1' (111)",
       "Can't connect to server on '127.0.0.1' (111)"},
      {2013, "Lost connection to server during query", "Lost connection to server during query"},
      // A quoted value cannot start a line of its own.
      {1406, "Data too long for column 'T_sn' at 'a\n[ORM]x'",
       "Error 1406: Data too long for column 'T_sn' at 'a\\x0a[ORM]x'"},
      {2000, "bad\r\x1b[0m", "bad\\x0d\\x1b[0m"},
  };
  for (const Case& c : cases) EXPECT_EQ(orm::error_text(c.num, c.message), c.text);
}

// Which failures retire a connection, and which statements then run once more on a new one.
TEST(Statement, ErrorsOfAServerThatCannotServeRetireTheConnection) {
  struct Case {
    unsigned num;
    bool retires, read_again, change_again;
  } cases[] = {
      // Galera outside the primary component, or not yet joined: refused before it runs.
      {1047, true, true, true},
      // --read-only: refused before it runs.
      {1290, true, true, true},
      // A read's failed causal wait on Galera, or a change's real lock wait: a change may have
      // waited for a row it changed meanwhile on another node, it is not run again.
      {1205, true, true, false},
      {1927, true, true, false},  // killed, perhaps while it ran
      {1053, true, true, false},  // shutdown in progress
      // The statement's own failures: the connection serves on.
      {1213, false, false, false},  // deadlock, certification conflict
      {1062, false, false, false},
      {1146, false, false, false},
      {1406, false, false, false},
      {1180, false, false, false},
      {1615, false, false, false},  // prepare again: handled apart, on the same connection
      {1461, false, false, false},
      // The client's own errors: the connection is gone; whether the statement runs again is
      // decided by whether it was sent (run_elsewhere), not here.
      {2006, true, false, false},
      {2013, true, false, false},
      {2026, true, false, false},
      {5014, true, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orm::retires_connection(c.num), c.retires) << c.num;
    EXPECT_EQ(orm::runs_again_on_new_connection(orm::Call::Query, c.num), c.read_again) << c.num;
    EXPECT_EQ(orm::runs_again_on_new_connection(orm::Call::QueryRow, c.num), c.read_again) << c.num;
    EXPECT_EQ(orm::runs_again_on_new_connection(orm::Call::Exec, c.num), c.change_again) << c.num;
  }
}

TEST(Echo, DurationIsCutToTenths) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {90us, "    0.0"},       {123456us, "  123.4"},     {0ns, "    0.0"},
      {800us, "    0.8"},      {899999ns, "    0.8"},     {1ms, "    1.0"},
      {99999999us, "99999.9"}, {123456789us, "123456.7"},
  };
  for (const Case& c : cases) {
    std::string out;
    orm::append_duration(out, c.d);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Echo, Message) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const ftime::Time t = ftime::from_local({2023, 1, 2, 10, 0, 0, 500000000});
  const std::string_view sql = "DELETE FROM `device` WHERE `ID` = ?";
  struct Case {
    bool ok;
    orm::Call call;
    std::chrono::nanoseconds d;
    std::string_view sql;
    std::vector<orm::Arg> args;
    std::string_view error;
    const char* text;
  } cases[] = {
      {true,
       orm::Call::Exec,
       800us,
       sql,
       {int64_t{5}},
       "",
       " -[Queries/default] - [  OK /     db.Exec /     0.8ms] - [DELETE FROM `device` WHERE "
       "`ID` = ?] - `5`"},
      {false,
       orm::Call::Exec,
       1234us,
       sql,
       {int64_t{5}},
       "Error 1146: Table 'x.device' doesn't exist",
       " -[Queries/default] - [FAIL /     db.Exec /     1.2ms] - [DELETE FROM `device` WHERE "
       "`ID` = ?] - `5` - Error 1146: Table 'x.device' doesn't exist"},
      {true,
       orm::Call::Query,
       90us,
       "SELECT 1",
       {},
       "",
       " -[Queries/default] - [  OK /    db.Query /     0.0ms] - [SELECT 1]"},
      {false,
       orm::Call::Query,
       90us,
       "SELECT 1",
       {},
       "boom",
       " -[Queries/default] - [FAIL /    db.Query /     0.0ms] - [SELECT 1] - boom"},
      {true,
       orm::Call::QueryRow,
       2ms,
       "S",
       {int64_t{-3}, std::string_view("a b"), std::string_view(""), t},
       "",
       " -[Queries/default] - [  OK / db.QueryRow /     2.0ms] - [S] - `-3`, `a b`, ``, "
       "`2023-01-02 10:00:00.5 +0800 CST`"},  // Text arguments and the error are written with their
                                              // control bytes as \xHH.
      {false,
       orm::Call::Exec,
       1ms,
       "INSERT",
       {std::string_view("SN\n[ORM]2026/12/31 13:00:00 -[Queries/default]"), int64_t{1},
        std::string_view("\x1b[1;35mtab\there\x7f")},
       "Error 1062: Duplicate entry 'SN\n' for key",
       " -[Queries/default] - [FAIL /     db.Exec /     1.0ms] - [INSERT] - "
       "`SN\\x0a[ORM]2026/12/31 13:00:00 -[Queries/default]`, `1`, `\\x1b[1;35mtab\there\\x7f` - "
       "Error 1062: Duplicate entry 'SN\\x0a' for key"},
  };
  for (const Case& c : cases) {
    std::string out;
    orm::append_echo(out, "default", c.ok, c.call, c.d, c.sql, c.args, c.error);
    EXPECT_EQ(out, c.text);
  }
}

// The gate in front of the server: at its limit, statements wait, and go in in the order they
// came, each woken on its own thread.
TEST(Gate, AtItsLimitWaitersGoInInTheOrderTheyCame) {
  orm::Gate gate(1);
  auto held = std::make_unique<orm::Gate::Pass>(gate.enter(orm::blocking_waiter()));
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const orm::Gate::Pass pass = gate.enter(orm::blocking_waiter());
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // The next comes once this one waits in line.
    while (gate.waits() < static_cast<uint64_t>(i) + 1) std::this_thread::yield();
  }
  EXPECT_TRUE(order.empty());
  held.reset();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(gate.waits(), 4u);

  // Without a limit nobody waits.
  orm::Gate open;
  const orm::Gate::Pass a = open.enter(orm::blocking_waiter());
  const orm::Gate::Pass b = open.enter(orm::blocking_waiter());
  EXPECT_EQ(open.waits(), 0u);
}

// One party's share of the places: with k parties active (each holding a place), the first
// party gets its share at once, or what the others left, and its next entry waits in line (and
// gives up there, as nothing frees a place).
TEST(Gate, APartyHoldsAtMostItsShareOfThePlaces) {
  struct Case {
    std::size_t limit, parties, share, first_gets;
  };
  const Case cases[] = {
      {1, 1, 1, 1}, {1, 2, 1, 0},    {1, 3, 1, 0},    {4, 1, 4, 4},    {4, 2, 2, 2},
      {4, 3, 2, 2}, {64, 1, 64, 64}, {64, 2, 32, 32}, {64, 3, 22, 22},
  };
  orm::Waiter& w = orm::blocking_waiter();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " places, " + std::to_string(c.parties) + " parties");
    orm::Gate gate(c.limit, 1ms);
    std::vector<std::unique_ptr<orm::Gate::Pass>> held;
    // Parties 2.. take a place each while there is one; one that finds none is active as well.
    for (int64_t party = 2; party <= static_cast<int64_t>(c.parties); ++party) {
      auto pass = std::make_unique<orm::Gate::Pass>(gate.enter(w, party));
      if (*pass) held.push_back(std::move(pass));
    }
    std::size_t got = 0;
    for (;;) {
      auto pass = std::make_unique<orm::Gate::Pass>(gate.enter(w, 1));
      if (!*pass) break;
      held.push_back(std::move(pass));
      ++got;
    }
    EXPECT_EQ(got, c.first_gets);
    EXPECT_EQ(gate.share(), c.share);
    EXPECT_EQ(gate.inside(), held.size());
    EXPECT_EQ(gate.waiting(), 0u);
    held.clear();
    EXPECT_EQ(gate.inside(), 0u);
  }
}

// A place that frees goes to the first in line whose party is under its share, not to the first
// in line: a party whose statements hang cannot keep the others out.
TEST(Gate, AFreedPlaceGoesToTheFirstInLineUnderItsShare) {
  orm::Gate gate(4);
  orm::Waiter& w = orm::blocking_waiter();
  // Parties 1 and 2 hold two places each, the share of each while they are two (and three).
  auto a1 = std::make_unique<orm::Gate::Pass>(gate.enter(w, 1));
  auto a2 = std::make_unique<orm::Gate::Pass>(gate.enter(w, 1));
  auto b1 = std::make_unique<orm::Gate::Pass>(gate.enter(w, 2));
  auto b2 = std::make_unique<orm::Gate::Pass>(gate.enter(w, 2));
  std::mutex mutex;
  std::vector<int64_t> order;
  std::vector<std::thread> line;
  // In line: party 1, then party 3.
  for (const int64_t party : {1, 3}) {
    line.emplace_back([&, party] {
      const orm::Gate::Pass pass = gate.enter(orm::blocking_waiter(), party);
      std::lock_guard lock(mutex);
      order.push_back(party);
    });
    while (gate.waiting() < line.size()) std::this_thread::yield();
  }
  EXPECT_EQ(gate.share(), 2u);
  // Party 2 gives a place back: party 1, first in line, is at its share; party 3 takes it.
  b1.reset();
  line[1].join();
  EXPECT_EQ(gate.waiting(), 1u);
  // Party 1 gives one back: its own waiter, under its share now, takes it.
  a1.reset();
  line[0].join();
  EXPECT_EQ(order, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(gate.inside(), 2u);
  EXPECT_EQ(gate.waits(), 2u);
}

// A waiter that stands for both at once: the place is given to it (its wakeup called) just as
// its time runs out.
// NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): final, never deleted as a Waiter
class AdmittedAsTimeRunsOut final : public orm::Waiter {
 public:
  explicit AdmittedAsTimeRunsOut(std::unique_ptr<orm::Gate::Pass>& holder)
      : Waiter(false), holder_(holder) {}
  int wait(MYSQL* /*conn*/, int status) override { return status; }
  void block(void (*fn)(void*), void* arg) override { fn(arg); }
  bool park_until(std::chrono::steady_clock::time_point /*deadline*/) override {
    holder_.reset();  // its place goes to this waiter, first in line
    return false;
  }

 private:
  std::unique_ptr<orm::Gate::Pass>& holder_;
};

// The wait bound: a waiter on a thread or in a fiber whose turn does not come in time gives up
// and leaves the line; one given its place as its time runs out keeps it, once. Either way no
// place is lost or counted twice.
TEST(Gate, AWaiterWhoseTurnDoesNotComeInTimeGivesUp) {
  struct Entry final : orm::Job {
    Entry(orm::Gate& g, int64_t p, std::vector<bool>& out) : gate(g), party(p), admitted(out) {}
    void run(orm::Waiter& w) override {
      const orm::Gate::Pass pass = gate.enter(w, party);
      admitted.push_back(static_cast<bool>(pass));
    }
    void fail(std::exception_ptr /*error*/) noexcept override { admitted.push_back(false); }
    void finish(std::unique_ptr<orm::Job> /*self*/) noexcept override {}
    orm::Gate& gate;
    int64_t party;
    std::vector<bool>& admitted;
  };
  for (bool fibers : {false, true}) {
    SCOPED_TRACE(fibers ? "in fibers" : "on a thread");
    orm::Gate gate(1, 20ms);
    auto held = std::make_unique<orm::Gate::Pass>(gate.enter(orm::blocking_waiter(), 1));
    std::vector<bool> admitted;
    if (fibers) {
      // Two parked fibers at once, their timers on the thread's context.
      asio::io_context io(1);
      orm::StorageThreads storage;
      orm::FiberHost host(io, storage);
      host.start(std::make_unique<Entry>(gate, 2, admitted));
      host.start(std::make_unique<Entry>(gate, 2, admitted));
      io.run();
    } else {
      Entry(gate, 2, admitted).run(orm::blocking_waiter());
      Entry(gate, 2, admitted).run(orm::blocking_waiter());
    }
    EXPECT_EQ(admitted, (std::vector<bool>{false, false}));
    EXPECT_EQ(gate.gave_up(), 2u);
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(gate.inside(), 1u);
    held.reset();
    EXPECT_EQ(gate.inside(), 0u);
  }
  // Given the place as its time runs out: it goes in, holding the one place.
  orm::Gate gate(1, 1h);
  auto held = std::make_unique<orm::Gate::Pass>(gate.enter(orm::blocking_waiter(), 1));
  AdmittedAsTimeRunsOut both(held);
  {
    const orm::Gate::Pass pass = gate.enter(both, 2);
    EXPECT_TRUE(pass);
    EXPECT_EQ(gate.inside(), 1u);
    EXPECT_EQ(gate.waiting(), 0u);
  }
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_EQ(gate.gave_up(), 0u);
}

// Fibers and threads entering at once, their turns and their bounds racing: never more inside
// than the limit, and every place given back.
TEST(Gate, TimedOutAndAdmittedWaitersNeverLoseOrDoubleAPlace) {
  constexpr std::size_t kLimit = 2;
  constexpr int kRounds = 300;
  orm::Gate gate(kLimit, 1ms);
  std::atomic<int> in{0};
  std::atomic<int> most{0};
  std::atomic<uint64_t> admitted{0};
  std::atomic<uint64_t> entries{0};
  auto once = [&](orm::Waiter& w, int64_t party) {
    ++entries;
    const orm::Gate::Pass pass = gate.enter(w, party);
    if (!pass) return;
    ++admitted;
    const int now = ++in;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    --in;
  };
  struct Rounds final : orm::Job {
    explicit Rounds(std::function<void(orm::Waiter&)> f) : body(std::move(f)) {}
    void run(orm::Waiter& w) override { body(w); }
    void fail(std::exception_ptr /*error*/) noexcept override {}
    void finish(std::unique_ptr<orm::Job> /*self*/) noexcept override {}
    std::function<void(orm::Waiter&)> body;
  };
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0) {
        for (int i = 0; i < kRounds; ++i) once(orm::blocking_waiter(), t);
        return;
      }
      asio::io_context io(1);
      orm::StorageThreads storage;
      orm::FiberHost host(io, storage);
      for (int f = 0; f < 3; ++f) {
        host.start(std::make_unique<Rounds>([&, t](orm::Waiter& w) {
          for (int i = 0; i < kRounds / 3; ++i) once(w, t);
        }));
      }
      io.run();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_EQ(admitted.load() + gate.gave_up(), entries.load());
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
  // Every place is there for the next (of parties of their own: the others count still).
  const orm::Gate::Pass a = gate.enter(orm::blocking_waiter(), 9);
  const orm::Gate::Pass b = gate.enter(orm::blocking_waiter(), 10);
  EXPECT_TRUE(a && b);
}
