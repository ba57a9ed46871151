#include "upload/net/TlsContext.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "upload/base/Error.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
// TLS 1.3: the same three AEAD suites as OpenSSL's default, in the order of
// the TLS 1.2 list: AES-128-GCM first, as strong for this use and cheaper per
// byte than AES-256-GCM, which OpenSSL puts first.
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Names the sessions this server issues, so that a ticket from another
// program's context is not taken (and resumption works with client
// certificates, which OpenSSL requires it for).
constexpr unsigned char kSessionContext[] = "upload-server";
// The largest file a TLS key may name: room for a long chain, a bundle of
// authorities or a large revocation list.
constexpr std::size_t kMaxTlsFile = 16u << 20;

// One file a TLS key names, read whole from memory.
struct TTlsFile {
  const char* Key;  // "TlsCertificate"
  const std::string& Path;
  std::string Bytes;
  TTlsFile(const char* key, const std::string& path) : Key(key), Path(path) {}
  TTlsFile(TTlsFile&&) = default;  // one copy of the bytes, wiped as it goes
  ~TTlsFile() { OPENSSL_cleanse(Bytes.data(), Bytes.size()); }

  // "TlsKey '/etc/upload-server/server.key': " + what.
  TTlsFileError Error(std::string_view what) const {
    return TTlsFileError(Key, std::string(Key) + " '" + Path + "': " + std::string(what));
  }
  // OpenSSL reads the bytes from memory.
  TBioHandle Bio() const {
    TBioHandle bio(BIO_new_mem_buf(Bytes.data(), static_cast<int>(Bytes.size())));
    if (!bio) throw Error(TlsErrorText("no memory to read it"));
    return bio;
  }
};

// Reads the file through the host's file services: only a regular file, and
// never a wait (a FIFO in a certificate's place would hold a start before it
// listens, a reload in the main loop, and --check-config, for good). The
// system's reason is told rather than OpenSSL's "system lib".
TTlsFile ReadTlsFile(const char* key, const std::string& path) {
  TTlsFile file(key, path);
  try {
    file.Bytes = posixfs::ReadRegularFile(path, kMaxTlsFile);
  } catch (const TError& error) {
    throw file.Error(error.what());
  }
  return file;
}

// Whether this process is of group (its own, or a supplementary one).
bool InGroup(gid_t group) {
  if (group == getegid()) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  return std::find(groups, groups + std::max(count, 0), group) != groups + std::max(count, 0);
}

// A PEM file is never asked for a passphrase: a prompt on the terminal would
// hold the start, and a service has none. An encrypted key fails to load.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

// Whether the last error queued is the end of the PEM blocks, which ends a
// read of several; it is taken off the queue then.
bool AtPemEnd() {
  const unsigned long last = ERR_peek_last_error();
  if (last == 0) return true;
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

// The server's certificate, then the chain that follows it in the file.
void UseCertificateChain(SSL_CTX* context, const TTlsFile& file,
                         std::vector<TTlsLifetime>& lifetimes) {
  const TBioHandle bio = file.Bio();
  ERR_clear_error();
  const TX509Handle leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1)
    throw file.Error(TlsErrorText("cannot load the certificate"));
  lifetimes.push_back(
      CertificateLifetime(TTlsLifetimeKind::ServerCertificate, file.Key, file.Path, leaf.get()));
  while (TX509Handle next{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    lifetimes.push_back(
        CertificateLifetime(TTlsLifetimeKind::ServerCertificate, file.Key, file.Path, next.get()));
    if (SSL_CTX_add0_chain_cert(context, next.get()) != 1)
      throw file.Error(TlsErrorText("cannot load the certificate chain"));
    next.release();  // the context owns it now
  }
  if (!AtPemEnd()) throw file.Error(TlsErrorText("cannot load the certificate chain"));
}

void UsePrivateKey(SSL_CTX* context, const TTlsFile& file) {
  const TBioHandle bio = file.Bio();
  ERR_clear_error();
  const TKeyHandle key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(context, key.get()) != 1)
    throw file.Error(TlsErrorText("cannot load the key"));
}

// Every certificate and revocation list of the file; throws when it holds
// none of what is asked for.
TX509InfosHandle ReadPemObjects(const TTlsFile& file, const char* none) {
  const TBioHandle bio = file.Bio();
  ERR_clear_error();
  TX509InfosHandle infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!infos) throw file.Error(TlsErrorText(none));
  ERR_clear_error();
  return infos;
}

std::string SubjectText(X509* certificate) {
  char text[256];
  return X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text) ? text : "?";
}

// The authorities of client certificates: trusted, and named to the client
// (each name once, in the file's order); a revocation list in the file is
// taken as well. A certificate that is no authority is told in warnings.
void UseClientAuthorities(SSL_CTX* context, const TTlsFile& file,
                          std::vector<std::string>& warnings,
                          std::vector<TTlsLifetime>& lifetimes) {
  const TX509InfosHandle infos = ReadPemObjects(file, "no certificate authority in it");
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  TX509NamesHandle names(sk_X509_NAME_new_null());
  if (!names) throw file.Error(TlsErrorText("no memory for the authorities' names"));
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->crl && X509_STORE_add_crl(store, info->crl) != 1)
      throw file.Error(TlsErrorText("cannot take its revocation list"));
    if (info->crl) lifetimes.push_back(ListLifetime(file.Key, file.Path, info->crl));
    X509* certificate = info->x509;
    if (!certificate) continue;
    if (X509_STORE_add_cert(store, certificate) != 1)
      throw file.Error(TlsErrorText("cannot take its certificate authority"));
    lifetimes.push_back(
        CertificateLifetime(TTlsLifetimeKind::ClientAuthority, file.Key, file.Path, certificate));
    if ((X509_get_extension_flags(certificate) & EXFLAG_CA) == 0)
      warnings.push_back(file.Error("the certificate " + SubjectText(certificate) +
                                    " is not a certificate authority (no basic constraints "
                                    "CA:TRUE): no client certificate verifies against it")
                             .what());
    const X509_NAME* name = X509_get_subject_name(certificate);
    bool known = false;
    for (int j = 0; !known && j < sk_X509_NAME_num(names.get()); ++j)
      known = X509_NAME_cmp(sk_X509_NAME_value(names.get(), j), name) == 0;
    if (known) continue;
    X509_NAME* copy = X509_NAME_dup(name);
    if (!copy || sk_X509_NAME_push(names.get(), copy) == 0) {
      X509_NAME_free(copy);
      throw file.Error(TlsErrorText("no memory for the authorities' names"));
    }
  }
  if (sk_X509_NAME_num(names.get()) == 0) throw file.Error("no certificate authority in it");
  SSL_CTX_set_client_CA_list(context, names.release());  // the context owns them now
}

void UseRevocationLists(SSL_CTX* context, const TTlsFile& file,
                        std::vector<TTlsLifetime>& lifetimes) {
  const TX509InfosHandle infos = ReadPemObjects(file, "no revocation list in it");
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int lists = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_CRL* list = sk_X509_INFO_value(infos.get(), i)->crl;
    if (!list) continue;
    if (X509_STORE_add_crl(store, list) != 1)
      throw file.Error(TlsErrorText("cannot take its revocation list"));
    lifetimes.push_back(ListLifetime(file.Key, file.Path, list));
    ++lists;
  }
  if (lists == 0) throw file.Error("no revocation list in it");
  X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK);
}

// A private key that others may read is told in warnings with its mode. Its
// group may read it when this process reads it through that group, not as
// its owner: the package's key is root's, of the service's group, mode 0640
// (upload-server cannot read a key of root's with mode 0600).
void CheckKeyMode(const TTlsFile& file, std::vector<std::string>& warnings) {
  struct stat info;
  if (stat(file.Path.c_str(), &info) != 0) return;
  const bool throughGroup = info.st_uid != geteuid() && InGroup(info.st_gid);
  const mode_t others = throughGroup ? S_IROTH : (S_IRGRP | S_IROTH);
  if ((info.st_mode & others) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  warnings.push_back(file.Error(std::string("the private key's file has mode ") + mode +
                                (throughGroup ? ": everyone may read it (chmod 640)"
                                              : ": its group or everyone may read it (chmod 600)"))
                         .what());
}
}  // namespace

std::string TlsErrorText(const char* fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    // The last one is the closest to the cause.
    const char* lib = ERR_reason_error_string(code);
    text = lib ? std::string(lib) : std::string(reason);
  }
  return text.empty() ? fallback : text;
}

std::string CertificateNameText(const X509_name_st* name) {
  const TBioHandle bio(BIO_new(BIO_s_mem()));
  // RFC 2253's order and escapes, but UTF-8 as it stands rather than \XX.
  if (!bio || !name ||
      X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return "?";
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) return "";
  std::string text(data, static_cast<std::size_t>(length));
  if (text.size() > kMaxNameText) {
    // Cut between characters, never inside one.
    std::size_t cut = kMaxNameText - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    text.replace(cut, std::string::npos, "...");
  }
  return text;
}

std::string CertificateClientName(const x509_st* certificate) {
  const TGeneralNamesHandle names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS && name->type != GEN_EMAIL) continue;
    const int length = ASN1_STRING_length(name->d.ia5);
    if (length > 0)
      return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.ia5)),
              static_cast<std::size_t>(length)};
  }
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* text = nullptr;
  const int length =
      ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  const TTlsBytesHandle owned(text);
  if (length <= 0) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)};
}

std::shared_ptr<const TTlsContext> TTlsContext::Server(const TTlsFiles& files) {
  // Every file is read before OpenSSL sees any: a file that cannot be read
  // is told by its key whatever else is wrong.
  const TTlsFile certificate = ReadTlsFile("TlsCertificate", files.Certificate);
  const TTlsFile key = ReadTlsFile("TlsKey", files.Key);
  const std::optional<TTlsFile> clientCa =
      files.ClientCa.empty() ? std::nullopt
                             : std::optional<TTlsFile>(ReadTlsFile("TlsClientCA", files.ClientCa));
  const std::optional<TTlsFile> clientCrl =
      files.ClientCrl.empty()
          ? std::nullopt
          : std::optional<TTlsFile>(ReadTlsFile("TlsClientCRL", files.ClientCrl));

  std::shared_ptr<TTlsContext> result(new TTlsContext);
  ERR_clear_error();
  result->FContext.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* context = result->FContext.get();
  if (!context) throw TError("TLS: " + TlsErrorText("cannot make a context"));
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(
      context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // OpenSSL's read and write buffers go back while a connection has nothing
  // under way: an idle connection holds none.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // A read takes what the socket holds, up to the buffer, rather than a
  // record's header and then its body: half the reads. Every wait for bytes
  // asks OpenSSL first (SSL_peek), so bytes it read ahead are never waited
  // for on the socket.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_num_tickets(context, 1);
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1)
    throw TError("TLS: " + TlsErrorText("no cipher suite"));
  if (SSL_CTX_set1_groups_list(context, kTlsGroups) != 1)
    throw TError("TLS: " + TlsErrorText("no key exchange group"));
  UseCertificateChain(context, certificate, result->FLifetimes);
  UsePrivateKey(context, key);
  if (SSL_CTX_check_private_key(context) != 1)
    throw key.Error(TlsErrorText("the key does not match TlsCertificate"));
  CheckKeyMode(key, result->FWarnings);
  if (clientCa) {
    UseClientAuthorities(context, *clientCa, result->FWarnings, result->FLifetimes);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The chain's certificates must be meant for client authentication.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_CLIENT);
    if (clientCrl) UseRevocationLists(context, *clientCrl, result->FLifetimes);
    result->FVerifiesClients = true;
  }
  return result;
}

}  // namespace upload
