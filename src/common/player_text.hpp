#pragma once

#include <string>
#include <string_view>

// Every text a player can read in a failure, in one place. A failure is a kind plus, for the
// kinds whose text ends in ": {}", a detail: the system's or a library's description, or one of
// our own reasons below.
namespace murvek {

enum class FailureKind {
  // The install folder and its files.
  folder_create,         // "Ordner erstellen fehlgeschlagen: {}"
  folder_not_absolute,   // "Installationsordner ungeeignet: kein absoluter Pfad"
  folder_noexec,         // "Installationsordner ungeeignet: … (noexec)"
  install_running,       // "Installation läuft bereits in diesem Ordner"
  temp_create,           // "Temp-Datei erstellen fehlgeschlagen: {}"
  temp_write,            // "Schreib-Fehler: {}"
  file_create,           // "Datei erstellen fehlgeschlagen: {}"
  file_write,            // "Datei schreiben fehlgeschlagen: {}"
  // Downloads.
  download_request,      // "Download fehlgeschlagen: {}"
  server_status,         // "Server-Fehler: {}"
  download_body,         // "Download-Fehler: {}"
  // The archive.
  zip_open,              // "ZIP öffnen fehlgeschlagen: {}"
  zip_read,              // "ZIP lesen fehlgeschlagen: {}"
  entry_read,            // "ZIP-Eintrag lesen fehlgeschlagen: {}"
  unpack,                // "Entpack-Fehler: {}"
  // Version checks and the launcher's own update.
  game_check,            // "Update-Check fehlgeschlagen: {}"
  launcher_check,        // "Launcher-Update-Check fehlgeschlagen: {}"
  version_read,          // "Version lesen fehlgeschlagen: {}"
  own_path,              // "Eigenen Pfad nicht gefunden: {}"
  update_script,         // "Update-Script fehlgeschlagen: {}"
  launcher_update,       // "Launcher-Update fehlgeschlagen: {}"
  // The installed game.
  no_install_path,       // "Kein Installationspfad gespeichert"
  game_start,            // "Spiel starten fehlgeschlagen: {}"
  uninstall,             // "Deinstallation fehlgeschlagen: {}"
  settings_save,         // "Einstellungen speichern fehlgeschlagen: {}"
};

// The kind's German text without its detail: the phrase before ": {}", or the whole sentence.
std::string_view failure_phrase(FailureKind kind);

// Whether the kind's text takes a detail after ": ".
bool failure_takes_detail(FailureKind kind);

// The text the page shows: "{phrase}: {detail}", or the fixed sentence.
std::string failure_text(FailureKind kind, std::string_view detail = {});

}  // namespace murvek
