/*
 * Builds the server's TLS context from the settings: the certificate chain and its private key,
 * plus, when a client CA file is set, a demand that every client present a certificate signed by
 * it. Each failure becomes a KvxError that names the setting and its file, then adds OpenSSL's
 * reasons or the system's. TlsContextHolder keeps the current context behind a mutex. Reload swaps
 * in a newly built one, and whoever already holds the old shared_ptr keeps using it.
 */
#include "platform/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <cerrno>
#include <fstream>

#include "core/codepage.h"
#include "platform/error.h"
#include "platform/platform_texts.h"

namespace kvx {
namespace {

// The reason of the last OpenSSL failure, and an empty error queue after.
std::string OpenSslReason() {
  // OpenSslErrors drains the whole queue, joining every reason with "; ", so the queue is empty
  // for the next call.
  std::string reason = OpenSslErrors();
  return reason.empty() ? std::string(kUnknownTlsReason) : reason;
}

// Names a setting and its file in a failure text.
std::string Named(const char* setting, const std::string& path) {
  return std::string(setting) + " \"" + path + "\"";
}

// Fails with the system's reason when `path` cannot be opened for reading,
// so that a missing or unreadable file is told apart from a bad one.
void CheckReadable(const char* setting, const std::string& path) {
  std::ifstream file(Cp1252ToUtf8(path), std::ios::binary);
  if (!file) {
    const int error = errno;
    throw KvxError(Named(setting, path) + std::string(kFileUnreadable) +
                   SystemErrorText(error));
  }
}

// The key belongs to another certificate.
KvxError KeyMismatch(const std::string& cert, const std::string& key) {
  return KvxError(Named("TLSKey", key) + std::string(kKeyNotOfCertificate) +
                  Named("TLSCertificate", cert) + ": " + OpenSslReason());
}

void LoadChainAndKey(SSL_CTX* ctx, const std::string& cert,
                     const std::string& key) {
  CheckReadable("TLSCertificate", cert);
  CheckReadable("TLSKey", key);
  if (SSL_CTX_use_certificate_chain_file(ctx, Cp1252ToUtf8(cert).c_str()) !=
      1) {
    throw KvxError(Named("TLSCertificate", cert) +
                   std::string(kNoCertificateChain) + OpenSslReason());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, Cp1252ToUtf8(key).c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    // The last queued error is looked at before OpenSslReason drains the queue. A key that does
    // not pair with the chain just loaded is reported as a mismatch, not as an unreadable key.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      throw KeyMismatch(cert, key);
    }
    throw KvxError(Named("TLSKey", key) + std::string(kNoPlainKey) +
                   OpenSslReason());
  }
  // This catches a key that loaded cleanly but does not belong to the chain's leaf certificate.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    throw KeyMismatch(cert, key);
  }
}

void LoadClientCA(SSL_CTX* ctx, const std::string& ca) {
  CheckReadable("TLSClientCA", ca);
  const std::string path = Cp1252ToUtf8(ca);
  // These names go to clients as the accepted issuers, and the same file becomes the trust store
  // that their certificates are verified against.
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(path.c_str());
  if (names == nullptr ||
      SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
    // Until SSL_CTX_set_client_CA_list takes the list, it is owned here and must be freed on
    // failure.
    if (names != nullptr) sk_X509_NAME_pop_free(names, X509_NAME_free);
    throw KvxError(Named("TLSClientCA", ca) + std::string(kNoCertificate) +
                   OpenSslReason());
  }
  SSL_CTX_set_client_CA_list(ctx, names);  // takes `names`
  // With FAIL_IF_NO_PEER_CERT, a client that offers no certificate fails the handshake instead of
  // being let in unverified.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     nullptr);
  // Resumed sessions must belong to this listener's verification.
  static const unsigned char kSessionContext[] = "KvxTCPServer";
  // The length leaves out the string literal's terminating NUL.
  SSL_CTX_set_session_id_context(ctx, kSessionContext,
                                 sizeof kSessionContext - 1);
}

}  // namespace

std::string OpenSslErrors() {
  std::string reason;
  // ERR_get_error removes each code it returns and returns 0 once the queue is empty, which ends
  // the loop.
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!reason.empty()) reason += "; ";
    reason += text;
  }
  return reason;
}

int RefusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/,
                     void* /*user*/) {
  // Returning 0 supplies no passphrase, so an encrypted key fails to load instead of prompting.
  return 0;
}

bool TlsWanted(const TlsSettings& settings) {
  // TLS counts as wanted when either file is set; MakeServerTlsContext then rejects the case where
  // only one is.
  return !settings.certificate.empty() || !settings.key.empty();
}

std::string ResolveProgramPath(const std::string& program_directory,
                               const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  // Plain concatenation, so program_directory must end with '/': "/opt/kvx/" + "cert.pem" gives
  // "/opt/kvx/cert.pem".
  return program_directory + path;
}

std::shared_ptr<asio::ssl::context> MakeServerTlsContext(
    const TlsSettings& settings, const std::string& program_directory) {
  if (settings.certificate.empty()) {
    throw KvxError(std::string(kKeyWithoutCertificate));
  }
  if (settings.key.empty()) {
    throw KvxError(std::string(kCertificateWithoutKey));
  }
  // Stale errors from earlier calls are cleared so the failure texts below name only this build's
  // reasons.
  ERR_clear_error();
  auto context =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, 0);  // the highest the library knows
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_default_passwd_cb(ctx, RefusePassphrase);
  LoadChainAndKey(ctx,
                  ResolveProgramPath(program_directory, settings.certificate),
                  ResolveProgramPath(program_directory, settings.key));
  if (!settings.client_ca.empty()) {
    LoadClientCA(ctx,
                 ResolveProgramPath(program_directory, settings.client_ca));
  }
  return context;
}

// Throws like MakeServerTlsContext when the initial files cannot be loaded, so a holder always has
// a context.
TlsContextHolder::TlsContextHolder(TlsSettings settings,
                                   std::string program_directory)
    : settings_(std::move(settings)),
      program_directory_(std::move(program_directory)),
      current_(MakeServerTlsContext(settings_, program_directory_)) {}

std::shared_ptr<asio::ssl::context> TlsContextHolder::Current() const {
  MutexLock lock(mutex_);
  return current_;
}

void TlsContextHolder::Reload() {
  // Built outside the lock: new connections keep taking the old context
  // while the files are read.
  auto fresh = MakeServerTlsContext(settings_, program_directory_);
  MutexLock lock(mutex_);
  current_ = std::move(fresh);
}

}  // namespace kvx
