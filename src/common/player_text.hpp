#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// Every German text a player can meet from the native side, in one place. A text is a form with
// "{}" holes, filled in order: a failure's holes take names and, at the end, the detail (the
// system's or a library's description, or one of our own reasons); a reason's holes take the
// names and numbers it speaks of.
namespace murvek {

enum class FailureKind {
  // The install folder and its files.
  folder_create,
  folder_unsuitable,
  install_running,
  temp_create,
  temp_write,
  file_create,
  file_write,
  // Downloads: the request, the server's answer, the body and what it must be.
  download_request,
  server_status,
  download_body,
  // The archive.
  zip_open,
  zip_read,
  entry_read,
  unpack,
  // Version checks and the launcher's own update.
  game_check,
  launcher_check,
  version_read,
  own_path,
  update_script,
  launcher_update,
  // The installed game and the settings.
  no_install_path,
  game_start,
  uninstall,
  settings_save,
  // The bridge between page and native code.
  call_invalid,
  call_name_unreadable,
  arguments_invalid,
  arguments_unreadable,
  argument_missing,
  argument_not_text,
  command_unknown,
  command_refused,
  command_not_started,
  command_internal,
  open_failed,
  program_refused,
};

// Our own reasons, the details of the failures above.
enum class ReasonKind {
  // The install folder.
  folder_not_absolute,
  folder_noexec,
  // A download's answer and body.
  http_client,
  body_encoded,
  body_short,
  size_mismatch,
  hash_mismatch,
  range_status,
  range_other,
  range_encoded,
  range_length,
  file_changed,
  range_too_long,
  range_broke,
  range_short,
  connection_lost,
  no_validator,
  no_source,
  mirror_mismatch,
  // The signed release: fetching its files, the signature refusals, the key-list refusals.
  file_too_large,
  file_cut_off,
  file_missing,
  manifest_what,
  manifest_signature_what,
  root_what,
  root_signatures_what,
  key_list_what,
  key_list_signature_what,
  game_archive_what,
  launcher_file_what,
  manifest_too_deep,
  manifest_not_json,
  manifest_not_object,
  manifest_unknown_format,
  manifest_field_missing,
  manifest_field_wrong,
  not_text,
  not_number,
  not_sha256,
  not_object,
  not_list,
  not_address,
  empty,
  key_line_unknown,
  key_not_ed25519,
  manifest_bad_signature,
  manifest_other_key,
  manifest_older,
  manifest_expired,
  manifest_other_name,
  root_not_by_previous,
  root_unreadable,
  root_other_version,
  root_not_self_signed,
  key_list_bad_signature,
  key_list_unreadable,
  key_list_older,
  key_list_expired,
  key_list_missing,
  // The archive and the delta update.
  central_directory,
  entries_overlap,
  entry_without_name,
  nothing_to_unpack,
  unpack_unknown,
  // Why an update in place falls back to the whole download (not shown to the player).
  no_install_record,
  delta_too_large,
  temp_file,
  no_directory_at_end,
  manifest_other_archive,
  entry_missing,
  entry_unknown_method,
  entry_not_in_manifest,
  entry_encrypted,
  entry_is_folder,
  entry_hash,
  entry_again_wrong,
  // Version files and the launcher's own file.
  version_too_large,
  launcher_update_running,
  launcher_unchanged,
  not_linux_program,
  not_64_bit,
  not_appimage,
  no_file_system_image,
  file_incomplete,
  file_incomplete_of,
  // The game.
  game_exit_status,
  game_exit_signal,
  // The desktop.
  unknown_error,
};

// Texts that are not failures: status lines, the window's own notice and dialogs, the marker.
enum class NoticeKind {
  unpacking,
  launcher_downloading,
  launcher_installing,
  launcher_progress,
  crash_title,
  crash_body,
  crash_close,
  crash_reload,
  dialog_save,
  dialog_open,
  install_incomplete,
};

std::string_view failure_form(FailureKind kind);
std::string_view reason_form(ReasonKind kind);
std::string_view notice_text(NoticeKind kind);

// The form with its holes filled by `parts` in order; a hole without a part stays empty.
std::string failure_text(FailureKind kind, std::initializer_list<std::string_view> parts = {});
std::string failure_text(FailureKind kind, std::string_view detail);
std::string reason_text(ReasonKind kind, std::initializer_list<std::string_view> parts = {});
std::string reason_text(ReasonKind kind, std::string_view part);
std::string notice_text(NoticeKind kind, std::initializer_list<std::string_view> parts);

}  // namespace murvek
