// bench-probe: the dependency ceiling of one request, with nothing of the service in between.
//
//   BENCH_MYSQL_PASSWORD=... bench-probe --mode list|add|nats|sql --threads N --seconds S
//       --nats URL --mysql HOST:PORT --user U --database D --token T --pid P --uuid U
//       [--warmup S] [--keep-statements 1]
//
// Each of N threads has its own NATS and MySQL connection and repeats one operation:
//   list: the token request on "Varn_User_verification" (reply awaited), then the device list
//         statement prepared, executed, every row fetched, closed;
//   add:  the token request, then the device insert prepared, executed, closed, then the
//         user-action log published on "Varn_User_AddUserLogs";
//   nats: the token request alone; sql: the list statement alone.
// With --keep-statements 1 each thread prepares its statement once and executes it again for
// every operation, as the service's pooled connections do; without, every operation prepares
// and closes its own.
// Prints one line of key=value pairs: ops/s over the measured seconds and latency percentiles
// in microseconds, plus the mean time spent at NATS and at MySQL per operation, the process's CPU
// time per measured operation and the operations of the whole run, warm-up included (ops_all:
// what the process's CPU time from outside is divided by). A second line, percentiles_us=, gives
// the percentiles of the latency plot, the ones bench/wrk/report.lua prints for wrk.
#include <mysql.h>
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <msgpack.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// The statements exactly as the service sends them (its statement echo shows them).
constexpr std::string_view kListSql =
    "SELECT T0.`ID`, T0.`t_pid`, T0.`t_sn`, T0.`t_dev_name`, T0.`t_tab`, T0.`create_time`, "
    "T0.`update_time` FROM `device` T0 WHERE T0.`t_pid` = ? ORDER BY T0.`t_tab` ASC ";
constexpr std::string_view kInsertSql =
    "INSERT INTO `device` (`t_pid`, `t_sn`, `t_dev_name`, `t_tab`, `create_time`, "
    "`update_time`) VALUES (?, ?, ?, ?, ?, ?)";

// The form values the load generator posts; the log carries the serial number.
constexpr std::string_view kAddSn = "SN-bench";
constexpr std::string_view kAddName = "Bench pump";
constexpr std::string_view kAddTab = "7";

enum class Mode { List, Add, Nats, Sql };

struct Options {
  Mode mode = Mode::List;
  int threads = 1;
  double seconds = 10;
  double warmup = 1;
  bool keep_statements = false;
  std::string nats_url = "nats://127.0.0.1:4222";
  std::string mysql_host = "127.0.0.1";
  unsigned mysql_port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string token;
  int64_t pid = 0;
  std::string uuid;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-probe: %s\n", what.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) die(std::string(a) + " needs a value");
    const std::string v = argv[++i];
    if (a == "--mode") {
      if (v == "list") {
        o.mode = Mode::List;
      } else if (v == "add") {
        o.mode = Mode::Add;
      } else if (v == "nats") {
        o.mode = Mode::Nats;
      } else if (v == "sql") {
        o.mode = Mode::Sql;
      } else {
        die("--mode takes list, add, nats or sql");
      }
    } else if (a == "--threads") {
      o.threads = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--seconds") {
      o.seconds = std::atof(v.c_str());
    } else if (a == "--keep-statements") {
      o.keep_statements = v == "1";
    } else if (a == "--warmup") {
      o.warmup = std::atof(v.c_str());
    } else if (a == "--nats") {
      o.nats_url = v;
    } else if (a == "--mysql") {
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) die("--mysql takes HOST:PORT");
      o.mysql_host = v.substr(0, colon);
      o.mysql_port = static_cast<unsigned>(std::atoi(v.c_str() + colon + 1));
    } else if (a == "--user") {
      o.user = v;
    } else if (a == "--database") {
      o.database = v;
    } else if (a == "--token") {
      o.token = v;
    } else if (a == "--pid") {
      o.pid = std::strtoll(v.c_str(), nullptr, 10);
    } else if (a == "--uuid") {
      o.uuid = v;
    } else {
      die("unknown option " + std::string(a));
    }
  }
  // From the environment, so that it never shows in a process listing.
  if (const char* pw = std::getenv("BENCH_MYSQL_PASSWORD")) o.password = pw;
  return o;
}

// The user-action log of an add, packed as the service packs it.
std::string pack_log(std::string_view uuid) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> p(buf);
  auto str = [&p](std::string_view s) {
    p.pack_str(static_cast<uint32_t>(s.size()));
    p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
  };
  p.pack_map(4);
  str("T_uuid");
  str(uuid);
  str("T_class");
  str("动环控制");
  str("T_title");
  str("设备添加");
  str("T_txt");
  str(kAddSn);
  return std::string(buf.data(), buf.size());
}

// One thread's connections and what it measured.
struct Worker {
  natsConnection* nc = nullptr;
  natsSubscription* inbox_sub = nullptr;
  std::string inbox;     // "_INBOX.<id>."; each request adds its number
  std::string reply_to;  // of the request in flight
  uint64_t sequence = 0;
  MYSQL* db = nullptr;
  MYSQL_STMT* list_stmt = nullptr;  // kept between operations (--keep-statements)
  MYSQL_STMT* insert_stmt = nullptr;
  std::vector<uint32_t> latencies_us;  // of the operations that ended in the measured window
  uint64_t errors = 0;
  uint64_t completed = 0;  // every operation that ended, warm-up included
  uint64_t rows = 0;       // of the measured operations
  uint64_t last_rows = 0;  // of the latest operation
  double nats_us = 0;
  double sql_us = 0;
  std::string first_error;
};

struct Shared {
  const Options& o;
  std::string log_payload;
  std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 done
  std::atomic<int64_t> window_start_ns{0};
};

void fail(Worker& w, const std::string& what) {
  ++w.errors;
  if (w.first_error.empty()) w.first_error = what;
}

void connect(const Options& o, Worker& w) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, o.nats_url.c_str());
  // As the service does: no wait for the background flusher.
  natsOptions_SetSendAsap(opts, true);
  if (natsConnection_Connect(&w.nc, opts) != NATS_OK) die("cannot connect to " + o.nats_url);
  natsOptions_Destroy(opts);
  // A synchronous inbox: the reply goes from the library's reader straight to this thread.
  // Each request has a reply subject of its own, so that a late or second reply is recognised
  // and dropped instead of being taken for the next request's.
  natsInbox* inbox = nullptr;
  natsInbox_Create(&inbox);
  w.inbox = std::string(inbox) + ".";
  natsInbox_Destroy(inbox);
  const std::string wildcard = w.inbox + "*";
  if (natsConnection_SubscribeSync(&w.inbox_sub, w.nc, wildcard.c_str()) != NATS_OK) {
    die("cannot subscribe to the inbox");
  }
  natsConnection_Flush(w.nc);

  w.db = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(w.db, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(w.db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(w.db, o.mysql_host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.database.c_str(), o.mysql_port, nullptr, 0) == nullptr) {
    die(std::string("cannot connect to MySQL: ") + mysql_error(w.db));
  }
  if (mysql_query(w.db, "SET NAMES utf8mb4") != 0) die(mysql_error(w.db));
}

bool verify(const Options& o, Worker& w) {
  w.reply_to.assign(w.inbox).append(std::to_string(++w.sequence));
  if (natsConnection_PublishRequest(w.nc, "Varn_User_verification", w.reply_to.c_str(),
                                    o.token.data(), static_cast<int>(o.token.size())) != NATS_OK) {
    fail(w, "publish failed");
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    natsMsg* reply = nullptr;
    if (left.count() <= 0 ||
        natsSubscription_NextMsg(&reply, w.inbox_sub, left.count()) != NATS_OK) {
      fail(w, "no reply within 3 s");
      return false;
    }
    const bool mine = w.reply_to == natsMsg_GetSubject(reply);
    const bool ok = natsMsg_GetDataLength(reply) > 0;
    natsMsg_Destroy(reply);
    if (!mine) continue;
    if (!ok) fail(w, "empty reply (no responders?)");
    return ok;
  }
}

bool stmt_failed(Worker& w, MYSQL_STMT* stmt) {
  fail(w, mysql_stmt_error(stmt));
  mysql_stmt_close(stmt);
  return false;
}

// The statement for sql: the one kept from the last operation, or one prepared now; null after a
// failure (counted). The caller owns it until it hands it to done_with.
MYSQL_STMT* statement(Worker& w, MYSQL_STMT*& kept, std::string_view sql) {
  if (MYSQL_STMT* stmt = std::exchange(kept, nullptr)) return stmt;
  MYSQL_STMT* stmt = mysql_stmt_init(w.db);
  if (stmt == nullptr) {
    fail(w, mysql_error(w.db));
    return nullptr;
  }
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    stmt_failed(w, stmt);
    return nullptr;
  }
  return stmt;
}

void done_with(const Options& o, MYSQL_STMT*& kept, MYSQL_STMT* stmt) {
  if (o.keep_statements) {
    kept = stmt;
  } else {
    mysql_stmt_close(stmt);
  }
}

bool list(const Options& o, Worker& w) {
  MYSQL_STMT* stmt = statement(w, w.list_stmt, kListSql);
  if (stmt == nullptr) return false;
  long long pid = o.pid;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &pid;
  if (mysql_stmt_bind_param(stmt, &param) != 0 || mysql_stmt_execute(stmt) != 0) {
    return stmt_failed(w, stmt);
  }
  // id, t_pid, three texts, two times: the record's columns, read into fixed buffers.
  long long ints[2];
  char texts[3][1024];
  MYSQL_TIME times[2];
  unsigned long lengths[7];
  my_bool nulls[7];
  MYSQL_BIND cols[7]{};
  for (int i = 0; i < 7; ++i) {
    cols[i].length = &lengths[i];
    cols[i].is_null = &nulls[i];
    if (i < 2) {
      cols[i].buffer_type = MYSQL_TYPE_LONGLONG;
      cols[i].buffer = &ints[i];
    } else if (i < 5) {
      cols[i].buffer_type = MYSQL_TYPE_STRING;
      cols[i].buffer = texts[i - 2];
      cols[i].buffer_length = sizeof texts[0];
    } else {
      cols[i].buffer_type = MYSQL_TYPE_DATETIME;
      cols[i].buffer = &times[i - 5];
    }
  }
  if (mysql_stmt_bind_result(stmt, cols) != 0) return stmt_failed(w, stmt);
  int rc = 0;
  uint64_t rows = 0;
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) ++rows;
  if (rc != MYSQL_NO_DATA) return stmt_failed(w, stmt);
  done_with(o, w.list_stmt, stmt);
  w.last_rows = rows;
  return true;
}

bool insert(const Options& o, Worker& w) {
  MYSQL_STMT* stmt = statement(w, w.insert_stmt, kInsertSql);
  if (stmt == nullptr) return false;
  long long pid = o.pid;
  const std::string_view texts[3] = {kAddSn, kAddName, kAddTab};
  unsigned long lengths[3];
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  MYSQL_TIME now{};
  now.year = static_cast<unsigned>(tm.tm_year + 1900);
  now.month = static_cast<unsigned>(tm.tm_mon + 1);
  now.day = static_cast<unsigned>(tm.tm_mday);
  now.hour = static_cast<unsigned>(tm.tm_hour);
  now.minute = static_cast<unsigned>(tm.tm_min);
  now.second = static_cast<unsigned>(tm.tm_sec);
  now.second_part = static_cast<unsigned long>(ts.tv_nsec / 1000);
  now.time_type = MYSQL_TIMESTAMP_DATETIME;
  MYSQL_TIME times[2] = {now, now};
  MYSQL_BIND params[6]{};
  params[0].buffer_type = MYSQL_TYPE_LONGLONG;
  params[0].buffer = &pid;
  for (int i = 0; i < 3; ++i) {
    lengths[i] = texts[i].size();
    params[1 + i].buffer_type = MYSQL_TYPE_STRING;
    params[1 + i].buffer = const_cast<char*>(texts[i].data());
    params[1 + i].buffer_length = texts[i].size();
    params[1 + i].length = &lengths[i];
  }
  for (int i = 0; i < 2; ++i) {
    params[4 + i].buffer_type = MYSQL_TYPE_DATETIME;
    params[4 + i].buffer = &times[i];
  }
  if (mysql_stmt_bind_param(stmt, params) != 0 || mysql_stmt_execute(stmt) != 0) {
    return stmt_failed(w, stmt);
  }
  done_with(o, w.insert_stmt, stmt);
  w.last_rows = 1;
  return true;
}

void run(Shared& sh, Worker& w, std::latch& connected) {
  const Options& o = sh.o;
  mysql_thread_init();
  connect(o, w);
  connected.arrive_and_wait();
  w.latencies_us.reserve(1 << 16);
  while (true) {
    const int phase = sh.phase.load(std::memory_order_acquire);
    if (phase == 2) break;
    const auto t0 = Clock::now();
    bool ok = true;
    if (o.mode != Mode::Sql) ok = verify(o, w);
    const auto t1 = Clock::now();
    if (ok && (o.mode == Mode::List || o.mode == Mode::Sql)) ok = list(o, w);
    if (ok && o.mode == Mode::Add) ok = insert(o, w);
    if (ok && o.mode == Mode::Add) {
      if (natsConnection_Publish(w.nc, "Varn_User_AddUserLogs", sh.log_payload.data(),
                                 static_cast<int>(sh.log_payload.size())) != NATS_OK) {
        fail(w, "log publish failed");
        ok = false;
      }
    }
    const auto t2 = Clock::now();
    ++w.completed;
    // Counted when it ended inside the window and started after the window opened.
    if (sh.phase.load(std::memory_order_acquire) == 1 &&
        t0.time_since_epoch().count() >= sh.window_start_ns.load(std::memory_order_relaxed)) {
      w.latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(t2 - t0).count()));
      w.nats_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
      w.sql_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
      if (ok) w.rows += w.last_rows;
    }
  }
  for (MYSQL_STMT* kept : {w.list_stmt, w.insert_stmt}) {
    if (kept != nullptr) mysql_stmt_close(kept);
  }
  mysql_close(w.db);
  natsSubscription_Destroy(w.inbox_sub);
  natsConnection_Destroy(w.nc);
  mysql_thread_end();
}

double percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto rank =
      static_cast<size_t>(std::lround(p / 100.0 * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(rank, sorted.size() - 1)];
}

// The percentiles of the latency plot, beside the maximum; bench/wrk/report.lua has the same.
constexpr double kPlotted[] = {50, 75, 90, 95, 99, 99.5, 99.9, 99.95, 99.99};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (mysql_library_init(0, nullptr, nullptr) != 0) die("mysql_library_init failed");
  if (nats_Open(-1) != NATS_OK) die("nats_Open failed");

  Shared sh{o, pack_log(o.uuid)};
  std::vector<Worker> workers(static_cast<size_t>(o.threads));
  std::latch connected(o.threads + 1);
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  for (Worker& w : workers) threads.emplace_back([&sh, &w, &connected] { run(sh, w, connected); });
  connected.arrive_and_wait();

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  sh.window_start_ns.store(start.time_since_epoch().count(), std::memory_order_relaxed);
  sh.phase.store(1, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  sh.phase.store(2, std::memory_order_release);
  const auto end = Clock::now();
  const double cpu = cpu_seconds() - cpu_start;
  for (std::thread& t : threads) t.join();

  std::vector<uint32_t> all;
  uint64_t errors = 0;
  uint64_t completed = 0;
  uint64_t rows = 0;
  double nats_us = 0, sql_us = 0;
  std::string first_error;
  for (Worker& w : workers) {
    all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
    errors += w.errors;
    completed += w.completed;
    rows += w.rows;
    nats_us += w.nats_us;
    sql_us += w.sql_us;
    if (first_error.empty()) first_error = w.first_error;
  }
  std::sort(all.begin(), all.end());
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double ops = static_cast<double>(all.size());
  const double n = ops > 0 ? ops : 1;
  std::printf(
      "ops=%.0f seconds=%.3f ops_per_s=%.1f p50_us=%.0f p90_us=%.0f p99_us=%.0f p999_us=%.0f "
      "max_us=%.0f nats_mean_us=%.1f sql_mean_us=%.1f cpu_us_per_op=%.2f errors=%llu rows=%llu "
      "ops_all=%llu\n",
      ops, seconds, ops / seconds, percentile(all, 50), percentile(all, 90), percentile(all, 99),
      percentile(all, 99.9), all.empty() ? 0.0 : all.back(), nats_us / n, sql_us / n, cpu * 1e6 / n,
      static_cast<unsigned long long>(errors), static_cast<unsigned long long>(rows),
      static_cast<unsigned long long>(completed));
  std::printf("percentiles_us=");
  for (const double p : kPlotted) std::printf("%g:%.0f,", p, percentile(all, p));
  std::printf("max:%.0f\n", all.empty() ? 0.0 : static_cast<double>(all.back()));
  if (!first_error.empty())
    std::fprintf(stderr, "bench-probe: first error: %s\n", first_error.c_str());
  std::printf("list_sql=%.*s\ninsert_sql=%.*s\n", static_cast<int>(kListSql.size()),
              kListSql.data(), static_cast<int>(kInsertSql.size()), kInsertSql.data());
  return errors == 0 ? 0 : 1;
}
