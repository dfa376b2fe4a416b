#include "controllers/MainController.hpp"

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "controllers/binding.hpp"
#include "controllers/rendering.hpp"
#include "framework/ascii.hpp"
#include "framework/orm/offload.hpp"
#include "lib/JSONS.hpp"
#include "models/Device/store.hpp"

namespace controllers {

using framework::iequals;
using framework::orm::Waiter;
using framework::web::JsonWriter;

namespace {

constexpr const char* kClass = "动环控制";
constexpr const char* kDatabaseError = "Database E!";

// On modify and delete the request's T_sn (T_name) goes into the user-action log unchecked by
// any storage (the stored record keeps its own), so it is held to its column here: valid UTF-8
// of at most 256 characters. A longer text could make the log too large to publish, and the
// change would go unrecorded.
constexpr std::size_t kColumnChars = 256;
constexpr TextLimit kDeviceLogText[] = {{"T_sn", kColumnChars}};
constexpr TextLimit kGroupLogText[] = {{"T_name", kColumnChars}};

// Runs a storage job as every job runs (framework/orm/offload.hpp), with its steps stamped into
// the request's record in builds that time them, as the work of tenant (its statements share
// the running limit's places with other tenants', see framework/orm/gate.hpp). The job's result
// comes in an optional, which a job that throws leaves empty (its exception is thrown to the
// awaiting coroutine instead), so that a result with no empty state (a framework::Result) can
// pass: await it as *co_await offload_for(...).
template <class F>
auto offload_for(framework::web::Context& ctx, framework::orm::StorageThreads& storage,
                 int64_t tenant, F job) {
  using R = std::invoke_result_t<F&, Waiter&>;
  return framework::orm::offload(
      storage,
      [job = std::move(job), steps = &ctx.phases(), tenant](Waiter& w) mutable -> std::optional<R> {
        framework::phases::stamp(steps, framework::phases::Job);
        struct Stamping {
          explicit Stamping(Waiter& waiter) : w(waiter) {}
          Stamping(const Stamping&) = delete;
          Stamping& operator=(const Stamping&) = delete;
          Waiter& w;
          ~Stamping() {
            w.phases = nullptr;
            w.party = 0;
          }
        } stamping{w};
        w.phases = steps;
        w.party = tenant;
        std::optional<R> result(job(w));
        framework::phases::stamp(steps, framework::phases::JobEnd);
        return result;
      });
}

// The texts of an add's or a modify's request record, which it stores, must be UTF-8, the
// character set of their columns. The server refuses every other invalid text, but stores an
// encoded surrogate (ED A0 80), which no list can give back; so such a text is refused here,
// with the answer of a failed write: nothing stored, no log.
template <class R>
bool stores_only_utf8(const R& request) {
  return !first_text_not_utf8(request).has_value();
}

std::string bind_error(std::string_view field) {
  return std::string(field) + " E!";
}

// A list of about this many bytes or more has its memory given back to the system once it is
// freed (framework/web/heap_trimmer.hpp); the many short lists leave the heap as it is.
constexpr std::size_t kTrimmedList = 256 << 10;

// The 200 answer of a list read: whole, or for a long list written while it is sent, so that
// its answer is never held whole and its I/O thread serves others between the pieces.
template <class R>
void answer_list(framework::web::Context& ctx, std::vector<R>&& rows,
                 framework::web::HeapTrimmer& trimmer) {
  std::optional<std::vector<R>> list(std::move(rows));
  lib::JSONS ok{200, "ok!", nullptr};
  const std::size_t size = estimated_size(*list);
  if (size < kPiecewiseList) {
    ok.Data = [&list](JsonWriter& w) { render_list(w, list); };
    lib::ServeJSON(ctx, ok);
    if (size >= kTrimmedList) {
      list.reset();
      trimmer.released();
    }
    return;
  }
  lib::ServeJSON(ctx, ok, std::make_unique<ListPieces<R>>(std::move(*list), &trimmer));
}

}  // namespace

asio::awaitable<bool> MainController::gate(Route route) {
  // Named first: GCC 12 mishandles temporaries with destructors inside a co_await operand.
  std::string cookie_token;
  if (route == Route::List || !ctx_.allowed_origin().empty() ||
      !iequals(ctx_.header("Sec-Fetch-Site"), "cross-site")) {
    cookie_token = ctx_.cookie("User_tokey");
  }
  std::string query_token(ctx_.params().get("User_tokey"));
  auto verified = co_await services_.account.Verification(
      std::move(cookie_token), std::move(query_token), user_, &ctx_.phases());
  if (!verified.accepted) {
    answer(201, "请重新登陆!");
    co_return false;
  }
  pid_ = verified.pid;
  co_return true;
}

void MainController::answer(int16_t code, std::string msg, std::function<void(JsonWriter&)> data) {
  lib::ServeJSON(ctx_, lib::JSONS{code, std::move(msg), std::move(data)});
}

template <class R>
asio::awaitable<std::optional<MainController::Owned<R>>> MainController::read_own(
    std::span<const TextLimit> limits,
    framework::Result<R> (models::Store::*read_by_id)(Waiter&, int64_t) const) {
  if (!co_await gate(Route::Change)) co_return std::nullopt;
  Owned<R> own;
  if (auto failed = bind_form(ctx_.params(), own.request, limits)) {
    answer(203, bind_error(*failed));
    co_return std::nullopt;
  }
  auto read = [&store = services_.store, read_by_id, id = own.request.Id](Waiter& w) {
    return (store.*read_by_id)(w, id);
  };
  framework::Result<R> stored =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(read));
  if (stored.failed()) {
    answer(203, "Id E!");
    co_return std::nullopt;
  }
  if (stored.value().T_pid != pid_) {
    answer(203, "T_pid E!");
    co_return std::nullopt;
  }
  own.stored = std::move(stored).value();
  co_return own;
}

void MainController::log_change(const char* title, const std::string& text) {
  services_.account.AddUserLogs(user_.T_uuid, kClass, title, text);
}

// --- devices ----------------------------------------------------------------------------------

asio::awaitable<void> MainController::Device_List() {
  if (!co_await gate(Route::List)) co_return;
  auto job = [&store = services_.store, pid = pid_](Waiter& w) {
    return store.Read_Device_BT_pid(w, pid);
  };
  auto list = *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(job));
  if (list.failed()) co_return answer(203, kDatabaseError);
  answer_list(ctx_, std::move(list).value(), services_.trimmer);
}

asio::awaitable<void> MainController::Device_Add() {
  if (!co_await gate(Route::Change)) co_return;
  models::Device d;
  if (auto failed = bind_form(ctx_.params(), d)) co_return answer(203, bind_error(*failed));
  if (!stores_only_utf8(d)) co_return answer(203, kDatabaseError);
  // An add never writes a client-given Id: the database assigns it. (The parameter is still
  // bound, so a malformed one is refused.) A given one would let a tenant take any free or
  // negative Id, or the counter's last value, after which no tenant's add could be stored.
  d.Id = 0;
  d.T_pid = pid_;
  auto job = [&store = services_.store, d](Waiter& w) { return store.Add_Device(w, d); };
  const framework::Result<int64_t> added =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(job));
  if (added.failed()) co_return answer(203, kDatabaseError);
  log_change("设备添加", d.T_sn);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::Device_Pu() {
  auto own = co_await read_own<models::Device>(kDeviceLogText, &models::Store::Read_Device_ById);
  if (!own) co_return;
  const models::Device& d = own->request;
  if (!stores_only_utf8(d)) co_return answer(203, kDatabaseError);
  models::Device& stored = own->stored;
  stored.T_devName = d.T_devName;
  stored.T_tab = d.T_tab;
  auto write = [&store = services_.store, stored](Waiter& w) {
    return store.Update_Device(w, stored, std::vector<std::string>{"T_devName", "T_tab"});
  };
  const framework::Status updated =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(write));
  if (updated.failed()) co_return answer(203, kDatabaseError);
  log_change("设备修改", d.T_sn);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::Device_Del() {
  auto own = co_await read_own<models::Device>(kDeviceLogText, &models::Store::Read_Device_ById);
  if (!own) co_return;
  auto write = [&store = services_.store, stored = own->stored](Waiter& w) {
    return store.Delete_Device(w, stored);
  };
  const framework::Status deleted =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(write));
  if (deleted.failed()) co_return answer(203, kDatabaseError);
  log_change("设备删除", own->request.T_sn);
  answer(200, "ok!");
}

// --- control groups ---------------------------------------------------------------------------

asio::awaitable<void> MainController::ControlGroup_List() {
  if (!co_await gate(Route::List)) co_return;
  auto job = [&store = services_.store, pid = pid_](Waiter& w) {
    return store.Read_ControlGroup_ByT_pid(w, pid);
  };
  auto list = *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(job));
  if (list.failed()) co_return answer(203, kDatabaseError);
  answer_list(ctx_, std::move(list).value(), services_.trimmer);
}

asio::awaitable<void> MainController::ControlGroupAdd() {
  if (!co_await gate(Route::Change)) co_return;
  models::ControlGroup g;
  if (auto failed = bind_form(ctx_.params(), g)) co_return answer(203, bind_error(*failed));
  if (!stores_only_utf8(g)) co_return answer(203, kDatabaseError);
  g.Id = 0;  // assigned by the database, as in Device_Add
  g.T_pid = pid_;
  auto job = [&store = services_.store, g](Waiter& w) { return store.Add_ControlGroup(w, g); };
  const framework::Result<int64_t> added =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(job));
  if (added.failed()) co_return answer(203, kDatabaseError);
  log_change("控制组添加", g.T_name);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::ControlGroupPu() {
  auto own = co_await read_own<models::ControlGroup>(kGroupLogText,
                                                     &models::Store::Read_ControlGroup_ById);
  if (!own) co_return;
  const models::ControlGroup& g = own->request;
  if (!stores_only_utf8(g)) co_return answer(203, kDatabaseError);
  models::ControlGroup& stored = own->stored;
  stored.T_name = g.T_name;
  stored.T_text = g.T_text;
  auto write = [&store = services_.store, stored](Waiter& w) {
    return store.Update_ControlGroup(w, stored, std::vector<std::string>{"T_name", "T_text"});
  };
  const framework::Status updated =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(write));
  if (updated.failed()) co_return answer(203, kDatabaseError);
  log_change("控制组修改", g.T_name);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::ControlGroupDel() {
  auto own = co_await read_own<models::ControlGroup>(kGroupLogText,
                                                     &models::Store::Read_ControlGroup_ById);
  if (!own) co_return;
  auto write = [&store = services_.store, stored = own->stored](Waiter& w) {
    return store.Delete_ControlGroup(w, stored);
  };
  const framework::Status deleted =
      *co_await offload_for(ctx_, services_.storage_threads, pid_, std::move(write));
  if (deleted.failed()) co_return answer(203, kDatabaseError);
  log_change("控制组删除", own->request.T_name);
  answer(200, "ok!");
}

}  // namespace controllers
