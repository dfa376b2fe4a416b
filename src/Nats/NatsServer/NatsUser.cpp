#include "Nats/NatsServer/NatsUser.hpp"

#include "Nats/NatsServer/Account.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "framework/log/console.hpp"
#include "framework/natsx/link.hpp"
#include "framework/natsx/msgpack.hpp"

namespace NatsServer {
namespace {

namespace mp = framework::natsx::mp;

constexpr int16_t kSuccess = 200;
constexpr std::chrono::milliseconds kVerificationTimeout{3000};

// The names of User's fields, in declared order, for decode_record.
constexpr std::array<std::string_view, models::kUserFields.size()> kUserFieldNames = [] {
  std::array<std::string_view, models::kUserFields.size()> names{};
  for (size_t i = 0; i < names.size(); ++i) names[i] = models::kUserFields[i].name;
  return names;
}();
constexpr std::array<std::string_view, 4> kReplyFields = {"Code", "Msg", "Pid", "Data"};

bool read_int16(const msgpack::object& o, int16_t& out) {
  int64_t v = 0;
  if (!mp::read_int(o, v)) return false;
  out = static_cast<int16_t>(v);  // the low 16 bits, as a signed number
  return true;
}

// Decodes a record given as a map by field name, nil, or an array of 0 or all its fields in
// declared order. field(i, value) decodes the i-th field; reset() empties the record.
template <size_t N, class Field, class Reset>
bool decode_record(const msgpack::object& o, const std::array<std::string_view, N>& names,
                   Field field, Reset reset) {
  switch (o.type) {
    case msgpack::type::NIL:
      reset();
      return true;
    case msgpack::type::ARRAY: {
      const msgpack::object_array& a = o.via.array;
      if (a.size == 0) {
        reset();
        return true;
      }
      if (a.size != N) return false;
      for (size_t i = 0; i < N; ++i) {
        if (!field(i, a.ptr[i])) return false;
      }
      return true;
    }
    case msgpack::type::MAP: {
      const msgpack::object_map& m = o.via.map;
      for (uint32_t e = 0; e < m.size; ++e) {
        std::string_view key;
        if (!mp::read_key(m.ptr[e].key, key)) return false;
        // A later entry for the same name decodes over the earlier one; other names are
        // skipped whatever their values hold.
        for (size_t i = 0; i < N; ++i) {
          if (key == names[i]) {
            if (!field(i, m.ptr[e].val)) return false;
            break;
          }
        }
      }
      return true;
    }
    default:
      return false;
  }
}

bool decode_user(const msgpack::object& o, models::User& u) {
  auto field = [&u](size_t i, const msgpack::object& v) {
    const models::UserField& f = models::kUserFields[i];
    return f.text != nullptr ? mp::read_text(v, u.*f.text) : mp::read_int(v, u.*f.integer);
  };
  return decode_record(o, kUserFieldNames, field, [&u] { u = models::User{}; });
}

}  // namespace

bool decode_T_R(std::string_view payload, T_R& out) {
  out = T_R{};
  auto value = mp::parse_first(payload);
  auto field = [&out](size_t i, const msgpack::object& v) {
    switch (i) {
      case 0:
        return read_int16(v, out.Code);
      case 1:
        return mp::read_text(v, out.Msg);
      case 2:
        return mp::read_int(v, out.Pid);
      default:
        return decode_user(v, out.Data);
    }
  };
  if (!value || !decode_record(value->get(), kReplyFields, field, [&out] { out = T_R{}; })) {
    out = T_R{};
    return false;
  }
  return true;
}

namespace {

VerificationOutcome outcome_of(natsStatus status) {
  switch (status) {
    case NATS_TIMEOUT:
      return VerificationOutcome::Timeout;
    case NATS_NO_RESPONDERS:
      return VerificationOutcome::NoResponders;
    default:
      return VerificationOutcome::Error;
  }
}

}  // namespace

asio::awaitable<Verified> Account::Verification(std::string GetCookie, std::string GetString,
                                                models::User& user,
                                                framework::phases::Record* steps) const {
  user = models::User{};
  const std::string& token = GetCookie.empty() ? GetString : GetCookie;
  if (token.empty()) co_return Verified{};

  const auto asked = std::chrono::steady_clock::now();
  framework::phases::stamp(steps, framework::phases::Asked);
  const VerificationObserver& observe = observer_;
  framework::natsx::RequestResult reply = co_await framework::natsx::request(
      link_, "Varn_User_verification", token, kVerificationTimeout);
  framework::phases::stamp_at(steps, framework::phases::Replied, reply.replied_at);
  framework::phases::stamp(steps, framework::phases::Checked);
  if (!reply.ok()) {
    if (observe) observe(outcome_of(reply.status), std::chrono::steady_clock::now() - asked);
    co_return Verified{};
  }

  namespace log = framework::log;
  const bool reply_line = log::enabled(log::Level::Debug);
  if (reply_line && !log::json_lines()) {
    // The payload is MessagePack and the user's data as the account service sent it: its
    // control bytes as \xHH, so that the reply stays on its one line.
    std::string line;
    line.reserve(reply.payload.size() + 64);
    line.append("Varn_User_verification : ");
    log::append_escaped(line, reply.payload);
    line.push_back('\n');
    log::write_out(line);
  }

  T_R r;
  const bool decoded = decode_T_R(reply.payload, r);
  const bool accepted = decoded && r.Code == kSuccess;
  if (reply_line && log::json_lines()) {
    // The outcome alone: neither the reply nor the user's name, mail or phone.
    log::JsonLine line(log::Level::Debug, "verification");
    line.text("outcome", accepted ? "accepted" : decoded ? "refused" : "undecodable");
    if (decoded) {
      line.text("user", r.Data.T_uuid).integer("tenant", r.Pid);
    } else {
      line.null("user").null("tenant");
    }
    log::json_out(line);
  }
  if (observe) {
    observe(accepted ? VerificationOutcome::Accepted : VerificationOutcome::Refused,
            std::chrono::steady_clock::now() - asked);
  }
  if (!accepted) co_return Verified{};
  user = std::move(r.Data);
  co_return Verified{true, r.Pid};
}

}  // namespace NatsServer
