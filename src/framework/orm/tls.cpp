/*
 * Checks the configured TLS files, sets the TLS options of a database connection and words its TLS
 * failures. check_tls_files loads the files into a throwaway context of the TLS library, so a bad
 * file is reported with the setting that names it; apply_tls passes only paths to the client
 * library, which loads them itself. Both follow the same rules on which files matter in which
 * mode, so a change to one needs the same change in the other. The failures of the file checks
 * share the thread's TLS error queue, which library_reason reads and empties.
 */
#include "framework/orm/tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/log/console.hpp"
#include "framework/posix.hpp"

namespace framework::orm {
namespace {

// Makes a stateless deleter from a C free function returning void. BIO_free returns an int and
// would not fit, hence BIO_free_all below.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const noexcept { Free(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, Freer<SSL_CTX, SSL_CTX_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

// The TLS library's reason for the last failure of this thread, and a queue left empty (the
// client library reads the same queue).
std::string library_reason() {
  // Peeked before the queue is cleared. The reason is a static string of the library, so it
  // outlives the clearing; it is null for codes without a text.
  const unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = err != 0 ? ERR_reason_error_string(err) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

std::string named(std::string_view setting, const std::string& path) {
  return std::string(setting) + " " + log::escape_controls(path);
}

// Whether the file can be opened for reading, with the system's reason when not.
Status readable(std::string_view setting, const std::string& path, std::string_view holds) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) return {};
  return Status::failure(named(setting, path) + ": cannot read it: " + std::strerror(errno) +
                         "; set " + std::string(setting) + " to a readable PEM file of " +
                         std::string(holds));
}

// No passphrase is asked for: an encrypted key fails to load instead of waiting for a terminal.
int no_passphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* /*u*/) {
  return 0;
}

// Each phrase completes "a PEM file of" in the messages for both an unreadable and an unusable
// file, so it has to stay a noun phrase.
constexpr std::string_view kCaHolds = "the CA certificates that signed the server's certificate";
constexpr std::string_view kCertHolds = "the client certificate (and its intermediates)";
constexpr std::string_view kKeyHolds = "the client certificate's private key, unencrypted";

Status check_ca(SSL_CTX* ctx, const Tls& tls) {
  const std::string& ca = tls.ca;
  const std::string_view setting = tls.names.ca;
  if (Status r = readable(setting, ca, kCaHolds); r.failed()) return r;
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) == 1) return {};
  return Status::failure(named(setting, ca) + ": no usable CA certificate in it (" +
                         library_reason() + "); set " + std::string(setting) +
                         " to a PEM file of " + std::string(kCaHolds));
}

// The certificate is loaded first because the key is then compared with the one the context holds.
// Any failure returns at once, so the message names the first setting at fault.
Status check_client(SSL_CTX* ctx, const Tls& tls) {
  const std::string& cert = tls.cert;
  const std::string& key = tls.key;
  const std::string_view cert_setting = tls.names.cert;
  const std::string_view key_setting = tls.names.key;
  if (Status r = readable(cert_setting, cert, kCertHolds); r.failed()) return r;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return Status::failure(named(cert_setting, cert) + ": no usable certificate in it (" +
                           library_reason() + "); set " + std::string(cert_setting) +
                           " to a PEM file of " + std::string(kCertHolds));
  }
  if (Status r = readable(key_setting, key, kKeyHolds); r.failed()) return r;
  const BioPtr in(BIO_new_file(key.c_str(), "rb"));
  // A file that could not be opened gives a null key as well, so both cases end in the failure
  // below. The callback is passed here directly, since this read does not go through the context
  // and its default callback.
  const KeyPtr pkey(
      in != nullptr ? PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (pkey == nullptr) {
    return Status::failure(named(key_setting, key) + ": no usable private key in it (" +
                           library_reason() + "); set " + std::string(key_setting) +
                           " to a PEM file of " + std::string(kKeyHolds));
  }
  // Borrowed from the context, which still owns it, so it is not freed here.
  X509* leaf = SSL_CTX_get0_certificate(ctx);
  if (leaf == nullptr || X509_check_private_key(leaf, pkey.get()) != 1) {
    return Status::failure(named(key_setting, key) + " is not the key of " +
                           named(cert_setting, cert) + " (" + library_reason() +
                           "); set both to the certificate and the key of one client");
  }
  return {};
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Off leaves the switch and shares the final return with a value outside the enum. Without a
// default case, the compiler can warn when a new mode is not handled.
std::string_view mode_name(Tls::Mode mode) {
  switch (mode) {
    case Tls::Mode::Off:
      break;
    case Tls::Mode::Required:
      return "required";
    case Tls::Mode::VerifyCa:
      return "verify_ca";
    case Tls::Mode::VerifyIdentity:
      return "verify_identity";
  }
  return "off";
}

Status check_tls_files(const Tls& tls) {
  if (!tls.on()) return {};
  // Drops errors left by earlier work on this thread, which library_reason could otherwise report
  // as the cause of a failure here.
  ERR_clear_error();
  const CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (ctx == nullptr)
    return Status::failure("TLS: cannot set up the TLS library: " + library_reason());
  SSL_CTX_set_default_passwd_cb(ctx.get(), no_passphrase);
  // In Required mode a configured CA file is not even opened, as apply_tls does not pass it on. An
  // empty setting means the system's roots, so there is no file to check.
  if (tls.mode != Tls::Mode::Required && !tls.ca.empty()) {
    if (Status r = check_ca(ctx.get(), tls); r.failed()) return r;
  }
  // Setting either one requires both. With a certificate but no key, the certificate passes, then
  // opening the empty key path fails and the message names the key setting.
  if (!tls.cert.empty() || !tls.key.empty()) {
    if (Status r = check_client(ctx.get(), tls); r.failed()) return r;
  }
  return {};
}

// Must run before the connection is opened, as the client library uses these options during the
// handshake. With TLS off, conn is left untouched.
void apply_tls(MYSQL* conn, const Tls& tls, const std::string& roots_dir) {
  if (!tls.on()) return;
  my_bool enforce = 1;
  mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &enforce);
  // Set in both cases, so the choice never falls to the client library's default.
  my_bool identity = tls.mode == Tls::Mode::VerifyIdentity ? 1 : 0;
  mysql_optionsv(conn, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &identity);
  if (tls.mode != Tls::Mode::Required) {
    if (!tls.ca.empty()) {
      mysql_optionsv(conn, MYSQL_OPT_SSL_CA, tls.ca.c_str());
    } else {
      mysql_optionsv(conn, MYSQL_OPT_SSL_CAPATH, roots_dir.c_str());
    }
  }
  // A key without a certificate is not passed on; check_tls_files has an error for that
  // combination.
  if (!tls.cert.empty()) {
    mysql_optionsv(conn, MYSQL_OPT_SSL_CERT, tls.cert.c_str());
    mysql_optionsv(conn, MYSQL_OPT_SSL_KEY, tls.key.c_str());
  }
}

// A variable that is set but empty counts as unset, so the library's built-in directory is used.
std::string system_roots_dir() {
  const char* from_env = std::getenv(X509_get_default_cert_dir_env());
  return from_env != nullptr && *from_env != '\0' ? from_env : X509_get_default_cert_dir();
}

// Goes from the most specific cause to the least. The searches use the library's raw message; only
// the escaped copy is shown.
std::string tls_failure_text(const Tls& tls, std::string_view host, std::string_view address,
                             std::string_view library_message) {
  const std::string said = log::escape_controls(library_message);
  const TlsNames& names = tls.names;
  const std::string mode = std::string(names.mode) + " = " + std::string(mode_name(tls.mode));
  const std::string ca(names.ca);
  const std::string trusted = tls.ca.empty() ? "the system's trusted roots (" + ca + " is not set)"
                                             : ca + " " + log::escape_controls(tls.ca);
  // The library's words for a host name that the certificate does not hold.
  if (tls.mode == Tls::Mode::VerifyIdentity && contains(library_message, "Validation of SSL")) {
    return "TLS: the database server's certificate is not for the host " +
           log::escape_controls(host) + " (" + mode + "): " + said + "; write in " +
           std::string(names.address) +
           " a host name the certificate holds, give the server a certificate for " +
           log::escape_controls(host) + ", or use " + std::string(names.mode) + " = verify_ca";
  }
  // Required mode checks no trust, so there even a message that mentions a certificate gets the
  // general text below.
  if (tls.mode != Tls::Mode::Required && contains(library_message, "certificate")) {
    return "TLS: the database server's certificate is not trusted by " + trusted + " (" + mode +
           "): " + said + "; set " + ca +
           " to the CA certificate that signed the server's certificate";
  }
  return "TLS with the database at " + log::escape_controls(address) + " failed (" + mode +
         "): " + said + "; check that the server has TLS on (ssl_cert, ssl_key) and accepts " + ca +
         ", " + std::string(names.cert) + " and " + std::string(names.key) + " as set";
}

}  // namespace framework::orm
