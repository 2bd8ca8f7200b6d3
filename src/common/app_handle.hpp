#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace murvek {

// The one way command bodies reach the platform: the application data folder and
// event delivery to the page. Cheap to copy and usable from any thread.
class AppHandle {
 public:
  // Receives the event name and its payload serialised as compact JSON.
  using EmitFn = std::function<void(const std::string& event, std::string payload_json)>;

  // `data_dir_override` replaces the folder derived from the environment (tests);
  // without it the folder is resolved afresh on every call.
  AppHandle(std::string app_identifier, EmitFn emit,
            std::optional<std::filesystem::path> data_dir_override = std::nullopt);

  // The per-user application data folder, or nothing when no home is known.
  std::optional<std::filesystem::path> app_data_dir() const;

  // Sends an event to every listener of `event`; never fails.
  void emit(const std::string& event, const nlohmann::ordered_json& payload) const;

  // The same application, with each event shown to `observe` before it is sent.
  AppHandle observed(EmitFn observe) const;

 private:
  struct Shared {
    std::string app_identifier;
    EmitFn emit;
    std::optional<std::filesystem::path> data_dir_override;
  };
  std::shared_ptr<const Shared> shared_;
};

}  // namespace murvek
