#include "summarize/exchange.h"

#include "summarize/errors.h"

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
    x.failure = (ctx && ctx->Done()) ? Exchange::Failure::kCancelled : Exchange::Failure::kTransport;
    x.error = open.error();
    return x;
  }
  x.status = (*open)->Status();
  auto body = (*open)->ReadAll(max_body, &x.truncated);
  if (!body) {
    x.failure = (ctx && ctx->Done()) ? Exchange::Failure::kCancelled : Exchange::Failure::kRead;
    x.error = body.error();
    return x;
  }
  x.body = std::move(*body);
  return x;
}

std::optional<base::Error> ExchangeFailure(const Exchange& x, const ExchangeTexts& texts) {
  switch (x.failure) {
    case Exchange::Failure::kNone: return std::nullopt;
    case Exchange::Failure::kBadAddress: return NotReady(texts.bad_address, x.error);
    case Exchange::Failure::kCancelled: return Failed("The summary was cancelled.", x.error);
    case Exchange::Failure::kTransport: return NotReady(texts.transport, x.error);
    case Exchange::Failure::kRead: return Failed(texts.read, x.error);
  }
  return std::nullopt;
}

}  // namespace parlox::summarize
