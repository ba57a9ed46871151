/*
 * Gives each handle its way of releasing: the unique_ptr calls the overload that matches its
 * pointer type, and never with null.
 */
#include "upload/net/TlsHandles.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace upload {

void TTlsFree::operator()(bio_st* bio) const noexcept {
  // Walks the whole chain; BIO_free would release just the first BIO and leave those linked behind
  // it.
  BIO_free_all(bio);
}

void TTlsFree::operator()(evp_pkey_st* key) const noexcept {
  EVP_PKEY_free(key);
}

void TTlsFree::operator()(ssl_ctx_st* context) const noexcept {
  // Drops one reference: an SSL made from the context holds its own, so the context outlives this
  // handle until those are freed.
  SSL_CTX_free(context);
}

void TTlsFree::operator()(ssl_session_st* session) const noexcept {
  SSL_SESSION_free(session);
}

void TTlsFree::operator()(ssl_st* ssl) const noexcept {
  SSL_free(ssl);
}

void TTlsFree::operator()(stack_st_GENERAL_NAME* names) const noexcept {
  GENERAL_NAMES_free(names);
}

void TTlsFree::operator()(stack_st_X509_INFO* infos) const noexcept {
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

void TTlsFree::operator()(stack_st_X509_NAME* names) const noexcept {
  sk_X509_NAME_pop_free(names, X509_NAME_free);
}

void TTlsFree::operator()(x509_st* certificate) const noexcept {
  X509_free(certificate);
}

void TTlsFree::operator()(unsigned char* bytes) const noexcept {
  OPENSSL_free(bytes);
}

}  // namespace upload
