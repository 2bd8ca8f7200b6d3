/*
 * Pins the German sentences shown to the player and the way values are put into them. Three tables
 * hold the expected form for each failure, reason and notice kind, and check_table compares them
 * with what the lookup functions return, so a changed word has to be changed here as well. The
 * remaining tests cover the steps after the lookup: parts filling the {} holes, a reason nested in
 * a failure, and a Status or Result carrying its failure kind next to the finished text. The tests
 * share only these constant tables and can run in any order.
 */
#include "common/player_text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace murvek {
namespace {

using K = FailureKind;
using R = ReasonKind;
using N = NoticeKind;

// Each table in declaration order: a kind added anywhere without its row shows up below.
const std::vector<std::pair<K, std::string_view>> kFailures = {
    {K::folder_create, "Ordner erstellen fehlgeschlagen: {}"},
    {K::folder_unsuitable, "Installationsordner ungeeignet: {}"},
    {K::install_running, "Installation läuft bereits in diesem Ordner"},
    {K::temp_create, "Temp-Datei erstellen fehlgeschlagen: {}"},
    {K::temp_write, "Schreib-Fehler: {}"},
    {K::file_create, "Datei erstellen fehlgeschlagen: {}"},
    {K::file_write, "Datei schreiben fehlgeschlagen: {}"},
    {K::download_request, "Download fehlgeschlagen: {}"},
    {K::server_status, "Server-Fehler: {}"},
    {K::download_body, "Download-Fehler: {}"},
    {K::zip_open, "ZIP öffnen fehlgeschlagen: {}"},
    {K::zip_read, "ZIP lesen fehlgeschlagen: {}"},
    {K::entry_read, "ZIP-Eintrag lesen fehlgeschlagen: {}"},
    {K::unpack, "Entpack-Fehler: {}"},
    {K::game_check, "Update-Check fehlgeschlagen: {}"},
    {K::launcher_check, "Launcher-Update-Check fehlgeschlagen: {}"},
    {K::version_read, "Version lesen fehlgeschlagen: {}"},
    {K::own_path, "Eigenen Pfad nicht gefunden: {}"},
    {K::update_script, "Update-Script fehlgeschlagen: {}"},
    {K::launcher_update, "Launcher-Update fehlgeschlagen: {}"},
    {K::no_install_path, "Kein Installationspfad gespeichert"},
    {K::game_start, "Spiel starten fehlgeschlagen: {}"},
    {K::uninstall, "Deinstallation fehlgeschlagen: {}"},
    {K::settings_save, "Einstellungen speichern fehlgeschlagen: {}"},
    {K::call_invalid, "Ungültiger Aufruf"},
    {K::call_name_unreadable, "Ungültiger Aufruf: der Befehlsname ist nicht lesbar"},
    {K::arguments_invalid, "Ungültige Argumente für Befehl {}"},
    {K::arguments_unreadable, "Ungültige Argumente für Befehl {}: {}"},
    {K::argument_missing,
     "Ungültige Argumente für Befehl {}: der Befehl {} verlangt den Schlüssel {}"},
    {K::argument_not_text, "Ungültige Argumente für Befehl {}, Schlüssel {}: {}"},
    {K::command_unknown, "Befehl {} nicht gefunden"},
    {K::command_refused, "Befehl {} ist nicht erlaubt"},
    {K::command_not_started, "Befehl {} konnte nicht gestartet werden: {}"},
    {K::command_internal, "Interner Fehler: {}"},
    {K::open_failed, "Öffnen fehlgeschlagen: {}"},
    {K::program_refused, "Programm {} ist nicht erlaubt"},
};

// Holes carry no names, so the order of the values is part of each sentence: size_mismatch takes
// the file, the size found and the size the release states, in that order. Rewording a row so that
// two values trade places means changing the arguments at its callers too, since all parts are
// plain text and a swap still compiles. Some rows are fragments meant to sit in another form's
// hole: range_short, "zu kurz", ends the range_broke sentence in the test further down.
const std::vector<std::pair<R, std::string_view>> kReasons = {
    {R::folder_not_absolute, "kein absoluter Pfad"},
    {R::folder_noexec, "dort können keine Programme gestartet werden (noexec)"},
    {R::http_client, "HTTP-Client konnte nicht erstellt werden"},
    {R::body_encoded,
     "Der Server schickt die Datei kodiert ({}), so kann sie nicht verwendet werden"},
    {R::body_short, "transfer closed with {} bytes remaining to read"},
    {R::size_mismatch, "{} ist {} Bytes groß, das signierte Release nennt {}"},
    {R::hash_mismatch, "{} stimmt nicht mit dem signierten Release überein (SHA-256 {} statt {})"},
    {R::range_status, "Der Server antwortet auf eine Bereichsanfrage mit {}"},
    {R::range_other, "Der Server schickt einen anderen Bereich ({})"},
    {R::range_encoded, "Der Server schickt den Bereich kodiert ({})"},
    {R::range_length, "Der Server kündigt eine falsche Länge an"},
    {R::file_changed, "Die Datei auf dem Server hat sich geändert ({})"},
    {R::range_too_long, "Der Server schickt mehr als den Bereich"},
    {R::range_broke, "Bereich {}-{} bricht ab: {}"},
    {R::range_short, "zu kurz"},
    {R::connection_lost, "Die Verbindung ist abgebrochen"},
    {R::no_validator, "Der Server nennt keine Version der Datei"},
    {R::no_source, "keine Quelle"},
    {R::mirror_mismatch, "{} stimmt nicht mit dem Release überein"},
    {R::file_too_large, "{} ist zu groß"},
    {R::file_cut_off, "{} kam nicht vollständig an: {}"},
    {R::file_missing, "{} fehlt auf dem Server ({})"},
    {R::manifest_what, "Das Release-Manifest"},
    {R::manifest_signature_what, "Die Signatur des Release-Manifests"},
    {R::root_what, "Die Root-Datei {}"},
    {R::root_signatures_what, "Die Signaturen der Root-Datei {}"},
    {R::key_list_what, "Die Schlüsselliste"},
    {R::key_list_signature_what, "Die Signatur der Schlüsselliste"},
    {R::game_archive_what, "Das Spielarchiv"},
    {R::launcher_file_what, "Die Launcher-Datei"},
    {R::manifest_too_deep, "Release-Manifest: zu tief verschachtelt"},
    {R::manifest_not_json, "Release-Manifest: kein gültiges JSON"},
    {R::manifest_not_object, "Release-Manifest: kein JSON-Objekt"},
    {R::manifest_unknown_format, "Release-Manifest: unbekanntes Format {}"},
    {R::manifest_field_missing, "Release-Manifest: \"{}\" fehlt"},
    {R::manifest_field_wrong, "Release-Manifest: \"{}\" ist {}"},
    {R::not_text, "kein Text"},
    {R::not_number, "keine gültige Zahl"},
    {R::not_sha256, "kein SHA-256-Wert"},
    {R::not_object, "kein Objekt"},
    {R::not_list, "keine Liste"},
    {R::not_address, "keine Adresse"},
    {R::empty, "leer"},
    {R::key_line_unknown, "kein öffentlicher Release-Schlüssel (erwartet: \"{} SCHLÜSSEL\")"},
    {R::key_not_ed25519, "der öffentliche Release-Schlüssel ist kein Ed25519-Schlüssel in Base64"},
    {R::manifest_bad_signature,
     "Die Signatur des Release-Manifests ist ungültig oder von keinem bekannten Schlüssel"},
    {R::manifest_other_key,
     "Das Release-Manifest nennt den Schlüssel {}, ist aber mit dem Schlüssel {} signiert"},
    {R::manifest_older,
     "Das Release-Manifest ist älter als das zuletzt angenommene (Folgenummer {} statt "
     "mindestens {})"},
    {R::manifest_expired, "Das Release-Manifest ist abgelaufen (gültig bis {})"},
    {R::manifest_other_name, "Das Release-Manifest nennt \"{}\" statt \"{}\""},
    {R::root_not_by_previous, "Die Root-Datei {} ist nicht von der bisherigen Root signiert"},
    {R::root_unreadable, "Die Root-Datei {} ist unlesbar"},
    {R::root_other_version, "Die Root-Datei {} nennt die Version {}"},
    {R::root_not_self_signed, "Die Root-Datei {} ist nicht von der neuen Root selbst signiert"},
    {R::key_list_bad_signature,
     "Die Signatur der Schlüsselliste ist ungültig oder nicht von der Root (Version {})"},
    {R::key_list_unreadable, "Die Schlüsselliste ist unlesbar"},
    {R::key_list_older,
     "Die Schlüsselliste ist älter als die zuletzt angenommene (Version {} statt mindestens {})"},
    {R::key_list_expired, "Die Schlüsselliste ist abgelaufen (gültig bis {})"},
    {R::key_list_missing, "Die Schlüsselliste fehlt auf dem Server (404 Not Found)"},
    {R::central_directory, "Das zentrale Verzeichnis ist nicht lesbar"},
    {R::entries_overlap, "Die Einträge {} und {} teilen sich dieselben Daten im Archiv"},
    {R::entry_without_name, "Eintrag {} hat keinen Dateinamen"},
    {R::nothing_to_unpack, "Das Archiv enthält keinen Eintrag, der entpackt werden kann"},
    {R::unpack_unknown, "unbekannte Ausnahme beim Entpacken"},
    {R::no_install_record, "Kein Installationsstand im Ordner"},
    {R::delta_too_large, "Mehr als {} % des Archivs geändert"},
    {R::temp_file, "Temp-Datei: {}"},
    {R::no_directory_at_end, "Kein zentrales Verzeichnis am Ende des Archivs"},
    {R::manifest_other_archive, "Das Manifest beschreibt ein anderes Archiv"},
    {R::entry_missing, "{} fehlt im Archiv"},
    {R::entry_unknown_method, "{} hat eine unbekannte Methode"},
    {R::entry_not_in_manifest, "{} passt nicht zum Manifest"},
    {R::entry_encrypted, "{} ist verschlüsselt"},
    {R::entry_is_folder, "{} ist im Archiv ein Ordner"},
    {R::entry_hash, "{}: SHA-256 stimmt nicht"},
    {R::entry_again_wrong, "{} stimmt auch beim zweiten Mal nicht"},
    {R::version_too_large, "Die Versionsdatei ist größer als 64 KiB"},
    {R::launcher_update_running, "Ein Launcher-Update läuft bereits"},
    {R::launcher_unchanged,
     "Keine neue Launcher-Version: die heruntergeladene Datei gleicht dem laufenden Launcher"},
    {R::not_linux_program, "die Datei ist kein Linux-Programm"},
    {R::not_64_bit, "die Datei ist kein 64-Bit-Programm"},
    {R::not_appimage, "die Datei ist kein AppImage"},
    {R::no_file_system_image, "dem AppImage fehlt sein Dateisystem-Abbild"},
    {R::file_incomplete, "die Datei ist unvollständig"},
    {R::file_incomplete_of, "die Datei ist unvollständig ({} von {} Bytes)"},
    {R::game_exit_status, "Spiel wurde sofort beendet (Status {})"},
    {R::game_exit_signal, "Spiel wurde sofort beendet (Signal {})"},
    {R::unknown_error, "unbekannter Fehler"},
};

// The comparison is exact, so spacing counts: launcher_progress has two spaces before its bracket,
// and install_incomplete ends in a line break. In crash_body the two literals are joined with
// nothing between them, so the space after "Hintergrund" must stay inside the first one.
const std::vector<std::pair<N, std::string_view>> kNotices = {
    {N::unpacking, "Wird entpackt..."},
    {N::launcher_downloading, "Launcher wird heruntergeladen..."},
    {N::launcher_installing, "Launcher wird installiert..."},
    {N::launcher_progress, "Launcher-Update: {}%  ({} MB/s)"},
    {N::crash_title, "Die Anzeige des Launchers ist mehrmals hintereinander abgestürzt."},
    {N::crash_body,
     "Sie wird in einer Minute neu geladen. Eine laufende Installation geht im Hintergrund "
     "weiter."},
    {N::crash_close, "Launcher schließen"},
    {N::crash_reload, "Jetzt neu laden"},
    {N::dialog_save, "Speichern"},
    {N::dialog_open, "Öffnen"},
    {N::install_incomplete, "Installation nicht abgeschlossen\n"},
};

// Rows in declaration order and one past the last kind answered by the fallback: together
// they show that every kind has exactly its row.
template <class Kind, class Text>
void check_table(const std::vector<std::pair<Kind, std::string_view>>& rows, Text text,
                 std::string_view fallback) {
  // Holds views, not copies; that works because the rows point at string literals, which live as
  // long as the program.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [kind, expected] = rows[i];
    // The row index doubles as the expected enum value, so the kinds must count up from 0 without
    // gaps. A kind inserted between zip_open (10) and zip_read without a row here moves zip_read
    // to 12 while its row stays at index 11; that row and all later ones then report. The first
    // one reported marks the place of the insertion.
    EXPECT_EQ(static_cast<std::size_t>(kind), i) << "row " << i << " is out of order";
    EXPECT_EQ(text(kind), expected) << "row " << i;
    // insert() returns false in .second when the sentence is already in the set. Two kinds with
    // the same words would be indistinguishable to the player, and a row copied without changing
    // its text is caught here too.
    EXPECT_TRUE(seen.insert(expected).second) << "two kinds share " << expected;
  }
  // The loop can't notice a kind appended at the end of the enum, because all existing rows still
  // match. This line does: kFailures has 36 rows with values 0 to 35, so value 36 must not be a
  // kind yet. If it is one with its own sentence, that sentence comes back instead of the
  // fallback.
  EXPECT_EQ(text(static_cast<Kind>(rows.size())), fallback) << "a kind has no row";
}

TEST(PlayerText, EveryKindHasItsText) {
  check_table(kFailures, failure_form, "Interner Fehler");
  // The fallback equals the text of the last row, unknown_error. That doesn't trip the duplicate
  // check, as the fallback is never put into the set.
  check_table(kReasons, reason_form, "unbekannter Fehler");
  // notice_text is called both with and without parts, so its bare name wouldn't give check_table
  // something callable with the kind alone; the lambda fixes the one-argument call. Called that
  // way it must return the form with its holes still open, as the launcher_progress row expects
  // "{}%". failure_text without parts differs: it empties the hole.
  check_table(
      kNotices, [](N kind) { return notice_text(kind); }, "");
}

TEST(PlayerText, HolesAreFilledInOrder) {
  // The texts are built while the table is initialised, so the loop below only compares finished
  // strings.
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // Parts go into holes from left to right, and inserted text is not searched for holes again.
  // With "{}" and "y" for the single hole of unpack, the first part lands there as it is and "y"
  // is left over; a second pass would give "Entpack-Fehler: y". In the nested case the inner call
  // finishes first: range_other takes "bytes 0-9/10", and that whole sentence becomes the one part
  // of download_body.
  const Case cases[] = {
      {"detail", failure_text(K::download_body, "Operation too slow"),
       "Download-Fehler: Operation too slow"},
      {"fixed sentence ignores parts", failure_text(K::no_install_path, "x"),
       "Kein Installationspfad gespeichert"},
      {"names, then the detail", failure_text(K::command_not_started, {"launch_game", "EAGAIN"}),
       "Befehl launch_game konnte nicht gestartet werden: EAGAIN"},
      {"a missing part leaves its hole empty", failure_text(K::zip_read),
       "ZIP lesen fehlgeschlagen: "},
      {"a part's own braces stay as they are", failure_text(K::unpack, {"{}", "y"}),
       "Entpack-Fehler: {}"},
      {"reason inside a failure",
       failure_text(K::download_body, reason_text(R::range_other, "bytes 0-9/10")),
       "Download-Fehler: Der Server schickt einen anderen Bereich (bytes 0-9/10)"},
      {"three numbers", reason_text(R::range_broke, {"0", "99", reason_form(R::range_short)}),
       "Bereich 0-99 bricht ab: zu kurz"},
      {"a status line", notice_text(N::launcher_progress, {"42", "1.5"}),
       "Launcher-Update: 42%  (1.5 MB/s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST(PlayerText, AFailureCarriesItsKind) {
  // The form of install_running can serve as the detail unchanged because it has no hole; a form
  // with one would bring its braces into the sentence.
  const Status from_table = fail(K::uninstall, failure_form(K::install_running));
  EXPECT_EQ(from_table.error(),
            "Deinstallation fehlgeschlagen: Installation läuft bereits in diesem Ordner");
  // The outer kind counts: install_running contributed only words, so code that branches on the
  // kind sees a failed uninstall.
  EXPECT_EQ(from_table.error_kind(), K::uninstall);

  // A bare reason has no kind until a caller puts it behind one.
  const Status bare = fail(R::file_incomplete);
  EXPECT_EQ(bare.error(), "die Datei ist unvollständig");
  // Having no kind must differ from having the first one, since folder_create has the value 0.
  EXPECT_FALSE(bare.error_kind());

  // Passed on whole, a failure keeps its kind.
  const Result<int> passed = from_table.failure();
  // Taking failure() instead of the text from error() lets the kind cross from a Status to a
  // Result of another value type. A caller that rebuilt the error from its words would lose it.
  EXPECT_EQ(passed.error_kind(), K::uninstall);
}

}  // namespace
}  // namespace murvek
