// TLS of the database connections: the options every connection of a pool is opened with, the
// check of their files before the first connection, and what a failed handshake is called.
//
// The client library (Connector/C 3.3) checks the server's chain whenever it is given trusted
// certificates (a CA file or directory) and the host name only with VERIFY_SERVER_CERT on, so
// the modes are built as: required: encryption enforced, no trusted certificates given (the
// server's certificate is not looked at); verify_ca: the CA file, else the system's directory of
// roots; verify_identity: the same and VERIFY_SERVER_CERT.
//
// Messages name the settings that hold each part as the application calls them (Tls::names), so
// that the operator knows which one to change.
#pragma once

#include <mysql.h>

#include <string>
#include <string_view>

#include "framework/status.hpp"

namespace framework::orm {

// The names of the settings that hold the parts of Tls and the server's address, as the
// application that reads them calls them; each names text of static storage.
struct TlsNames {
  std::string_view mode = "the TLS mode";
  std::string_view ca = "the CA file";
  std::string_view cert = "the client certificate file";
  std::string_view key = "the client key file";
  std::string_view address = "the database address";
};

struct Tls {
  enum class Mode { Off, Required, VerifyCa, VerifyIdentity };
  Mode mode = Mode::Off;
  std::string ca;    // trusted CA certificates (PEM); empty: the system's roots
  std::string cert;  // client certificate chain (PEM); empty: none
  std::string key;   // its private key (PEM)
  TlsNames names;    // for the messages

  bool on() const { return mode != Mode::Off; }
};

// The mode as the settings write it: "off", "required", "verify_ca", "verify_identity".
std::string_view mode_name(Tls::Mode mode);

// Reads the files the mode uses as the client library will: the CA file must hold a
// certificate, the client certificate and its key must load and belong together. The failure
// names the setting, the file and what the TLS library said, never a byte of the key. Nothing to
// check when TLS is off.
[[nodiscard]] Status check_tls_files(const Tls& tls);

// Sets the TLS options of one connection before it connects; nothing when TLS is off.
// `roots_dir` is the system's directory of trusted roots, used by the verifying modes without
// a CA file.
void apply_tls(MYSQL* conn, const Tls& tls, const std::string& roots_dir);

// The system's directory of trusted roots, as the TLS library finds it (SSL_CERT_DIR, else its
// built-in default).
std::string system_roots_dir();

// The reason of a connection that failed during the TLS handshake (client error 2026): the
// library's message (control bytes escaped) with the setting to look at and what to do.
// `host` and `address` are those of the connection string.
std::string tls_failure_text(const Tls& tls, std::string_view host, std::string_view address,
                             std::string_view library_message);

}  // namespace framework::orm
