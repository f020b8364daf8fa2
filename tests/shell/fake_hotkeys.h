// A global-hotkey facility in memory: records what is held, refuses chosen
// combinations as another program holding them would, and presses keys.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/shortcuts.h"

namespace parlox::shell::testing {

class FakeHotkeys : public HotkeyPlatform {
 public:
  base::Result<std::unique_ptr<HotkeyRegistration>> Register(const hotkeys::Combo& combo,
                                                             std::function<void()> on_press) override {
    const std::string canonical = combo.String();
    if (state_->on_register) state_->on_register(canonical);
    std::lock_guard lock(state_->mu);
    if (auto it = state_->refused.find(canonical); it != state_->refused.end()) {
      return base::Fail(base::Error::New(it->second));
    }
    const int id = state_->next_id++;
    state_->held[id] = {canonical, std::move(on_press)};
    state_->registered.push_back(canonical);
    return std::unique_ptr<HotkeyRegistration>(new Registration(state_, id));
  }

  // Runs `hook` with each combination as it is about to be registered (set
  // before registering starts).
  void OnRegister(std::function<void(const std::string&)> hook) { state_->on_register = std::move(hook); }
  // Another program holds the combination: registering it fails with `message`.
  void Refuse(const std::string& canonical, const std::string& message) {
    std::lock_guard lock(state_->mu);
    state_->refused[canonical] = message;
  }
  // Presses the combination; false when nothing holds it.
  bool Press(const std::string& canonical) {
    std::lock_guard lock(state_->mu);
    for (auto& [id, held] : state_->held) {
      if (held.combo == canonical) {
        held.on_press();
        return true;
      }
    }
    return false;
  }
  // The combinations held now, sorted.
  std::vector<std::string> Held() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> out;
    for (const auto& [id, held] : state_->held) out.push_back(held.combo);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every registration made, in order.
  std::vector<std::string> Registered() const {
    std::lock_guard lock(state_->mu);
    return state_->registered;
  }

 private:
  struct Grab {
    std::string combo;
    std::function<void()> on_press;
  };
  struct State {
    std::mutex mu;  // also held while a press is delivered, so none arrives after unregistering
    std::map<int, Grab> held;
    std::map<std::string, std::string> refused;
    std::vector<std::string> registered;
    int next_id = 1;
    std::function<void(const std::string&)> on_register;
  };
  class Registration : public HotkeyRegistration {
   public:
    Registration(std::shared_ptr<State> state, int id) : state_(std::move(state)), id_(id) {}
    ~Registration() override {
      std::lock_guard lock(state_->mu);
      state_->held.erase(id_);
    }

   private:
    std::shared_ptr<State> state_;
    int id_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace parlox::shell::testing
