// The trusted CAs of every TLS connection the program opens, the HTTP
// client's and the WebSocket dialler's: one OpenSSL store, read once and
// shared, so a request does not parse the whole system bundle again (about
// 150 certificates, tens of milliseconds).
//
// What is trusted: the file SSL_CERT_FILE names, else the system's bundle;
// the directories SSL_CERT_DIR names (":" between them), else the system's
// certificate directory; and a client's extra CA file. The store is read
// again when one of these changes: another value of SSL_CERT_FILE or
// SSL_CERT_DIR, or a file or directory replaced, rewritten or touched (its
// identity, size or times differ).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

typedef struct x509_store_st X509_STORE;

namespace parlox::base::http {

// The store for the trust settings of this moment, with the CAs of
// `extra_ca_file` besides when it is not empty. The same store comes back
// while nothing changed; holders of an older one keep it as it was. A file
// that cannot be read, or holds no certificate, fails naming it.
Result<std::shared_ptr<X509_STORE>> SharedTrustStore(const std::string& extra_ca_file);

}  // namespace parlox::base::http
