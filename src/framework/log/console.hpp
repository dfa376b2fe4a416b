// Console output of the process. Every line is handed whole to the process's console writer
// (writer.hpp), which writes it whole and at once while the output is read, and never makes the
// caller wait for a reader that has stopped.
#pragma once

#include <chrono>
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

// How long the last moments of the process (a start-up stop, exit) wait for queued lines, so
// that a reader who stopped reading cannot keep the process from ending.
inline constexpr std::chrono::milliseconds kLastFlush{2000};

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that the first file or
// socket opened later cannot become standard output; first thing at start. Whether all three
// are open now.
bool open_standard_descriptors();

// Waits until every line handed over before the call is written, at most limit; whether it was.
bool flush(std::chrono::milliseconds limit);

// Writes text exactly as given (the caller supplies the line feed).
void write_out(std::string_view text);
void write_err(std::string_view text);

// Writes text followed by a line feed.
void line_out(std::string_view text);
void line_err(std::string_view text);

// Like write_err, but taken even when the queue is full: a stop's last words.
void write_kept_err(std::string text);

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
