// The storage layer against a real MariaDB (the one scripts/test starts, DR_MYSQL_* in the
// environment): registration, schema synchronisation, the ten storage operations, the pool.
// Every test process makes its own database and its own database user, whose password holds
// "@", ":" and "/", and registers the alias `default` for that user with idle 10 and open 5.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/log/console.hpp"
#include "framework/orm/database.hpp"
#include "framework/orm/dsn.hpp"
#include "framework/orm/fiber.hpp"
#include "framework/orm/gate.hpp"
#include "framework/orm/offload.hpp"
#include "framework/orm/pool.hpp"
#include "framework/orm/probe.hpp"
#include "framework/orm/registry.hpp"
#include "framework/orm/schema.hpp"
#include "framework/orm/statement.hpp"
#include "framework/orm/storage_threads.hpp"
#include "framework/orm/waiter.hpp"
#include "framework/posix.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"
#include "models/Device/models.hpp"
#include "models/Device/store.hpp"

namespace orm = framework::orm;
namespace ftime = framework::timex;
namespace fs = std::filesystem;
using models::ControlGroup;
using models::Device;

namespace {

// The store's operations in the shapes these tests compare: a record (with only its Id on a
// failure) or an id beside the status, whether a change ran, a list or none. The store is the
// shared one over the alias `default` (see Shared).
namespace stored {

// Declared ahead of its definition because that reads `shared`, which comes further down. It
// dereferences the optional store, so it may be called only after StorageEnvironment::SetUp has
// filled it in.
const models::Store& store();

// On success the value is moved out beside a fresh Status, which counts as not failed. On failure
// the record is default-built and only its Id is set: asking for 987654 when no such row exists
// gives a Device with Id 987654, T_pid 0 and empty texts. The tests check that shape, so R must
// have a public Id.
template <class R>
std::pair<R, framework::Status> record_or_id(framework::Result<R> read, int64_t id) {
  if (read.ok()) return {std::move(read).value(), framework::Status{}};
  R r{};
  r.Id = id;
  return {std::move(r), read.status()};
}

// A failed add gives 0, the same value a record carries before it has an id, so callers look at
// the status first and use the id only when that has not failed.
std::pair<int64_t, framework::Status> id_or_zero(const framework::Result<int64_t>& added) {
  return {added.value_or(0), added.ok() ? framework::Status{} : added.status()};
}

// Keeps two outcomes apart that look alike to a careless caller: a query that ran and matched
// nothing gives an empty vector, a query that failed gives nullopt. The list tests check both.
template <class R>
std::optional<std::vector<R>> list_or_none(framework::Result<std::vector<R>> list) {
  if (list.failed()) return std::nullopt;
  return std::move(list).value();
}

std::pair<Device, framework::Status> Read_Device_ById(orm::Waiter& w, int64_t id) {
  return record_or_id(store().Read_Device_ById(w, id), id);
}
std::pair<int64_t, framework::Status> Add_Device(orm::Waiter& w, const Device& d) {
  return id_or_zero(store().Add_Device(w, d));
}
// True means that the statement ran, not that a row changed: an Id that matches nothing still
// gives true, with a count of 0 written to the output. The names are those of the record's fields,
// such as T_devName, not of the table's columns.
bool Update_Device(orm::Waiter& w, const Device& d, const std::vector<std::string>& names) {
  return store().Update_Device(w, d, names).ok();
}
// The row is chosen by the Id of d alone. As with the update, deleting a row that is already gone
// is still a success.
bool Delete_Device(orm::Waiter& w, const Device& d) {
  return store().Delete_Device(w, d).ok();
}
std::optional<std::vector<Device>> Read_Device_BT_pid(orm::Waiter& w, int64_t t_pid) {
  return list_or_none(store().Read_Device_BT_pid(w, t_pid));
}
std::pair<ControlGroup, framework::Status> Read_ControlGroup_ById(orm::Waiter& w, int64_t id) {
  return record_or_id(store().Read_ControlGroup_ById(w, id), id);
}
std::pair<int64_t, framework::Status> Add_ControlGroup(orm::Waiter& w, const ControlGroup& g) {
  return id_or_zero(store().Add_ControlGroup(w, g));
}
bool Update_ControlGroup(orm::Waiter& w, const ControlGroup& g,
                         const std::vector<std::string>& names) {
  return store().Update_ControlGroup(w, g, names).ok();
}
std::optional<std::vector<ControlGroup>> Read_ControlGroup_ByT_pid(orm::Waiter& w, int64_t t_pid) {
  return list_or_none(store().Read_ControlGroup_ByT_pid(w, t_pid));
}

}  // namespace stored

// An unset variable and an empty one look the same to the callers, which std::getenv alone would
// tell apart by a null pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The port alone decides. Both the environment and the fixture ask here, so without it no shared
// state is built and each test skips itself instead of failing.
bool have_server() {
  return !env("DR_MYSQL_PORT").empty();
}

// Ten characters out of 36 follow the prefix, so processes running side by side on one server do
// not meet in practice. Only lower-case letters and digits are used, so the result can be put
// between backticks or quotes in SQL without escaping. The generator is shared and has no lock:
// call this from one thread at a time.
std::string random_name(const char* prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  static const char* letters = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = prefix;
  for (int i = 0; i < 10; ++i) out.push_back(letters[rng() % 36]);
  return out;
}

// A client of the test's own, to look at and change the database behind the service's back.
class Admin {
 public:
  Admin(const std::string& host, unsigned port, const std::string& user,
        const std::string& password) {
    conn_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    // Forces TCP. The client library would otherwise turn the host name localhost into a Unix
    // socket connection, and the port would be ignored.
    mysql_optionsv(conn_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(conn_, host.c_str(), user.c_str(), password.c_str(), nullptr, port,
                           nullptr, 0) == nullptr) {
      // The message lives in the handle, so it is copied before mysql_close frees that. A null
      // conn_ is from then on the sign that the connection could not be made.
      error_ = mysql_error(conn_);
      mysql_close(conn_);
      conn_ = nullptr;
    }
  }
  ~Admin() {
    if (conn_ != nullptr) mysql_close(conn_);
  }
  bool ok() const { return conn_ != nullptr; }
  const std::string& error() const { return error_; }

  // Returns void because the ASSERT macros need that. A failed assertion leaves only this
  // function: the test that called it goes on with the failure recorded.
  void exec(const std::string& sql) {
    ASSERT_TRUE(conn_);
    ASSERT_EQ(mysql_real_query(conn_, sql.data(), sql.size()), 0)
        << sql << ": " << mysql_error(conn_);
    // A result set has to be taken off the connection before the next command, or the library
    // refuses that command as out of sync. Statements without a result give null here.
    if (MYSQL_RES* r = mysql_store_result(conn_)) mysql_free_result(r);
  }

  // Reads the whole result as text. An SQL NULL becomes the word NULL, which cannot be told from a
  // column holding that word. A failed query is recorded as a test failure and gives an empty
  // list, so callers check the size before they index. One Admin is one connection and serves one
  // thread at a time, which is why the helpers that run beside a test open their own.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    EXPECT_TRUE(conn_);
    if (conn_ == nullptr) return out;
    if (mysql_real_query(conn_, sql.data(), sql.size()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(conn_);
      return out;
    }
    MYSQL_RES* r = mysql_store_result(conn_);
    if (r == nullptr) return out;
    const unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
      // The lengths belong to the row fetched last, so they are asked for again in each round.
      // Building the string from pointer and length keeps values that contain zero bytes whole.
      unsigned long* lengths = mysql_fetch_lengths(r);
      std::vector<std::string> values;
      for (unsigned i = 0; i < n; ++i) {
        values.push_back(row[i] == nullptr ? "NULL" : std::string(row[i], lengths[i]));
      }
      out.push_back(std::move(values));
    }
    mysql_free_result(r);
    return out;
  }

  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }

 private:
  MYSQL* conn_ = nullptr;
  std::string error_;
};

// Standard output of the process (file descriptor 1) while it lives.
class Capture {
 public:
  // Text still buffered in stdio belongs to whatever wrote it before, so it is flushed to the old
  // descriptor first. Then descriptor 1 is pointed at an in-memory file, which catches direct
  // writes to the descriptor as well as stdio. Captures may nest as long as the inner one ends
  // first, since each puts back the descriptor it found.
  Capture() {
    std::fflush(stdout);
    file_ = framework::UniqueFd(memfd_create("captured-stdout", MFD_CLOEXEC));
    saved_ = framework::UniqueFd(dup(STDOUT_FILENO));
    dup2(file_.get(), STDOUT_FILENO);
  }
  ~Capture() { finish(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The first call ends the capture and reads the text. Later calls, and the destructor, find
  // file_ empty and change nothing, so a test may finish early to see the output and still rely on
  // the destructor when an assertion leaves the test before that.
  std::string finish() {
    if (file_) {
      // Lines the console writer still holds (another thread had the write turn) go out first.
      framework::log::flush(std::chrono::minutes(1));
      std::fflush(stdout);
      // Put back only after both flushes. In the other order the tail of the captured output would
      // go to the real standard output and be missing from the text.
      dup2(saved_.get(), STDOUT_FILENO);
      saved_.reset();
      char buf[4096];
      // Reads at explicit offsets, because the writes have left the shared file position at the
      // end of the file. With 5000 bytes captured the rounds ask at offset 0 (4096 bytes), at 4096
      // (904 bytes) and at 5000, where 0 ends the loop.
      for (ssize_t n = 0;
           (n = pread(file_.get(), buf, sizeof buf, static_cast<off_t>(text_.size()))) > 0;) {
        text_.append(buf, static_cast<std::size_t>(n));
      }
      file_.reset();
    }
    return text_;
  }

 private:
  framework::UniqueFd file_;
  framework::UniqueFd saved_;
  std::string text_;
};

// Echo lines with their clock readings replaced: the stamp by <stamp>, a duration that is
// right-aligned in at least 7 characters by <ms>, and times taken from the clock by <time>.
// (Matched by hand: GCC's std::regex trips its own warnings in the sanitizer build.)
class Normalizer {
 public:
  // Keeps a reference, not a copy: the input has to outlive the object. normalized() meets this by
  // using the object within one expression.
  explicit Normalizer(const std::string& in) : in_(in) {}

  // At each position the three patterns are tried in turn. A match writes its placeholder and
  // jumps behind the matched text; otherwise one character is copied. For "[ORM]2023/01/02
  // 10:00:00  -[Queries" the stamp takes the first of the two spaces and writes one itself, the
  // second is copied, and the result "[ORM]<stamp>  -[Queries" is what echo_line builds.
  std::string run() {
    std::string out;
    while (pos_ < in_.size()) {
      std::size_t end = 0;
      // The matchers work on their own copy of the position and set end only when the whole
      // pattern fits, so a match that breaks off halfway leaves nothing to undo.
      if (stamp(pos_, end)) {
        out += "[ORM]<stamp> ";
      } else if (duration(pos_, end)) {
        out += " / <ms>] - [";
      } else if (time(pos_, end)) {
        out += "<time>";
      } else {
        out += in_[pos_++];
        continue;
      }
      pos_ = end;
    }
    return out;
  }

 private:
  // Wants exactly n digits. On a failure p may already stand behind some of them, which does no
  // harm because the callers give up their copy of the position then.
  bool digits(std::size_t& p, std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i, ++p) {
      if (p >= in_.size() || !std::isdigit(static_cast<unsigned char>(in_[p]))) return false;
    }
    return true;
  }
  // compare() throws when p lies beyond the end of the string. That cannot happen here, since p
  // moves only over characters that were matched and so reaches the end at most.
  bool lit(std::size_t& p, std::string_view text) const {
    if (in_.compare(p, text.size(), text) != 0) return false;
    p += text.size();
    return true;
  }
  // "[ORM]" YYYY/MM/DD hh:mm:ss and one space.
  bool stamp(std::size_t p, std::size_t& end) const {
    if (!(lit(p, "[ORM]") && digits(p, 4) && lit(p, "/") && digits(p, 2) && lit(p, "/") &&
          digits(p, 2) && lit(p, " ") && digits(p, 2) && lit(p, ":") && digits(p, 2) &&
          lit(p, ":") && digits(p, 2) && lit(p, " "))) {
      return false;
    }
    end = p;
    return true;
  }
  // " / ", at least five spaces or digits, ".", a digit, "ms] - [".
  bool duration(std::size_t p, std::size_t& end) const {
    if (!lit(p, " / ")) return false;
    std::size_t n = 0;
    // Counts padding and whole digits together: "    0.3" has four spaces and one digit before the
    // point, so n is 5, the least that is accepted. A duration printed narrower stays in the text
    // and makes the comparison fail, so the alignment is tested too. The padding before a call
    // name, as in " /     db.Exec", also starts like a duration but breaks off at the letter.
    while (p < in_.size() && (in_[p] == ' ' || std::isdigit(static_cast<unsigned char>(in_[p])))) {
      ++p;
      ++n;
    }
    if (n < 5 || !lit(p, ".") || !digits(p, 1) || !lit(p, "ms] - [")) return false;
    end = p;
    return true;
  }
  // YYYY-MM-DD hh:mm:ss[.fraction] +hhmm ZONE
  bool time(std::size_t p, std::size_t& end) const {
    if (!(digits(p, 4) && lit(p, "-") && digits(p, 2) && lit(p, "-") && digits(p, 2) &&
          lit(p, " ") && digits(p, 2) && lit(p, ":") && digits(p, 2) && lit(p, ":") &&
          digits(p, 2))) {
      return false;
    }
    // The fraction is optional and may have any number of digits, as in 02:00:00.25, because
    // trailing zeros are not printed.
    if (lit(p, ".")) {
      while (p < in_.size() && std::isdigit(static_cast<unsigned char>(in_[p]))) ++p;
    }
    // The offset is what marks a clock reading. A plain 2020-05-06 07:08:09 without one, as a
    // query of the test's own gives it, is left as it stands.
    if (!lit(p, " ") || p >= in_.size() || (in_[p] != '+' && in_[p] != '-')) return false;
    ++p;
    if (!digits(p, 4) || !lit(p, " ")) return false;
    const std::size_t zone = p;
    while (p < in_.size() &&
           (std::isalnum(static_cast<unsigned char>(in_[p])) || in_[p] == '+' || in_[p] == '-')) {
      ++p;
    }
    // At least one character of a zone name has to follow the offset: "+0000 UTC" matches, "+0000
    // `" does not.
    if (p == zone) return false;
    end = p;
    return true;
  }

  const std::string& in_;
  std::size_t pos_ = 0;
};

std::string normalized(const std::string& out) {
  return Normalizer(out).run();
}

struct Server {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string admin_user, admin_password;
};

// What every test of this process shares: its database, its user and the alias `default`.
struct Shared {
  Server server;
  std::string database;
  std::string user;
  // The characters that separate the parts of a connection string are in here on purpose, so that
  // opening `default` at all shows that build_dsn and the parser agree on escaping. It has no
  // quote or backslash, because it is also pasted into a CREATE USER statement.
  std::string password = "p@ss:w/rd?x";
  // The user of every other alias, so that the connections of `default` can be counted apart.
  std::string helper;
  std::string helper_password = "helper-pw";
  std::unique_ptr<Admin> admin;
  std::string url_port() const { return server.host + ":" + std::to_string(server.port); }
  // What the service owns, owned here for the tests: the records, every alias the tests open
  // (`default` first), the store over `default` and the storage threads.
  orm::Registry records;
  // A deque, because adding or removing at its end leaves the other elements where they are. Tests
  // keep the pointers from find_alias while more aliases are opened, and a vector would move the
  // elements under them.
  std::deque<orm::Alias> aliases;
  std::optional<models::Store> store;
  orm::StorageThreads storage_threads;  // last: it ends before the aliases its jobs use
};

// Stays null when no server is configured; the fixture's SetUp skips each test before anything
// dereferences it.
std::unique_ptr<Shared> shared;

// The alias opened under name, or null.
orm::Alias* find_alias(std::string_view name) {
  for (orm::Alias& a : shared->aliases) {
    // An entry without a pool is one that has been added but not opened yet, so it is not found
    // under any name.
    if (a.pool != nullptr && a.name == name) return &a;
  }
  return nullptr;
}

// Opens an alias under name, kept until the tests end; an alias of that name opened before is
// handed to orm::open_alias again, which refuses it. Gives whether it was opened.
bool register_data_base(std::string_view name, std::string_view dsn, int64_t max_idle,
                        int64_t max_open, const orm::Tls& tls = {}, int64_t max_running = 0,
                        int64_t max_queue_wait_ms = 0) {
  orm::Alias* found = find_alias(name);
  // The entry is added first because open_alias fills it in place. If opening fails, the new entry
  // is still the last one and pop_back removes exactly that. An entry that existed before is left
  // alone, so a refused second registration does not take the first one away.
  orm::Alias& a = found != nullptr ? *found : shared->aliases.emplace_back();
  const bool opened =
      orm::open_alias(a, name, dsn, max_idle, max_open, tls, max_running, max_queue_wait_ms);
  if (!opened && found == nullptr) shared->aliases.pop_back();
  return opened;
}

orm::StorageThreads& storage_threads() {
  return shared->storage_threads;
}

const models::Store& stored::store() {
  return *shared->store;
}

// Builds the shared state in the order in which its parts need each other: server data, admin
// connection, database and users, then the records, the alias, the tables, and at last the store
// over both records and alias.
class StorageEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (!have_server()) return;
    // Local time is not UTC, so that conversions show.
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library read the changed TZ now, before anything converts a time. Several tests
    // count on an offset of +08:00 and would compare the wrong wall-clock times under another
    // zone.
    tzset();
    shared = std::make_unique<Shared>();
    Server& s = shared->server;
    s.host = env("DR_MYSQL_HOST").empty() ? "127.0.0.1" : env("DR_MYSQL_HOST");
    s.port = static_cast<unsigned>(std::stoul(env("DR_MYSQL_PORT")));
    s.admin_user = env("DR_MYSQL_USER");
    s.admin_password = env("DR_MYSQL_PASSWORD");
    shared->admin = std::make_unique<Admin>(s.host, s.port, s.admin_user, s.admin_password);
    ASSERT_TRUE(shared->admin->ok()) << shared->admin->error();
    shared->database = random_name("st_");
    shared->user = random_name("dr_");
    Admin& a = *shared->admin;
    a.exec("CREATE DATABASE `" + shared->database + "` CHARACTER SET utf8mb4");
    a.exec("CREATE USER '" + shared->user + "'@'127.0.0.1' IDENTIFIED BY '" + shared->password +
           "'");
    // Rights on this one database only. Because of that the server answers this user with error
    // 1044 (access denied) for an unknown database, where the admin user is told 1049 (unknown
    // database).
    a.exec("GRANT ALL PRIVILEGES ON `" + shared->database + "`.* TO '" + shared->user +
           "'@'127.0.0.1'");
    shared->helper = random_name("drh_");
    a.exec("CREATE USER '" + shared->helper + "'@'127.0.0.1' IDENTIFIED BY '" +
           shared->helper_password + "'");
    a.exec("GRANT ALL PRIVILEGES ON `" + shared->database + "`.* TO '" + shared->helper +
           "'@'127.0.0.1'");

    // The records come before run_syncdb, which makes the tables from them. Its output is
    // swallowed by the capture below, since the tests look at the synchronisation separately.
    models::RegisterModels(shared->records);
    Capture quiet;
    // The idle limit of 10 lies above the open limit of 5, so a connection of this pool is never
    // closed merely because too many are idle. The tests that count connections rely on 5 being
    // the bound that matters.
    ASSERT_TRUE(register_data_base(
        "default",
        orm::build_dsn(shared->user, shared->password, shared->url_port(), shared->database), 10,
        5));
    orm::run_syncdb(*find_alias("default"), shared->records);
    shared->store.emplace(shared->records, *find_alias("default"));
  }

  // The database and both users are dropped through the admin connection, so this has to happen
  // before reset() destroys it. Destroying Shared then runs backwards through its members: the
  // storage threads end first, and the aliases their jobs use go after them.
  void TearDown() override {
    if (shared == nullptr) return;
    shared->admin->exec("DROP DATABASE IF EXISTS `" + shared->database + "`");
    shared->admin->exec("DROP USER IF EXISTS '" + shared->user + "'@'127.0.0.1'");
    shared->admin->exec("DROP USER IF EXISTS '" + shared->helper + "'@'127.0.0.1'");
    shared.reset();
  }
};

// The variable exists for its initialiser, which registers the environment during static
// initialisation, before main starts the tests.
testing::Environment* const storage_environment =
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): GoogleTest owns it and deletes it at exit
    testing::AddGlobalTestEnvironment(new StorageEnvironment);

class Storage : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_server()) GTEST_SKIP() << "no MariaDB: DR_MYSQL_PORT is not set";
    ASSERT_NE(shared, nullptr);
  }
  Admin& admin() { return *shared->admin; }
  // The admin connection selects no database, so a table is always named together with its own,
  // for example `st_x`.`device`.
  std::string table(const char* name) { return "`" + shared->database + "`.`" + name + "`"; }

  // A new empty database registered under an alias of its own; gives the alias name.
  std::string fresh_alias(const char* prefix) {
    const std::string db = random_name(prefix);
    admin().exec("CREATE DATABASE `" + db + "` CHARACTER SET utf8mb4");
    admin().exec("GRANT ALL PRIVILEGES ON `" + db + "`.* TO '" + shared->helper + "'@'127.0.0.1'");
    // Recorded as soon as it exists, so that TearDown drops it even if the registration below
    // fails. Tests read the database's name from databases_.back() straight after this call.
    databases_.push_back(db);
    std::string alias = "alias_" + db;
    Capture quiet;
    EXPECT_TRUE(register_data_base(alias, helper_dsn(db), 2, 2));
    // A successful registration writes nothing. Checking this here covers each test that starts
    // from a fresh database.
    EXPECT_EQ(quiet.finish(), "");
    return alias;
  }

  // A connection string for the helper user.
  std::string helper_dsn(const std::string& database) {
    return orm::build_dsn(shared->helper, shared->helper_password, shared->url_port(), database);
  }

  // A new alias of the test database that opens one connection at most and keeps it when idle:
  // a lease lost on any path would stop every later statement. Null (a failure counted) if it
  // could not be registered.
  orm::Alias* one_connection_alias(const char* prefix) {
    const std::string alias = random_name(prefix);
    EXPECT_TRUE(register_data_base(alias, helper_dsn(shared->database), 1, 1));
    return find_alias(alias);
  }

  // Gives the text the synchronisation wrote. It returns a value, so it cannot use ASSERT: an
  // unknown alias is recorded as a failure and gives an empty text.
  std::string sync(const std::string& alias) {
    orm::Alias* a = find_alias(alias);
    EXPECT_NE(a, nullptr) << alias;
    if (a == nullptr) return "";
    Capture out;
    orm::run_syncdb(*a, shared->records);
    return out.finish();
  }

  // Hides a table of the shared database for the rest of the test.
  void hide(const char* name) {
    // Renaming rather than dropping keeps the rows and the indexes for the tests that follow.
    // While the name is gone, statements get error 1146, which serves as the plain way to make an
    // operation fail at the server.
    admin().exec("RENAME TABLE " + table(name) + " TO " +
                 table((std::string(name) + "_hidden").c_str()));
    hidden_.emplace_back(name);
  }

  // Runs after a failed assertion too, so a test that stops halfway still leaves `device` and
  // `device_sensor` in place for the next. The aliases of dropped databases stay registered until
  // the process ends.
  void TearDown() override {
    for (const std::string& name : hidden_) {
      admin().exec("RENAME TABLE " + table((name + "_hidden").c_str()) + " TO " +
                   table(name.c_str()));
    }
    for (const std::string& db : databases_) admin().exec("DROP DATABASE IF EXISTS `" + db + "`");
  }

  std::vector<std::string> databases_;
  std::vector<std::string> hidden_;
};

// Compared character by character with the echoed statement, so the space at the end is part of
// the expectation. The insert below has none.
const char* kDeviceSelect =
    "SELECT `ID`, `t_pid`, `t_sn`, `t_dev_name`, `t_tab`, `create_time`, `update_time` FROM "
    "`device` WHERE `ID` = ? ";
const char* kDeviceInsert =
    "INSERT INTO `device` (`t_pid`, `t_sn`, `t_dev_name`, `t_tab`, `create_time`, `update_time`) "
    "VALUES (?, ?, ?, ?, ?, ?)";
const char* kDeviceList =
    "SELECT T0.`ID`, T0.`t_pid`, T0.`t_sn`, T0.`t_dev_name`, T0.`t_tab`, T0.`create_time`, "
    "T0.`update_time` FROM `device` T0 WHERE T0.`t_pid` = ? ORDER BY T0.`t_tab` ASC ";

// Builds the echo line as it looks after normalized(). The caller passes the status and the call
// with their padding: "  OK" and "FAIL" take 4 characters, "    db.Exec", "   db.Query" and
// "db.QueryRow" take 11. Arguments and error are each added after " - " only when there is
// something to show.
std::string echo_line(const char* status, const char* call, const std::string& sql,
                      const std::string& args, const std::string& error = "") {
  std::string line = "[ORM]<stamp>  -[Queries/default] - [" + std::string(status) + " / " + call +
                     " / <ms>] - [" + sql + "]";
  if (!args.empty()) line += " - " + args;
  if (!error.empty()) line += " - " + error;
  return line + "\n";
}

// Leaves Id at 0 and both times zero. The add then lets the table number the row and stores the
// current time.
Device device(int64_t pid, std::string sn, std::string name, std::string tab) {
  Device d;
  d.T_pid = pid;
  d.T_sn = std::move(sn);
  d.T_devName = std::move(name);
  d.T_tab = std::move(tab);
  return d;
}

// The tests of a process share one database, so each takes a tenant number nobody else uses and
// sees only its own rows in lists. Counting from 1000 stays clear of the small numbers written
// directly into some tests.
int64_t unique_pid() {
  static std::atomic<int64_t> next{1000};
  return next++;
}

// ---------------------------------------------------------------------------------------------
// Registration and schema synchronisation

TEST_F(Storage, FirstStartCreatesBothTablesThenASecondStartSkipsThem) {
  const std::string alias = fresh_alias("first_");
  const std::string first = sync(alias);
  // The whole text is compared, which also fixes the order: `device_sensor` comes before `device`,
  // and each table's index follows its CREATE TABLE.
  EXPECT_EQ(first,
            "create table `device_sensor` \n"
            "    -- --------------------------------------------------\n"
            "    --  Table Structure for `device-registry/models/Device.ControlGroup`\n"
            "    -- --------------------------------------------------\n"
            "    CREATE TABLE IF NOT EXISTS `device_sensor` (\n"
            "        `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
            "        `t_pid` integer NOT NULL DEFAULT 0 ,\n"
            "        `t_name` varchar(256) NOT NULL DEFAULT '' ,\n"
            "        `t_text` longtext NOT NULL,\n"
            "        `create_time` datetime NOT NULL,\n"
            "        `update_time` datetime NOT NULL\n"
            "    ) ENGINE=InnoDB;\n"
            "    CREATE INDEX `device_sensor_t_pid` ON `device_sensor` (`t_pid`);\n"
            "\n"
            "create table `device` \n"
            "    -- --------------------------------------------------\n"
            "    --  Table Structure for `device-registry/models/Device.Device`\n"
            "    -- --------------------------------------------------\n"
            "    CREATE TABLE IF NOT EXISTS `device` (\n"
            "        `ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY,\n"
            "        `t_pid` integer NOT NULL DEFAULT 0 ,\n"
            "        `t_sn` varchar(256) NOT NULL DEFAULT '' ,\n"
            "        `t_dev_name` varchar(256) NOT NULL DEFAULT '' ,\n"
            "        `t_tab` varchar(256) NOT NULL DEFAULT '' ,\n"
            "        `create_time` datetime NOT NULL,\n"
            "        `update_time` datetime NOT NULL\n"
            "    ) ENGINE=InnoDB;\n"
            "    CREATE INDEX `device_t_pid` ON `device` (`t_pid`);\n"
            "\n");
  const std::string db = databases_.back();
  // The output above only shows what was written. This asks the server whether the table is really
  // there, with its columns in that order.
  EXPECT_EQ(admin().value("SELECT GROUP_CONCAT(COLUMN_NAME ORDER BY ORDINAL_POSITION) FROM "
                          "information_schema.columns WHERE table_schema = '" +
                          db + "' AND table_name = 'device'"),
            "ID,t_pid,t_sn,t_dev_name,t_tab,create_time,update_time");

  EXPECT_EQ(sync(alias),
            "table `device_sensor` already exists, skip\n"
            "table `device` already exists, skip\n");
}

TEST_F(Storage, ADroppedColumnAndADroppedIndexAreRestored) {
  const std::string alias = fresh_alias("restore_");
  sync(alias);
  const std::string db = databases_.back();
  // A row from before the columns are dropped, so that the test also sees what a restored column
  // holds in existing rows.
  admin().exec("INSERT INTO `" + db +
               "`.`device` (t_pid, t_sn, t_dev_name, t_tab, create_time, "
               "update_time) VALUES (1, 's', 'n', 't', NOW(), NOW())");
  admin().exec("ALTER TABLE `" + db + "`.`device` DROP COLUMN `t_tab`");
  admin().exec("DROP INDEX `device_t_pid` ON `" + db + "`.`device`");
  admin().exec("ALTER TABLE `" + db + "`.`device_sensor` DROP COLUMN `t_text`");

  EXPECT_EQ(
      sync(alias),
      "table `device_sensor` already exists, skip\n"
      "add column `device-registry/models/Device.ControlGroup.T_text` for table `device_sensor`\n"
      "    ALTER TABLE `device_sensor` ADD COLUMN `t_text` longtext NOT NULL \n"
      "table `device` already exists, skip\n"
      "add column `device-registry/models/Device.Device.T_tab` for table `device`\n"
      "    ALTER TABLE `device` ADD COLUMN `t_tab` varchar(256) NOT NULL  DEFAULT '' \n"
      "create index `device_t_pid` for table `device`\n"
      "    CREATE INDEX `device_t_pid` ON `device` (`t_pid`);\n");
  EXPECT_EQ(admin().value("SELECT CONCAT('[', t_tab, ']') FROM `" + db + "`.`device`"), "[]");
  EXPECT_EQ(sync(alias),
            "table `device_sensor` already exists, skip\n"
            "table `device` already exists, skip\n");
}

TEST_F(Storage, ALowerCaseIdColumnEndsTheSynchronisationSilently) {
  const std::string alias = fresh_alias("lowid_");
  const std::string db = databases_.back();
  // The table is complete except that its key is called `id` instead of `ID`. The synchronisation
  // takes the two for different names and tries to add `ID`, but the server compares column names
  // without regard to case and refuses a duplicate. The output ends after that statement, with no
  // line for the error.
  admin().exec("CREATE TABLE `" + db +
               "`.`device_sensor` (`id` integer AUTO_INCREMENT NOT NULL "
               "PRIMARY KEY, `t_pid` integer NOT NULL DEFAULT 0, `t_name` varchar(256) NOT NULL "
               "DEFAULT '', `t_text` longtext NOT NULL, `create_time` datetime NOT NULL, "
               "`update_time` datetime NOT NULL)");
  EXPECT_EQ(sync(alias),
            "table `device_sensor` already exists, skip\n"
            "add column `device-registry/models/Device.ControlGroup.Id` for table `device_sensor`\n"
            "    ALTER TABLE `device_sensor` ADD COLUMN `ID` integer NOT NULL  DEFAULT 0 \n");
  // device was never looked at.
  EXPECT_EQ(admin().value("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                          db + "' AND table_name = 'device'"),
            "0");
}

TEST_F(Storage, WithoutADatabaseTheFailingCreateIsWrittenAndEndsIt) {
  const std::string alias = random_name("nodb_");
  Capture quiet;
  // A connection needs no selected database, so the registration succeeds. Only the first CREATE
  // TABLE finds that there is nowhere to put the table.
  ASSERT_TRUE(register_data_base(alias, helper_dsn(""), 1, 1));
  quiet.finish();
  const std::string out = sync(alias);
  EXPECT_THAT(out,
              testing::StartsWith("create table `device_sensor` \n"
                                  "    -- --------------------------------------------------\n"));
  EXPECT_THAT(out, testing::EndsWith("    ) ENGINE=InnoDB;\n"));
  EXPECT_EQ(out.find("CREATE INDEX"), std::string::npos);
  // Searched with its closing backtick and a space, so that the text for `device_sensor` does not
  // count as a mention of `device`.
  EXPECT_EQ(out.find("`device` "), std::string::npos);
}

TEST_F(Storage, RegistrationFailuresWriteTheirReasonAndRegisterNothing) {
  const std::string port = std::to_string(shared->server.port);
  // A port on which nothing listens: bound, never listening.
  const int idle_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the system choose a free port, and getsockname reads back
  // which one it was. The socket stays bound until all cases have run, so no other process can
  // start listening there in the meantime.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(idle_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(idle_socket, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string closed_port = std::to_string(ntohs(addr.sin_port));

  // Each case fails at a different point: the login, the choice of the database, the connection
  // itself and the connection string. A line that ends in "(" is compared only as a beginning.
  struct Case {
    const char* alias;
    std::string dsn;
    std::string line;  // after the stamp
  } cases[] = {
      {"wrong_pw",
       orm::build_dsn(shared->user, "not-the-password", shared->url_port(), shared->database),
       "register db Ping `wrong_pw`, Error 1045: Access denied for user '" + shared->user +
           "'@'127.0.0.1' (using password: YES)"},
      {"no_such_db",
       orm::build_dsn(shared->user, shared->password, shared->url_port(), "no_such_db_x"),
       "register db Ping `no_such_db`, Error 1044: Access denied for user '" + shared->user +
           "'@'127.0.0.1' to database 'no_such_db_x'"},
      {"unreachable",
       orm::build_dsn(shared->user, shared->password, "127.0.0.1:" + closed_port, "x"),
       "register db Ping `unreachable`, Can't connect to server on '127.0.0.1' ("},
      {"slash", orm::build_dsn(shared->user, shared->password, shared->url_port(), "a/b"),
       "register db `slash`, invalid DSN: did you forget to escape a param value?"},
  };
  for (const Case& c : cases) {
    Capture out;
    EXPECT_FALSE(register_data_base(c.alias, c.dsn, 1, 1));
    const std::string text = out.finish();
    // The network error's number is the library's own: only the text before it is fixed.
    if (c.line.back() == '(') {
      EXPECT_THAT(normalized(text), testing::StartsWith("[ORM]<stamp> " + c.line));
    } else {
      EXPECT_EQ(normalized(text), "[ORM]<stamp> " + c.line + "\n");
    }
    // Whatever the reason for the failure, the password must not appear in the output. The cases
    // that connect with the real one make this a meaningful check.
    EXPECT_EQ(text.find(shared->password), std::string::npos);
    // The entry made for the attempt has been taken out again, so the name is still free.
    EXPECT_EQ(find_alias(c.alias), nullptr);
  }
  ::close(idle_socket);

  // An unknown database reads as such for a user who may see it.
  Capture out;
  EXPECT_FALSE(
      register_data_base("unknown_db",
                         orm::build_dsn(shared->server.admin_user, shared->server.admin_password,
                                        shared->url_port(), "no_such_db_x"),
                         1, 1));
  EXPECT_EQ(
      normalized(out.finish()),
      "[ORM]<stamp> register db Ping `unknown_db`, Error 1049: Unknown database 'no_such_db_x'\n");
}

// ---------------------------------------------------------------------------------------------
// The storage operations

TEST_F(Storage, AddAndReadADevice) {
  const int64_t pid = unique_pid();
  Device d = device(pid, "sn-1", "name-1", "tab-1");
  d.CreateTime = ftime::from_offset({2023, 1, 2, 2, 0, 0, 250000000}, 0);  // 10:00 local
  // The server's local wall-clock time (+08:00) to the second, before and after the add.
  const std::string now = "SELECT CONVERT_TZ(UTC_TIMESTAMP(), '+00:00', '+08:00')";
  // Both readings come from the database server and enclose the add. The stored update_time has to
  // lie between them, with one second more at the upper end.
  const std::string before = admin().value(now);
  Capture out;
  auto [id, err] = stored::Add_Device(orm::blocking_waiter(), d);
  const std::string after = admin().value(now);
  const std::string add = out.finish();
  ASSERT_FALSE(err.failed()) << err.message();
  ASSERT_GT(id, 0);
  EXPECT_EQ(normalized(add), echo_line("  OK", "    db.Exec", kDeviceInsert,
                                       "`" + std::to_string(pid) +
                                           "`, `sn-1`, `name-1`, `tab-1`, `<time>`, `<time>`"));
  // A given time is echoed as given, in its own zone.
  EXPECT_THAT(add, testing::HasSubstr("`tab-1`, `2023-01-02 02:00:00.25 +0000 UTC`, `"));
  // The given time is stored as local wall-clock time, the zero one as now (a fraction of a
  // second may round up).
  auto row =
      admin().rows("SELECT t_pid, t_sn, t_dev_name, t_tab, create_time, update_time BETWEEN '" +
                   before + "' AND '" + after + "' + INTERVAL 1 SECOND FROM " + table("device") +
                   " WHERE ID = " + std::to_string(id));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::to_string(pid));
  EXPECT_EQ(row[0][4], "2023-01-02 10:00:00");
  EXPECT_EQ(row[0][5], "1") << "between " << before << " and " << after;

  Capture read_out;
  auto [got, read_err] = stored::Read_Device_ById(orm::blocking_waiter(), id);
  EXPECT_EQ(normalized(read_out.finish()),
            echo_line("  OK", "db.QueryRow", kDeviceSelect, "`" + std::to_string(id) + "`"));
  ASSERT_FALSE(read_err.failed());
  EXPECT_EQ(got.Id, id);
  EXPECT_EQ(got.T_pid, pid);
  EXPECT_EQ(got.T_sn, "sn-1");
  EXPECT_EQ(got.T_devName, "name-1");
  EXPECT_EQ(got.T_tab, "tab-1");
  // 02:00:00.25 UTC was given. It comes back as 10:00:00 at +08:00: the same moment in local time,
  // without the fraction, which a plain datetime column does not keep.
  EXPECT_EQ(ftime::format_rfc3339(got.CreateTime), "2023-01-02T10:00:00+08:00");
  EXPECT_TRUE(got.CreateTime.local);
  EXPECT_FALSE(got.UpdateTime.is_zero());
}

// The case that hides the table has to stay last, because the table remains hidden until TearDown.
// Id 0 is refused before any statement is run, so it has no echo line. For the missing table the
// echo still says OK, and the error follows on a line of its own.
TEST_F(Storage, ReadByIdFailures) {
  struct Case {
    int64_t id;
    bool hide_table;
    std::string output;
    std::string error;
  } cases[] = {
      {987654, false,
       echo_line("  OK", "db.QueryRow", kDeviceSelect, "`987654`") + "<QuerySeter> no row found\n",
       "<QuerySeter> no row found"},
      {0, false, "missed pk value\n", "missed pk value"},
      {5, true,
       echo_line("  OK", "db.QueryRow", kDeviceSelect, "`5`") + "Error 1146: Table '" +
           shared->database + ".device' doesn't exist\n",
       "Error 1146: Table '" + shared->database + ".device' doesn't exist"},
  };
  for (const Case& c : cases) {
    if (c.hide_table) hide("device");
    Capture out;
    auto [d, err] = stored::Read_Device_ById(orm::blocking_waiter(), c.id);
    EXPECT_EQ(normalized(out.finish()), c.output);
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(), c.error);
    // The record carries the id that was asked for and nothing else, as record_or_id builds it.
    EXPECT_EQ(d.Id, c.id);
    EXPECT_EQ(d.T_pid, 0);
    EXPECT_EQ(d.T_sn, "");
    EXPECT_TRUE(d.CreateTime.is_zero());
  }
}

TEST_F(Storage, ControlGroupAddWithAGivenIdAndItsDuplicate) {
  ControlGroup g;
  // A given id appears as a column of the insert, while an id of 0 leaves the column out. Starting
  // above 7000000 keeps it away from the numbers the table has given out by itself so far.
  g.Id = 7000000 + unique_pid();
  g.T_pid = unique_pid();
  const std::string id = std::to_string(g.Id);
  g.T_name = "group";
  g.T_text = std::string(100000, 'x');  // longer than any buffer kept for a row
  const std::string insert =
      "INSERT INTO `device_sensor` (`ID`, `t_pid`, `t_name`, `t_text`, `create_time`, "
      "`update_time`) VALUES (?, ?, ?, ?, ?, ?)";
  const std::string args = "`" + id + "`, `" + std::to_string(g.T_pid) + "`, `group`, `" +
                           g.T_text + "`, `<time>`, `<time>`";
  {
    Capture out;
    auto [added, err] = stored::Add_ControlGroup(orm::blocking_waiter(), g);
    EXPECT_EQ(normalized(out.finish()), echo_line("  OK", "    db.Exec", insert, args));
    EXPECT_FALSE(err.failed());
    EXPECT_EQ(added, g.Id);
  }
  {
    // The same record again. The id is taken now, so the server answers with error 1062, which
    // shows up in the echo line, on a line of its own and in the status, while the id comes back
    // as 0.
    Capture out;
    auto [added, err] = stored::Add_ControlGroup(orm::blocking_waiter(), g);
    const std::string error = "Error 1062: Duplicate entry '" + id + "' for key 'PRIMARY'";
    EXPECT_EQ(normalized(out.finish()),
              echo_line("FAIL", "    db.Exec", insert, args, error) + error + "\n");
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message(), error);
    EXPECT_EQ(added, 0);
  }
  Capture out;
  auto [got, err] = stored::Read_ControlGroup_ById(orm::blocking_waiter(), g.Id);
  // The long text is read both as a single row and as part of a list, since the two go through
  // different calls.
  auto list = stored::Read_ControlGroup_ByT_pid(orm::blocking_waiter(), g.T_pid);
  out.finish();
  ASSERT_FALSE(err.failed());
  EXPECT_EQ(got.T_text, g.T_text);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].T_text, g.T_text);
}

TEST_F(Storage, AddToAMissingTable) {
  hide("device");
  Capture out;
  auto [id, err] = stored::Add_Device(orm::blocking_waiter(), device(1, "s", "n", "t"));
  const std::string error = "Error 1146: Table '" + shared->database + ".device' doesn't exist";
  // A failed add writes its error twice, at the end of the echo line and again alone. A failed
  // update or delete writes only the echo line.
  EXPECT_EQ(normalized(out.finish()), echo_line("FAIL", "    db.Exec", kDeviceInsert,
                                                "`1`, `s`, `n`, `t`, `<time>`, `<time>`", error) +
                                          error + "\n");
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.message(), error);
}

TEST_F(Storage, UpdateCountsChangedRows) {
  Capture quiet;
  const int64_t pid = unique_pid();
  auto [id, err] = stored::Add_Device(orm::blocking_waiter(), device(pid, "sn", "before", "t1"));
  ASSERT_FALSE(err.failed());
  // The local name `stored` does not get in the way of the namespace: before "::" the language
  // looks only for namespaces and types, so stored::Update_Device below still means the function.
  auto [stored, read_err] = stored::Read_Device_ById(orm::blocking_waiter(), id);
  ASSERT_FALSE(read_err.failed());
  quiet.finish();

  const std::string update =
      "UPDATE `device` SET `t_dev_name` = ?, `t_tab` = ?, `update_time` = ? WHERE `ID` = ?";
  const std::vector<std::string> names{"T_devName", "T_tab"};
  stored.T_devName = "after";
  // These two fields change in the record but are not among the names, so the row must keep its
  // old values. update_time is the other way round: it is not named and is written all the same.
  stored.T_sn = "not written";
  stored.T_pid = 99;
  Capture one;
  EXPECT_TRUE(stored::Update_Device(orm::blocking_waiter(), stored, names));
  EXPECT_EQ(normalized(one.finish()),
            echo_line("  OK", "    db.Exec", update,
                      "`after`, `t1`, `<time>`, `" + std::to_string(id) + "`") +
                "Number of records updated in database: 1\n");
  auto row = admin().rows("SELECT t_pid, t_sn, t_dev_name FROM " + table("device") +
                          " WHERE ID = " + std::to_string(id));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_THAT(row[0], testing::ElementsAre(std::to_string(pid), "sn", "after"));

  Device missing = stored;
  missing.Id = 99999999;
  Capture zero;
  // No row has this id. The statement still succeeds, so the result is true, and only the count of
  // 0 tells the difference.
  EXPECT_TRUE(stored::Update_Device(orm::blocking_waiter(), missing, names));
  EXPECT_EQ(normalized(zero.finish()),
            echo_line("  OK", "    db.Exec", update, "`after`, `t1`, `<time>`, `99999999`") +
                "Number of records updated in database: 0\n");

  hide("device");
  Capture failed;
  EXPECT_FALSE(stored::Update_Device(orm::blocking_waiter(), stored, names));
  EXPECT_EQ(normalized(failed.finish()),
            echo_line("FAIL", "    db.Exec", update,
                      "`after`, `t1`, `<time>`, `" + std::to_string(id) + "`",
                      "Error 1146: Table '" + shared->database + ".device' doesn't exist"));
}

TEST_F(Storage, ControlGroupUpdateChangesOnlyItsTwoColumns) {
  Capture quiet;
  ControlGroup g;
  g.T_pid = unique_pid();
  g.T_name = "n1";
  g.T_text = "t1";
  g.CreateTime = ftime::from_local({2020, 5, 6, 7, 8, 9, 0});
  auto [id, err] = stored::Add_ControlGroup(orm::blocking_waiter(), g);
  ASSERT_FALSE(err.failed());
  g.Id = id;
  g.T_name = "n2";
  g.T_text = "t2";
  // CreateTime is changed in the record but not named, so the row has to keep 2020-05-06 07:08:09.
  g.CreateTime = ftime::from_local({2030, 1, 1, 0, 0, 0, 0});
  EXPECT_TRUE(stored::Update_ControlGroup(orm::blocking_waiter(), g, {"T_name", "T_text"}));
  const std::string out = normalized(quiet.finish());
  // Only a part of the text is compared, because this capture has been running since before the
  // add and holds its echo line as well.
  EXPECT_THAT(out, testing::HasSubstr(
                       "[UPDATE `device_sensor` SET `t_name` = ?, `t_text` = ?, `update_time` = ? "
                       "WHERE `ID` = ?] - `n2`, `t2`, `<time>`, `" +
                       std::to_string(id) +
                       "`\n"
                       "Number of records updated in database: 1\n"));
  auto row = admin().rows("SELECT t_name, t_text, create_time FROM " + table("device_sensor") +
                          " WHERE ID = " + std::to_string(id));
  ASSERT_EQ(row.size(), 1u);
  EXPECT_THAT(row[0], testing::ElementsAre("n2", "t2", "2020-05-06 07:08:09"));
}

TEST_F(Storage, DeleteTwiceThenOnAMissingTable) {
  Capture quiet;
  auto [id, err] = stored::Add_Device(orm::blocking_waiter(), device(unique_pid(), "s", "n", "t"));
  ASSERT_FALSE(err.failed());
  quiet.finish();
  // A record with little more than its Id is enough to delete. The other field is set to show that
  // it plays no part in the WHERE clause.
  Device d;
  d.Id = id;
  d.T_sn = "ignored";
  const std::string del = "DELETE FROM `device` WHERE `ID` = ?";
  const std::string arg = "`" + std::to_string(id) + "`";
  // The order matters: the first delete finds the row, the second finds none and still succeeds
  // with a count of 0, and only then is the table hidden. The failed statement writes no count.
  struct Step {
    bool hide_table;
    bool result;
    std::string output;
  } steps[] = {
      {false, true,
       echo_line("  OK", "    db.Exec", del, arg) + "Number of records deleted in database: 1\n"},
      {false, true,
       echo_line("  OK", "    db.Exec", del, arg) + "Number of records deleted in database: 0\n"},
      {true, false,
       echo_line("FAIL", "    db.Exec", del, arg,
                 "Error 1146: Table '" + shared->database + ".device' doesn't exist")},
  };
  for (const Step& s : steps) {
    if (s.hide_table) hide("device");
    Capture out;
    EXPECT_EQ(stored::Delete_Device(orm::blocking_waiter(), d), s.result);
    EXPECT_EQ(normalized(out.finish()), s.output);
  }
}

TEST_F(Storage, ListsByTenantInTextOrderOfTab) {
  const int64_t pid = unique_pid();
  const int64_t other = unique_pid();
  Capture quiet;
  for (const char* tab : {"9", "A", "10"})
    ASSERT_FALSE(
        stored::Add_Device(orm::blocking_waiter(), device(pid, "s", tab, tab)).second.failed());
  // A row of another tenant whose tab "0" would sort before all the others, so a list that ignored
  // the tenant would show it at once.
  ASSERT_FALSE(
      stored::Add_Device(orm::blocking_waiter(), device(other, "s", "other", "0")).second.failed());
  quiet.finish();

  Capture out;
  auto list = stored::Read_Device_BT_pid(orm::blocking_waiter(), pid);
  EXPECT_EQ(normalized(out.finish()),
            echo_line("  OK", "   db.Query", kDeviceList, "`" + std::to_string(pid) + "`"));
  ASSERT_TRUE(list);
  std::vector<std::string> tabs;
  for (const Device& d : *list) {
    tabs.push_back(d.T_tab);
    EXPECT_EQ(d.T_pid, pid);
    EXPECT_TRUE(d.CreateTime.local);
  }
  // t_tab is text, so "10" comes before "9" because '1' sorts before '9'. An order by number would
  // have put 9 first.
  EXPECT_THAT(tabs, testing::ElementsAre("10", "9", "A"));

  Capture empty_out;
  // A tenant number just drawn has no rows: the list is there and empty. The hidden table further
  // down gives no list at all.
  auto empty = stored::Read_Device_BT_pid(orm::blocking_waiter(), unique_pid());
  empty_out.finish();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  hide("device");
  Capture failed_out;
  auto failed = stored::Read_Device_BT_pid(orm::blocking_waiter(), pid);
  EXPECT_EQ(normalized(failed_out.finish()),
            echo_line("FAIL", "   db.Query", kDeviceList, "`" + std::to_string(pid) + "`",
                      "Error 1146: Table '" + shared->database + ".device' doesn't exist"));
  EXPECT_FALSE(failed);
}

TEST_F(Storage, ControlGroupsListInIdOrder) {
  const int64_t pid = unique_pid();
  Capture quiet;
  std::vector<int64_t> ids;
  // The names are added out of alphabetical order, so a list sorted by name would differ from the
  // order of the ids that the table gave out.
  for (const char* name : {"c", "a", "b"}) {
    ControlGroup g;
    g.T_pid = pid;
    g.T_name = name;
    ids.push_back(stored::Add_ControlGroup(orm::blocking_waiter(), g).first);
  }
  quiet.finish();
  Capture out;
  auto list = stored::Read_ControlGroup_ByT_pid(orm::blocking_waiter(), pid);
  EXPECT_EQ(normalized(out.finish()),
            echo_line("  OK", "   db.Query",
                      "SELECT T0.`ID`, T0.`t_pid`, T0.`t_name`, T0.`t_text`, T0.`create_time`, "
                      "T0.`update_time` FROM `device_sensor` T0 WHERE T0.`t_pid` = ? ORDER BY "
                      "T0.`ID` ASC ",
                      "`" + std::to_string(pid) + "`"));
  ASSERT_TRUE(list);
  std::vector<int64_t> got;
  for (const ControlGroup& g : *list) got.push_back(g.Id);
  EXPECT_EQ(got, ids);
}

TEST_F(Storage, ChineseAndNonBmpTextsRoundTrip) {
  // Counted in code points this is 5 + 1 + 2 + 1 + 2 = 11, because the thermometer is followed by
  // an invisible variation selector. Several of them need four bytes in UTF-8, which only utf8mb4
  // can store.
  const std::string name = "温度传感器 🌡️ 𠀀𝄞";
  std::string long_chinese;
  for (int i = 0; i < 256; ++i) long_chinese += "字";  // 256 characters fit a varchar(256)
  Capture quiet;
  auto [id, err] =
      stored::Add_Device(orm::blocking_waiter(), device(unique_pid(), long_chinese, name, "🚀"));
  ASSERT_FALSE(err.failed()) << err.message();
  auto [got, read_err] = stored::Read_Device_ById(orm::blocking_waiter(), id);
  quiet.finish();
  ASSERT_FALSE(read_err.failed());
  EXPECT_EQ(got.T_devName, name);
  EXPECT_EQ(got.T_sn, long_chinese);
  EXPECT_EQ(got.T_tab, "🚀");
  // Stored as characters, not as bytes read in another character set.
  EXPECT_EQ(admin().value("SELECT CHAR_LENGTH(t_dev_name) FROM " + table("device") +
                          " WHERE ID = " + std::to_string(id)),
            "11");
  // The four UTF-8 bytes of the rocket, U+1F680. Text converted through a wrong character set
  // would show other bytes here, even if reading it back happened to undo the damage.
  EXPECT_EQ(admin().value("SELECT HEX(t_tab) FROM " + table("device") +
                          " WHERE ID = " + std::to_string(id)),
            "F09F9A80");
}

// ---------------------------------------------------------------------------------------------
// The pool

int64_t connections_of(Admin& a, const std::string& user) {
  // Counts sessions as the server sees them, so connections a pool has forgotten about would be
  // included. The statistics of the pool itself could not show those.
  return std::stoll(
      a.value("SELECT COUNT(*) FROM information_schema.processlist WHERE USER = '" + user + "'"));
}

// The integer a one-row statement reads (what the server counts for the statement's session,
// say); -1 if the statement failed.
int64_t one_integer(orm::Alias* a, orm::Waiter& w, std::string_view sql) {
  // Stays -1 unless a row arrives, because the statement writes its column straight into n through
  // the target. The echo is off, so helper statements do not mix with the output a test compares.
  int64_t n = -1;
  const orm::Target row[] = {&n};
  orm::Statement s;
  s.call = orm::Call::QueryRow;
  s.sql = sql;
  s.row = row;
  s.echo = false;
  EXPECT_TRUE(orm::run(*a->pool, a->name, s, w).status.ok()) << sql;
  return n;
}

// Whether done() holds within a minute, asked every 5 ms.
template <class Done>
bool eventually(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // done() is asked before the clock, so a condition that already holds costs no sleep, and a slow
  // machine gets at least one try.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the server has let go of every connection of ids (the processlist keeps a killed one
// until its thread has ended).
bool gone(Admin& a, const std::vector<std::string>& ids) {
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
  // An empty list is answered without asking, because "IN ()" is not valid SQL. Otherwise ids 12
  // and 15 become "IN (12, 15)".
  return list.empty() ||
         a.value("SELECT COUNT(*) FROM information_schema.processlist WHERE ID IN (" + list +
                 ")") == "0";
}

// A named lock of the server, held by a connection of the test's own: a statement that asks
// for it waits at the server, for as long as the test likes, and can be seen waiting there.
class HeldLock {
 public:
  HeldLock()
      : admin_(shared->server.host, shared->server.port, shared->server.admin_user,
               shared->server.admin_password),
        name_(random_name("lock_")) {
    // A timeout of 0 takes the lock at once or not at all. The lock belongs to this connection's
    // session, so closing the connection frees it as well: a test that leaves early does not keep
    // its statements waiting.
    held_ = admin_.ok() && admin_.value("SELECT GET_LOCK('" + name_ + "', 0)") == "1";
  }
  bool ok() const { return held_; }

  // Waits for the lock, then gives it up at once: 2 once it had it.
  std::string expression() const {
    // GET_LOCK gives 1 and RELEASE_LOCK gives 1, which makes 2. After 120 seconds without the lock
    // the sum is something else and the test notices. As each statement gives the lock up itself,
    // any number of waiting statements get through one after the other.
    return "GET_LOCK('" + name_ + "', 120) + RELEASE_LOCK('" + name_ + "')";
  }
  // The sessions that wait for the lock at the moment.
  int64_t waiting() {
    // The name is part of this query's own text too, but this query is not in the state 'User
    // lock', so it does not count itself.
    return std::stoll(admin_.value(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE STATE = 'User lock' AND "
        "INFO LIKE '%" +
        name_ + "%'"));
  }
  void release() {
    if (held_) {
      EXPECT_EQ(admin_.value("SELECT RELEASE_LOCK('" + name_ + "')"), "1");
    }
    held_ = false;
  }

 private:
  Admin admin_;
  std::string name_;
  bool held_ = false;
};

// Samples, on a thread of its own, how many connections the shared user has at most.
class ConnectionWatch {
 public:
  ConnectionWatch()
      : admin_(shared->server.host, shared->server.port, shared->server.admin_user,
               shared->server.admin_password),
        thread_([this] {
          while (!done_) {
            const int64_t n = connections_of(admin_, shared->user);
            // Only the sampling thread writes most_, so comparing and storing in two steps loses
            // nothing.
            if (n > most_) most_ = n;
          }
        }) {}
  ~ConnectionWatch() { stop(); }
  bool ok() { return admin_.ok(); }
  // Stops sampling; gives the most seen.
  int64_t stop() {
    // The flag comes first, then the join, then the result, so the last sample is included. A
    // second call, such as the destructor's, finds the thread already joined and gives the same
    // number.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  Admin admin_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> most_{0};
  // Declared last because the thread starts running while the object is still being built: the
  // connection, the flag and the maximum have to exist by then.
  std::thread thread_;
};

TEST_F(Storage, ManyConcurrentOperationsNeverOpenMoreThanTheOpenLimit) {
  Capture quiet;
  const int64_t pid = unique_pid();
  auto [added, err] = stored::Add_Device(orm::blocking_waiter(), device(pid, "s", "n", "t"));
  ASSERT_FALSE(err.failed());
  // A copy for the lambdas: clang before 16 cannot capture a structured binding.
  const auto id = added;

  ConnectionWatch watch;
  ASSERT_TRUE(watch.ok());
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  workers.reserve(32);
  // 32 threads run 40 operations each, 1280 in all, and i + t makes neighbouring threads alternate
  // between the single read and the list. That is far more demand than five connections can meet
  // at once, so the pool has to make callers wait.
  for (int t = 0; t < 32; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if ((i + t) % 2 == 0) {
          if (stored::Read_Device_ById(orm::blocking_waiter(), id).second.failed()) ++failures;
        } else if (!stored::Read_Device_BT_pid(orm::blocking_waiter(), pid)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const int64_t most = watch.stop();
  quiet.finish();
  EXPECT_EQ(failures, 0);
  // The upper bound is the open limit of `default`. The lower one makes sure that the test has
  // tested something: if the operations had run one by one, the limit would never have been
  // touched.
  EXPECT_LE(most, 5);
  EXPECT_GE(most, 2);  // the operations did overlap
  EXPECT_LE(connections_of(admin(), shared->user), 5);
}

// The connection id the pool of alias runs a statement on.
int64_t connection_id(const std::string& alias, orm::Waiter& w = orm::blocking_waiter()) {
  orm::Alias* a = find_alias(alias);
  EXPECT_NE(a, nullptr);
  if (a == nullptr) return -1;
  int64_t id = -1;
  const orm::Target row[] = {&id};
  orm::Statement s;
  s.call = orm::Call::QueryRow;
  s.sql = "SELECT CONNECTION_ID()";
  s.row = row;
  s.echo = false;
  orm::Outcome o = orm::run(*a->pool, a->name, s, w);
  EXPECT_FALSE(o.status.failed()) << o.status.message();
  return id;
}

// An open limit of 0 means no limit, so only the idle limit decides. Two statements run one after
// the other; the second sees the id of the first only if the connection was kept in between. A
// negative idle limit behaves like 0.
TEST_F(Storage, IdleLimitZeroKeepsNoConnectionAndOneKeepsOne) {
  struct Case {
    const char* alias;
    int64_t idle;
    bool same;
  } cases[] = {{"idle_none", 0, false}, {"idle_one", 1, true}, {"idle_negative", -4, false}};
  for (const Case& c : cases) {
    const std::string alias = random_name(c.alias);
    Capture quiet;
    ASSERT_TRUE(register_data_base(alias, helper_dsn(shared->database), c.idle, 0));
    quiet.finish();
    const int64_t first = connection_id(alias);
    const int64_t second = connection_id(alias);
    EXPECT_EQ(first == second, c.same) << c.alias;
  }
}

// The connection id of a connection taken from a pool, asked on it directly.
int64_t own_connection_id(const orm::Pool::Lease& lease) {
  // Asked directly on the leased connection. A statement through orm::run would take a lease of
  // its own and report some other connection.
  if (mysql_query(lease.get(), "SELECT CONNECTION_ID()") != 0) return -1;
  MYSQL_RES* result = mysql_store_result(lease.get());
  if (result == nullptr) return -1;
  MYSQL_ROW row = mysql_fetch_row(result);
  const int64_t id = row != nullptr && row[0] != nullptr ? std::stoll(row[0]) : -1;
  mysql_free_result(result);
  return id;
}

// A new alias of dsn (two idle connections kept, no open limit) whose pool closes connections
// older than lifetime; null when it could not be opened.
orm::Alias* alias_with_lifetime(const std::string& alias, const std::string& dsn,
                                std::chrono::seconds lifetime) {
  Capture quiet;
  const bool opened = register_data_base(alias, dsn, 2, 0);
  quiet.finish();
  orm::Alias* a = opened ? find_alias(alias) : nullptr;
  // Set after the registration, so it applies to what the pool does from here on. A lifetime of 0
  // leaves connections open without an age limit.
  if (a != nullptr) a->pool->set_max_lifetime(lifetime);
  return a;
}

// With a lifetime, a connection past it still serves the statement that holds it, and is closed
// as it comes back; idle connections past it are closed as others come back. Without one the
// same connection serves on.
TEST_F(Storage, ConnectionsPastTheirLifetimeAreClosedAsTheyComeBackNeverInUse) {
  struct Case {
    const char* alias;
    std::chrono::seconds lifetime;
    bool replaced;
  } cases[] = {{"lifetime_one", std::chrono::seconds(1), true},
               {"lifetime_none", std::chrono::seconds(0), false}};
  for (const Case& c : cases) {
    const std::string alias = random_name(c.alias);
    orm::Alias* a = alias_with_lifetime(alias, helper_dsn(shared->database), c.lifetime);
    ASSERT_NE(a, nullptr);
    // Two connections, then both idle: the one given back last is taken first.
    orm::Pool::Lease first = a->pool->acquire(orm::Pool::Take::CachedOrNew, orm::blocking_waiter());
    // AlwaysNew forces a second connection. With `first` still out, the test then holds two that
    // it can tell apart by their ids.
    orm::Pool::Lease second = a->pool->acquire(orm::Pool::Take::AlwaysNew, orm::blocking_waiter());
    ASSERT_TRUE(first && second);
    const auto opened = std::chrono::steady_clock::now();  // both were opened before
    const std::vector<std::string> ids = {std::to_string(own_connection_id(first)),
                                          std::to_string(own_connection_id(second))};
    // The order of the two resets decides what comes next: the second connection is given back
    // last, so the next acquire hands it out, which is why ids[1] is expected below.
    first.reset();
    second.reset();
    ASSERT_EQ(a->pool->stats().idle, 2) << c.alias;
    // Counted from a moment when both connections were already open, so 1100 ms later each is
    // older than the lifetime of one second.
    const auto past = opened + std::chrono::milliseconds(1100);
    EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > past; }));

    // In use past its lifetime, the connection still answers.
    orm::Pool::Lease held = a->pool->acquire(orm::Pool::Take::CachedOrNew, orm::blocking_waiter());
    ASSERT_TRUE(held);
    EXPECT_EQ(std::to_string(own_connection_id(held)), ids[1]) << c.alias;
    // Giving this one back closes it, and the idle one past its lifetime along with it. Hence two
    // retired and none open in the first case, while without a lifetime both are idle again.
    held.reset();
    const orm::Pool::Stats s = a->pool->stats();
    EXPECT_EQ(s.retired_lifetime, c.replaced ? 2u : 0u) << c.alias;
    EXPECT_EQ(s.open, c.replaced ? 0 : 2) << c.alias;
    EXPECT_EQ(s.idle, c.replaced ? 0 : 2) << c.alias;
    // The next statement gets a new connection, or the same one without a lifetime.
    const std::string next = std::to_string(connection_id(alias));
    EXPECT_EQ(next != ids[0] && next != ids[1], c.replaced) << c.alias;
    EXPECT_EQ(next == ids[1], !c.replaced) << c.alias;
    if (c.replaced) {
      // The pool's own count is already 0; this checks that the server has lost the two
      // connections as well.
      EXPECT_TRUE(eventually([&] { return gone(admin(), ids); }));
    }
  }
}

// The readiness probe's own connection (outside the pool) is opened again once older than the
// pool's lifetime, as the pooled ones are, so that it too leaves a database node taken out of a
// balancer; without a lifetime it stays. Each probe answers ready throughout.
TEST_F(Storage, TheProbesConnectionIsOpenedAgainPastThePoolsLifetime) {
  struct Case {
    const char* alias;
    std::chrono::seconds lifetime;
    bool replaced;
  } cases[] = {{"probe_lifetime_one", std::chrono::seconds(1), true},
               {"probe_lifetime_none", std::chrono::seconds(0), false}};
  for (const Case& c : cases) {
    const std::string alias = random_name(c.alias);
    orm::Alias* a = alias_with_lifetime(alias, helper_dsn(shared->database), c.lifetime);
    ASSERT_NE(a, nullptr);
    // The connections of the test's database opened from now on are the probe's.
    const std::string before =
        admin().value("SELECT IFNULL(MAX(ID), 0) FROM information_schema.processlist");
    // Matches sessions that are newer than the highest id seen before the probe started and that
    // use the test database. The admin connection has no database selected, so it is never among
    // them.
    const std::string mine =
        "SELECT IFNULL(GROUP_CONCAT(ID ORDER BY ID), '') FROM "
        "information_schema.processlist WHERE ID > " +
        before + " AND DB = '" + shared->database + "'";
    orm::Probe probe(*a->pool, std::chrono::milliseconds(100));
    ASSERT_TRUE(eventually([&] { return !probe.state().failed(); })) << c.alias;
    const std::string first = admin().value(mine);
    // Exactly one connection: an empty text would mean none, a comma more than one.
    ASSERT_FALSE(first.empty() || first.find(',') != std::string::npos) << c.alias << first;
    const auto past = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    EXPECT_TRUE(eventually([&] { return std::chrono::steady_clock::now() > past; }));
    if (c.replaced) {
      // Asks for the old connection to disappear rather than for a new id to appear, since for a
      // moment during the change there may be neither or both.
      EXPECT_TRUE(eventually([&] { return gone(admin(), {first}); })) << c.alias;
    } else {
      EXPECT_EQ(admin().value(mine), first) << c.alias;
    }
    EXPECT_TRUE(eventually([&] { return !probe.state().failed(); })) << c.alias;
  }
}

TEST_F(Storage, AtTheOpenLimitAnOperationWaitsForAConnection) {
  const std::string alias = random_name("open_one_");
  Capture quiet;
  ASSERT_TRUE(register_data_base(alias, helper_dsn(shared->database), 0, 1));
  quiet.finish();
  orm::Alias* a = find_alias(alias);
  ASSERT_NE(a, nullptr);
  HeldLock lock;
  ASSERT_TRUE(lock.ok());
  // The one connection is busy at the server until the lock is given up.
  const std::string sql = "SELECT CONNECTION_ID(), " + lock.expression();
  int64_t holder_id = -1;
  int64_t locked = -1;
  std::thread holder([&] {
    const orm::Target row[] = {&holder_id, &locked};
    orm::Statement s;
    s.call = orm::Call::QueryRow;
    s.sql = sql;
    s.row = row;
    s.echo = false;
    EXPECT_FALSE(orm::run(*a->pool, a->name, s, orm::blocking_waiter()).status.failed());
  });
  // The second statement may start only when the first is known to hold the connection at the
  // server. Otherwise either could come first and the roles would be left to chance.
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  // Another statement meanwhile waits in the pool for that connection.
  const uint64_t waits = a->pool->stats().waits;
  int64_t waited_id = -1;
  std::thread waiter([&] { waited_id = connection_id(alias); });
  // The counter going up by one shows that the second statement is queued in the pool. Only then
  // is the lock released, so the connection comes back while somebody is waiting for it.
  EXPECT_TRUE(eventually([&] { return a->pool->stats().waits == waits + 1; }));
  lock.release();
  holder.join();
  waiter.join();
  EXPECT_EQ(locked, 2);
  EXPECT_GT(waited_id, 0);
  // With idle 0 the holder's connection was handed straight to the waiter, not closed.
  EXPECT_EQ(waited_id, holder_id);
}

TEST_F(Storage, ConnectionsClosedByTheServerAreReplaced) {
  Capture quiet;
  // Five statements held at the server at once fill the shared pool's idle connections (its
  // open limit), then the server closes them all.
  orm::Alias* a = find_alias("default");
  ASSERT_NE(a, nullptr);
  HeldLock lock;
  ASSERT_TRUE(lock.ok());
  const std::string sql = "SELECT " + lock.expression();
  std::vector<std::thread> workers;
  workers.reserve(5);
  for (int t = 0; t < 5; ++t) {
    workers.emplace_back([a, &sql] { EXPECT_EQ(one_integer(a, orm::blocking_waiter(), sql), 2); });
  }
  // Five statements waiting at the same time need five different connections, and more than five
  // the pool would not open. After the release all five come back and stay idle.
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 5; }));
  lock.release();
  for (std::thread& w : workers) w.join();
  std::vector<std::string> ids;
  for (const auto& row : admin().rows(
           "SELECT ID FROM information_schema.processlist WHERE USER = '" + shared->user + "'")) {
    ids.push_back(row[0]);
  }
  ASSERT_EQ(ids.size(), 5u);
  for (const std::string& id : ids) admin().exec("KILL CONNECTION " + id);
  // KILL returns before the session has ended. Waiting for it makes sure that the next statement
  // meets only connections that are already closed.
  ASSERT_TRUE(eventually([&] { return gone(admin(), ids); }));
  quiet.finish();

  Capture out;
  auto [id, err] =
      stored::Add_Device(orm::blocking_waiter(), device(unique_pid(), "after", "kill", "t"));
  EXPECT_FALSE(err.failed()) << err.message();
  EXPECT_GT(id, 0);
  // The first thing written is the OK line of the insert, so the dead connections taken before it
  // do not show up as failed statements.
  EXPECT_THAT(normalized(out.finish()),
              testing::StartsWith("[ORM]<stamp>  -[Queries/default] - [  OK /"));
}

TEST_F(Storage, AConnectionLostWhileRowsAreReadGivesNoRows) {
  Capture quiet;
  orm::Alias* a = one_connection_alias("lost_rows_");
  quiet.finish();
  ASSERT_NE(a, nullptr);
  const std::string alias = a->name;
  const int64_t conn_id = connection_id(alias);

  // Rows well beyond the server's network buffer arrive before the statement stalls at row 900.
  int64_t seq = 0;
  int64_t slept = 0;
  std::string filler;
  const orm::Target row[] = {&seq, &filler, &slept};
  std::atomic<int64_t> rows{0};
  // Called for each row on the reader's thread while the test's thread watches the number, hence
  // the atomic.
  auto count = [&] { ++rows; };
  orm::Statement s;
  s.call = orm::Call::Query;
  // seq_1_to_1000 is a table that MariaDB's sequence engine makes up on the fly. Each row carries
  // 1000 characters, so some 900 KB are sent before row 900 sleeps for a minute, which gives the
  // kill ample time to arrive in the middle of the result.
  s.sql = "SELECT seq, REPEAT('x', 1000), IF(seq = 900, SLEEP(60), 0) FROM seq_1_to_1000";
  s.row = row;
  orm::Outcome o;
  Capture out;
  std::thread reader(
      [&] { o = orm::run(*a->pool, a->name, s, orm::blocking_waiter(), orm::RowSink::of(count)); });
  EXPECT_TRUE(eventually([&] { return rows >= 100; }));
  admin().exec("KILL CONNECTION " + std::to_string(conn_id));
  reader.join();
  const std::string echoed = normalized(out.finish());
  // The echo line says OK because the query itself started properly. The loss while reading is
  // reported only in the outcome, through its status and rows_failed.
  EXPECT_EQ(echoed, "[ORM]<stamp>  -[Queries/" + alias + "] - [  OK /    db.Query / <ms>] - [" +
                        std::string(s.sql) + "]\n");
  ASSERT_TRUE(o.status.failed());
  EXPECT_TRUE(o.rows_failed);
  EXPECT_LT(o.rows, 1000u);
  // The broken connection was not kept: the next statement gets a new one.
  EXPECT_NE(connection_id(alias), conn_id);
}

// A MariaDB of this test's own, restarted between two statements.
class PrivateServer {
 public:
  // The root of the source tree is found from this file's own path: three parents up from
  // tests/integration/storage_itest.cpp. std::system waits for the script, so its exit status
  // tells whether the server is up, and the env file is read only after that.
  PrivateServer() {
    dir_ = fs::temp_directory_path() / random_name("dr-itest-");
    fs::create_directories(dir_);
    script_ = fs::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" / "test-env";
    const std::string cmd =
        script_.string() + " start-mariadb " + (dir_ / "db").string() + " >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
    if (!ok_) return;
    std::ifstream env_file(dir_ / "db" / "env");
    std::string line;
    while (std::getline(env_file, line)) {
      // Split at the first "=", so a value may contain further ones. Lines without any are
      // skipped.
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "DR_MYSQL_PORT") port = static_cast<unsigned>(std::stoul(value));
      if (key == "DR_MYSQL_USER") user = value;
      if (key == "DR_MYSQL_PASSWORD") password = value;
      if (key == "DR_MYSQL_DATABASE") database = value;
    }
  }
  ~PrivateServer() {
    if (!script_.empty()) {
      // Stopped before its directory is removed. The error code version of remove_all is used so
      // that leftovers cannot make the destructor throw.
      const std::string cmd =
          script_.string() + " stop " + (dir_ / "db").string() + " >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
    // After a restart the server is a child of this process and has to be waited for, or it would
    // remain as a zombie.
    if (child_ > 0) waitpid(child_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }

  // Stops the server by its pid and starts it again with the same command line.
  bool restart() {
    const fs::path pid_file = dir_ / "db" / "mysql" / "server.pid";
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    if (pid <= 0) return false;
    // /proc gives the arguments separated by zero bytes, which is why getline splits at that
    // character. They are read before the signal, because the entry disappears with the process.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> argv;
    std::string arg;
    while (std::getline(cmdline, arg, '\0')) argv.push_back(arg);
    if (argv.empty()) return false;
    ::kill(pid, SIGTERM);
    // Signal 0 only asks whether the process still exists. The loop gives up after 600 rounds of
    // 50 ms, which is 30 seconds.
    for (int i = 0; i < 600 && ::kill(pid, 0) == 0; ++i) {
      // On a second restart the server is this process's own child. An ended child still answers
      // to signal 0 until it has been waited for, so without this the loop would run its full
      // time.
      if (child_ == pid) waitpid(child_, nullptr, WNOHANG);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Built before the fork, since this process has other threads: between fork and exec the child
    // must not allocate, as another thread may have held the allocator's lock. The pointers lead
    // into argv, which therefore has to stay unchanged until then.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      // The server gets /dev/null for its standard streams, so nothing it prints ends up in a
      // capture or in the test's output.
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execvp(args[0], args.data());
      // Reached only if execvp failed. _exit leaves without running the exit handlers or flushing
      // the stdio buffers that the child has inherited from the test.
      _exit(127);
    }
    child_ = child;
    // The file has to name the new process, because the next restart reads it to find out whom to
    // stop.
    std::ofstream(pid_file) << child;
    for (int i = 0; i < 600; ++i) {
      // Trying to log in is the real sign that the server is ready, as a running process may not
      // accept connections yet. There are up to 600 tries with 100 ms between them.
      Admin probe("127.0.0.1", port, user, password);
      if (probe.ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  unsigned port = 0;
  std::string user, password, database;

 private:
  fs::path dir_, script_;
  bool ok_ = false;
  pid_t child_ = -1;
};

TEST_F(Storage, AfterAServerRestartTheNextStatementSucceeds) {
  PrivateServer server;
  ASSERT_TRUE(server.ok());
  const std::string alias = random_name("restarted_");
  Capture quiet;
  ASSERT_TRUE(register_data_base(
      alias,
      orm::build_dsn(server.user, server.password, "127.0.0.1:" + std::to_string(server.port),
                     server.database),
      3, 3));
  quiet.finish();
  // This statement leaves an idle connection in the pool, and the restart breaks it. Without it
  // the statement afterwards would open its first connection and the test would show nothing.
  const int64_t before = connection_id(alias);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(server.restart());
  const int64_t after = connection_id(alias);
  // The two ids are not compared: a restarted server counts its connections from the beginning, so
  // the same number may well appear again.
  EXPECT_GT(after, 0);
}

// ---------------------------------------------------------------------------------------------
// Storage work in fibers of an I/O thread, as the service runs it

template <class F>
asio::awaitable<void> offload_into(const F* job,
                                   std::optional<std::invoke_result_t<F&, orm::Waiter&>>* out) {
  // offload is given a job it may move from, while *job is const and can be shared by several
  // coroutines. Each coroutine therefore hands over a copy of its own.
  F copy = *job;
  *out = co_await orm::offload(storage_threads(), std::move(copy));
}

// Runs every job at once, each in a fiber of one I/O thread, and gives their results in order.
template <class F>
std::vector<std::invoke_result_t<F&, orm::Waiter&>> in_fibers(const std::vector<F>& jobs) {
  asio::io_context io(1);
  // Has its full size before the first coroutine starts, because each keeps a pointer to its slot.
  // Growing the vector later would leave those pointers dangling.
  std::vector<std::optional<std::invoke_result_t<F&, orm::Waiter&>>> results(jobs.size());
  std::thread thread([&] {
    // Made on the thread that runs the io_context, and before any job is spawned, so that this
    // thread hosts fibers by the time the first offload asks. It lives until run() has returned.
    orm::FiberHost fibers(io, storage_threads());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      asio::co_spawn(io, offload_into(&jobs[i], &results[i]), asio::detached);
    }
    // Returns when no work is left, that is, when every coroutine has finished. The results are
    // read only after the join.
    io.run();
  });
  thread.join();
  std::vector<std::invoke_result_t<F&, orm::Waiter&>> out;
  for (auto& r : results) {
    // A job that threw leaves its slot empty, since the detached spawn drops the exception. That
    // counts as a failure and makes the list shorter, so callers compare the size before they
    // match results to jobs by index.
    EXPECT_TRUE(r.has_value());
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

TEST_F(Storage, OverlappingStatementsInFibersKeepTheirOwnValuesWithinTheOpenLimit) {
  Capture quiet;
  const int64_t pid = unique_pid();
  constexpr int kJobs = 40;
  ConnectionWatch watch;
  ASSERT_TRUE(watch.ok());

  std::vector<std::function<std::pair<int64_t, framework::Status>(orm::Waiter&)>> adds;
  adds.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    adds.emplace_back([pid, i](orm::Waiter& w) {
      return stored::Add_Device(w, device(pid, "sn-" + std::to_string(i), "first", "t"));
    });
  }
  std::vector<int64_t> ids;
  for (auto& [id, err] : in_fibers(adds)) {
    EXPECT_FALSE(err.failed()) << err.message();
    ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kJobs));

  // Every update builds its own statement while the others wait on the server.
  std::vector<std::function<bool(orm::Waiter&)>> updates;
  updates.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    updates.emplace_back([id = ids[i], i](orm::Waiter& w) {
      Device d;
      d.Id = id;
      // Each name has a different length, from "name-0" to "name-39" followed by 39 times x. If
      // overlapping statements shared a buffer for their arguments, texts would be mixed up or cut
      // short and the reads below would show it.
      d.T_devName = "name-" + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x');
      // 1000 to 1039 all have four digits, so the text order of t_tab equals the numeric order,
      // and the lists can be compared by index further down.
      d.T_tab = std::to_string(1000 + i);
      return stored::Update_Device(w, d, {"T_devName", "T_tab"});
    });
  }
  for (bool updated : in_fibers(updates)) EXPECT_TRUE(updated);

  std::vector<std::function<std::pair<Device, framework::Status>(orm::Waiter&)>> reads;
  reads.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    reads.emplace_back([id = ids[i]](orm::Waiter& w) { return stored::Read_Device_ById(w, id); });
  }
  std::vector<std::function<std::optional<std::vector<Device>>(orm::Waiter&)>> lists(
      8, [pid](orm::Waiter& w) { return stored::Read_Device_BT_pid(w, pid); });
  const auto read = in_fibers(reads);
  const auto listed = in_fibers(lists);
  const int64_t most = watch.stop();
  quiet.finish();

  ASSERT_EQ(read.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_FALSE(read[i].second.failed());
    EXPECT_EQ(read[i].first.Id, ids[i]);
    EXPECT_EQ(read[i].first.T_sn, "sn-" + std::to_string(i));
    EXPECT_EQ(read[i].first.T_devName,
              "name-" + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    EXPECT_EQ(read[i].first.T_tab, std::to_string(1000 + i));
  }
  for (const auto& list : listed) {
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ((*list)[i].T_tab, std::to_string(1000 + i));
  }
  // Forty fibers share one thread, yet more than one connection is in use at times: a fiber
  // waiting for the server lets the others go on. The upper bound is again the open limit.
  EXPECT_LE(most, 5);
  EXPECT_GE(most, 2);
}

TEST_F(Storage, InFibersClosedConnectionsAreReplacedAndALostOneGivesNoRows) {
  Capture quiet;
  orm::Alias* a = one_connection_alias("fiber_lost_");
  quiet.finish();
  ASSERT_NE(a, nullptr);
  const std::string alias = a->name;
  auto id_of_connection = [alias](orm::Waiter& w) { return connection_id(alias, w); };
  const int64_t first = in_fibers(std::vector{std::function(id_of_connection)})[0];
  ASSERT_GT(first, 0);

  // The server closes the idle connection: the next statement runs on a new one.
  admin().exec("KILL CONNECTION " + std::to_string(first));
  // Waits until the session has really ended, so that the next statement finds a closed connection
  // and not one about to close.
  ASSERT_TRUE(eventually([&] { return gone(admin(), {std::to_string(first)}); }));
  const int64_t second = in_fibers(std::vector{std::function(id_of_connection)})[0];
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);

  // Killed while its rows arrive: the statement ends with no rows instead of waiting.
  std::atomic<int64_t> rows{0};
  // Runs beside the job, because in_fibers returns only when the job is over. It may use the admin
  // connection, as the test's own thread is blocked in that call meanwhile.
  std::thread killer([&] {
    EXPECT_TRUE(eventually([&] { return rows >= 100; }));
    admin().exec("KILL CONNECTION " + std::to_string(second));
  });
  auto long_read = [a, &rows](orm::Waiter& w) {
    // These variables live within the job and so on the fiber's stack, which stays in place while
    // the fiber waits. The targets can therefore point to them for the whole statement.
    int64_t seq = 0;
    int64_t slept = 0;
    std::string filler;
    const orm::Target row[] = {&seq, &filler, &slept};
    auto count = [&] { ++rows; };
    orm::Statement s;
    s.call = orm::Call::Query;
    s.sql = "SELECT seq, REPEAT('x', 1000), IF(seq = 900, SLEEP(60), 0) FROM seq_1_to_1000";
    s.row = row;
    s.echo = false;
    return orm::run(*a->pool, a->name, s, w, orm::RowSink::of(count));
  };
  const orm::Outcome o = in_fibers(std::vector{std::function(long_read)})[0];
  killer.join();
  ASSERT_TRUE(o.status.failed());
  EXPECT_TRUE(o.rows_failed);
  EXPECT_LT(o.rows, 1000u);
  // The connection broken in the middle of a result is not used again: the pool of one connection
  // has opened another.
  EXPECT_NE(in_fibers(std::vector{std::function(id_of_connection)})[0], second);
}

// What came back to the coroutine that awaited job, run as the service runs it (in a fiber of
// an I/O thread) or on a storage thread (an I/O thread that hosts no fibers).
template <class F>
asio::awaitable<void> outcome_into(const F* job, std::string* out) {
  F copy = *job;
  // Turns either ending into text, "returned -1" or "threw at once" for instance, so that one
  // table of cases can describe both.
  try {
    *out = "returned " + std::to_string(co_await orm::offload(storage_threads(), std::move(copy)));
  } catch (const std::exception& e) {
    *out = std::string("threw ") + e.what();
  }
}

template <class F>
std::string offload_outcome(bool fibers, const F& job) {
  asio::io_context io(1);
  // Remains as it is if the coroutine never gets to its end, so a lost wake-up reads differently
  // from a wrong result.
  std::string out = "never resumed";
  std::thread thread([&] {
    std::optional<orm::FiberHost> host;
    // With a host the job runs in a fiber of this thread; without one offload sends it to a
    // storage thread. Everything else is the same, so a difference in outcome comes from the path
    // alone.
    if (fibers) host.emplace(io, storage_threads());
    asio::co_spawn(io, outcome_into(&job, &out), asio::detached);
    io.run();
  });
  thread.join();
  return out;
}

TEST_F(Storage, AJobThatFailsReachesItsCoroutineAndGivesItsConnectionBack) {
  Capture quiet;
  orm::Alias* a = one_connection_alias("failing_job_");
  ASSERT_NE(a, nullptr);
  const std::string alias = a->name;

  auto failing_statement = [a](orm::Waiter& w) -> int64_t {
    orm::Statement s;
    s.sql = "SELECT * FROM no_such_table";
    s.echo = false;
    return orm::run(*a->pool, a->name, s, w).status.failed() ? -1 : 1;
  };
  auto throws_after_a_statement = [alias](orm::Waiter& w) -> int64_t {
    if (connection_id(alias, w) > 0) throw std::runtime_error("after a statement");
    return 0;
  };
  // Thrown while the statement still has rows to come: its statement and connection are in
  // use when the exception leaves them.
  auto throws_amid_rows = [a](orm::Waiter& w) -> int64_t {
    int64_t seq = 0;
    const orm::Target row[] = {&seq};
    // Throws from inside the row callback at the third of 1000 rows, when the statement still has
    // most of its result to come.
    auto stop = [&] {
      if (seq == 3) throw std::runtime_error("amid rows");
    };
    orm::Statement s;
    s.call = orm::Call::Query;
    s.sql = "SELECT seq FROM seq_1_to_1000";
    s.row = row;
    s.echo = false;
    return static_cast<int64_t>(orm::run(*a->pool, a->name, s, w, orm::RowSink::of(stop)).rows);
  };
  auto throws_at_once = [](orm::Waiter&) -> int64_t { throw std::runtime_error("at once"); };

  struct Case {
    const char* name;
    std::function<int64_t(orm::Waiter&)> job;
    const char* outcome;
  };
  const Case cases[] = {
      {"a failing statement", failing_statement, "returned -1"},
      {"a throw after a statement", throws_after_a_statement, "threw after a statement"},
      {"a throw amid rows", throws_amid_rows, "threw amid rows"},
      {"a throw before any statement", throws_at_once, "threw at once"},
  };
  auto next_statement = [alias](orm::Waiter& w) -> int64_t { return connection_id(alias, w); };
  // After each job that fails, a second one runs an ordinary statement on the same pool of one
  // connection. If the failure had kept the connection, that statement would find none and could
  // not finish. Both ways of running jobs go through all four cases.
  for (bool fibers : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fibers ? " in a fiber" : " on a storage thread"));
      EXPECT_EQ(offload_outcome(fibers, c.job), c.outcome);
      const std::string next = offload_outcome(fibers, std::function(next_statement));
      // rfind with position 0 tests for the beginning of the text. "returned -1" passes that test
      // but means that connection_id failed, so it is excluded separately.
      EXPECT_EQ(next.rfind("returned ", 0), 0u) << next;
      EXPECT_NE(next, "returned -1");
    }
  }
  quiet.finish();
}

// The job's result, and what the pool held when the coroutine resumed with it.
template <class F>
asio::awaitable<void> result_and_pool(const F* job, orm::Pool* pool, int64_t* result,
                                      orm::Pool::Stats* on_resume) {
  // The statistics are read directly after the result, with nothing awaited in between. What they
  // show is the state in which the coroutine finds the pool when it resumes.
  F copy = *job;
  *result = co_await orm::offload(storage_threads(), std::move(copy));
  *on_resume = pool->stats();
}

TEST_F(Storage, AJobHoldsOneConnectionAtATimeAndHasGivenItBackWhenItsResultArrives) {
  Capture quiet;
  orm::Alias* a = one_connection_alias("one_connection_");
  ASSERT_NE(a, nullptr);
  const std::string alias = a->name;
  // Two statements at an open limit of one: the second needs the connection of the first.
  auto two_statements = [alias](orm::Waiter& w) -> int64_t {
    // The first statement has to give its connection back before the second can start, as the pool
    // opens only one. Equal ids confirm that it was the same one; anything else gives -1.
    const int64_t first = connection_id(alias, w);
    const int64_t second = connection_id(alias, w);
    return first > 0 && second == first ? first : -1;
  };
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "in a fiber" : "on a storage thread");
    asio::io_context io(1);
    int64_t result = 0;
    orm::Pool::Stats on_resume;
    std::thread thread([&] {
      std::optional<orm::FiberHost> host;
      if (fibers) host.emplace(io, storage_threads());
      asio::co_spawn(io, result_and_pool(&two_statements, a->pool.get(), &result, &on_resume),
                     asio::detached);
      io.run();
    });
    thread.join();
    EXPECT_GT(result, 0);
    // One open and one idle: the connection was already back in the pool when the result arrived,
    // not some time later.
    EXPECT_EQ(on_resume.open, 1);
    EXPECT_EQ(on_resume.idle, 1);
    EXPECT_EQ(connection_id(alias), result);
  }
  quiet.finish();
}

// The server's count for the current session, so it means something only while all statements run
// on one connection. Reading it is a prepared statement too, and is counted along with the others.
constexpr std::string_view kPrepares =
    "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
    "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE'";
// Prepared minus closed is the number of statements the server still holds for this session.
constexpr std::string_view kPreparedNow =
    "SELECT (SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
    "WHERE VARIABLE_NAME = 'COM_STMT_PREPARE') - (SELECT VARIABLE_VALUE FROM "
    "information_schema.SESSION_STATUS WHERE VARIABLE_NAME = 'COM_STMT_CLOSE')";

TEST_F(Storage, AConnectionPreparesAStatementOnceAndKeepsTheLastOnesItRan) {
  const std::string table = random_name("kept_");
  Capture quiet;
  orm::Alias* a = nullptr;
  // Takes the alias by reference to the variable, because each round of the loop at the end puts a
  // new alias into it.
  auto exec = [&a](orm::Waiter& w, const std::string& sql, std::span<const orm::Arg> args = {}) {
    orm::Statement s;
    s.sql = sql;
    s.args = args;
    s.echo = false;
    const orm::Outcome o = orm::run(*a->pool, a->name, s, w);
    EXPECT_TRUE(o.status.ok()) << sql << ": " << o.status.message();
  };
  auto job = [&](orm::Waiter& w) -> int64_t {
    // Run again with other arguments: prepared once (the count's own statement too).
    const int64_t before = one_integer(a, w, kPrepares);
    for (int64_t i = 0; i < 5; ++i) {
      const orm::Arg args[] = {orm::Arg(i)};
      exec(w, "DO ?", args);
    }
    // The first reading has prepared its own statement before it counts, and the second uses that
    // one again. What remains is the single preparation of "DO ?", although it ran five times with
    // the arguments 0 to 4.
    EXPECT_EQ(one_integer(a, w, kPrepares) - before, 1);
    // More kinds than are kept: the ones used longest ago are closed on the server.
    for (std::size_t i = 0; i < orm::StatementCache::kKept + 4; ++i)
      exec(w, "DO " + std::to_string(i));
    // The query that counts is itself one of the statements kept, so the number is the limit
    // exactly and not one more.
    EXPECT_EQ(one_integer(a, w, kPreparedNow), static_cast<int64_t>(orm::StatementCache::kKept));
    // A kept statement over a table changed since: still right (the server prepares it again).
    exec(w, "CREATE TABLE " + table + " (a INT)");
    exec(w, "INSERT INTO " + table + " VALUES (7)");
    const std::string read = "SELECT a FROM " + table;
    EXPECT_EQ(one_integer(a, w, read), 7);
    // The new column goes in front, so `a` is now the second column. A kept statement that still
    // went by the old layout would read `b` instead of 7.
    exec(w, "ALTER TABLE " + table + " ADD COLUMN b INT FIRST");
    EXPECT_EQ(one_integer(a, w, read), 7);
    // The second round creates the table again under the same name, so it has to be gone by then.
    exec(w, "DROP TABLE " + table);
    return 1;
  };
  for (bool fibers : {true, false}) {
    SCOPED_TRACE(fibers ? "in a fiber" : "on a storage thread");
    // One connection, new for each round: the server's counts are its own.
    a = one_connection_alias("kept_statements_");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(offload_outcome(fibers, std::function(job)), "returned 1");
  }
  quiet.finish();
}

TEST_F(Storage, AtTheRunningLimitStatementsFromFibersAndThreadsTakeTurns) {
  Capture quiet;
  // Two I/O threads of four fibers each, and two threads that block, each with a connection.
  constexpr std::size_t kJobs = 10;
  const std::string alias = random_name("gate_");
  // Ten connections for ten workers, so nobody waits for a connection. The last argument lets only
  // two statements run at a time, which makes the gate the only thing that can hold them up.
  ASSERT_TRUE(register_data_base(alias, helper_dsn(shared->database), kJobs, kJobs, {}, 2));
  quiet.finish();
  orm::Alias* a = find_alias(alias);
  ASSERT_NE(a, nullptr);
  orm::Gate& gate = a->pool->gate();
  // The first two statements wait at the server for the lock, as long as the test holds it.
  HeldLock lock;
  ASSERT_TRUE(lock.ok());
  const std::string sql = "SELECT " + lock.expression();
  std::atomic<int> wrong{0};
  // Three statements for each of ten workers, 30 in all. Each has to come back with 2, the sign
  // that it had the lock, so a statement that was dropped or timed out in the line is counted as
  // wrong.
  auto job = [&](orm::Waiter& w) -> int64_t {
    for (int i = 0; i < 3; ++i) {
      if (one_integer(a, w, sql) != 2) ++wrong;
    }
    return 1;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each of these threads has its own io_context and its own host, so the line at the gate holds
    // fibers of different threads next to threads that block.
    threads.emplace_back([&] {
      asio::io_context io(1);
      std::vector<std::optional<int64_t>> results(4);
      orm::FiberHost host(io, storage_threads());
      for (auto& r : results) asio::co_spawn(io, offload_into(&job, &r), asio::detached);
      io.run();
      for (const auto& r : results) EXPECT_EQ(r, 1);
    });
    threads.emplace_back([&] { job(orm::blocking_waiter()); });
  }
  // Meanwhile every other statement waits its turn in the service: none reaches the server.
  std::size_t inside = 0;
  std::size_t in_line = 0;
  int64_t at_server = 0;
  // Ends either when the expected picture is complete, 10 - 2 = 8 in line and 2 at the server, or
  // as soon as a limit has been exceeded. The second condition lets a broken gate fail at once
  // instead of after a minute. The last readings are kept for the checks below.
  EXPECT_TRUE(eventually([&] {
    inside = gate.inside();
    in_line = gate.waiting();
    at_server = lock.waiting();
    return inside > 2 || at_server > 2 || (in_line == kJobs - 2 && at_server == 2);
  }));
  EXPECT_EQ(inside, 2u);
  EXPECT_EQ(in_line, kJobs - 2);
  EXPECT_EQ(at_server, 2);
  lock.release();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each statement has left the gate again; a place not given back would lower the limit for good.
  EXPECT_EQ(gate.inside(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
  // At least the eight seen in line have waited. Later statements may have waited too, so the
  // exact number is open.
  EXPECT_GE(a->pool->stats().statement_waits, kJobs - 2);
}

TEST_F(Storage, StorageThreadsStartWhenNeededUpToTheirLimit) {
  // The limit until it is set, which this process never does.
  constexpr std::size_t kLimit = 64;
  EXPECT_LE(storage_threads().count(), kLimit);
  // As many jobs as the limit, each holding its thread until all have started (a minute at
  // most), need a thread each; one more waits for one of them instead of starting another.
  std::mutex mutex;
  std::condition_variable all_started;
  std::size_t started = 0;
  // The wait gives up the mutex, so the other jobs can come in and count themselves. No job
  // returns before all 64 have started, which is possible only if each has a thread of its own.
  // With fewer threads the wait runs out and the jobs give -1.
  auto hold = [&](orm::Waiter&) -> int64_t {
    std::unique_lock lock(mutex);
    ++started;
    all_started.notify_all();
    return all_started.wait_for(lock, std::chrono::minutes(1), [&] { return started == kLimit; })
               ? 1
               : -1;
  };
  auto quick = [](orm::Waiter&) -> int64_t { return 2; };
  asio::io_context io(1);
  // One slot for each job plus one, made before the coroutines take pointers to them.
  std::vector<std::string> outcomes(kLimit + 1);
  const std::function<int64_t(orm::Waiter&)> holding(hold);
  const std::function<int64_t(orm::Waiter&)> one_more(quick);
  for (std::size_t i = 0; i < kLimit; ++i)
    asio::co_spawn(io, outcome_into(&holding, &outcomes[i]), asio::detached);
  asio::co_spawn(io, outcome_into(&one_more, &outcomes[kLimit]), asio::detached);
  // Runs on the test's own thread, which hosts no fibers, so the jobs all go to the storage
  // threads.
  io.run();
  for (std::size_t i = 0; i < kLimit; ++i) EXPECT_EQ(outcomes[i], "returned 1") << i;
  EXPECT_EQ(outcomes[kLimit], "returned 2");
  // Exactly the limit: the 64 waiting jobs needed that many, and the extra job was served by one
  // of them. The threads are still counted after their jobs have ended.
  EXPECT_EQ(storage_threads().count(), kLimit);
}

}  // namespace
