/*
 * Builds the table of launcher commands and offers the helpers for looking up a row, reading a
 * text argument and wording a rejection. The bodies turn the results of the install and update
 * functions into a Reply: null or a JSON value on success, the error text on failure. They capture
 * the server address, the trust and the check options by value, so the table does not depend on
 * the arguments it was built from. Settings are loaded afresh in each update check, never kept in
 * the table.
 */
#include "host/command_table.hpp"

#include <filesystem>

#include "common/build_config.hpp"
#include "common/player_text.hpp"
#include "host/install_tracker.hpp"
#include "install/download_install.hpp"
#include "install/install_commands.hpp"
#include "install/install_folder.hpp"
#include "install/settings.hpp"
#include "update/self_update.hpp"
#include "update/version_check.hpp"

namespace murvek::host {

namespace {

// Works on a copy, so the trust captured in a command body keeps its own `data_dir` and every call
// fills in the folder of the handle it was given.
ReleaseTrust for_app(ReleaseTrust trust, const AppHandle& app) {
  trust.data_dir = app.app_data_dir();
  return trust;
}

// An install that never finished is offered again, server or not.
bool recorded_folder_incomplete(const Settings& settings) {
  // No recorded path, or a relative one, counts as not incomplete. The absolute check comes first,
  // so install_incomplete is never asked about a path that would depend on the working directory.
  const auto& folder = settings.install_path;
  return folder && std::filesystem::path(*folder).is_absolute() && install_incomplete(*folder);
}

// What the game check's answer depends on besides the server: the recorded version and whether
// the recorded folder is marked incomplete.
std::string game_check_inputs(const AppHandle& app) {
  // The early answer is used only if this text is the same when the page calls:
  // "1.4.0\nincomplete" at the start and "1.4.0" later makes the check run again. A setting that
  // the body of check_for_updates comes to depend on has to be added here too, or a stale answer
  // would pass.
  const Settings settings = load_settings(app);
  return settings.installed_version.value_or("0.0.0") +
         (recorded_folder_incomplete(settings) ? "\nincomplete" : "");
}

}  // namespace

CommandTable launcher_commands(const std::string& base_url, const ReleaseTrust& trust,
                               const HttpOptions& check_options) {
  using K = CommandKind;
  using J = nlohmann::json;
  // One tracker for two rows: download_and_install writes to it and get_install_state reads it.
  // The shared pointer in both bodies keeps it alive as long as either exists.
  auto installs = std::make_shared<InstallTracker>();
  return {
      {"check_game_installed", K::Sync,
       [](const AppHandle& app, const J&) {
         return Reply::success(to_json(check_game_installed(app)));
       }},
      {"launch_game", K::Sync,
       [](const AppHandle& app, const J&) {
         auto r = launch_game(app);
         return r.ok() ? Reply::success(nullptr) : Reply::failure(r.error());
       }},
      {"change_install_path", K::Sync,
       [](const AppHandle& app, const J& args) {
         auto path = read_string_arg(args, "newPath", "change_install_path");
         if (!path.ok()) return Reply::failure(path.error());
         auto r = change_install_path(app, path.value());
         return r.ok() ? Reply::success(nullptr) : Reply::failure(r.error());
       }},
      {"uninstall_game", K::Sync,
       [](const AppHandle& app, const J&) {
         auto r = uninstall_game(app);
         return r.ok() ? Reply::success(nullptr) : Reply::failure(r.error());
       }},
      {"get_game_version", K::Sync,
       [](const AppHandle& app, const J&) { return Reply::success(get_game_version(app)); }},
      {"get_launcher_version", K::Sync,
       [](const AppHandle&, const J&) { return Reply::success(LAUNCHER_VERSION); }},
      {"get_default_install_path", K::Sync,
       [](const AppHandle&, const J&) { return Reply::success(get_default_install_path()); }},
      {"download_and_install", K::Async,
       [base_url, trust, installs](const AppHandle& app, const J& args) {
         auto path = read_string_arg(args, "installPath", "download_and_install");
         if (!path.ok()) return Reply::failure(path.error());
         // Begun only once the path has been read, so a call rejected for its arguments leaves the
         // tracker untouched. From here on the download works with `followed`, not `app`.
         auto [install, followed] = installs->begin(app, path.value());
         auto r =
             download_and_install(followed, base_url, path.value(), {}, for_app(trust, followed));
         // Runs for success and failure alike, and before the reply is built, so the tracker has
         // the outcome by the time the page gets its answer.
         installs->end(install, r);
         return r.ok() ? Reply::success(r.value()) : Reply::failure(r.error());
       }},
      // A page loaded again during an install asks where it stands and how it ended.
      {"get_install_state", K::Sync,
       [installs](const AppHandle&, const J&) { return Reply::success(installs->state()); }},
      {"check_for_updates", K::Check,
       [base_url, trust, check_options](const AppHandle& app, const J&) {
         const Settings settings = load_settings(app);
         const std::string current = settings.installed_version.value_or("0.0.0");
         auto r = check_for_updates(base_url, current, check_options, for_app(trust, app));
         // Comes before `r.ok()` is looked at: with an incomplete folder even a failed check is
         // answered as a success, built by repair_offer. The other order would turn an unreachable
         // server into an error and hide the repair.
         if (recorded_folder_incomplete(settings))
           return Reply::success(to_json(repair_offer(r, current)));
         return r.ok() ? Reply::success(to_json(r.value())) : Reply::failure(r.error());
       },
       game_check_inputs},
      {"check_launcher_update", K::Check,
       [base_url, trust, check_options](const AppHandle& app, const J&) {
         auto r =
             check_launcher_update(base_url, LAUNCHER_VERSION, check_options, for_app(trust, app));
         return r.ok() ? Reply::success(to_json(r.value())) : Reply::failure(r.error());
       },
       [](const AppHandle&) { return std::string(); }},
      {"update_launcher", K::Async,
       [base_url, trust](const AppHandle& app, const J&) {
         auto r = update_launcher(app, base_url, {}, for_app(trust, app));
         return r.ok() ? Reply::success(nullptr) : Reply::failure(r.error());
       }},
  };
}

const CommandSpec* find_command(const CommandTable& table, const std::string& name) {
  // The pointer leads into the table itself and holds only while the table is neither changed nor
  // destroyed. With two rows of one name the first wins.
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

Result<std::string> read_string_arg(const nlohmann::json& args, const std::string& key,
                                    const std::string& command) {
  // Arguments that are an array, a text or null count as lacking the key; without the object test
  // first, `at` could throw on them.
  if (!args.is_object() || !args.contains(key))
    return fail(FailureKind::argument_missing, {command, command, key});
  const auto& v = args.at(key);
  // A key that is present with null is the wrong type, not missing: {"newPath": 5} is reported as
  // "is number", {"newPath": null} as "is null". An empty text passes.
  if (!v.is_string())
    return fail(FailureKind::argument_not_text,
                {command, key, "type must be string, but is " + std::string(v.type_name())});
  return v.get<std::string>();
}

std::string not_found_text(const std::string& command) {
  return failure_text(FailureKind::command_unknown, command);
}

std::string not_allowed_text(const std::string& command) {
  return failure_text(FailureKind::command_refused, command);
}

}  // namespace murvek::host
