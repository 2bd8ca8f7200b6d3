#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/release_check.hpp"
#include "common/result.hpp"
#include "update/version_check.hpp"

namespace murvek::host {

// Check: asynchronous, bounded in time, on workers of its own that downloads never hold.
enum class CommandKind { Sync, Async, Check };

// A command's single reply: a JSON value on success, a JSON value (for the launcher's
// commands always a German message string) on failure.
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;

  static Reply success(nlohmann::ordered_json v) { return {true, std::move(v)}; }
  static Reply failure(std::string message) { return {false, std::move(message)}; }
};

using CommandBody = std::function<Reply(const AppHandle& app, const nlohmann::json& args)>;

// What a command's answer depends on besides the server, as text (early_answers.hpp).
using EarlyInputs = std::function<std::string(const AppHandle& app)>;

struct CommandSpec {
  std::string name;
  CommandKind kind = CommandKind::Sync;
  CommandBody body;
  // Set on the commands that the page asks at every start and that take no arguments: they are
  // asked once when the process starts, before the page can (start_early_answers).
  EarlyInputs early_inputs = nullptr;
};

using CommandTable = std::vector<CommandSpec>;

// The launcher's twelve commands, talking to the server under `base_url` and taking releases
// as `trust` allows (the application data folder is filled in per call); run.cpp passes the
// built-in trust, tests may give none. The version checks use `check_options` (tests shorten
// its limits).
CommandTable launcher_commands(const std::string& base_url, const ReleaseTrust& trust = {},
                               const HttpOptions& check_options = version_check_http());

// Exact, case-sensitive lookup; nullptr when absent.
const CommandSpec* find_command(const CommandTable& table, const std::string& name);

// The string under `key`, or the argument-error text naming key and command.
Result<std::string> read_string_arg(const nlohmann::json& args, const std::string& key,
                                    const std::string& command);

// Bridge texts for calls that never reach a command body.
std::string not_found_text(const std::string& command);
std::string not_allowed_text(const std::string& command);

}  // namespace murvek::host
