#include "common/player_text.hpp"

namespace murvek {

std::string_view failure_phrase(FailureKind kind) {
  switch (kind) {
    case FailureKind::folder_create: return "Ordner erstellen fehlgeschlagen";
    case FailureKind::folder_not_absolute:
      return "Installationsordner ungeeignet: kein absoluter Pfad";
    case FailureKind::folder_noexec:
      return "Installationsordner ungeeignet: dort können keine Programme gestartet werden "
             "(noexec)";
    case FailureKind::install_running: return "Installation läuft bereits in diesem Ordner";
    case FailureKind::temp_create: return "Temp-Datei erstellen fehlgeschlagen";
    case FailureKind::temp_write: return "Schreib-Fehler";
    case FailureKind::file_create: return "Datei erstellen fehlgeschlagen";
    case FailureKind::file_write: return "Datei schreiben fehlgeschlagen";
    case FailureKind::download_request: return "Download fehlgeschlagen";
    case FailureKind::server_status: return "Server-Fehler";
    case FailureKind::download_body: return "Download-Fehler";
    case FailureKind::zip_open: return "ZIP öffnen fehlgeschlagen";
    case FailureKind::zip_read: return "ZIP lesen fehlgeschlagen";
    case FailureKind::entry_read: return "ZIP-Eintrag lesen fehlgeschlagen";
    case FailureKind::unpack: return "Entpack-Fehler";
    case FailureKind::game_check: return "Update-Check fehlgeschlagen";
    case FailureKind::launcher_check: return "Launcher-Update-Check fehlgeschlagen";
    case FailureKind::version_read: return "Version lesen fehlgeschlagen";
    case FailureKind::own_path: return "Eigenen Pfad nicht gefunden";
    case FailureKind::update_script: return "Update-Script fehlgeschlagen";
    case FailureKind::launcher_update: return "Launcher-Update fehlgeschlagen";
    case FailureKind::no_install_path: return "Kein Installationspfad gespeichert";
    case FailureKind::game_start: return "Spiel starten fehlgeschlagen";
    case FailureKind::uninstall: return "Deinstallation fehlgeschlagen";
    case FailureKind::settings_save: return "Einstellungen speichern fehlgeschlagen";
  }
  return "Interner Fehler";
}

bool failure_takes_detail(FailureKind kind) {
  switch (kind) {
    case FailureKind::folder_not_absolute:
    case FailureKind::folder_noexec:
    case FailureKind::install_running:
    case FailureKind::no_install_path: return false;
    default: return true;
  }
}

std::string failure_text(FailureKind kind, std::string_view detail) {
  std::string text(failure_phrase(kind));
  if (failure_takes_detail(kind)) {
    text += ": ";
    text += detail;
  }
  return text;
}

}  // namespace murvek
