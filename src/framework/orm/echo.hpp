// The statement echo: one storage log line per statement of a storage operation.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "framework/log/console.hpp"
#include "framework/orm/arg.hpp"

namespace framework::orm {

// The message of the echo (without the "[ORM]" stamp):
//  -[Queries/default] - [  OK /     db.Exec /     0.8ms] - [<sql>] - `5`, `x` - <error>
// The duration is cut, not rounded, to tenths of a millisecond. error is written when !ok.
// Control bytes of text arguments and of the error are written as \xHH.
void append_echo(std::string& out, std::string_view alias, bool ok, Call call,
                 std::chrono::nanoseconds duration, std::string_view sql, std::span<const Arg> args,
                 std::string_view error);

// The duration part: milliseconds with one decimal, cut, right-aligned in 7.
void append_duration(std::string& out, std::chrono::nanoseconds duration);

// The echo's parts as members of a JSON line: alias, ok, call ("db.Exec"), duration in seconds,
// sql, args (integers as numbers, texts and times as strings) and, when !ok, error.
void append_echo_json(log::JsonLine& line, std::string_view alias, bool ok, Call call,
                      std::chrono::nanoseconds duration, std::string_view sql,
                      std::span<const Arg> args, std::string_view error);

// Writes the echo as a debug line: a storage log line, or a JSON line "statement".
void echo(std::string_view alias, bool ok, Call call, std::chrono::nanoseconds duration,
          std::string_view sql, std::span<const Arg> args, std::string_view error);

}  // namespace framework::orm
