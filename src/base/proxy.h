// The proxy settings of the environment, read one way for every connection
// the program opens: the HTTP client (libcurl) and the WebSocket dialler (its
// own CONNECT) both ask ProxyFor.
//
// HTTPS_PROXY (https_proxy) serves https:// and wss:// addresses, HTTP_PROXY
// (http_proxy) http:// and ws://; the lower-case name wins when both are set.
// An address without a scheme is an http proxy ("proxy.corp:3128"). NO_PROXY
// (no_proxy) lists what goes direct, its entries separated by commas, blanks
// or both: "*" for everything, a host ("intranet") or a domain with or
// without its leading dot (".corp" and "corp" both cover "a.corp" and
// "corp"), an IP address, a CIDR range ("192.0.2.0/24", "fd00::/8"), and any
// of these with ":port" for that port alone ("[::1]:8080" for an IPv6
// address). A name written with its final dot ("whisper.lan.") is the name
// without it, in a host and in an entry alike; an IPv4-mapped IPv6 address
// ("::ffff:192.0.2.1") is the IPv4 address it carries. Loopback hosts never
// go through a proxy. The HTTP client tells libcurl this decision and never
// lets it read NO_PROXY itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::base::http {

struct ProxyServer {
  std::string scheme;  // "http" for an address written without one
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // "1080" for socks, else "80" when the address names none
  std::string user;    // decoded
  std::string password;

  // "scheme://host:port" (an IPv6 host in brackets), without the credentials.
  std::string Address() const;
};

struct ProxySettings {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;

  static ProxySettings FromEnvironment();
};

// Reads a proxy address; an unreadable one fails with "invalid proxy address: …".
Result<ProxyServer> ParseProxy(std::string_view address);

// Whether NO_PROXY's list sends host:port direct. `host` is a name or an
// address literal (brackets allowed); `port` may be empty.
bool NoProxyCovers(std::string_view list, std::string_view host, std::string_view port);

// The proxy that a connection to host:port takes under `settings`, or none;
// `tls` for https:// and wss://. A proxy address that cannot be read fails.
Result<std::optional<ProxyServer>> ProxyFor(const ProxySettings& settings, bool tls, std::string_view host,
                                            std::string_view port);

}  // namespace parlox::base::http
