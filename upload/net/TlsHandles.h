// Owners of OpenSSL's objects: a std::unique_ptr per type with the type's own
// free function, so that an SSL session, a context, a certificate, a BIO, a
// key or a stack of names goes however the code that made it ends (a failed
// handshake throws from a constructor, whose destructor never runs: a session
// held by a plain pointer leaked there once). OpenSSL's headers stay out of
// this one: the types are declared by their struct names, and the deleter is
// defined where OpenSSL is included.
//
// Value types; an owner belongs to whoever holds it, on its thread.
#pragma once

#include <memory>

struct bio_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct ssl_st;
struct stack_st_GENERAL_NAME;
struct stack_st_X509_INFO;
struct stack_st_X509_NAME;
struct x509_st;
struct X509_name_st;
struct x509_store_ctx_st;

namespace upload {

// Frees each type with its own function (SSL_free, SSL_CTX_free, X509_free,
// ...; a stack with its elements; OpenSSL's bytes with OPENSSL_free).
struct TTlsFree {
  void operator()(bio_st* bio) const noexcept;
  void operator()(evp_pkey_st* key) const noexcept;
  void operator()(ssl_ctx_st* context) const noexcept;
  void operator()(ssl_session_st* session) const noexcept;
  void operator()(ssl_st* ssl) const noexcept;
  void operator()(stack_st_GENERAL_NAME* names) const noexcept;
  void operator()(stack_st_X509_INFO* infos) const noexcept;
  void operator()(stack_st_X509_NAME* names) const noexcept;
  void operator()(x509_st* certificate) const noexcept;
  void operator()(unsigned char* bytes) const noexcept;
};

using TBioHandle = std::unique_ptr<bio_st, TTlsFree>;
using TKeyHandle = std::unique_ptr<evp_pkey_st, TTlsFree>;
using TSslContextHandle = std::unique_ptr<ssl_ctx_st, TTlsFree>;
using TSslSessionHandle = std::unique_ptr<ssl_session_st, TTlsFree>;
using TSslHandle = std::unique_ptr<ssl_st, TTlsFree>;
using TGeneralNamesHandle = std::unique_ptr<stack_st_GENERAL_NAME, TTlsFree>;
using TX509InfosHandle = std::unique_ptr<stack_st_X509_INFO, TTlsFree>;
using TX509NamesHandle = std::unique_ptr<stack_st_X509_NAME, TTlsFree>;
using TX509Handle = std::unique_ptr<x509_st, TTlsFree>;
using TTlsBytesHandle = std::unique_ptr<unsigned char, TTlsFree>;

}  // namespace upload
