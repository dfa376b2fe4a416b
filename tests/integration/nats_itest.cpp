// The account-service link against a real nats-server of this test's own (free loopback port)
// and the stand-in account service: verification outcomes and timing, the request as the
// responder sees it, many requests in flight, closing, and a NATS restart under the connection.
// Skips unless the DR_* variables of the test environment are set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/loopback_port.hpp"
#include "Nats/Nats.hpp"
#include "Nats/NatsServer/Account.hpp"
#include "Nats/NatsServer/NatsLogs.hpp"
#include "Nats/NatsServer/NatsUser.hpp"
#include "conf/conf.hpp"
#include "framework/log/console.hpp"
#include "framework/natsx/errors.hpp"
#include "framework/natsx/handles.hpp"
#include "framework/natsx/link.hpp"
#include "framework/natsx/msgpack.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool test_environment() {
  return std::getenv("DR_NATS_PORT") != nullptr || std::getenv("DR_MYSQL_PORT") != nullptr;
}

bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool connected(natsConnection* nc) {
  return nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;
}

// A child process with its output in files; stopped by its own PID.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& err) : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string out() const { return read_file(out_); }

 private:
  pid_t pid_ = -1;
  fs::path out_;
};

// Everything written to one of the process's descriptors while it lives.
class Captured {
 public:
  Captured(int fd, const fs::path& file) : fd_(fd), file_(file) {
    saved_ = dup(fd_);
    int to = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(to, fd_);
    close(to);
  }
  ~Captured() { release(); }
  Captured(const Captured&) = delete;
  Captured& operator=(const Captured&) = delete;

  std::string so_far() const { return read_file(file_); }
  std::string text() {
    release();
    return read_file(file_);
  }

 private:
  void release() {
    if (saved_ < 0) return;
    // Lines the console writer still holds (another thread had the write turn) go out first.
    framework::log::flush(std::chrono::minutes(1));
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

struct CapturedStdout : Captured {
  explicit CapturedStdout(const fs::path& file) : Captured(STDOUT_FILENO, file) {}
};

// A connection of the test's own that takes the requests on a subject in place of the account
// service: the test sees each request arrive and answers it when it likes, or never.
class Responder {
 public:
  Responder(int port, const char* subject) {
    natsConnection* raw_nc = nullptr;
    const std::string url = "nats://127.0.0.1:" + std::to_string(port);
    ok_ = natsConnection_ConnectTo(&raw_nc, url.c_str()) == NATS_OK;
    nc_.reset(raw_nc);
    natsSubscription* raw_sub = nullptr;
    ok_ = ok_ && natsConnection_SubscribeSync(&raw_sub, nc_.get(), subject) == NATS_OK;
    sub_.reset(raw_sub);
    ok_ = ok_ && natsSubscription_SetPendingLimits(sub_.get(), -1, -1) == NATS_OK &&
          natsConnection_Flush(nc_.get()) == NATS_OK;
  }
  bool ok() const { return ok_; }

  // The next request, once it has arrived (null if none came within a minute).
  framework::natsx::MsgPtr next() {
    natsMsg* raw = nullptr;
    natsSubscription_NextMsg(&raw, sub_.get(), 60000);
    return framework::natsx::MsgPtr(raw);
  }
  // Answers request with payload; answers go out in the order given.
  void reply(natsMsg* request, const std::string& payload) {
    EXPECT_EQ(natsConnection_Publish(nc_.get(), natsMsg_GetReply(request), payload.data(),
                                     static_cast<int>(payload.size())),
              NATS_OK);
  }
  void flush() { EXPECT_EQ(natsConnection_Flush(nc_.get()), NATS_OK); }

 private:
  framework::natsx::ConnectionPtr nc_;
  framework::natsx::SubscriptionPtr sub_;  // after the connection: let go of first
  bool ok_ = false;
};

// The account service's reply accepting a token for tenant pid and user uuid.
std::string accepted_reply(int64_t pid, const std::string& uuid) {
  std::string out;
  framework::natsx::mp::Writer w(out);
  w.map(4);
  w.str("Code");
  w.integer(200);
  w.str("Msg");
  w.str("ok");
  w.str("Pid");
  w.integer(pid);
  w.str("Data");
  w.map(2);
  w.str("T_uuid");
  w.str(uuid);
  w.str("T_pid");
  w.integer(pid);
  return out;
}

// Options for a link of a test's own to the server on port, with the user information given.
framework::natsx::OptionsPtr options_for(int port, const std::string& user = "") {
  natsOptions* raw = nullptr;
  EXPECT_EQ(natsOptions_Create(&raw), NATS_OK);
  framework::natsx::OptionsPtr opts(raw);
  const std::string url = "nats://" + user + "127.0.0.1:" + std::to_string(port);
  natsOptions_SetURL(opts.get(), url.c_str());
  natsOptions_SetMaxReconnect(opts.get(), -1);
  natsOptions_SetReconnectWait(opts.get(), 200);
  return opts;
}

struct Outcome {
  NatsServer::Verified verified;
  models::User user;
  std::chrono::milliseconds elapsed{};
};

class NatsLink : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test_environment()) return;
    dir_ = fs::temp_directory_path() / ("dr-nats-itest-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    nats_port_ = free_loopback_port();
    start_nats();
    // NOLINTBEGIN(cppcoreguidelines-owning-memory): never deleted, as the service's own link
    link_ = new framework::natsx::Connection;
    account_client_ = new NatsServer::Account(*link_);
    // NOLINTEND(cppcoreguidelines-owning-memory)
    conf::Settings settings;
    settings.NatsServer_Url = "127.0.0.1:" + std::to_string(nats_port_);
    {
      CapturedStdout quiet(dir_ / "init.stdout");
      ASSERT_TRUE(Nats::Init(settings, link()).ok());
    }
    // Before any check runs, as the service sets it at start-up.
    account_client().ObserveVerifications(
        [](NatsServer::VerificationOutcome o, std::chrono::nanoseconds) {
          const std::lock_guard lock(outcomes_mutex_);
          outcomes_.push_back(o);
        });
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): never deleted, see io_
    io_ = new asio::io_context;
    work_.emplace(io_->get_executor());
    for (int i = 0; i < 4; ++i) threads_.emplace_back([] { io_->run(); });
  }

  static void TearDownTestSuite() {
    if (io_ == nullptr) return;
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    nats_.reset();
    fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!test_environment()) GTEST_SKIP() << "DR_* test environment not set (run scripts/test)";
    outcomes();
  }

  // How the token checks that asked the account service ended, since the last call.
  static std::vector<NatsServer::VerificationOutcome> outcomes() {
    const std::lock_guard lock(outcomes_mutex_);
    return std::exchange(outcomes_, {});
  }

  // Whether nobody takes requests on subject: the server answers a request at once that no
  // one listens (after a responder has gone, the server may take a moment to forget it).
  static bool nobody_answers(const char* subject) {
    natsMsg* raw = nullptr;
    const natsStatus status =
        natsConnection_RequestString(&raw, link().client(), subject, "", 10000);
    const framework::natsx::MsgPtr reply(raw);
    return status == NATS_NO_RESPONDERS;
  }

  void TearDown() override { account_.reset(); }

  // With trace, the server logs every message it receives (on its standard error).
  static void start_nats(bool trace = false, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"nats-server", "-a", "127.0.0.1", "-p",
                                     std::to_string(nats_port_)};
    if (trace) argv.emplace_back("-DV");
    argv.insert(argv.end(), extra.begin(), extra.end());
    nats_ = std::make_unique<Child>(argv, dir_ / "nats.stdout", dir_ / "nats.stderr");
    ASSERT_TRUE(eventually([] { return port_open(nats_port_); }, 60s)) << "nats-server";
  }

  static fs::path account_binary() {
    if (const char* build = std::getenv("DR_BUILD_DIR"))
      return fs::path(build) / "dev-account-service";
    fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    for (fs::path p :
         {exe_dir / "dev-account-service", exe_dir.parent_path() / "dev-account-service"}) {
      if (fs::exists(p)) return p;
    }
    return exe_dir.parent_path() / "dev-account-service";
  }

  void start_account(std::vector<std::string> extra) {
    std::vector<std::string> argv = {account_binary().string(), "--url",
                                     "nats://127.0.0.1:" + std::to_string(nats_port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    static int n = 0;
    std::string name = "account-" + std::to_string(++n);
    account_ = std::make_unique<Child>(argv, dir_ / (name + ".stdout"), dir_ / (name + ".stderr"));
    ASSERT_TRUE(
        eventually([this] { return account_->out().find("ready\n") != std::string::npos; }, 60s))
        << read_file(dir_ / (name + ".stderr"));
  }

  static std::future<Outcome> verify(std::string cookie, std::string query) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    asio::co_spawn(
        *io_,
        [promise, cookie = std::move(cookie), query = std::move(query)]() -> asio::awaitable<void> {
          Outcome o;
          auto start = Clock::now();
          o.verified = co_await account_client().Verification(cookie, query, o.user);
          o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
          promise->set_value(std::move(o));
        },
        asio::detached);
    return future;
  }

  static Outcome verify_now(std::string cookie, std::string query = "") {
    return verify(std::move(cookie), std::move(query)).get();
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  static inline fs::path dir_;
  static inline int nats_port_ = 0;
  static inline std::unique_ptr<Child> nats_;
  // Left to the end of the process: the client's threads, which run until then, may still hand
  // it the answer of a request that was waiting when the suite ended.
  static inline asio::io_context* io_ = nullptr;
  static inline std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  static inline std::vector<std::thread> threads_;
  static inline std::mutex outcomes_mutex_;
  static inline std::vector<NatsServer::VerificationOutcome> outcomes_;
  // Left to the end of the process too, as the service leaves its own: the client's threads
  // may call back into the link until then.
  static inline framework::natsx::Connection* link_ = nullptr;
  static inline NatsServer::Account* account_client_ = nullptr;
  static framework::natsx::Connection& link() { return *link_; }
  static NatsServer::Account& account_client() { return *account_client_; }
  std::unique_ptr<Child> account_;
};

TEST_F(NatsLink, AcceptedTokenGivesTenantUserAndTheReplyLine) {
  start_account({"--token", "good=42:user-42", "--token", "other=7:user-7"});
  CapturedStdout out(file("accepted.stdout"));
  Outcome cookie = verify_now("good", "other");
  Outcome query = verify_now("", "other");
  Outcome unknown = verify_now("nope");
  std::string text = out.text();

  EXPECT_TRUE(cookie.verified.accepted);
  EXPECT_EQ(cookie.verified.pid, 42);
  EXPECT_EQ(cookie.user.T_uuid, "user-42");
  EXPECT_EQ(cookie.user.T_pid, 42);
  EXPECT_EQ(cookie.user.T_user, "user-42");
  EXPECT_TRUE(query.verified.accepted);
  EXPECT_EQ(query.verified.pid, 7);
  EXPECT_EQ(query.user.T_uuid, "user-7");

  // The account service refuses the unknown token with Code 201: its reply is still written.
  EXPECT_FALSE(unknown.verified.accepted);
  EXPECT_EQ(unknown.verified.pid, 0);
  EXPECT_EQ(unknown.user.T_uuid, "");
  EXPECT_EQ(count(text, "Varn_User_verification : "), 3u);
  // The payload is written raw: the MessagePack map header right after the prefix.
  EXPECT_NE(text.find("Varn_User_verification : \x84\xa4"
                      "Code"),
            std::string::npos);
  EXPECT_NE(text.find("user-42"), std::string::npos);
  EXPECT_EQ(text.find("good"), std::string::npos) << "the token itself is never written";
}

TEST_F(NatsLink, NoResponderIsRefusedAtOnce) {
  ASSERT_TRUE(eventually([] { return nobody_answers("Varn_User_verification"); }, 60s));
  CapturedStdout out(file("noresponder.stdout"));
  Outcome o = verify_now("anything");
  EXPECT_FALSE(o.verified.accepted);
  // Refused on the server's word that nobody listens, not after the time-out.
  EXPECT_EQ(outcomes(), std::vector{NatsServer::VerificationOutcome::NoResponders});
  EXPECT_EQ(out.text(), "");
}

TEST_F(NatsLink, EmptyTokensSendNothing) {
  start_account({"--token", "good=1:u"});
  CapturedStdout out(file("empty.stdout"));
  Outcome o = verify_now("", "");
  EXPECT_FALSE(o.verified.accepted);
  EXPECT_EQ(out.text(), "");
}

TEST_F(NatsLink, LateReplyIsATimeOutAndLeavesNoLine) {
  Responder responder(nats_port_, "Varn_User_verification");
  ASSERT_TRUE(responder.ok());
  CapturedStdout out(file("late.stdout"));
  std::future<Outcome> late = verify("good", "");
  const framework::natsx::MsgPtr asked = responder.next();
  ASSERT_NE(asked, nullptr);
  Outcome o = late.get();
  EXPECT_FALSE(o.verified.accepted);
  EXPECT_GE(o.elapsed, 2900ms);
  EXPECT_EQ(outcomes(), std::vector{NatsServer::VerificationOutcome::Timeout});
  // Answered after the time-out; then a later check is answered behind it, so that by the time
  // the later one has its answer, the late one has come in before it.
  responder.reply(asked.get(), accepted_reply(1, "u"));
  std::future<Outcome> later = verify("later", "");
  const framework::natsx::MsgPtr asked_later = responder.next();
  ASSERT_NE(asked_later, nullptr);
  responder.reply(asked_later.get(), "later");
  responder.flush();
  EXPECT_FALSE(later.get().verified.accepted);
  EXPECT_EQ(out.text(), "Varn_User_verification : later\n");
}

TEST_F(NatsLink, OnlyTheFirstOfTwoRepliesCounts) {
  start_account({"--token", "good=5:user-5", "--twice"});
  CapturedStdout out(file("twice.stdout"));
  Outcome o = verify_now("good");
  // The account service sends both replies before it takes the next request, so the second
  // has come in by the time the next check has its answer.
  Outcome later = verify_now("good");
  std::string text = out.text();
  EXPECT_TRUE(o.verified.accepted);
  EXPECT_EQ(o.verified.pid, 5);
  EXPECT_EQ(o.user.T_uuid, "user-5");
  EXPECT_TRUE(later.verified.accepted);
  EXPECT_EQ(count(text, "Varn_User_verification : "), 2u);
  EXPECT_EQ(text.find("second reply"), std::string::npos);
}

TEST_F(NatsLink, ThousandsInFlightEachGetTheirOwnAnswer) {
  constexpr int kRequests = 3000;
  Responder responder(nats_port_, "Varn_User_verification");
  ASSERT_TRUE(responder.ok());
  CapturedStdout out(file("many.stdout"));
  std::vector<std::future<Outcome>> pending;
  pending.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i)
    pending.push_back(verify(std::string("t").append(std::to_string(i)), ""));
  // Every request is waiting before the first is answered.
  std::vector<framework::natsx::MsgPtr> asked;
  asked.reserve(kRequests);
  while (asked.size() < static_cast<std::size_t>(kRequests)) {
    framework::natsx::MsgPtr request = responder.next();
    if (request == nullptr) break;
    asked.push_back(std::move(request));
  }
  ASSERT_EQ(asked.size(), static_cast<std::size_t>(kRequests));
  // Answered last first, each token "t<i>" for tenant i + 1 and user "u-<i>".
  for (std::size_t k = asked.size(); k-- > 0;) {
    const auto& request = asked[k];
    const std::string token(natsMsg_GetData(request.get()),
                            static_cast<std::size_t>(natsMsg_GetDataLength(request.get())));
    const int i = std::stoi(token.substr(1));
    responder.reply(request.get(), accepted_reply(i + 1, "u-" + std::to_string(i)));
  }
  responder.flush();
  int wrong = 0;
  for (int i = 0; i < kRequests; ++i) {
    Outcome o = pending[i].get();
    bool right = o.verified.accepted && o.verified.pid == i + 1 &&
                 o.user.T_uuid == std::string("u-").append(std::to_string(i));
    if (!right) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(count(out.text(), "Varn_User_verification : "), static_cast<size_t>(kRequests));
}

// The request as the responder sees it: subject, reply subject form, the token's bytes, no
// headers; and a responder that never answers is a time-out, not a hang.
TEST_F(NatsLink, RequestCarriesTheTokenBytesOnAFreshReplySubject) {
  natsSubscription* raw_sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&raw_sub, link().client(), "dr.itest.echo"), NATS_OK);
  const framework::natsx::SubscriptionPtr sub(raw_sub);
  ASSERT_EQ(natsConnection_Flush(link().client()), NATS_OK);

  std::string token("to ken\x00\xff", 8);
  auto promise = std::make_shared<std::promise<framework::natsx::RequestResult>>();
  auto future = promise->get_future();
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        *io_,
        [promise, token, i]() -> asio::awaitable<void> {
          auto r = co_await framework::natsx::request(link(), "dr.itest.echo", token,
                                                      i == 0 ? 3000ms : 300ms);
          if (i == 1) promise->set_value(std::move(r));
        },
        asio::detached);
  }
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) {
    natsMsg* raw_msg = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&raw_msg, sub.get(), 60000), NATS_OK);
    const framework::natsx::MsgPtr msg(raw_msg);
    EXPECT_EQ(std::string(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get())), token);
    const char** keys = nullptr;
    int n = 0;
    EXPECT_EQ(natsMsgHeader_Keys(msg.get(), &keys, &n), NATS_NOT_FOUND) << "no headers";
    free(keys);  // NOLINT(cppcoreguidelines-owning-memory): the client's array, freed as it says
    replies.emplace_back(natsMsg_GetReply(msg.get()));
  }
  for (const std::string& r : replies) {
    ASSERT_EQ(r.size(), 7u + 22 + 1 + 8) << r;
    EXPECT_EQ(r.substr(0, 7), "_INBOX.");
    EXPECT_EQ(r[29], '.');
    for (size_t i = 7; i < r.size(); ++i) {
      if (i == 29) continue;
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(r[i]))) << r;
    }
  }
  EXPECT_EQ(replies[0].substr(0, 30), replies[1].substr(0, 30)) << "one shared reply prefix";
  EXPECT_NE(replies[0], replies[1]);
  auto r = future.get();
  EXPECT_EQ(r.status, NATS_TIMEOUT);
  EXPECT_EQ(r.error(), "nats: timeout");
}

TEST_F(NatsLink, ClosingTheConnectionFailsWaitersAtOnce) {
  // Hears the request and never answers it.
  Responder responder(nats_port_, "Varn_User_verification");
  ASSERT_TRUE(responder.ok());
  framework::natsx::Connection link;
  ASSERT_EQ(link.open(options_for(nats_port_)), NATS_OK);

  // A time-out far beyond the test's patience: an outcome within it is the close's.
  auto run = [&link] {
    auto promise = std::make_shared<std::promise<framework::natsx::RequestResult>>();
    auto future = promise->get_future();
    asio::co_spawn(
        *io_,
        [promise, &link]() -> asio::awaitable<void> {
          promise->set_value(
              co_await framework::natsx::request(link, "Varn_User_verification", "good", 10min));
        },
        asio::detached);
    return future;
  };
  auto waiting = run();
  ASSERT_NE(responder.next(), nullptr);
  link.close();
  ASSERT_EQ(waiting.wait_for(1min), std::future_status::ready);
  const framework::natsx::RequestResult closed = waiting.get();
  EXPECT_EQ(closed.status, NATS_CONNECTION_CLOSED);
  EXPECT_EQ(closed.error(), "nats: connection closed");
  auto later = run();
  ASSERT_EQ(later.wait_for(1min), std::future_status::ready);
  EXPECT_EQ(later.get().status, NATS_CONNECTION_CLOSED);
}

TEST_F(NatsLink, RefusedPublishWritesTheAsyncErrorLine) {
  fs::path conf = file("deny.conf");
  std::ofstream(conf) << "authorization { users = [ { user: a, password: b, permissions: "
                         "{ publish: { deny: [\"Varn_User_AddUserLogs\"] } } } ] }\n";
  int port = free_loopback_port();
  Child server({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port), "-c", conf.string()},
               file("deny-nats.stdout"), file("deny-nats.stderr"));
  ASSERT_TRUE(eventually([port] { return port_open(port); }, 60s));

  natsOptions* raw_opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&raw_opts), NATS_OK);
  const framework::natsx::OptionsPtr opts(raw_opts);
  natsOptions_SetURL(opts.get(), ("nats://a:b@127.0.0.1:" + std::to_string(port)).c_str());
  natsOptions_SetErrorHandler(opts.get(), framework::natsx::write_async_error, nullptr);
  natsConnection* raw_nc = nullptr;
  ASSERT_EQ(natsConnection_Connect(&raw_nc, opts.get()), NATS_OK);
  const framework::natsx::ConnectionPtr nc(raw_nc);
  uint64_t cid = 0;
  natsConnection_GetClientID(nc.get(), &cid);

  Captured err(STDERR_FILENO, file("deny.stderr"));
  ASSERT_EQ(natsConnection_PublishString(nc.get(), "Varn_User_AddUserLogs", "log"), NATS_OK);
  EXPECT_TRUE(eventually([&err] { return err.so_far().find('\n') != std::string::npos; }, 60s));
  EXPECT_EQ(err.text(),
            "nats: Permissions Violation for Publish to \"Varn_User_AddUserLogs\" on connection [" +
                std::to_string(cid) + "]\n");
  EXPECT_FALSE(natsConnection_IsClosed(nc.get())) << "the connection stays open";
}

TEST_F(NatsLink, LogsReachTheAccountServiceInOrder) {
  start_account({"--no-verify"});
  account_client().AddUserLogs("u1", "动环控制", "设备添加", "SN1");
  account_client().AddUserLogs("", "动环控制", "控制组删除", "");
  account_client().AddUserLogs("u2", "c", "t", std::nullopt);
  // Sent after the three: once it is in, nothing of theirs is still on its way.
  account_client().AddUserLogs("u3", "c", "t", "end");
  const std::string end =
      "\n"
      R"({"T_uuid":"u3")";
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out = account_->out();
        return out.find(end) != std::string::npos;
      },
      60s))
      << out;
  out.resize(out.find(end) + 1);
  std::string hex;
  for (unsigned char c : NatsServer::encode_T_S({"u1", "动环控制", "设备添加", "SN1"})) {
    static const char* digits = "0123456789abcdef";
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  EXPECT_EQ(out,
            "ready\n"
            R"({"T_uuid":"u1","T_class":"动环控制","T_title":"设备添加","T_txt":"SN1","hex":")" +
                hex +
                "\"}\n"
                R"({"T_uuid":"","T_class":"动环控制","T_title":"控制组删除","T_txt":"","hex":")" +
                "84a6545f75756964a0a7545f636c617373ace58aa8e78eafe68ea7e588b6a7545f7469746c65"
                "afe68ea7e588b6e7bb84e588a0e999a4a5545f747874a0" +
                "\"}\n"
                R"({"T_uuid":"u2","T_class":"c","T_title":"t","T_txt":null,"hex":")" +
                "84a6545f75756964a27532a7545f636c617373a163a7545f7469746c65a174a5545f747874"
                "c0" +
                "\"}\n");
}

// Threads publishing at once hand their messages to whichever of them is sending: each log
// still arrives once, and those of one thread in the order it sent them.
TEST_F(NatsLink, LogsOfManyThreadsAtOnceArriveOnceEachInEachThreadsOrder) {
  start_account({"--no-verify"});
  constexpr int kThreads = 8;
  constexpr int kLogs = 250;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLogs; ++i) {
        const std::string txt = std::to_string(t) + "-" + std::to_string(i);
        account_client().AddUserLogs("u", "c", "t", txt);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Sent after all of theirs: once it is in, every one of theirs is.
  account_client().AddUserLogs("u", "c", "t", "end");
  const std::string end = R"("T_txt":"end")";
  std::string out;
  ASSERT_TRUE(eventually(
      [&] {
        out = account_->out();
        return out.find(end) != std::string::npos;
      },
      60s))
      << count(out, "\n{") << " logs arrived";
  out.resize(out.find(end));
  std::vector<int> next(kThreads, 0);
  int wrong = 0;
  const std::string key = R"("T_txt":")";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    const size_t start = at + key.size();
    const std::string txt = out.substr(start, out.find('"', start) - start);
    const int t = std::stoi(txt.substr(0, txt.find('-')));
    const int i = std::stoi(txt.substr(txt.find('-') + 1));
    if (t < 0 || t >= kThreads || i != next[t]) ++wrong;
    if (t >= 0 && t < kThreads) next[t] = i + 1;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(next, std::vector<int>(kThreads, kLogs));
}

// Last: it restarts the suite's nats-server (on the same port).
TEST_F(NatsLink, RestartUnderTheConnectionBuffersLogsAndVerifiesAgain) {
  start_account({"--token", "good=9:user-9"});
  {
    CapturedStdout quiet(file("restart-before.stdout"));
    ASSERT_TRUE(verify_now("good").verified.accepted);
  }
  nats_->stop();
  ASSERT_TRUE(eventually([] { return !port_open(nats_port_); }, 60s));
  // Until the client has seen the server go, a publish may still meet the dead socket.
  ASSERT_TRUE(eventually([] { return !connected(link().client()); }, 60s));
  for (int i = 1; i <= 5; ++i) {
    account_client().AddUserLogs("user-9", "动环控制", "设备添加", "L" + std::to_string(i));
  }
  start_nats(true);

  CapturedStdout quiet(file("restart-after.stdout"));
  bool accepted = eventually([] { return verify_now("good").verified.accepted; }, 60s);
  EXPECT_TRUE(accepted);
  // The server's own trace shows what reached it, whichever client came back first.
  std::string trace;
  EXPECT_TRUE(eventually(
      [&] {
        trace = read_file(file("nats.stderr"));
        return count(trace, "T_txt\\xa2L") == 5;
      },
      60s))
      << trace;
  size_t at = 0;
  for (int i = 1; i <= 5; ++i) {
    size_t next = trace.find("T_txt\\xa2L" + std::to_string(i) + "\"]", at);
    ASSERT_NE(next, std::string::npos) << "log L" << i << " missing or out of order";
    at = next;
  }
}

// The thread and sequence number of every user-action log in a server's trace, in the order the
// server received them; the logs' T_txt is "<thread>-<number>".
std::vector<std::pair<int, int>> traced_logs(const std::string& trace) {
  static const std::regex log(R"re(T_txt\\x[0-9a-f]{2}([0-9]+)-([0-9]+)")re");
  std::vector<std::pair<int, int>> found;
  for (std::sregex_iterator it(trace.begin(), trace.end(), log), end; it != end; ++it)
    found.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return found;
}

// The connection drops, three times, while threads publish at once, some of them on behalf of
// the others: no log overtakes an earlier one of the same thread, whichever way each left.
// It restarts the suite's nats-server (on the same port).
TEST_F(NatsLink, DropInTheMiddleOfABurstKeepsEachThreadsOrder) {
  nats_->stop();
  start_nats(true);
  ASSERT_TRUE(eventually([] { return connected(link().client()); }, 60s));

  constexpr int kThreads = 16;
  constexpr int kDrops = 3;
  // Logs the threads may publish in each step: at full speed, and few enough for the client's
  // reconnect buffer while the server is away.
  constexpr long kStep = long{kThreads} * 400;
  std::atomic<long> allowed{kStep};
  std::atomic<long> taken{0};
  std::atomic<bool> done{false};
  std::atomic<long> published{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &allowed, &taken, &done, &published] {
      for (int i = 0;;) {
        if (taken.fetch_add(1) < allowed.load()) {
          account_client().AddUserLogs("u", "c", "t",
                                       std::to_string(t) + "-" + std::to_string(i++));
          published.fetch_add(1);
          continue;
        }
        taken.fetch_sub(1);
        if (done.load()) return;
        std::this_thread::sleep_for(200us);
      }
    });
  }
  std::vector<std::pair<int, int>> all;
  for (int drop = 0; drop < kDrops; ++drop) {
    // In the middle of a step.
    while (published.load() < allowed.load() - kStep / 2) std::this_thread::yield();
    nats_->stop();
    EXPECT_TRUE(eventually([] { return !connected(link().client()); }, 60s));
    for (const auto& log : traced_logs(read_file(file("nats.stderr")))) all.push_back(log);
    allowed.fetch_add(kStep);
    start_nats(true);
    EXPECT_TRUE(eventually([] { return connected(link().client()); }, 60s));
    allowed.fetch_add(kStep);
  }
  while (published.load() < allowed.load()) std::this_thread::yield();
  done.store(true);
  for (std::thread& th : threads) th.join();
  // Published after every log of the threads was handed on, so it arrives after them.
  account_client().AddUserLogs("u", "c", "t", "end");

  std::string trace;
  EXPECT_TRUE(eventually(
      [&] {
        trace = read_file(file("nats.stderr"));
        return trace.find("T_txt\\xa3end") != std::string::npos;
      },
      60s));
  const std::vector<std::pair<int, int>> after = traced_logs(trace);
  all.insert(all.end(), after.begin(), after.end());
  std::vector<int> next(kThreads, 0);
  int overtaken = 0;
  for (const auto& [t, i] : all) {
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    if (i < next[t]) ++overtaken;
    next[t] = std::max(next[t], i + 1);
  }
  EXPECT_EQ(overtaken, 0) << all.size() << " logs";
  // Only those on their way when the server went can be lost.
  EXPECT_GE(after.size(), static_cast<size_t>(kStep * 2));
}

// The lines of `text` that contain `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

// The client closes its connection for good after the server refused it twice; the link opens
// a new one until the server lets the service in again, and logins succeed once more.
// It restarts the suite's nats-server (on the same port).
TEST_F(NatsLink, ConnectionClosedByRefusalsIsOpenedAgain) {
  start_account({"--token", "good=3:user-3"});
  {
    CapturedStdout quiet(file("refused-before.stdout"));
    ASSERT_TRUE(verify_now("good").verified.accepted);
  }
  Captured err(STDERR_FILENO, file("refused.stderr"));
  CapturedStdout out(file("refused.stdout"));

  account_.reset();
  nats_->stop();
  start_nats(false, {"--user", "someone", "--pass", "not-the-service"});
  const std::string refused = "nats: Authentication Violation on connection [";
  EXPECT_TRUE(eventually([&] { return lines_with(out.so_far(), "closed").size() == 1; }, 60s))
      << err.so_far();
  EXPECT_FALSE(verify_now("good").verified.accepted);

  nats_->stop();
  start_nats();
  start_account({"--token", "good=3:user-3"});
  EXPECT_TRUE(eventually([] { return verify_now("good").verified.accepted; }, 60s));
  const std::string errors = err.text();
  const std::string entries = out.text();

  // Each refusal names the client's connection by the number the server gave it, which a
  // server started anew gives afresh at each attempt; the entry of the close names the last.
  const std::vector<std::string> violations = lines_with(errors, refused);
  ASSERT_EQ(violations.size(), 2u) << errors;
  std::string named;
  for (const std::string& line : violations) {
    ASSERT_TRUE(line.starts_with(refused) && line.ends_with("]")) << line;
    named = line.substr(refused.size() - 1);
    EXPECT_GT(named.size(), 2u) << line;
    EXPECT_EQ(named.find_first_not_of("0123456789", 1), named.size() - 1) << line;
  }
  const std::vector<std::string> reopening = lines_with(entries, "closed");
  ASSERT_EQ(reopening.size(), 1u) << entries;
  EXPECT_NE(reopening[0].find("nats: connection " + named +
                              " closed by the client; opening a new one every 2 s"),
            std::string::npos)
      << reopening[0] << "\n"
      << errors;
}

}  // namespace
