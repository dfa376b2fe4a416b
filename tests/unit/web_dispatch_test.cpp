/*
 * Checks the functions that turn a request's method, target and Content-Type into decisions:
 * whether the method is known, which path and query the target holds, and how the body is to be
 * read. Each test walks a list of inputs and streams the current one into the failure text, so a
 * failing row names itself. The tests share no state and need neither a socket nor a parser.
 */
#include "framework/web/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using framework::web::BodyForm;
using framework::web::is_known_method;
using framework::web::parse_target;
using framework::web::plan_body;

TEST(Dispatch, KnowsExactlyTheSixteenMethods) {
  for (const char* m :
       {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "HEAD", "TRACE", "CONNECT", "MKCOL",
        "COPY", "MOVE", "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"}) {
    EXPECT_TRUE(is_known_method(m)) << m;
  }
  // Recognition compares the whole name, case included: "get" differs from "GET" only in case and
  // "GETX" only by a suffix, yet both are refused, as is the empty name.
  for (const char* m : {"get", "Post", "FOO", "", "GETX", "PURGE", "SEARCH", "BIND"}) {
    EXPECT_FALSE(is_known_method(m)) << m;
  }
}

TEST(Dispatch, SplitsTargetsIntoDecodedPathAndRawQuery) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"/Device/List", true, "/Device/List", ""},
      {"/Device/List?User_tokey=a%20b&x", true, "/Device/List", "User_tokey=a%20b&x"},
      {"/Device%2FList", true, "/Device/List", ""},
      {"/a+b?c+d", true, "/a+b", "c+d"},       // "+" is a space only in the query
      {"/%E4%B8%AD?q?r", true, "/中", "q?r"},  // the first "?" splits
      {"/a#b", true, "/a#b", ""},
      {"/", true, "/", ""},
      {"?x", false, "", ""},
      {"*", true, "*", ""},
      {"http://example.com/Device/List?a=1", true, "/Device/List", "a=1"},
      {"http://example.com", true, "", ""},
      {"http://example.com?a=1", true, "", "a=1"},
      {"/bad%zz", false, "", ""},
      {"/bad%", false, "", ""},
      {"Device/List", false, "", ""},
      {"1http://x/", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string path;
    std::string_view query;
    ASSERT_EQ(parse_target(c.target, path, query), c.ok) << c.target;
    // After a refusal neither path nor query is compared, so the empty columns of those rows
    // promise nothing about what parse_target leaves in them.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
  }
}

TEST(Dispatch, PlansTheBodyByMethodAndContentType) {
  struct Case {
    std::string method;
    std::string content_type;
    BodyForm form;
    std::string media_error;
    std::string multipart_error;
    std::string boundary;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // The URL-encoded type is matched in any case, multipart by its lower-case text:
  // "Multipart/Form-Data" plans no body, while "text/multipart/form-data" still plans a multipart
  // one, together with an error.
  const std::vector<Case> cases = {
      {"POST", form, BodyForm::UrlEncoded, "", "", ""},
      {"PUT", form + "; charset=utf-8", BodyForm::UrlEncoded, "", "", ""},
      {"PATCH", "Application/X-WWW-Form-Urlencoded", BodyForm::UrlEncoded, "", "", ""},
      // Other methods do not read URL-encoded bodies.
      {"DELETE", form, BodyForm::None, "", "", ""},
      {"OPTIONS", form, BodyForm::None, "", "", ""},
      {"POST", "application/json", BodyForm::None, "", "", ""},
      {"POST", "", BodyForm::None, "", "", ""},
      {"POST", "not a media type", BodyForm::None, "Content-Type: expected slash after first token",
       "", ""},
      {"POST", form + "; charset", BodyForm::None, "Content-Type: invalid media parameter", "", ""},
      // A bad media type matters to POST, PUT and PATCH only.
      {"DELETE", "not a media type", BodyForm::None, "", "", ""},
      // Multipart for every method that reaches this point.
      {"POST", "multipart/form-data; boundary=xyz", BodyForm::Multipart, "", "", "xyz"},
      {"DELETE", "multipart/form-data; boundary=\"q r\"", BodyForm::Multipart, "", "", "q r"},
      {"PROPFIND", "multipart/form-data; boundary=b", BodyForm::Multipart, "", "", "b"},
      {"POST", "multipart/form-data", BodyForm::Multipart, "",
       "no multipart boundary param in Content-Type", ""},
      {"DELETE", "text/multipart/form-data", BodyForm::Multipart, "",
       "request Content-Type isn't multipart/form-data", ""},
      {"POST", "x multipart/form-data", BodyForm::Multipart,
       "Content-Type: expected slash after first token",
       "request Content-Type isn't multipart/form-data", ""},
      {"POST", "Multipart/Form-Data; boundary=b", BodyForm::None, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto plan = plan_body(c.method, c.content_type);
    const std::string what = c.method + " " + c.content_type;
    EXPECT_EQ(plan.form, c.form) << what;
    // The two errors are independent: "x multipart/form-data" on a POST expects both, one from the
    // media type and one from the multipart check.
    EXPECT_EQ(plan.media_error.message(), c.media_error) << what;
    EXPECT_EQ(plan.multipart_error.message(), c.multipart_error) << what;
    EXPECT_EQ(plan.boundary, c.boundary) << what;
  }
}

}  // namespace
