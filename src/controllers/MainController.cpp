#include "controllers/MainController.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "controllers/binding.hpp"
#include "controllers/rendering.hpp"
#include "framework/ascii.hpp"
#include "framework/orm/offload.hpp"
#include "lib/JSONS.hpp"
#include "models/Device/ControlGroup.hpp"
#include "models/Device/Device.hpp"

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
// the running limit's places with other tenants', see framework/orm/gate.hpp).
template <class F>
auto offload_for(framework::web::Context& ctx, int64_t tenant, F job) {
  return framework::orm::offload(
      [job = std::move(job), steps = &ctx.phases(), tenant](Waiter& w) mutable {
        framework::phases::stamp(steps, framework::phases::Job);
        struct Stamping {
          Waiter& w;
          ~Stamping() {
            w.phases = nullptr;
            w.party = 0;
          }
        } stamping{w};
        w.phases = steps;
        w.party = tenant;
        auto result = job(w);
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
void answer_list(framework::web::Context& ctx, std::optional<std::vector<R>>& list,
                 framework::web::HeapTrimmer& trimmer) {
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
  if (route == Route::List || !iequals(ctx_.header("Sec-Fetch-Site"), "cross-site")) {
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

template <class R, class ReadById>
asio::awaitable<std::optional<MainController::Owned<R>>> MainController::read_own(
    std::span<const TextLimit> limits, ReadById read_by_id) {
  if (!co_await gate(Route::Change)) co_return std::nullopt;
  Owned<R> own;
  if (auto failed = bind_form(ctx_.params(), own.request, limits)) {
    answer(203, bind_error(*failed));
    co_return std::nullopt;
  }
  auto read = [read_by_id, id = own.request.Id](Waiter& w) { return read_by_id(w, id); };
  auto [stored, err] = co_await offload_for(ctx_, pid_, std::move(read));
  if (err.failed()) {
    answer(203, "Id E!");
    co_return std::nullopt;
  }
  if (stored.T_pid != pid_) {
    answer(203, "T_pid E!");
    co_return std::nullopt;
  }
  own.stored = std::move(stored);
  co_return own;
}

void MainController::log_change(const char* title, const std::string& text) {
  services_.account.AddUserLogs(user_.T_uuid, kClass, title, text);
}

// --- devices ----------------------------------------------------------------------------------

asio::awaitable<void> MainController::Device_List() {
  if (!co_await gate(Route::List)) co_return;
  auto job = [pid = pid_](Waiter& w) { return models::Read_Device_BT_pid(w, pid); };
  auto list = co_await offload_for(ctx_, pid_, std::move(job));
  if (!list) co_return answer(203, kDatabaseError);
  answer_list(ctx_, list, services_.trimmer);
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
  auto job = [d](Waiter& w) { return models::Add_Device(w, d); };
  auto [id, err] = co_await offload_for(ctx_, pid_, std::move(job));
  if (err.failed()) co_return answer(203, kDatabaseError);
  log_change("设备添加", d.T_sn);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::Device_Pu() {
  auto own = co_await read_own<models::Device>(kDeviceLogText, models::Read_Device_ById);
  if (!own) co_return;
  const models::Device& d = own->request;
  if (!stores_only_utf8(d)) co_return answer(203, kDatabaseError);
  models::Device& stored = own->stored;
  stored.T_devName = d.T_devName;
  stored.T_tab = d.T_tab;
  auto write = [stored](Waiter& w) {
    return models::Update_Device(w, stored, std::vector<std::string>{"T_devName", "T_tab"});
  };
  bool updated = co_await offload_for(ctx_, pid_, std::move(write));
  if (!updated) co_return answer(203, kDatabaseError);
  log_change("设备修改", d.T_sn);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::Device_Del() {
  auto own = co_await read_own<models::Device>(kDeviceLogText, models::Read_Device_ById);
  if (!own) co_return;
  auto write = [stored = own->stored](Waiter& w) { return models::Delete_Device(w, stored); };
  bool deleted = co_await offload_for(ctx_, pid_, std::move(write));
  if (!deleted) co_return answer(203, kDatabaseError);
  log_change("设备删除", own->request.T_sn);
  answer(200, "ok!");
}

// --- control groups ---------------------------------------------------------------------------

asio::awaitable<void> MainController::ControlGroup_List() {
  if (!co_await gate(Route::List)) co_return;
  auto job = [pid = pid_](Waiter& w) { return models::Read_ControlGroup_ByT_pid(w, pid); };
  auto list = co_await offload_for(ctx_, pid_, std::move(job));
  if (!list) co_return answer(203, kDatabaseError);
  answer_list(ctx_, list, services_.trimmer);
}

asio::awaitable<void> MainController::ControlGroupAdd() {
  if (!co_await gate(Route::Change)) co_return;
  models::ControlGroup g;
  if (auto failed = bind_form(ctx_.params(), g)) co_return answer(203, bind_error(*failed));
  if (!stores_only_utf8(g)) co_return answer(203, kDatabaseError);
  g.Id = 0;  // assigned by the database, as in Device_Add
  g.T_pid = pid_;
  auto job = [g](Waiter& w) { return models::Add_ControlGroup(w, g); };
  auto [id, err] = co_await offload_for(ctx_, pid_, std::move(job));
  if (err.failed()) co_return answer(203, kDatabaseError);
  log_change("控制组添加", g.T_name);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::ControlGroupPu() {
  auto own = co_await read_own<models::ControlGroup>(kGroupLogText, models::Read_ControlGroup_ById);
  if (!own) co_return;
  const models::ControlGroup& g = own->request;
  if (!stores_only_utf8(g)) co_return answer(203, kDatabaseError);
  models::ControlGroup& stored = own->stored;
  stored.T_name = g.T_name;
  stored.T_text = g.T_text;
  auto write = [stored](Waiter& w) {
    return models::Update_ControlGroup(w, stored, std::vector<std::string>{"T_name", "T_text"});
  };
  bool updated = co_await offload_for(ctx_, pid_, std::move(write));
  if (!updated) co_return answer(203, kDatabaseError);
  log_change("控制组修改", g.T_name);
  answer(200, "ok!");
}

asio::awaitable<void> MainController::ControlGroupDel() {
  auto own = co_await read_own<models::ControlGroup>(kGroupLogText, models::Read_ControlGroup_ById);
  if (!own) co_return;
  auto write = [stored = own->stored](Waiter& w) { return models::Delete_ControlGroup(w, stored); };
  bool deleted = co_await offload_for(ctx_, pid_, std::move(write));
  if (!deleted) co_return answer(203, kDatabaseError);
  log_change("控制组删除", own->request.T_name);
  answer(200, "ok!");
}

}  // namespace controllers
