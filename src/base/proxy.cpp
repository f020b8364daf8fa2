#include "base/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "base/http.h"
#include "base/number.h"
#include "base/unicode.h"
#include "base/url.h"

namespace parlox::base::http {
namespace {

std::string Env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (const char* v = std::getenv(n); v && *v) return v;
  }
  return "";
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
      out.push_back(char(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// An address literal as its family and 16 bytes (IPv4 in the first four).
struct IP {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<IP> ParseIP(std::string_view text) {
  const std::string s(Unbracketed(text));
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// Whether an IPv6 address is an IPv4-mapped one ("::ffff:192.0.2.1").
bool IsMapped(const IP& ip) {
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.family == AF_INET6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
}

// The IPv4 address an IPv4-mapped IPv6 address carries, with a prefix length
// of more than 96 bits shortened by those 96; any other address as it is.
IP Unmapped(const IP& ip, int* bits = nullptr) {
  if (!IsMapped(ip) || (bits && *bits >= 0 && *bits < 96)) return ip;
  IP v4;
  v4.family = AF_INET;
  std::copy(ip.bytes.begin() + 12, ip.bytes.end(), v4.bytes.begin());
  if (bits && *bits >= 0) *bits -= 96;
  return v4;
}

// A host as NO_PROXY entries and the loopback check judge it: lower case,
// without brackets and without the dots that may end a fully qualified name
// ("whisper.lan."), an IPv4-mapped IPv6 address as its IPv4 address.
std::string HostForMatching(std::string_view host) {
  std::string h = ASCIILower(Unbracketed(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (const auto ip = ParseIP(h); ip && IsMapped(*ip)) {
    const IP v4 = Unmapped(*ip);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, v4.bytes.data(), text, sizeof text)) h = text;
  }
  return h;
}

// Whether the first `bits` bits of a and b agree.
bool SamePrefix(const IP& a, const IP& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[size_t(i)] & mask) != (b.bytes[size_t(i)] & mask)) return false;
  }
  return true;
}

// One entry of NO_PROXY against host (lower case, no brackets) and its IP when it is one.
bool EntryCovers(std::string entry, const std::string& host, const std::optional<IP>& host_ip, std::string_view port) {
  if (entry == "*") return true;
  // A port: "[v6]:p", or "name:p" / "v4:p" (a bare IPv6 address has several colons).
  std::string entry_port;
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      entry_port = entry.substr(close + 2);
    }
    entry = entry.substr(1, close - 1);
  } else if (const size_t colon = entry.find(':');
             colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
    entry_port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!entry_port.empty() && entry_port != port) return false;
  if (entry.empty()) return false;
  // An address or a range.
  std::string_view addr = entry;
  int bits = -1;
  if (const size_t slash = entry.find('/'); slash != std::string::npos) {
    auto n = ParseInt64(std::string_view(entry).substr(slash + 1));
    if (!n || *n < 0 || *n > 128) return false;
    bits = int(*n);
    addr = std::string_view(entry).substr(0, slash);
  }
  if (auto entry_ip = ParseIP(addr)) {
    entry_ip = Unmapped(*entry_ip, &bits);
    if (!host_ip || host_ip->family != entry_ip->family) return false;
    const int width = entry_ip->family == AF_INET ? 32 : 128;
    if (bits > width) return false;
    return SamePrefix(*host_ip, *entry_ip, bits < 0 ? width : bits);
  }
  if (bits >= 0) return false;
  // A host or a domain.
  if (entry.front() == '.') entry.erase(0, 1);
  while (!entry.empty() && entry.back() == '.') entry.pop_back();
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && HasSuffix(host, entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::string ProxyServer::Address() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + port;
}

ProxySettings ProxySettings::FromEnvironment() {
  return {Env({"https_proxy", "HTTPS_PROXY"}), Env({"http_proxy", "HTTP_PROXY"}), Env({"no_proxy", "NO_PROXY"})};
}

Result<ProxyServer> ParseProxy(std::string_view address) {
  const std::string_view trimmed = TrimSpace(address);
  const std::string text =
      trimmed.find("://") == std::string_view::npos ? "http://" + std::string(trimmed) : std::string(trimmed);
  auto parts = ParseURL(text);
  if (!parts) return Fail(Errorf("invalid proxy address: {}", parts.error().Message()));
  if (parts->host.empty()) return Fail(Errorf("invalid proxy address: no host in {}", Quote(trimmed)));
  ProxyServer p;
  p.scheme = parts->scheme;
  p.host = parts->Hostname();
  p.port = parts->port.empty() && HasPrefix(p.scheme, "socks") ? "1080" : parts->PortOrDefault();
  if (parts->has_userinfo) {
    const size_t start = text.find("://") + 3;
    const size_t at = text.rfind('@', text.find_first_of("/?#", start));
    const std::string_view info = std::string_view(text).substr(start, at - start);
    const size_t colon = info.find(':');
    p.user = PercentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = PercentDecoded(info.substr(colon + 1));
  }
  return p;
}

bool NoProxyCovers(std::string_view list, std::string_view host, std::string_view port) {
  const std::string h = HostForMatching(host);
  if (h.empty()) return false;
  const std::optional<IP> host_ip = ParseIP(h);
  // Entries are separated by commas, blanks or both ("a.example, b.example c.example").
  constexpr std::string_view kSeparators = ", \t\r\n";
  size_t pos = 0;
  while ((pos = list.find_first_not_of(kSeparators, pos)) != std::string_view::npos) {
    const size_t end = std::min(list.find_first_of(kSeparators, pos), list.size());
    const std::string entry = ASCIILower(list.substr(pos, end - pos));
    pos = end;
    if (EntryCovers(entry, h, host_ip, port)) return true;
  }
  return false;
}

Result<std::optional<ProxyServer>> ProxyFor(const ProxySettings& settings, bool tls, std::string_view host,
                                            std::string_view port) {
  const std::string& address = tls ? settings.https_proxy : settings.http_proxy;
  if (address.empty() || IsLoopbackHost(HostForMatching(host)) || NoProxyCovers(settings.no_proxy, host, port))
    return std::optional<ProxyServer>();
  return std::optional<ProxyServer>(PARLOX_TRY(ParseProxy(address)));
}

}  // namespace parlox::base::http
