// The decisions of request dispatch that need no I/O: which methods are served, how a request
// target reads, and what is done with a request body before the handler runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/status.hpp"
#include "framework/web/params.hpp"

namespace framework::web {

inline constexpr std::uint64_t kFormBodyLimit = 64ull << 20;  // and any non-multipart body
inline constexpr std::uint64_t kMultipartBodyLimit = 1ull << 30;
inline constexpr std::size_t kFormMemoryLimit = 64u << 20;  // text fields of a multipart form

// The sixteen request methods served, compared case-sensitively.
bool is_known_method(std::string_view method);

// Those methods as the value of the Allow header of a 405 answer: "GET, POST, ..." in the order
// of the method table.
std::string_view allowed_methods();

// Splits a request target (origin form "/path?query", absolute form "scheme://host/path?query"
// or "*") into the decoded path and the raw query. Gives false for a target that is none of
// these or whose path holds an invalid escape.
[[nodiscard]] bool parse_target(std::string_view target, std::string& path,
                                std::string_view& query);

enum class BodyForm {
  None,        // not read before the handler
  UrlEncoded,  // read whole (kFormBodyLimit) and parsed as a URL-encoded form
  Multipart,   // read as a stream (kMultipartBodyLimit), text fields kept
};

// What dispatch does with the body of a request whose method is neither GET nor HEAD.
struct BodyPlan {
  BodyForm form = BodyForm::None;
  // A Content-Type that POST, PUT and PATCH need as a media type and that is not one; fatal
  // before anything else is read.
  Status media_error;
  // For a multipart body: a Content-Type that is not multipart/form-data with a boundary; fatal,
  // but only after the URL query has been read.
  Status multipart_error;
  std::string boundary;
};

// content_type: the first Content-Type header, empty when there is none.
BodyPlan plan_body(std::string_view method, std::string_view content_type);

}  // namespace framework::web
