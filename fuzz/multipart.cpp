// The multipart/form-data reader. Input: the boundary, a line feed, then the body.
//
// Properties: the outcome (fields, error, whether the final boundary was read) does not depend
// on how the body is cut into pieces as it arrives; within a small memory limit the same fields
// come out, and never more bytes of them than the limit; once the final boundary has been read,
// further bytes change nothing; no body gives more fields than a body may have parts.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "check.hpp"
#include "framework/web/media_type.hpp"
#include "framework/web/multipart.hpp"
#include "framework/web/params.hpp"

namespace {

using framework::web::MediaType;
using framework::web::MultipartReader;
using framework::web::Params;
using fuzz::expect;

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

constexpr size_t kLargeLimit = 1 << 20;

struct Outcome {
  std::string error;
  bool done = false;
  Fields fields;

  bool operator==(const Outcome&) const = default;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The form field names the body's Content-Disposition lines give (folded lines joined): the
// names to compare outcomes by, since the parameters cannot be listed.
std::vector<std::string> field_names(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < lines.size(); ++i) {
    constexpr std::string_view kHeader = "content-disposition:";
    if (lower(lines[i].substr(0, kHeader.size())) != kHeader) continue;
    std::string value(lines[i].substr(kHeader.size()));
    for (size_t j = i + 1;
         j < lines.size() && !lines[j].empty() && (lines[j][0] == ' ' || lines[j][0] == '\t');
         ++j) {
      value.push_back(' ');
      value.append(lines[j]);
    }
    MediaType disposition;
    if (framework::web::parse_media_type(value, disposition).failed()) continue;
    const std::string* name = disposition.param("name");
    if (name == nullptr) continue;
    if (seen.insert(*name).second) names.push_back(*name);
  }
  return names;
}

size_t value_count(const Params& params, std::string_view name) {
  const std::vector<std::string>* values = params.find(name);
  return values == nullptr ? 0 : values->size();
}

// Reads body in pieces whose sizes come from seed (0: all at once), as a request body arrives.
Outcome read(std::string_view boundary, std::string_view body, size_t memory, uint32_t seed,
             const std::vector<std::string>& names) {
  Params params;
  MultipartReader reader(boundary, memory, params);
  Outcome out;
  while (!body.empty()) {
    size_t piece = body.size();
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      piece = 1 + (seed >> 16) % 97;
    }
    const std::string_view chunk = body.substr(0, piece);
    body.remove_prefix(chunk.size());
    out.error = reader.feed(chunk).message();
    if (!out.error.empty()) {
      expect(reader.feed(chunk).ok(), "after an error further bytes are ignored");
      break;
    }
  }
  if (out.error.empty()) out.error = reader.finish().message();
  out.done = reader.done();
  if (!out.error.empty()) {
    expect(out.error.starts_with("multipart: "), "errors name the multipart reader", out.error);
  }
  if (out.done) {
    const size_t before = value_count(params, "late");
    const std::string more =
        "\r\n--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=late\r\n\r\nx";
    expect(reader.feed(more).ok() && reader.finish().ok() && value_count(params, "late") == before,
           "after the final boundary further bytes are ignored");
  }
  for (const auto& name : names) {
    if (const auto* values = params.find(name)) out.fields.emplace_back(name, *values);
  }
  return out;
}

std::string describe(const Outcome& a, const Outcome& b) {
  return "error \"" + a.error + "\" vs \"" + b.error + "\", done " + std::to_string(a.done) +
         " vs " + std::to_string(b.done) + ", fields " + std::to_string(a.fields.size()) + " vs " +
         std::to_string(b.fields.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos || nl > 100) return -1;
  const std::string_view boundary = input.substr(0, nl);
  const std::string_view body = input.substr(nl + 1);
  const std::vector<std::string> names = field_names(body);

  uint32_t hash = 2166136261u;
  for (char c : body) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;

  const Outcome whole = read(boundary, body, kLargeLimit, 0, names);
  size_t fields = 0;
  for (const auto& entry : whole.fields) fields += entry.second.size();
  expect(fields <= MultipartReader::kMaxParts, "no more fields than a body may have parts",
         std::to_string(fields));
  for (const uint32_t seed : {hash | 1u, 0x9E3779B9u}) {
    const Outcome pieces = read(boundary, body, kLargeLimit, seed, names);
    expect(pieces == whole, "the outcome does not depend on how the body arrives",
           describe(whole, pieces));
  }

  const size_t small = hash % 512;
  const Outcome limited = read(boundary, body, small, hash | 1u, names);
  if (limited.error.empty()) {
    size_t kept = 0;
    for (const auto& [name, values] : limited.fields) {
      for (const auto& v : values) kept += name.size() + v.size() + MultipartReader::kFieldOverhead;
    }
    expect(kept <= small, "the fields kept, with their bookkeeping, fit the memory limit",
           describe(whole, limited));
    expect(limited == whole, "a limit that is not reached changes nothing",
           describe(whole, limited));
  }
  return 0;
}
