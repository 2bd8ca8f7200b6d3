#include "common/app_handle.hpp"

#include "common/xdg.hpp"

namespace murvek {

AppHandle::AppHandle(std::string app_identifier, EmitFn emit,
                     std::optional<std::filesystem::path> data_dir_override)
    : shared_(std::make_shared<const Shared>(
          Shared{std::move(app_identifier), std::move(emit), std::move(data_dir_override)})) {}

std::optional<std::filesystem::path> AppHandle::app_data_dir() const {
  if (shared_->data_dir_override) return shared_->data_dir_override;
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / shared_->app_identifier;
}

void AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
  if (!shared_->emit) return;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // make dump throw.
  shared_->emit(event,
                payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

AppHandle AppHandle::observed(EmitFn observe) const {
  AppHandle copy = *this;
  copy.shared_ =
      std::make_shared<const Shared>(Shared{shared_->app_identifier,
                                            [observe = std::move(observe), emit = shared_->emit](
                                                const std::string& event, std::string payload) {
                                              observe(event, payload);
                                              if (emit) emit(event, std::move(payload));
                                            },
                                            shared_->data_dir_override});
  return copy;
}

}  // namespace murvek
