#include "summarize/exchange.h"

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

}  // namespace parlox::summarize
