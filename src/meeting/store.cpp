#include "meeting/store.h"

#include <atomic>

namespace parlox::meeting {

struct Store::Impl {
  std::string root;
  std::atomic<std::shared_ptr<const SelfProvider>> self;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

const std::string& Store::Root() const { return impl_->root; }

void Store::SetSelf(SelfProvider provider) {
  std::shared_ptr<const SelfProvider> p;
  if (provider) p = std::make_shared<const SelfProvider>(std::move(provider));
  impl_->self.store(std::move(p));
}

meeting::Self Store::Self() const {
  auto p = impl_->self.load();
  if (!p) return {};
  return (*p)();
}

}  // namespace parlox::meeting
