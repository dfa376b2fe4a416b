// Console output of the process. Every line is written whole, under one lock, straight to the
// file descriptor (no stdio buffering), so that an operator tailing the output sees each line as
// it happens and a killed process loses none.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace framework::log {

// Outside text made safe for one console line: each control byte (0x00-0x1F but tab, and 0x7F) as
// \xHH, in lower-case hex. Everything else, UTF-8 text included, stays as it is; so the result
// holds no control byte, and escaping it again changes nothing.
std::string escape_controls(std::string_view text);

// Whether text holds a byte that escape_controls writes as \xHH.
bool has_controls(std::string_view text);

// Appends escape_controls(text) to out, without a string of its own.
void append_escaped(std::string& out, std::string_view text);

// Writes text exactly as given (the caller supplies the line feed).
void write_out(std::string_view text);
void write_err(std::string_view text);

// Writes text followed by a line feed.
void line_out(std::string_view text);
void line_err(std::string_view text);

enum class Level { Emergency, Critical, Error, Warning, Informational, Debug };

// Source locations in console log entries are on once a settings file has been parsed.
void set_source_locations(bool on);
bool source_locations();

// Builds a console log entry: local time, coloured level tag, optional [file:line], message.
std::string format_entry(Level level, std::string_view message, std::string_view file,
                         unsigned line);

// Writes a console log entry to standard output.
void entry(Level level, std::string_view message,
           std::source_location where = std::source_location::current());

// Message building of console log entries when arguments are appended: each argument after one
// space ("ListenAndServe: " and an error give two spaces before the error text).
std::string with_args(std::string_view message, std::string_view arg);

// The storage log line: "[ORM]" YYYY/MM/DD hh:mm:ss, one space, the message, a line feed.
std::string format_orm_line(std::string_view message);
void orm_line(std::string_view message);

}  // namespace framework::log
