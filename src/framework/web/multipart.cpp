#include "framework/web/multipart.hpp"

#include <algorithm>
#include <utility>

#include "framework/ascii.hpp"
#include "framework/web/media_type.hpp"
#include "framework/web/query.hpp"

namespace framework::web {
namespace {

// Blanks allowed after a boundary before its line break, and the most bytes of an unfinished
// line kept while waiting for its end.
constexpr std::size_t kMaxBoundarySlack = 1024;
// The header block of one part; it is held only until the part body begins.
constexpr std::size_t kMaxPartHeaderBytes = 1 << 20;

bool is_lwsp(char c) {
  return c == ' ' || c == '\t';
}

std::string_view skip_lwsp(std::string_view s) {
  while (!s.empty() && is_lwsp(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_lwsp(std::string_view s) {
  s = skip_lwsp(s);
  while (!s.empty() && is_lwsp(s.back())) s.remove_suffix(1);
  return s;
}

// The line without its "\n" or "\r\n".
std::string_view chop_line_break(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// After a boundary found at the start of buf: 1 when it ends the part (a blank, a line break or
// "--" follows), -1 when it is part of the data, 0 when more bytes are needed to tell.
int match_after(std::string_view buf, std::size_t prefix) {
  if (buf.size() == prefix) return 0;
  const char c = buf[prefix];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c == '-') {
    if (buf.size() == prefix + 1) return 0;
    if (buf[prefix + 1] == '-') return 1;
  }
  return -1;
}

}  // namespace

MultipartReader::MultipartReader(std::string_view boundary, std::size_t memory_limit,
                                 Params& params)
    : dash_boundary_("--"), memory_left_(memory_limit), params_(params) {
  dash_boundary_.append(boundary);
  set_body_delimiter("\r\n" + dash_boundary_);
}

void MultipartReader::set_body_delimiter(std::string delimiter) {
  nl_dash_boundary_ = std::move(delimiter);
  const std::string& d = nl_dash_boundary_;
  delimiter_overlap_.assign(d.size(), 0);
  for (std::size_t i = 1, k = 0; i < d.size(); ++i) {
    while (k > 0 && d[i] != d[k]) k = delimiter_overlap_[k - 1];
    if (d[i] == d[k]) ++k;
    delimiter_overlap_[i] = k;
  }
}

std::size_t MultipartReader::partial_delimiter_at_end(std::string_view data) const {
  // The longest end of data that is a beginning of the delimiter. A boundary may hold the
  // delimiter's first byte again, so the last such byte is not always where the delimiter
  // begins; a match is carried along the last bytes instead (linear in the boundary's length).
  const std::string& d = nl_dash_boundary_;
  const std::size_t window = std::min(data.size(), d.size() - 1);
  std::size_t k = 0;
  for (char c : data.substr(data.size() - window)) {
    while (k > 0 && d[k] != c) k = delimiter_overlap_[k - 1];
    if (d[k] == c) ++k;
  }
  return k;
}

Status MultipartReader::feed(std::string_view data) {
  if (state_ == State::Done || state_ == State::Failed) return {};
  buf_.append(data);
  Status error = process();
  if (error.failed()) {
    state_ = State::Failed;
    std::string().swap(buf_);
  }
  return error;
}

Status MultipartReader::finish() {
  if (state_ == State::Done || state_ == State::Failed) return {};
  // The closing delimiter may end the body without a line break of its own.
  if (state_ == State::Lines && !skipping_line_ && is_final_line(buf_)) {
    state_ = State::Done;
    return {};
  }
  state_ = State::Failed;
  return Status::failure("multipart: unexpected end of body");
}

Status MultipartReader::process() {
  std::size_t pos = 0;
  Status error;
  while (error.ok() && pos < buf_.size()) {
    if (state_ == State::Done) {
      pos = buf_.size();  // the epilogue
      break;
    }
    if (state_ == State::Body) {
      if (!scan_body(pos, error)) break;
      continue;
    }
    const std::size_t nl = buf_.find('\n', pos);
    if (nl == std::string::npos) {
      const std::size_t pending = buf_.size() - pos;
      if (state_ == State::Headers) {
        if (header_bytes_ + pending > kMaxPartHeaderBytes)
          error = Status::failure("multipart: part headers too large");
      } else if (skipping_line_) {
        pos = buf_.size();
      } else if (pending > dash_boundary_.size() + 2 + kMaxBoundarySlack) {
        // Too long for a boundary line: preamble text to skip, or garbage after a part.
        if (parts_read_ == 0) {
          skipping_line_ = true;
          pos = buf_.size();
        } else {
          error = Status::failure("multipart: unexpected line after a part");
        }
      }
      break;
    }
    std::string_view line(buf_.data() + pos, nl + 1 - pos);
    pos = nl + 1;
    if (state_ == State::Headers) {
      header_bytes_ += line.size();
      error = header_bytes_ > kMaxPartHeaderBytes
                  ? Status::failure("multipart: part headers too large")
                  : on_header_line(line);
    } else if (skipping_line_) {
      skipping_line_ = false;
    } else if (line.size() - 1 > dash_boundary_.size() + 2 + kMaxBoundarySlack) {
      // The same limit as for a line still arriving, so that how the body is split on the
      // network never changes the outcome.
      if (parts_read_ != 0) error = Status::failure("multipart: unexpected line after a part");
    } else {
      error = on_line(line);
    }
  }
  buf_.erase(0, pos);
  return error;
}

bool MultipartReader::is_delimiter_line(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = skip_lwsp(line.substr(dash_boundary_.size()));
  // The first delimiter line decides whether lines end in "\r\n" or in "\n" alone.
  if (parts_read_ == 0 && rest == "\n") {
    nl_.assign(1, '\n');
    set_body_delimiter(nl_dash_boundary_.substr(1));
  }
  return rest == nl_;
}

bool MultipartReader::is_final_line(std::string_view line) const {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = line.substr(dash_boundary_.size());
  if (!rest.starts_with("--")) return false;
  rest = skip_lwsp(rest.substr(2));
  return rest.empty() || rest == nl_;
}

Status MultipartReader::on_line(std::string_view line) {
  if (is_delimiter_line(line)) {
    if (parts_read_ == kMaxParts) {
      over_count_ = true;
      return Status::failure("multipart: too many parts (more than 1000)");
    }
    ++parts_read_;
    expect_new_part_ = false;
    state_ = State::Headers;
    header_bytes_ = 0;
    has_disposition_ = false;
    disposition_.clear();
    last_header_ = nullptr;
    return {};
  }
  if (is_final_line(line)) {
    state_ = State::Done;
    return {};
  }
  if (expect_new_part_) return Status::failure("multipart: expecting a new part");
  if (parts_read_ == 0) return {};  // the preamble
  // The line break between a part body and the next delimiter line.
  if (line == nl_) {
    expect_new_part_ = true;
    return {};
  }
  return Status::failure("multipart: unexpected line after a part");
}

Status MultipartReader::on_header_line(std::string_view line) {
  std::string_view content = chop_line_break(line);
  if (content.empty()) return start_part();
  if (is_lwsp(content.front())) {
    if (last_header_ == nullptr) return Status::failure("multipart: malformed part header line");
    last_header_->push_back(' ');
    last_header_->append(trim_lwsp(content));
    return {};
  }
  const std::size_t colon = content.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return Status::failure("multipart: malformed part header line");
  std::string_view value = trim_lwsp(content.substr(colon + 1));
  if (!has_disposition_ && iequals(content.substr(0, colon), "Content-Disposition")) {
    has_disposition_ = true;
    disposition_.assign(value);
    last_header_ = &disposition_;
  } else {
    ignored_header_.clear();
    last_header_ = &ignored_header_;
  }
  return {};
}

Status MultipartReader::start_part() {
  state_ = State::Body;
  body_started_ = false;
  last_header_ = nullptr;
  part_ = Part::Skip;
  field_name_.clear();
  field_value_.clear();
  MediaType disposition;
  if (!has_disposition_ || parse_media_type(disposition_, disposition).failed() ||
      disposition.type != "form-data") {
    return {};
  }
  const std::string* name = disposition.param("name");
  const std::string* filename = disposition.param("filename");
  if (name == nullptr || name->empty() || (filename != nullptr && !filename->empty())) return {};
  if (name->size() + kFieldOverhead > memory_left_)
    return Status::failure("multipart: message too large");
  memory_left_ -= name->size() + kFieldOverhead;
  field_name_ = *name;
  part_ = Part::Field;
  return {};
}

Status MultipartReader::keep(std::string_view bytes) {
  if (bytes.empty()) return {};
  body_started_ = true;
  if (part_ != Part::Field) return {};
  if (bytes.size() > memory_left_) return Status::failure("multipart: message too large");
  memory_left_ -= bytes.size();
  field_value_.append(bytes);
  return {};
}

Status MultipartReader::end_part() {
  if (part_ == Part::Field && !params_.add(std::move(field_name_), std::move(field_value_))) {
    over_count_ = true;
    return Status::failure(std::string(kTooManyParameters));
  }
  part_ = Part::Skip;
  field_name_.clear();
  field_value_.clear();
  state_ = State::Lines;
  return {};
}

bool MultipartReader::scan_body(std::size_t& pos, Status& error) {
  std::string_view data(buf_.data() + pos, buf_.size() - pos);
  if (!body_started_) {
    // Right after the headers the delimiter may come without a line break before it.
    if (data.starts_with(dash_boundary_)) {
      const int m = match_after(data, dash_boundary_.size());
      if (m == 0) return false;
      if (m > 0) {
        error = end_part();
        return true;
      }
    } else if (std::string_view(dash_boundary_).starts_with(data)) {
      return false;
    }
  }
  const std::size_t at = data.find(nl_dash_boundary_);
  if (at != std::string_view::npos) {
    const int m = match_after(data.substr(at), nl_dash_boundary_.size());
    if (m < 0) {
      // Looked like a delimiter but is data: keep it and search on.
      const std::size_t n = at + nl_dash_boundary_.size();
      error = keep(data.substr(0, n));
      pos += n;
      return error.ok();
    }
    error = keep(data.substr(0, at));
    pos += at;
    if (m == 0) return false;
    // The line break before the delimiter belongs to the delimiter line, read next.
    if (error.ok()) error = end_part();
    return true;
  }
  // Everything but a tail that may begin a delimiter is body.
  const std::size_t upto = data.size() - partial_delimiter_at_end(data);
  error = keep(data.substr(0, upto));
  pos += upto;
  return false;
}

}  // namespace framework::web
