/*
 * Turns a kind into the German wording a player sees and puts the details into it. The switches
 * map a kind to a form, a string literal whose view stays valid for the whole run. The text
 * functions look up that form and pass it to one shared routine, which copies form and parts into
 * a new string, so the result depends on neither. Nothing is kept between calls. The order of the
 * holes in a form is a contract with the callers: moving or adding one changes which part lands
 * where, and the compiler will not notice.
 */
#include "common/player_text.hpp"

namespace murvek {

// No default in these switches: a kind without its text does not build.
std::string_view failure_form(FailureKind kind) {
  using K = FailureKind;
  switch (kind) {
    case K::folder_create:
      return "Ordner erstellen fehlgeschlagen: {}";
    case K::folder_unsuitable:
      return "Installationsordner ungeeignet: {}";
    case K::install_running:
      // There is no hole here, so a part passed with this kind is dropped silently.
      return "Installation läuft bereits in diesem Ordner";
    case K::temp_create:
      return "Temp-Datei erstellen fehlgeschlagen: {}";
    case K::temp_write:
      return "Schreib-Fehler: {}";
    case K::file_create:
      return "Datei erstellen fehlgeschlagen: {}";
    case K::file_write:
      return "Datei schreiben fehlgeschlagen: {}";
    case K::download_request:
      return "Download fehlgeschlagen: {}";
    case K::server_status:
      return "Server-Fehler: {}";
    case K::download_body:
      return "Download-Fehler: {}";
    case K::zip_open:
      return "ZIP öffnen fehlgeschlagen: {}";
    case K::zip_read:
      return "ZIP lesen fehlgeschlagen: {}";
    case K::entry_read:
      return "ZIP-Eintrag lesen fehlgeschlagen: {}";
    case K::unpack:
      return "Entpack-Fehler: {}";
    case K::game_check:
      return "Update-Check fehlgeschlagen: {}";
    case K::launcher_check:
      return "Launcher-Update-Check fehlgeschlagen: {}";
    case K::version_read:
      return "Version lesen fehlgeschlagen: {}";
    case K::own_path:
      return "Eigenen Pfad nicht gefunden: {}";
    case K::update_script:
      return "Update-Script fehlgeschlagen: {}";
    case K::launcher_update:
      return "Launcher-Update fehlgeschlagen: {}";
    case K::no_install_path:
      return "Kein Installationspfad gespeichert";
    case K::game_start:
      return "Spiel starten fehlgeschlagen: {}";
    case K::uninstall:
      return "Deinstallation fehlgeschlagen: {}";
    case K::settings_save:
      return "Einstellungen speichern fehlgeschlagen: {}";
    case K::call_invalid:
      return "Ungültiger Aufruf";
    case K::call_name_unreadable:
      return "Ungültiger Aufruf: der Befehlsname ist nicht lesbar";
    case K::arguments_invalid:
      return "Ungültige Argumente für Befehl {}";
    case K::arguments_unreadable:
      // The command's name comes first, then the detail. The form of `arguments_invalid` has the
      // first hole alone, so a detail handed to that kind would be lost.
      return "Ungültige Argumente für Befehl {}: {}";
    case K::argument_missing:
      // The command's name is needed twice, because holes are filled by position: {"x", "x", "k"}
      // gives "Befehl x: der Befehl x verlangt den Schlüssel k". With {"x", "k"} the key would
      // land in the second hole and the last would stay empty.
      return "Ungültige Argumente für Befehl {}: der Befehl {} verlangt den Schlüssel {}";
    case K::argument_not_text:
      return "Ungültige Argumente für Befehl {}, Schlüssel {}: {}";
    case K::command_unknown:
      return "Befehl {} nicht gefunden";
    case K::command_refused:
      return "Befehl {} ist nicht erlaubt";
    case K::command_not_started:
      return "Befehl {} konnte nicht gestartet werden: {}";
    case K::command_internal:
      return "Interner Fehler: {}";
    case K::open_failed:
      return "Öffnen fehlgeschlagen: {}";
    case K::program_refused:
      return "Programm {} ist nicht erlaubt";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Without this line
  // such a call would run off the end of the function, which is undefined.
  return "Interner Fehler";
}

// Many of these forms are fragments in lower case, because they continue a failure's form after
// its colon: "Installationsordner ungeeignet: kein absoluter Pfad". Keep that reading when
// changing one.
std::string_view reason_form(ReasonKind kind) {
  using R = ReasonKind;
  switch (kind) {
    case R::folder_not_absolute:
      return "kein absoluter Pfad";
    case R::folder_noexec:
      return "dort können keine Programme gestartet werden (noexec)";
    case R::http_client:
      return "HTTP-Client konnte nicht erstellt werden";
    case R::body_encoded:
      return "Der Server schickt die Datei kodiert ({}), so kann sie nicht verwendet werden";
    // The transport's own words for a body cut short, kept for a break we find ourselves.
    case R::body_short:
      return "transfer closed with {} bytes remaining to read";
    case R::size_mismatch:
      // Order of the parts: the name, the size found, the size the signed release gives. Swapping
      // the two numbers still yields a plausible sentence, so check the order at the call.
      return "{} ist {} Bytes groß, das signierte Release nennt {}";
    case R::hash_mismatch:
      // As with the sizes, the value found comes before the expected one.
      return "{} stimmt nicht mit dem signierten Release überein (SHA-256 {} statt {})";
    case R::range_status:
      return "Der Server antwortet auf eine Bereichsanfrage mit {}";
    case R::range_other:
      return "Der Server schickt einen anderen Bereich ({})";
    case R::range_encoded:
      return "Der Server schickt den Bereich kodiert ({})";
    case R::range_length:
      return "Der Server kündigt eine falsche Länge an";
    case R::file_changed:
      return "Die Datei auf dem Server hat sich geändert ({})";
    case R::range_too_long:
      return "Der Server schickt mehr als den Bereich";
    case R::range_broke:
      // The numbers are the first and last byte, both included, as in a Range header. The
      // half-open range [0, 1024) is passed as "0" and "1023" and reads "Bereich 0-1023 bricht ab:
      // ...".
      return "Bereich {}-{} bricht ab: {}";
    case R::range_short:
      // Serves as the last part of `range_broke` when the transport left no message of its own.
      return "zu kurz";
    case R::connection_lost:
      return "Die Verbindung ist abgebrochen";
    case R::no_validator:
      return "Der Server nennt keine Version der Datei";
    case R::no_source:
      return "keine Quelle";
    case R::mirror_mismatch:
      return "{} stimmt nicht mit dem Release überein";
    case R::file_too_large:
      return "{} ist zu groß";
    case R::file_cut_off:
      return "{} kam nicht vollständig an: {}";
    case R::file_missing:
      return "{} fehlt auf dem Server ({})";
    case R::manifest_what:
      // This and the following names have no verb: they are meant to be the first part of a form
      // such as `file_too_large`, giving "Das Spielarchiv ist zu groß". They need their capital
      // letter because they open the sentence.
      return "Das Release-Manifest";
    case R::manifest_signature_what:
      return "Die Signatur des Release-Manifests";
    case R::root_what:
      // Has a hole of its own, so it must be filled before it is passed on as a part. Inserted
      // text is not searched again, and an unfilled "{}" would reach the player.
      return "Die Root-Datei {}";
    case R::root_signatures_what:
      return "Die Signaturen der Root-Datei {}";
    case R::key_list_what:
      return "Die Schlüsselliste";
    case R::key_list_signature_what:
      return "Die Signatur der Schlüsselliste";
    case R::game_archive_what:
      return "Das Spielarchiv";
    case R::launcher_file_what:
      return "Die Launcher-Datei";
    case R::manifest_too_deep:
      return "Release-Manifest: zu tief verschachtelt";
    case R::manifest_not_json:
      return "Release-Manifest: kein gültiges JSON";
    case R::manifest_not_object:
      return "Release-Manifest: kein JSON-Objekt";
    case R::manifest_unknown_format:
      return "Release-Manifest: unbekanntes Format {}";
    case R::manifest_field_missing:
      return "Release-Manifest: \"{}\" fehlt";
    case R::manifest_field_wrong:
      // The second part has to read on after "ist", like the short reasons from `not_text` to
      // `empty`: "\"size\" ist keine gültige Zahl".
      return "Release-Manifest: \"{}\" ist {}";
    case R::not_text:
      return "kein Text";
    case R::not_number:
      return "keine gültige Zahl";
    case R::not_sha256:
      return "kein SHA-256-Wert";
    case R::not_object:
      return "kein Objekt";
    case R::not_list:
      return "keine Liste";
    case R::not_address:
      return "keine Adresse";
    case R::empty:
      return "leer";
    case R::key_line_unknown:
      // Only "{}" is replaced. The word SCHLÜSSEL stays in the text and shows the reader where the
      // key belongs.
      return "kein öffentlicher Release-Schlüssel (erwartet: \"{} SCHLÜSSEL\")";
    case R::key_not_ed25519:
      return "der öffentliche Release-Schlüssel ist kein Ed25519-Schlüssel in Base64";
    case R::manifest_bad_signature:
      return "Die Signatur des Release-Manifests ist ungültig oder von keinem bekannten Schlüssel";
    case R::manifest_other_key:
      // First the key the manifest names, then the key that signed it.
      return "Das Release-Manifest nennt den Schlüssel {}, ist aber mit dem Schlüssel {} signiert";
    case R::manifest_older:
      // The two literals join into one form. The number received comes first, then the lowest one
      // accepted: {"4", "7"} gives "Folgenummer 4 statt mindestens 7".
      return "Das Release-Manifest ist älter als das zuletzt angenommene (Folgenummer {} statt "
             "mindestens {})";
    case R::manifest_expired:
      return "Das Release-Manifest ist abgelaufen (gültig bis {})";
    case R::manifest_other_name:
      return "Das Release-Manifest nennt \"{}\" statt \"{}\"";
    case R::root_not_by_previous:
      return "Die Root-Datei {} ist nicht von der bisherigen Root signiert";
    case R::root_unreadable:
      return "Die Root-Datei {} ist unlesbar";
    case R::root_other_version:
      return "Die Root-Datei {} nennt die Version {}";
    case R::root_not_self_signed:
      return "Die Root-Datei {} ist nicht von der neuen Root selbst signiert";
    case R::key_list_bad_signature:
      return "Die Signatur der Schlüsselliste ist ungültig oder nicht von der Root (Version {})";
    case R::key_list_unreadable:
      return "Die Schlüsselliste ist unlesbar";
    case R::key_list_older:
      return "Die Schlüsselliste ist älter als die zuletzt angenommene (Version {} statt "
             "mindestens {})";
    case R::key_list_expired:
      return "Die Schlüsselliste ist abgelaufen (gültig bis {})";
    case R::key_list_missing:
      // The status is written out here, unlike in `file_missing`, so this kind fits a 404 answer
      // and no other.
      return "Die Schlüsselliste fehlt auf dem Server (404 Not Found)";
    case R::central_directory:
      return "Das zentrale Verzeichnis ist nicht lesbar";
    case R::entries_overlap:
      return "Die Einträge {} und {} teilen sich dieselben Daten im Archiv";
    case R::entry_without_name:
      return "Eintrag {} hat keinen Dateinamen";
    case R::nothing_to_unpack:
      return "Das Archiv enthält keinen Eintrag, der entpackt werden kann";
    case R::unpack_unknown:
      return "unbekannte Ausnahme beim Entpacken";
    case R::no_install_record:
      return "Kein Installationsstand im Ordner";
    case R::delta_too_large:
      return "Mehr als {} % des Archivs geändert";
    case R::temp_file:
      return "Temp-Datei: {}";
    case R::no_directory_at_end:
      return "Kein zentrales Verzeichnis am Ende des Archivs";
    case R::entry_missing:
      return "{} fehlt im Archiv";
    case R::entry_unknown_method:
      return "{} hat eine unbekannte Methode";
    case R::manifest_other_archive:
      return "Das Manifest beschreibt ein anderes Archiv";
    case R::entry_not_in_manifest:
      return "{} passt nicht zum Manifest";
    case R::entry_encrypted:
      return "{} ist verschlüsselt";
    case R::entry_is_folder:
      return "{} ist im Archiv ein Ordner";
    case R::entry_hash:
      return "{}: SHA-256 stimmt nicht";
    case R::entry_again_wrong:
      return "{} stimmt auch beim zweiten Mal nicht";
    case R::version_too_large:
      // The limit is part of the wording, not a hole. A change to the size that is checked must be
      // repeated here.
      return "Die Versionsdatei ist größer als 64 KiB";
    case R::launcher_update_running:
      return "Ein Launcher-Update läuft bereits";
    case R::launcher_unchanged:
      return "Keine neue Launcher-Version: die heruntergeladene Datei gleicht dem laufenden "
             "Launcher";
    case R::not_linux_program:
      return "die Datei ist kein Linux-Programm";
    case R::not_64_bit:
      return "die Datei ist kein 64-Bit-Programm";
    case R::not_appimage:
      return "die Datei ist kein AppImage";
    case R::no_file_system_image:
      return "dem AppImage fehlt sein Dateisystem-Abbild";
    case R::file_incomplete:
      return "die Datei ist unvollständig";
    case R::file_incomplete_of:
      // Bytes present first, then the full size.
      return "die Datei ist unvollständig ({} von {} Bytes)";
    case R::game_exit_status:
      return "Spiel wurde sofort beendet (Status {})";
    case R::game_exit_signal:
      return "Spiel wurde sofort beendet (Signal {})";
    case R::unknown_error:
      return "unbekannter Fehler";
  }
  // The same words as `unknown_error`, so a value outside the enumerators still gives a readable
  // detail.
  return "unbekannter Fehler";
}

std::string_view notice_text(NoticeKind kind) {
  using N = NoticeKind;
  switch (kind) {
    case N::unpacking:
      return "Wird entpackt...";
    case N::launcher_downloading:
      return "Launcher wird heruntergeladen...";
    case N::launcher_installing:
      return "Launcher wird installiert...";
    case N::launcher_progress:
      // Both signs are ordinary text to the filling routine, which looks for "{}" alone: {"42",
      // "3.1"} gives "Launcher-Update: 42%  (3.1 MB/s)". The overload without parts returns this
      // form with its braces still in it.
      return "Launcher-Update: {}%  ({} MB/s)";
    case N::crash_title:
      return "Die Anzeige des Launchers ist mehrmals hintereinander abgestürzt.";
    case N::crash_body:
      return "Sie wird in einer Minute neu geladen. Eine laufende Installation geht im Hintergrund "
             "weiter.";
    case N::crash_close:
      return "Launcher schließen";
    case N::crash_reload:
      return "Jetzt neu laden";
    case N::dialog_save:
      return "Speichern";
    case N::dialog_open:
      return "Öffnen";
    case N::install_incomplete:
      // The newline belongs to the text. Code that writes or compares it has to count that byte
      // too.
      return "Installation nicht abgeschlossen\n";
  }
  // A value outside the enumerators gives an empty text here, not an error message, since notices
  // are not failures.
  return "";
}

namespace {

// Fills the holes one by one; a part's own "{}" is never read as a hole.
std::string fill(std::string_view form, std::initializer_list<std::string_view> parts) {
  std::string text;
  // Spare room for the parts, to avoid repeated growth. It is no limit: longer parts make the
  // string grow.
  text.reserve(form.size() + 64);
  const std::string_view* part = parts.begin();
  for (std::size_t at = 0;;) {
    const std::size_t hole = form.find("{}", at);
    if (hole == std::string_view::npos) {
      // After a hole at the very end, `at` equals the form's size. `substr` accepts that and
      // returns an empty view, so "Server-Fehler: {}" needs no special case. Parts still unused at
      // this point are ignored.
      text += form.substr(at);
      return text;
    }
    text += form.substr(at, hole - at);
    // With no part left, the hole vanishes and the text around it closes up, so too few parts
    // never read past the list.
    if (part != parts.end()) text += *part++;
    // `at` counts in the form, not in the growing text, which is why inserted braces are not seen.
    // In "Befehl {} nicht gefunden" the hole is at 7 and the search goes on at 9.
    at = hole + 2;
  }
}

}  // namespace

std::string failure_text(FailureKind kind, std::initializer_list<std::string_view> parts) {
  return fill(failure_form(kind), parts);
}

// Shortcut for one detail, which may itself be the result of `reason_text`: a temporary string
// lives until the call is over, and its bytes are copied by then. In a form with several holes the
// detail takes the first one.
std::string failure_text(FailureKind kind, std::string_view detail) {
  return fill(failure_form(kind), {detail});
}

std::string reason_text(ReasonKind kind, std::initializer_list<std::string_view> parts) {
  return fill(reason_form(kind), parts);
}

std::string reason_text(ReasonKind kind, std::string_view part) {
  return fill(reason_form(kind), {part});
}

// The inner call has one argument and so picks the overload that returns the bare form. In the
// header `parts` has no default here, because with one a call with the kind alone would be
// ambiguous.
std::string notice_text(NoticeKind kind, std::initializer_list<std::string_view> parts) {
  return fill(notice_text(kind), parts);
}

}  // namespace murvek
