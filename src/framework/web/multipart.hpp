// An incremental reader of multipart/form-data bodies. The body is fed as it arrives; text fields
// are appended to the request parameters when they end, file parts (those with a file name) and
// parts without a form field name are skipped without being held, so memory stays bounded by
// the text fields whatever the size of the body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "framework/status.hpp"
#include "framework/web/params.hpp"

namespace framework::web {

class MultipartReader {
 public:
  // At most this many parts per body, file parts included: each costs bookkeeping however small.
  static constexpr std::size_t kMaxParts = 1000;
  // What a kept text field costs beyond its name and value bytes (its entry in the parameters).
  static constexpr std::size_t kFieldOverhead = 128;

  // params must outlive the reader. memory_limit bounds the memory of the text fields kept:
  // names, values and kFieldOverhead for each.
  MultipartReader(std::string_view boundary, std::size_t memory_limit, Params& params);

  // Reads the next bytes of the body. Once the final boundary has been read or a failure given,
  // further bytes are ignored (and give success).
  Status feed(std::string_view data);
  // The body has ended; a failure when the final boundary was not reached.
  Status finish();
  // Whether the final boundary has been read.
  bool done() const { return state_ == State::Done; }
  // Whether the error given was a count limit (too many parts or parameters): the body is then
  // answered as one over its limit.
  bool over_count() const { return over_count_; }

 private:
  enum class State { Lines, Headers, Body, Done, Failed };
  enum class Part { Skip, Field };

  Status process();
  Status on_line(std::string_view line);
  Status on_header_line(std::string_view line);
  Status start_part();
  // Scans buf_ from pos for the end of the part body; gives false when more bytes are needed.
  bool scan_body(std::size_t& pos, Status& error);
  Status keep(std::string_view bytes);
  Status end_part();
  bool is_delimiter_line(std::string_view line);
  // The delimiter to search part bodies for changes once, when lines turn out to end in "\n".
  void set_body_delimiter(std::string delimiter);
  // How many bytes at the end of data may begin a delimiter whose rest has not arrived.
  std::size_t partial_delimiter_at_end(std::string_view data) const;
  bool is_final_line(std::string_view line) const;

  std::string dash_boundary_;     // "--" boundary
  std::string nl_dash_boundary_;  // line break, "--", boundary
  // For each prefix of nl_dash_boundary_, its longest proper prefix that is also its suffix.
  std::vector<std::size_t> delimiter_overlap_;
  std::string nl_ = "\r\n";  // "\n" when the first delimiter line ends so
  std::size_t memory_left_;
  Params& params_;

  State state_ = State::Lines;
  std::string buf_;  // bytes not yet consumed
  std::size_t parts_read_ = 0;
  bool over_count_ = false;
  bool expect_new_part_ = false;
  bool skipping_line_ = false;  // inside an overlong preamble line
  std::size_t header_bytes_ = 0;
  bool has_disposition_ = false;
  std::string disposition_;             // the part's first Content-Disposition header
  std::string* last_header_ = nullptr;  // for continuation lines
  std::string ignored_header_;
  bool body_started_ = false;  // whether any byte of the part body was consumed
  Part part_ = Part::Skip;
  std::string field_name_;
  std::string field_value_;
};

}  // namespace framework::web
