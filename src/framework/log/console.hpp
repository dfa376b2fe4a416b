// Console output of the process. Every line is handed whole to the process's console writer
// (writer.hpp), which writes it whole and at once while the output is read, and never makes the
// caller wait for a reader that has stopped.
#pragma once

#include <chrono>
#include <cstdint>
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

// Writes text followed by a line feed to standard output: a plain line of level informational
// (line_out with a level below gives another); line_err to standard error, always.
void line_out(std::string_view text);
void line_err(std::string_view text);

// Like write_err, but taken even when the queue is full: a stop's last words.
void write_kept_err(std::string text);

enum class Level { Emergency, Critical, Error, Warning, Informational, Debug };

// How lines are written: as text (each kind in its own form), or each as one JSON object.
enum class Format { Text, Json };

// Which lines the process writes, and how. Lines of a level less severe than threshold are left
// out. Without a call: every level, as text.
struct Output {
  Level threshold = Level::Debug;
  Format format = Format::Text;
};
void set_output(Output output);

// Whether a line of this level is written: a line that may be left out looks first, before it
// is built.
bool enabled(Level level);
// Whether lines are written as JSON objects.
bool json_lines();

// The name of a level in JSON lines: emergency, critical, error, warning, info, debug.
std::string_view level_name(Level level);

// A line as one JSON object: "time" (RFC 3339, UTC, microseconds), "level" and "msg", then the
// members added, in order. Member names are plain ASCII, written as given; values are escaped
// as every JSON string of the service is (framework/text/json_string.hpp), so that outside text
// of any bytes gives one valid line.
class JsonLine {
 public:
  JsonLine(Level level, std::string_view message);
  JsonLine& text(std::string_view name, std::string_view value);
  JsonLine& integer(std::string_view name, int64_t value);
  JsonLine& boolean(std::string_view name, bool value);
  JsonLine& null(std::string_view name);
  // A duration as seconds, exact to the nanosecond ("0.001234567").
  JsonLine& seconds(std::string_view name, std::chrono::nanoseconds value);
  // A member holding an array: begin_array, its elements, end_array.
  JsonLine& begin_array(std::string_view name);
  JsonLine& element(std::string_view value);
  JsonLine& element(int64_t value);
  JsonLine& end_array();
  // The object closed, with its line feed.
  // Leaves the line empty.
  std::string finish();

 private:
  void member(std::string_view name);
  void before_element();
  std::string out_;
  bool array_empty_ = false;
};

// The time of JSON lines for a moment: YYYY-MM-DDThh:mm:ss.uuuuuuZ.
std::string rfc3339_utc(std::int64_t seconds, long nanoseconds);

// Writes a JSON line to standard output or standard error. Callers look at enabled() first.
void json_out(JsonLine& line);
void json_err(JsonLine& line);
inline void json_out(JsonLine&& line) {
  json_out(line);
}
inline void json_err(JsonLine&& line) {
  json_err(line);
}

// Writes text as a plain line of this level, if that level is written: text and a line feed, or
// a JSON line with text as its message.
void line_out(Level level, std::string_view text);
void line_err(Level level, std::string_view text);

// The console's own notice in the current form (an entry without source location, or a JSON
// line); empty when its level is left out.
std::string format_notice(Level level, std::string_view message);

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
// Writes it, if its level is written (as a JSON line with the message when lines are JSON).
void orm_line(Level level, std::string_view message);

}  // namespace framework::log
