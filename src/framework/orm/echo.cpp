/*
 * Turns one finished statement into a debug log entry. echo is the way in: it stops when debug
 * output is off, then picks the form, a JSON object or a line of text, and passes the result to
 * the log. append_echo and append_echo_json put the same facts into the two forms, with the
 * arguments listed apart from the statement text.
 */
#include "framework/orm/echo.hpp"

#include <algorithm>
#include <charconv>

#include "framework/log/console.hpp"

namespace framework::orm {
namespace {

// Each name is padded on the left to 11 characters so that the columns of the text form line up;
// the JSON form strips the padding again.
std::string_view call_text(Call call) {
  switch (call) {
    case Call::Exec:
      return "    db.Exec";
    case Call::Query:
      return "   db.Query";
    case Call::QueryRow:
      return "db.QueryRow";
  }
  return "    db.Exec";
}

void append_arg(std::string& out, const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Int: {
      char buf[24];
      char* end = std::to_chars(buf, buf + sizeof buf, a.integer).ptr;
      out.append(buf, static_cast<std::size_t>(end - buf));
      break;
    }
    case Arg::Kind::Text:
      log::append_escaped(out, a.text);  // as the request gave it
      break;
    case Arg::Kind::Time:
      out.append(timex::format_echo(a.time));
      break;
  }
}

}  // namespace

void append_duration(std::string& out, std::chrono::nanoseconds duration) {
  // One tenth of a millisecond is 100000 ns and the rest is cut off, not rounded: 1234567 ns gives
  // 12 tenths, written as "1.2" behind four spaces.
  long long tenths = duration.count() / 100000;
  // A negative count would make the last digit's character fall below '0'.
  if (tenths < 0) tenths = 0;
  // Five places before the point and one after fill the 7 characters; longer values widen.
  char buf[24];
  char* end = std::to_chars(buf, buf + sizeof buf, tenths / 10).ptr;
  const auto digits = static_cast<std::size_t>(end - buf);
  if (digits < 5) out.append(5 - digits, ' ');
  out.append(buf, digits);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + tenths % 10));
}

void append_echo(std::string& out, std::string_view alias, bool ok, Call call,
                 std::chrono::nanoseconds duration, std::string_view sql, std::span<const Arg> args,
                 std::string_view error) {
  out.append(" -[Queries/").append(alias).append("] - [");
  out.append(ok ? "  OK" : "FAIL");
  out.append(" / ").append(call_text(call)).append(" / ");
  append_duration(out, duration);
  out.append("ms] - [").append(sql).push_back(']');
  if (!args.empty()) {
    out.append(" - ");
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0) out.append(", ");
      out.push_back('`');
      append_arg(out, args[i]);
      out.push_back('`');
    }
  }
  // The error is written only for a failed statement; with ok set it is ignored.
  if (!ok) {
    out.append(" - ");
    log::append_escaped(out, error);  // the server's words may quote a value
  }
}

void append_echo_json(log::JsonLine& line, std::string_view alias, bool ok, Call call,
                      std::chrono::nanoseconds duration, std::string_view sql,
                      std::span<const Arg> args, std::string_view error) {
  std::string_view call_name = call_text(call);
  // find_first_not_of gives npos for a name of spaces alone, and min keeps the cut within the
  // text.
  call_name.remove_prefix(std::min(call_name.find_first_not_of(' '), call_name.size()));
  line.text("alias", alias).boolean("ok", ok).text("call", call_name);
  line.seconds("duration", duration).text("sql", sql);
  line.begin_array("args");
  for (const Arg& a : args) {
    switch (a.kind) {
      case Arg::Kind::Int:
        line.element(a.integer);
        break;
      case Arg::Kind::Text:
        line.element(a.text);
        break;
      case Arg::Kind::Time:
        line.element(timex::format_echo(a.time));
        break;
    }
  }
  line.end_array();
  if (!ok) line.text("error", error);
}

void echo(std::string_view alias, bool ok, Call call, std::chrono::nanoseconds duration,
          std::string_view sql, std::span<const Arg> args, std::string_view error) {
  // Tested first so that a disabled echo costs no formatting.
  if (!log::enabled(log::Level::Debug)) return;
  if (log::json_lines()) {
    log::JsonLine line(log::Level::Debug, "statement");
    append_echo_json(line, alias, ok, call, duration, sql, args, error);
    return log::json_out(line);
  }
  // One buffer per storage thread: the echo is written for every statement.
  thread_local std::string message;
  // append_echo only appends, so the previous statement's text has to go first.
  message.clear();
  append_echo(message, alias, ok, call, duration, sql, args, error);
  log::orm_line(log::Level::Debug, message);
}

}  // namespace framework::orm
