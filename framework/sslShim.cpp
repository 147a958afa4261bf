// Deprecated in OpenSSL 3 but still part of it: the fixed-version methods.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "framework/sslShim.h"

extern "C" {

int sslShim_SSL_library_init(void*)
{
    return OPENSSL_init_ssl(0, nullptr);
}

int sslShim_OpenSSL_add_all_algorithms(void*)
{
    return OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

int sslShim_OpenSSL_add_all_ciphers(void*)
{
    return OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}

int sslShim_OpenSSL_add_all_digests(void*)
{
    return OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
}

int sslShim_SSL_load_error_strings(void*)
{
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

int sslShim_SSL_accept(SSL* ssl, void*)
{
    return SSL_accept(ssl);
}

void sslShim_SSL_set_connect_state(SSL* ssl, void*)
{
    SSL_set_connect_state(ssl);
}

int sslShim_BIO_read(BIO* bio, void* data, int length, void*)
{
    return BIO_read(bio, data, length);
}

int sslShim_BIO_write(BIO* bio, const void* data, int length, void*)
{
    return BIO_write(bio, data, length);
}

void sslShim_SSL_set_accept_state(SSL* ssl, void*)
{
    SSL_set_accept_state(ssl);
}

int sslShim_SSL_do_handshake(SSL* ssl, void*)
{
    return SSL_do_handshake(ssl);
}

int sslShim_SSL_is_init_finished(const SSL* ssl, void*)
{
    return SSL_is_init_finished(ssl);
}

void sslShim_SSL_set_verify(SSL* ssl, int mode, SSL_verify_cb callback, void*)
{
    SSL_set_verify(ssl, mode, callback);
}

long sslShim_BIO_set_nbio(BIO* bio, long value, void*)
{
    return BIO_ctrl(bio, BIO_C_SET_NBIO, value, nullptr);
}

int sslShim_SSL_CTX_use_certificate_file(SSL_CTX* context, const char* file, int type, void*)
{
    return SSL_CTX_use_certificate_file(context, file, type);
}

uint64_t sslShim_SSL_CTX_set_options(SSL_CTX* context, uint64_t options, void*)
{
    return SSL_CTX_set_options(context, options);
}

int sslShim_SSL_CTX_set_session_id_context(SSL_CTX* context, const unsigned char* id, unsigned int length, void*)
{
    return SSL_CTX_set_session_id_context(context, id, length);
}

int sslShim_SSL_get_error(const SSL* ssl, int result, void*)
{
    return SSL_get_error(ssl, result);
}

const SSL_CIPHER* sslShim_SSL_get_current_cipher(const SSL* ssl, void*)
{
    return SSL_get_current_cipher(ssl);
}

int sslShim_SSL_read(SSL* ssl, void* buffer, int length, void*)
{
    return SSL_read(ssl, buffer, length);
}

int sslShim_SSL_write(SSL* ssl, const void* buffer, int length, void*)
{
    return SSL_write(ssl, buffer, length);
}

SSL_CTX* sslShim_SSL_CTX_new(const SSL_METHOD* method, void*)
{
    return SSL_CTX_new(method);
}

int sslShim_SSL_CTX_use_certificate(SSL_CTX* context, X509* certificate, void*)
{
    return SSL_CTX_use_certificate(context, certificate);
}

int sslShim_SSL_CTX_use_PrivateKey_file(SSL_CTX* context, const char* file, int type, void*)
{
    return SSL_CTX_use_PrivateKey_file(context, file, type);
}

int sslShim_SSL_CTX_use_certificate_chain_file(SSL_CTX* context, const char* file, void*)
{
    return SSL_CTX_use_certificate_chain_file(context, file);
}

const SSL_METHOD* sslShim_TLSv1_method(void*)
{
    return TLSv1_method();
}

const SSL_METHOD* sslShim_DTLSv1_method(void*)
{
    return DTLSv1_method();
}

const SSL_METHOD* sslShim_DTLSv1_2_method(void*)
{
    return DTLSv1_2_method();
}

const SSL_METHOD* sslShim_SSLv23_method(void*)
{
    return TLS_method();
}

const SSL_METHOD* sslShim_TLS_client_method(void*)
{
    return TLS_client_method();
}

const SSL_METHOD* sslShim_TLS_server_method(void*)
{
    return TLS_server_method();
}

const SSL_METHOD* sslShim_TLSv1_1_method(void*)
{
    return TLSv1_1_method();
}

const SSL_METHOD* sslShim_TLSv1_2_method(void*)
{
    return TLSv1_2_method();
}

int sslShim_SSL_CTX_check_private_key(const SSL_CTX* context, void*)
{
    return SSL_CTX_check_private_key(context);
}

SSL* sslShim_SSL_new(SSL_CTX* context, void*)
{
    return SSL_new(context);
}

int sslShim_SSL_connect(SSL* ssl, void*)
{
    return SSL_connect(ssl);
}

int sslShim_SSL_set_fd(SSL* ssl, int fd, void*)
{
    return SSL_set_fd(ssl, fd);
}

void sslShim_SSL_set_bio(SSL* ssl, BIO* readBio, BIO* writeBio, void*)
{
    SSL_set_bio(ssl, readBio, writeBio);
}

char* sslShim_SSL_CIPHER_description(const SSL_CIPHER* cipher, char* buffer, int size, void*)
{
    return SSL_CIPHER_description(cipher, buffer, size);
}

int sslShim_SSL_shutdown(SSL* ssl, void*)
{
    return SSL_shutdown(ssl);
}

void sslShim_SSL_free(SSL* ssl, void*)
{
    SSL_free(ssl);
}

void sslShim_SSL_CTX_free(SSL_CTX* context, void*)
{
    SSL_CTX_free(context);
}

long sslShim_SSL_CTX_set_mode(SSL_CTX* context, long mode, void*)
{
    return SSL_CTX_ctrl(context, SSL_CTRL_MODE, mode, nullptr);
}

int sslShim_SSL_pending(const SSL* ssl, void*)
{
    return SSL_pending(ssl);
}

X509* sslShim_SSL_get_peer_certificate(const SSL* ssl, void*)
{
    return SSL_get1_peer_certificate(ssl);
}

X509_NAME* sslShim_X509_get_subject_name(const X509* certificate, void*)
{
    return X509_get_subject_name(certificate);
}

X509_NAME* sslShim_X509_get_issuer_name(const X509* certificate, void*)
{
    return X509_get_issuer_name(certificate);
}

char* sslShim_X509_NAME_oneline(const X509_NAME* name, char* buffer, int size, void*)
{
    return X509_NAME_oneline(name, buffer, size);
}

void sslShim_X509_free(X509* certificate, void*)
{
    X509_free(certificate);
}

void sslShim_SSL_CTX_set_verify(SSL_CTX* context, int mode, SSL_verify_cb callback, void*)
{
    SSL_CTX_set_verify(context, mode, callback);
}

void sslShim_SSL_CTX_set_cert_verify_callback(SSL_CTX* context, int (*callback)(X509_STORE_CTX*, void*), void* argument,
                                              void*)
{
    SSL_CTX_set_cert_verify_callback(context, callback, argument);
}

X509* sslShim_X509_STORE_CTX_get_current_cert(const X509_STORE_CTX* store, void*)
{
    return X509_STORE_CTX_get_current_cert(store);
}

BIO* sslShim_BIO_new(const BIO_METHOD* method, void*)
{
    return BIO_new(method);
}

const BIO_METHOD* sslShim_BIO_s_mem(void*)
{
    return BIO_s_mem();
}

int sslShim_SSL_set_session_id_context(SSL* ssl, const unsigned char* id, unsigned int length, void*)
{
    return SSL_set_session_id_context(ssl, id, length);
}

} // extern "C"
