// The arguments of a statement and the kinds of call that the statement echo names.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/timex/time.hpp"

namespace framework::orm {

// One argument, sent apart from the statement text. A text argument refers to the caller's
// bytes, which must outlive the call.
struct Arg {
  enum class Kind { Int, Text, Time };

  Arg() : kind(Kind::Int) {}
  Arg(int64_t v) : kind(Kind::Int), integer(v) {}
  Arg(std::string_view v) : kind(Kind::Text), text(v) {}
  Arg(const timex::Time& v) : kind(Kind::Time), time(v) {}

  Kind kind;
  int64_t integer = 0;
  std::string_view text;
  timex::Time time;
};

// How an operation called the database, as the echo shows it.
enum class Call { Exec, Query, QueryRow };

}  // namespace framework::orm
