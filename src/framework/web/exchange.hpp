// One HTTP exchange without a socket: from a parsed request head to the bytes of its answer. The
// connection loop drives it with what it reads from its socket, the fuzz target with its input;
// every rule between the two ends (the target, the method table, the body limits and forms, the
// parameters, the route, what is left of a body after the handler, the request console line and
// the answer's head) lives here, once.
//
// The order of the calls:
//   start()                              the head is read; false: answer and close
//   while (wants_body()) { ... }         the body as parameters need it (prepare_read, then
//                                        took or failed after each read of the parser)
//   route()                              the route to run, or nullptr when already answered
//   (the driver runs the handler on context(), or crashed())
//   begin_drain(); while (wants_body())  what the handler left of the body, read and dropped
//   (a body made while sent is measured: context().body_source())
//   finish()                             the request console line; then answer_head()/body(),
//                                        or answer_head() and the pieces of answer_source()
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/asio.hpp"
#include "framework/web/context.hpp"
#include "framework/web/cors.hpp"
#include "framework/web/form_buffer.hpp"
#include "framework/web/multipart.hpp"
#include "framework/web/request_parser.hpp"
#include "framework/web/router.hpp"

namespace framework::web {

using Clock = std::chrono::steady_clock;

// A body nobody reads is read and dropped up to this size; beyond it the connection is closed.
inline constexpr std::uint64_t kDrainLimit = 256 << 10;
// The most bytes of a body handed over by one read.
inline constexpr std::size_t kBodyChunk = 16 << 10;

// The head of an answer: status line, Content-Length, Content-Type (unless empty), Date, Server,
// the envelope's own headers, and Connection as the version needs it. The one writer of heads.
void format_answer_head(std::string& out, unsigned version, unsigned status,
                        std::string_view content_type, std::size_t body_size,
                        std::string_view server_name, bool keep_alive);

// The answer to a head that could not be parsed: 431 for a head over its limit (or a field too
// long), 400 otherwise (its framing refused included, but for 501 where a transfer coding is
// one the server does not implement); gives false for errors that mean the client went away
// (no answer).
bool malformed_head_status(const RequestParser& parser, const beast::error_code& ec,
                           unsigned& status);

class Exchange {
 public:
  // parser holds the request whose head was read; it, router and server_name must outlive the
  // exchange. peer_host: the connection's peer address.
  Exchange(RequestParser& parser, const Router& router, std::string_view server_name,
           std::string_view peer_host);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() = default;

  // Pages of these origins may read the answers (cors must outlive the exchange); before start().
  void allow_origins(const CorsOrigins& cors) { cors_ = &cors; }

  // Reads the request target and plans the body. False when the target cannot be read: the
  // answer is then a 400 page, the connection closes and no request line is written.
  [[nodiscard]] bool start();

  // Whether the driver must read body bytes now (for the parameters, or to drop them).
  bool wants_body() const;
  // Before a read: whether the client waits for "100 Continue" before it sends the body; the
  // driver sends it once and says so.
  bool needs_continue() const { return expects_continue_ && !continue_sent_; }
  void continue_sent() { continue_sent_ = true; }
  // Points the parser's body buffer at the exchange's own; call before each read.
  void prepare_read();
  // Body reads go to buffer (made on first use) instead of one of the exchange's own, so that a
  // connection allocates it once for all its requests. buffer must outlive the exchange.
  void read_into(std::unique_ptr<char[]>& buffer) { chunk_ = &buffer; }
  // After a read that parsed without error (need_buffer is none): takes what it brought.
  void took();
  // After a read that failed: the body ends here with that error.
  void failed(const beast::error_code& ec);

  // Once the body is read as far as needed: the route the request reaches, with the context's
  // parameters collected; nullptr when the exchange has answered already (405, 404, 400, 413,
  // 500), after writing the body's error entry where there is one.
  const Router::Route* route();

  Context& context() { return *ctx_; }
  // The handler failed and its crash page is the answer: no request line for it.
  void crashed() { silent_ = true; }

  // After the handler: what is left of the body is read and dropped, within kDrainLimit, or the
  // connection is closed after the answer.
  void begin_drain();

  // The connection closes after this answer (the server winds down); before finish().
  void close_after() { keep_alive_ = false; }
  // Writes the request console line (unless crashed) and fixes the answer.
  void finish();
  bool keep_alive() const { return keep_alive_; }
  // How much of a refused body the connection reads and drops before it closes (0: only what
  // the client sends in the short linger every close has).
  std::uint64_t unread_to_drop() const { return unread_to_drop_; }
  // The route the request reached (nullptr: none), and the time since its first byte.
  const Router::Route* matched() const { return route_; }
  Clock::duration elapsed() const { return Clock::now() - start_; }
  bool head() const { return head_; }
  unsigned version() const { return version_; }
  // The answer's head and body (an empty body for HEAD).
  const std::string& answer_head() const { return answer_head_; }
  std::string_view answer_body() const;
  // The answer's body when it is made while sent (null for HEAD); the driver measures it
  // before finish() and writes its pieces after the head.
  BodySource* answer_source() const;

 private:
  enum class Phase { Head, Form, Multipart, Drain, Done };

  // How the parameters are collected for this method and Content-Type: from the query alone, or
  // with the body read as a form or as multipart.
  void plan_parameters(std::string_view method);
  void refuse_announced_length();
  void fail_body(Status error, bool too_large, bool malformed);
  void answer_page(unsigned status);

  RequestParser& parser_;
  const Router& router_;
  std::string_view server_name_;
  std::string_view peer_host_;
  Clock::time_point start_;

  std::string path_;
  std::string_view query_;
  std::string client_;
  std::optional<Context> ctx_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = true;
  bool expects_continue_ = false;
  bool continue_sent_ = false;
  bool body_abandoned_ = false;
  std::uint64_t unread_to_drop_ = 0;  // part of the body is left unread: the connection must close
  bool silent_ = false;  // no request line: the target could not be read, or the handler crashed
  const Router::Route* route_ = nullptr;
  // Cross-origin reading: the listed origins (null: off), the request's Origin when it is one of
  // them, and whether the request is a preflight from it.
  const CorsOrigins* cors_ = nullptr;
  std::string_view allowed_origin_;
  bool preflight_ = false;

  Phase phase_ = Phase::Head;
  std::uint64_t limit_ = 0;
  std::uint64_t total_ = 0;
  std::unique_ptr<char[]> own_chunk_;
  std::unique_ptr<char[]>* chunk_ = &own_chunk_;
  FormBuffer form_body_;
  std::optional<MultipartReader> multipart_;
  // The outcome of collecting parameters: an error ends the request before its handler.
  Status error_;
  bool too_large_ = false;
  bool malformed_ = false;
  bool collected_ = false;

  std::string answer_head_;
};

// Reads a request's head from bytes already at hand, as the connection loop reads it from its
// socket: empty lines before the request line are dropped, then the head goes to the parser.
// rest loses what was used; ec as from the parser (need_more: the head is incomplete).
void feed_head(RequestParser& parser, std::string_view& rest, beast::error_code& ec);

// Drives the body reads of x from bytes already at hand instead of a socket: rest is what the
// client sent after the head (consumed as it is read), handed to the parser at most piece_size
// bytes at a time as they might arrive; its end is the client closing its side.
void feed_body(Exchange& x, RequestParser& parser, std::string_view& rest,
               std::size_t piece_size = kBodyChunk);

}  // namespace framework::web
