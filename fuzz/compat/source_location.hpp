// Forced into every translation unit of the fuzz build. clang 14 has no
// __builtin_source_location, so libstdc++ 12 leaves std::source_location out and the console
// header (whose entries carry their call site) would not compile. This supplies the same
// interface from the older location builtins that clang 14 does have; with a compiler that has
// the real one it does nothing.
#pragma once

#include <source_location>

#ifndef __cpp_lib_source_location
namespace std {

struct source_location {
  // constexpr rather than consteval: clang 14 rejects a consteval call as a default argument
  // inside lambdas and coroutines. The builtins still read the caller's location.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    where.column_ = column;
    return where;
  }

  constexpr source_location() noexcept = default;
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std
#endif
