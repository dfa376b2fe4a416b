/*
 * Runs multipart bodies and media type headers through the web framework's parsers and compares
 * the fields, parameters and error texts that come out. Most multipart tests go through read_all,
 * which sets up fresh Params with a MultipartReader writing into them, feeds the body piece by
 * piece, calls finish only if no piece failed, and then copies the named values back out. The main
 * table is replayed at several piece sizes, so a parser state lost between two feed calls shows up
 * as a difference. The limit tests choose the memory allowance or fill Params beforehand, and the
 * last test exercises parse_media_type alone.
 */
#include "framework/web/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/web/media_type.hpp"
#include "framework/web/params.hpp"

namespace {

using framework::web::MediaType;
using framework::web::MultipartReader;
using framework::web::Params;
using framework::web::parse_media_type;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  Fields fields;      // every value in order of the names' first appearance
  std::string error;  // from feed or finish
};

// Groups the values by the order of names, whatever order the body had: with names {a, b}, a body
// holding b=1 and then a=2 gives a=2, b=1. Values under one name keep the order Params holds them
// in, and an absent name adds nothing.
Fields fields_of(const Params& params, const std::vector<std::string>& names) {
  Fields out;
  for (const auto& name : names) {
    if (const auto* values = params.find(name)) {
      for (const auto& v : *values) out.emplace_back(name, v);
    }
  }
  return out;
}

// Feeds body in pieces of `piece` bytes (0: all at once).
Outcome read_all(const std::string& body, std::size_t piece, const std::vector<std::string>& names,
                 std::size_t memory = 1 << 20, const std::string& boundary = "XyZ") {
  Params params;
  MultipartReader reader(boundary, memory, params);
  Outcome out;
  // For piece 0 the step is one more than the body's length, so a single call takes everything and
  // the step stays above zero even for an empty body. Otherwise substr shortens the last piece: 10
  // bytes in pieces of 3 arrive as 3, 3, 3 and 1.
  const std::size_t step = piece == 0 ? body.size() + 1 : piece;
  // Stopping at the first error matters, because a later feed would overwrite the message with its
  // own result. An empty body never enters the loop, so its error can come only from finish.
  for (std::size_t at = 0; at < body.size() && out.error.empty(); at += step) {
    out.error = reader.feed(std::string_view(body).substr(at, step)).message();
  }
  if (out.error.empty()) out.error = reader.finish().message();
  // Values are collected after a failure too, so a caller that expects an error must not take the
  // fields for a complete result.
  out.fields = fields_of(params, names);
  return out;
}

// Lets the cases write line breaks as plain \n. Text that already holds \r\n would come out as
// \r\r\n, so ready-made line breaks must stay outside the call.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

struct Case {
  std::string name;
  std::string body;
  Fields fields;
  std::string error;
};

TEST(MultipartReader, ReadsFieldsSkipsFilesAndReportsMalformedBodies) {
  // The expected fields of a case must follow this order, since fields_of walks this list. A field
  // under a name not listed here would go unnoticed.
  const std::vector<std::string> names = {"a", "b", "User_tokey", "f"};
  // The line break before a delimiter belongs to the delimiter, not to the value. So the value
  // that ends in "\n-\n--XyZ--" keeps its "-" but not the break after it, while the line "--XyZa"
  // inside it stays data because more than blanks or "--" follows the boundary.
  const std::vector<Case> cases = {
      {"two fields",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n"
            "--XyZ\nContent-Disposition: form-data; name=\"b\"\n\ntwo words\n--XyZ--\n"),
       {{"a", "1"}, {"b", "two words"}},
       ""},
      {"preamble and epilogue ignored",
       crlf("this is a preamble\n--XyZ\ncontent-disposition: form-data; name=a\n\nv\n--XyZ--\n"
            "epilogue --XyZ\n"),
       {{"a", "v"}},
       ""},
      {"value with line breaks and boundary-like text",
       crlf(
           "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nline1\nline2\n--XyZa\n-\n--XyZ--"),
       {{"a", "line1\r\nline2\r\n--XyZa\r\n-"}},
       ""},
      {"empty value",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n\n--XyZ--\n"),
       {{"a", ""}},
       ""},
      {"repeated name keeps order",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nx\n"
            "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\ny\n--XyZ--\n"),
       {{"a", "x"}, {"a", "y"}},
       ""},
      {"file part skipped",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\n"
            "Content-Type: application/octet-stream\n\nBINARY\n"
            "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nafter\n--XyZ--\n"),
       {{"a", "after"}},
       ""},
      {"empty filename is a field",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\n\nv\n--XyZ--\n"),
       {{"f", "v"}},
       ""},
      {"parts without a form name skipped",
       crlf("--XyZ\nContent-Type: text/plain\n\nno disposition\n"
            "--XyZ\nContent-Disposition: attachment; name=\"a\"\n\nnot form-data\n"
            "--XyZ\nContent-Disposition: form-data\n\nno name\n"
            "--XyZ\nContent-Disposition: form-data; name=\"b\"\n\nkept\n--XyZ--\n"),
       {{"b", "kept"}},
       ""},
      {"folded header line",
       crlf("--XyZ\nContent-Disposition: form-data;\n name=\"a\"\n\nv\n--XyZ--\n"),
       {{"a", "v"}},
       ""},
      {"blanks after boundaries",
       crlf("--XyZ \t\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ-- \n"),
       {{"a", "v"}},
       ""},
      {"line feeds alone",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ--\n",
       {{"a", "v"}},
       ""},
      {"final boundary without line break",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n") + "--XyZ--",
       {{"a", "v"}},
       ""},
      {"no parts at all", crlf("--XyZ--\n"), {}, ""},
      {"empty body", "", {}, "multipart: unexpected end of body"},
      {"missing final boundary",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n"),
       {},
       "multipart: unexpected end of body"},
      {"truncated in headers",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n"),
       {},
       "multipart: unexpected end of body"},
      {"malformed header line",
       crlf("--XyZ\nno colon here\n\nv\n--XyZ--\n"),
       {},
       "multipart: malformed part header line"},
      {"garbage after a part",
       crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nv\n--XyZ junk\n--XyZ--\n"),
       {},
       "multipart: expecting a new part"},
  };
  for (const auto& c : cases) {
    // Size 1 cuts between every two bytes, including inside \r\n, the boundary and the closing
    // hyphens. The larger sizes move the cuts to other places, and 0 gives the unsplit result to
    // compare with.
    for (std::size_t piece : {0, 1, 2, 3, 5, 7, 16}) {
      const Outcome got = read_all(c.body, piece, names);
      EXPECT_EQ(got.error, c.error) << c.name << " / pieces of " << piece;
      // For a malformed body only the message is compared; whatever fields were stored before the
      // error is left open.
      if (c.error.empty()) {
        EXPECT_EQ(got.fields, c.fields) << c.name << " / pieces of " << piece;
      }
    }
  }
}

// The boundary is the caller's: a delimiter whose boundary holds the first byte of the delimiter
// again must be found however the body is split, also where a piece ends inside the boundary.
TEST(MultipartReader, FindsDelimitersWhoseBoundaryRepeatsTheirFirstByte) {
  // In the second case the delimiter is \r\n--\r\r and the data after v begins \r\r\n. The first
  // \r cannot start the delimiter, as another \r follows it, but the second one does. A search
  // that skipped both after the failed match would miss the delimiter, so the expected value is v
  // plus one \r.
  const struct {
    std::string boundary;
    std::string body;
    std::string value;
  } cases[] = {
      {"a\rb", "--a\rb\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--a\rb--\r\n", "v"},
      {"\r\r", "--\r\r\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\r\n--\r\r--", "v\r"},
  };
  for (const auto& c : cases) {
    // The longer delimiter, \r\n--a\rb, has 7 bytes, so these sizes run from single bytes up to a
    // whole delimiter.
    for (std::size_t piece : {0, 1, 2, 3, 4, 5, 6, 7}) {
      const Outcome got = read_all(c.body, piece, {"a"}, 1 << 20, c.boundary);
      EXPECT_EQ(got.error, "") << testing::PrintToString(c.boundary) << " / pieces of " << piece;
      EXPECT_EQ(got.fields, (Fields{{"a", c.value}}))
          << testing::PrintToString(c.boundary) << " / pieces of " << piece;
    }
  }
}

TEST(MultipartReader, KeepsTextFieldsWithinTheMemoryLimit) {
  const std::string part =
      crlf("--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n") + std::string(100, 'x');
  const std::string body = part + crlf("\n--XyZ--\n");
  // name (1) + value (100) + the field's own bookkeeping fit into exactly that, not one less.
  const std::size_t needed = 101 + MultipartReader::kFieldOverhead;
  EXPECT_EQ(read_all(body, 0, {"a"}, needed).error, "");
  EXPECT_EQ(read_all(body, 0, {"a"}, needed - 1).error, "multipart: message too large");
  // In pieces of 7 the 100-byte value spans many feed calls, so the limit has to hold for the
  // running total and not just within one piece.
  EXPECT_EQ(read_all(body, 7, {"a"}, needed - 1).error, "multipart: message too large");
}

TEST(MultipartReader, RefusesMorePartsOrParametersThanARequestMayHave) {
  // The fields all share one name, so what is counted is values and not distinct names.
  const auto body_of = [](std::size_t parts, bool files) {
    std::string body;
    for (std::size_t i = 0; i < parts; ++i) {
      body += files ? "--XyZ\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nv\r\n"
                    : "--XyZ\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n";
    }
    return body + "--XyZ--\r\n";
  };
  struct Case {
    std::size_t parts;
    bool files;
    std::size_t query_values;  // already in the parameters, from the URL query
    bool refused;
  };
  // The last two rows share the room between query and body: 10 fields on top of kMaxValues - 10
  // values fill Params exactly, and the eleventh is one too many.
  const Case cases[] = {
      {MultipartReader::kMaxParts, false, 0, false},
      {MultipartReader::kMaxParts + 1, false, 0, true},
      // File parts are not kept, but count as parts all the same.
      {MultipartReader::kMaxParts + 1, true, 0, true},
      {10, false, Params::kMaxValues - 10, false},
      {11, false, Params::kMaxValues - 10, true},
  };
  for (const Case& c : cases) {
    Params params;
    for (std::size_t i = 0; i < c.query_values; ++i) ASSERT_TRUE(params.add("q", "1"));
    // The memory allowance is 64 MiB, far above the 1 MiB that read_all uses by default, to keep
    // the memory limit out of a test about counts.
    MultipartReader reader("XyZ", 64 << 20, params);
    std::string error = reader.feed(body_of(c.parts, c.files)).message();
    if (error.empty()) error = reader.finish().message();
    EXPECT_EQ(!error.empty(), c.refused) << c.parts << " parts: " << error;
    // over_count must agree with the error in both directions, which lets a caller tell this
    // refusal from a malformed body.
    EXPECT_EQ(reader.over_count(), c.refused) << c.parts << " parts";
  }
}

TEST(MultipartReader, StreamsFilePartsWithoutHoldingThem) {
  // A file part far larger than the memory limit passes through; only the field is kept.
  const std::string file(3 << 20, 'F');
  const std::string body =
      crlf("--XyZ\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\n\n") + file +
      crlf("\n--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nsmall\n--XyZ--\n");
  // Each piece of 64 KiB is already 64 times the 1024-byte limit, so the limit cannot apply to the
  // input of a single call. Asking for "f" as well proves that the file left no value behind.
  const Outcome got = read_all(body, 64 << 10, {"a", "f"}, 1024);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.fields, (Fields{{"a", "small"}}));
}

TEST(MultipartReader, IgnoresBytesAfterAnError) {
  Params params;
  MultipartReader reader("XyZ", 1024, params);
  EXPECT_NE(reader.feed(crlf("--XyZ\nbad header\n\n")).message(), "");
  // After a failure feed returns an empty message again, so that alone does not mean success. A
  // caller has to keep the first error or look at done(), which stays false even though this piece
  // holds a final boundary.
  EXPECT_EQ(reader.feed(crlf("--XyZ--\n")).message(), "");
  EXPECT_FALSE(reader.done());
  EXPECT_TRUE(params.empty());
}

TEST(ParseMediaType, ReadsTypeAndParameters) {
  struct MediaCase {
    std::string text;
    std::string error;
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Parameter names are lowered and values keep their case, which is why a=1 and A=2 collide. One
  // trailing semicolon is accepted, but an empty parameter before another one is an error. A type
  // without a slash passes, as the form-data row needs.
  const std::vector<MediaCase> cases = {
      {"application/x-www-form-urlencoded", "", "application/x-www-form-urlencoded", {}},
      {"Application/X-WWW-Form-URLEncoded; Charset=UTF-8",
       "",
       "application/x-www-form-urlencoded",
       {{"charset", "UTF-8"}}},
      {" text/plain ;charset=utf-8 ;", "", "text/plain", {{"charset", "utf-8"}}},
      {R"(multipart/form-data; boundary="a b;c\"d")",
       "",
       "multipart/form-data",
       {{"boundary", "a b;c\"d"}}},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "",
       "multipart/form-data",
       {{"boundary", "----WebKitFormBoundary7MA4YWxkTrZu0gW"}}},
      {R"(form-data; name="a"; filename="")", "", "form-data", {{"name", "a"}, {"filename", ""}}},
      {"text", "", "text", {}},
      {"", "no media type", "", {}},
      {";charset=utf-8", "no media type", "", {}},
      {"text/", "expected token after slash", "", {}},
      {"text plain", "expected slash after first token", "", {}},
      {"text/plain/x", "unexpected content after media subtype", "", {}},
      {"text/plain; charset", "invalid media parameter", "", {}},
      {"text/plain; charset=", "invalid media parameter", "", {}},
      {"text/plain; charset=\"utf-8", "invalid media parameter", "", {}},
      {"text/plain;; a=b", "invalid media parameter", "", {}},
      {"text/plain; a=1; A=2", "duplicate parameter name", "", {}},
  };
  for (const auto& c : cases) {
    MediaType media;
    EXPECT_EQ(parse_media_type(c.text, media).message(), c.error) << c.text;
    // After an error the contents of media are not checked, so nothing here promises what they
    // are.
    if (!c.error.empty()) continue;
    EXPECT_EQ(media.type, c.type) << c.text;
    // The comparison includes the order, so parameters must be kept as they appear in the text.
    EXPECT_EQ(media.params, c.params) << c.text;
  }
}

}  // namespace
