/*
 * Runs one HTTP exchange for a provider and sorts the outcome by the step that failed: a bad URL,
 * a failed open, a failed read, or a complete answer. Helpers turn that outcome into sentences for
 * the user. PageSentence handles a web page answering in a service's place, BodyText handles error
 * bodies, and ExchangeFailure maps each failure kind to an error.
 */
#include "summarize/exchange.h"

#include <cctype>

#include "base/unicode.h"
#include "summarize/errors.h"
#include "summarize/extract.h"

namespace parlox::summarize {

std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

Exchange RunExchange(const base::Ctx& ctx, const base::http::Client& client, const base::http::Request& req,
                     size_t max_body) {
  Exchange x;
  if (auto st = base::http::CheckURL(req.url); !st) {
    x.failure = Exchange::Failure::kBadAddress;
    x.error = st.error();
    return x;
  }
  auto open = client.Open(ctx, req);
  if (!open) {
    // A failure that happens once the context is done is reported as cancelled, whatever the
    // transport reported.
    x.failure = (ctx && ctx->Done()) ? Exchange::Failure::kCancelled : Exchange::Failure::kTransport;
    x.error = open.error();
    return x;
  }
  x.status = (*open)->Status();
  for (const auto& [name, value] : (*open)->ResponseHeaders()) {
    // Header names are compared ignoring ASCII case; when there are several Content-Type headers,
    // the last one wins.
    if (base::ASCIIEqualFold(name, "Content-Type")) x.content_type = value;
  }
  auto body = (*open)->ReadAll(max_body, &x.truncated);
  if (!body) {
    x.failure = (ctx && ctx->Done()) ? Exchange::Failure::kCancelled : Exchange::Failure::kRead;
    x.error = body.error();
    return x;
  }
  x.body = std::move(*body);
  return x;
}

std::optional<std::string> PageSentence(const Exchange& x, std::string_view service) {
  if (x.status < 200 || x.status > 299) return std::nullopt;
  const auto page = base::http::AsWebPage(x.content_type, x.body);
  if (!page) return std::nullopt;
  std::string text = base::http::PageInstead(*page, service).Message();
  // Only the first byte is capitalized, so a leading non-ASCII letter stays as it is.
  if (!text.empty()) text[0] = char(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string BodyText(std::string_view content_type, std::string_view body, size_t n) {
  if (base::http::AsWebPage(content_type, body)) return base::http::AnswerText(content_type, body, n);
  return Truncate(body, n);
}

std::optional<base::Error> ExchangeFailure(const Exchange& x, const ExchangeTexts& texts) {
  switch (x.failure) {
    case Exchange::Failure::kNone:
      // Even with no failure, a web page answering in the service's place is an error.
      if (auto page = PageSentence(x, texts.service)) return NotReady(std::move(*page));
      return std::nullopt;
    case Exchange::Failure::kBadAddress: return NotReady(texts.bad_address, x.error);
    case Exchange::Failure::kCancelled: return Failed("The summary was cancelled.", x.error);
    case Exchange::Failure::kTransport: return NotReady(texts.transport, x.error);
    case Exchange::Failure::kRead: return Failed(texts.read, x.error);
  }
  return std::nullopt;
}

}  // namespace parlox::summarize
