/*
 * Builds whole HTML documents as strings for the answers the server gives by itself. A status
 * number becomes a reason phrase and one sentence of explanation, and a shared skeleton wraps them
 * with the link home. That skeleton inserts its arguments verbatim, so each caller escapes foreign
 * text before handing it over.
 */
#include "framework/web/pages.hpp"

#include "framework/asio.hpp"

namespace framework::web {
namespace {

std::string_view explanation(unsigned status) {
  switch (status) {
    case 400:
      return "The server could not understand the request.";
    case 404:
      return "The page you asked for does not exist on this server.";
    case 405:
      return "The request method is not supported by this server.";
    case 413:
      return "The request body is larger than this server accepts.";
    case 431:
      return "The request header fields are larger than this server accepts.";
    case 500:
      return "The server met an internal error and could not complete the request.";
    case 501:
      return "The request uses a feature this server does not implement.";
    // A status without its own sentence, such as 403, still gets a page; its heading comes from
    // reason_phrase and stays specific.
    default:
      return "The server could not complete the request.";
  }
}

std::string page(std::string_view title, std::string_view body_html) {
  std::string out;
  // The title is written twice, once for the tab and once as the heading, hence the factor of two.
  out.reserve(256 + title.size() * 2 + body_html.size());
  out.append(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>");
  out.append(title).append("</title>\n</head>\n<body>\n<h1>");
  out.append(title).append("</h1>\n");
  out.append(body_html);
  out.append("<p><a href=\"/\">Back to the home page</a></p>\n</body>\n</html>\n");
  return out;
}

}  // namespace

std::string reason_phrase(unsigned status) {
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  // Beast answers an unlisted number with a placeholder in angle brackets, which must not reach a
  // reader: 299 gives "status code 299" instead.
  if (http::int_to_status(status) == http::status::unknown || reason.starts_with('<')) {
    return "status code " + std::to_string(status);
  }
  return std::string(reason);
}

std::string error_page(unsigned status) {
  std::string body = "<p>";
  body.append(explanation(status)).append("</p>\n");
  return page(html_escape(reason_phrase(status)), body);
}

std::string crash_page(const CrashReport& report) {
  std::string body = "<p>The handler of this request failed.</p>\n<table>\n";
  // Only the value is escaped. The name goes in raw, so it has to stay a literal written here.
  const auto row = [&body](std::string_view name, std::string_view value) {
    body.append("<tr><th align=\"left\">").append(name).append("</th><td>");
    body.append(html_escape(value)).append("</td></tr>\n");
  };
  row("Error", report.error);
  row("Request method", report.method);
  row("Request URI", report.uri);
  row("Client address", report.client);
  body.append("</table>\n<h2>Stack</h2>\n<pre>");
  body.append(html_escape(report.stack)).append("</pre>\n");
  return page(html_escape(reason_phrase(500)), body);
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Input is read once and the output is never rescanned, so the ampersand of a replacement is not
  // escaped again. Calling this twice on the same text would escape it twice.
  for (char c : text) {
    switch (c) {
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '&':
        out.append("&amp;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      default:
        // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so they match no case and
        // pass through whole.
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace framework::web
