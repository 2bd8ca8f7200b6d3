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
  folder_create,      // "Ordner erstellen fehlgeschlagen: {}"
  folder_unsuitable,  // "Installationsordner ungeeignet: {}"
  install_running,    // "Installation läuft bereits in diesem Ordner"
  temp_create,        // "Temp-Datei erstellen fehlgeschlagen: {}"
  temp_write,         // "Schreib-Fehler: {}"
  file_create,        // "Datei erstellen fehlgeschlagen: {}"
  file_write,         // "Datei schreiben fehlgeschlagen: {}"
  // Downloads: the request, the server's answer, the body and what it must be.
  download_request,  // "Download fehlgeschlagen: {}"
  server_status,     // "Server-Fehler: {}"
  download_body,     // "Download-Fehler: {}"
  // The archive.
  zip_open,    // "ZIP öffnen fehlgeschlagen: {}"
  zip_read,    // "ZIP lesen fehlgeschlagen: {}"
  entry_read,  // "ZIP-Eintrag lesen fehlgeschlagen: {}"
  unpack,      // "Entpack-Fehler: {}"
  // Version checks and the launcher's own update.
  game_check,       // "Update-Check fehlgeschlagen: {}"
  launcher_check,   // "Launcher-Update-Check fehlgeschlagen: {}"
  version_read,     // "Version lesen fehlgeschlagen: {}"
  own_path,         // "Eigenen Pfad nicht gefunden: {}"
  update_script,    // "Update-Script fehlgeschlagen: {}"
  launcher_update,  // "Launcher-Update fehlgeschlagen: {}"
  // The installed game and the settings.
  no_install_path,  // "Kein Installationspfad gespeichert"
  game_start,       // "Spiel starten fehlgeschlagen: {}"
  uninstall,        // "Deinstallation fehlgeschlagen: {}"
  settings_save,    // "Einstellungen speichern fehlgeschlagen: {}"
  // The bridge between page and native code.
  call_invalid,          // "Ungültiger Aufruf"
  call_name_unreadable,  // "Ungültiger Aufruf: der Befehlsname ist nicht lesbar"
  arguments_invalid,     // "Ungültige Argumente für Befehl {}"
  arguments_unreadable,  // "Ungültige Argumente für Befehl {}: {}"
  argument_missing,      // "Ungültige Argumente für Befehl {}: der Befehl {} verlangt den ..."
  argument_not_text,     // "Ungültige Argumente für Befehl {}, Schlüssel {}: {}"
  command_unknown,       // "Befehl {} nicht gefunden"
  command_refused,       // "Befehl {} ist nicht erlaubt"
  command_not_started,   // "Befehl {} konnte nicht gestartet werden: {}"
  command_internal,      // "Interner Fehler: {}"
  open_failed,           // "Öffnen fehlgeschlagen: {}"
  program_refused,       // "Programm {} ist nicht erlaubt"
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
  nothing_to_unpack,
  unpack_unknown,
  // Why an update in place falls back to the whole download (not shown to the player).
  no_install_record,
  delta_too_large,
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
  launcher_progress,
  launcher_update_running,
  launcher_unchanged,
  not_linux_program,
  not_64_bit,
  not_appimage,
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
  unpacking,             // "Wird entpackt..."
  launcher_downloading,  // "Launcher wird heruntergeladen..."
  launcher_installing,   // "Launcher wird installiert..."
  crash_title,
  crash_body,
  crash_close,
  crash_reload,
  dialog_save,
  dialog_open,
  install_incomplete,  // the marker file's content
};

std::string_view failure_form(FailureKind kind);
std::string_view reason_form(ReasonKind kind);
std::string_view notice_text(NoticeKind kind);

// The form with its holes filled by `parts` in order; a hole without a part stays empty.
std::string failure_text(FailureKind kind, std::initializer_list<std::string_view> parts = {});
std::string failure_text(FailureKind kind, std::string_view detail);
std::string reason_text(ReasonKind kind, std::initializer_list<std::string_view> parts = {});
std::string reason_text(ReasonKind kind, std::string_view part);

}  // namespace murvek
