"""End-to-end flows of the real launcher against the local download server, driven through
WebKitWebDriver under the test display.   flows.py FLOW CONFIG_JSON"""

import json
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zipfile

from harness import World, free_port, on_wayland, read, repack_zip, unpack_zip, write
from webdriver import Session, WebDriverError, wait_until

PROGRESS_STATUS = re.compile(r"^\d+\.\d / \d+\.\d MB — \d+\.\d MB/s$")
LAUNCHER_PROGRESS = re.compile(r"^Launcher-Update: \d+%  \(\d+\.\d MB/s\)$")


def settings_text(path, version):
    """settings.json exactly as the launcher writes it."""
    return ('{\n  "install_path": ' + json.dumps(path, ensure_ascii=False) +
            ',\n  "installed_version": ' + json.dumps(version) + '\n}')


def install_earlier_version(w, version="0.1.0"):
    """An installation the launcher made on an earlier day."""
    folder = os.path.join(w.documents, "Murvek Games", "MurvekLite")
    archive = os.path.join(w.root, f"MurvekLite-{version}.zip")
    repack_zip(w.config["zip"], archive, version)
    unpack_zip(archive, folder)
    write(w.settings, settings_text(folder, version))
    return folder


def state_of(session):
    return session.texts("action-btn", "status-text", "progress-text", "card-version",
                         "version-info")


def watch_download(w, session, shot_name=None):
    """Samples the page until the download ends; returns the samples seen while downloading."""
    samples, shot_taken = [], shot_name is None
    deadline = time.monotonic() + 90
    while time.monotonic() < deadline:
        button, status, progress, _, _ = state_of(session)
        if button == "SPIELEN":
            return samples
        if button == "LÄDT...":
            samples.append((status, progress))
            percent = int(progress.rstrip("%"))
            if not shot_taken and 20 <= percent <= 80:
                w.shot(session, shot_name)
                shot_taken = True
        time.sleep(0.05)
    raise AssertionError(f"download did not finish; last samples {samples[-3:]}")


def check_progress_seen(samples):
    assert samples, "the page never showed the download"
    percents = [int(p.rstrip("%")) for _, p in samples]
    assert any(0 < p < 100 for p in percents), percents
    assert percents == sorted(percents), f"progress went backwards: {percents}"
    shown = [s for s, _ in samples if PROGRESS_STATUS.match(s)]
    assert shown, f"no progress status text among {sorted(set(s for s, _ in samples))}"


def flow_first_install_and_play(w):
    w.publish(version="0.1.0")
    w.start_server(rate_limit=2_000_000)  # the 8 MB archive takes about four seconds
    s = w.open_launcher()
    assert state_of(s)[:2] == ["INSTALLIEREN", "Spiel nicht installiert"], state_of(s)
    assert not os.path.exists(w.settings)
    w.shot(s, "not-installed")

    # The player picks a new folder in the native chooser by typing it, as a person would.
    s.click("#action-btn")
    chooser = wait_until("the folder chooser", lambda: w.find_windows("Installationsort wählen"),
                         timeout=20)
    target = os.path.join(w.documents, "Spiele", "Murvek Lite")
    os.makedirs(os.path.dirname(target))
    w.xdotool("windowfocus", "--sync", chooser[0])
    w.xdotool("key", "--clearmodifiers", "ctrl+l")
    w.xdotool("type", "--delay", "10", target)
    time.sleep(0.3)  # let the entry draw the text for the screenshot
    w.screen_shot("folder-chooser")
    w.xdotool("key", "Return")

    samples = watch_download(w, s, "downloading")
    check_progress_seen(samples)
    short = "...Dokumente/Spiele/Murvek Lite"
    wait_until("the ready state", lambda: state_of(s) == [
        "SPIELEN", "Spiel bereit", "100%", "v0.1.0 Alpha", f"Launcher v0.1.2 — {short}"])
    w.shot(s, "ready")

    assert read(w.settings, "rb").decode() == settings_text(target, "0.1.0")
    game = os.path.join(target, "MurvekLite.x86_64")
    assert stat.S_IMODE(os.stat(game).st_mode) == 0o755, oct(os.stat(game).st_mode)
    assert read(os.path.join(target, "version.txt")) == "0.1.0\n"
    assert os.path.getsize(os.path.join(target, "MurvekLite_Data", "demo.pak")) > 1_000_000
    assert not os.path.exists(os.path.join(target, "_download_temp.zip"))

    # SPIELEN starts the game without waiting for it; the launcher stays.
    s.click("#action-btn")
    wait_until("the launching state",
               lambda: state_of(s)[:2] == ["STARTET...", "Spiel wird gestartet..."], timeout=5)
    starts = wait_until("the game to start", w.game_starts, timeout=20)
    assert len(starts) == 1, starts
    assert starts[0]["cwd"] == w.work, starts  # the launcher's own folder, not the game's
    assert starts[0]["version"] == "0.1.0", starts
    assert starts[0]["fds"] == "0,1,2", starts  # none of the launcher's own
    wait_until("the game window", lambda: w.find_windows("Murvek Lite \\(Demo\\)"), timeout=20)
    time.sleep(0.5)  # its first frame
    w.screen_shot("game-running", s)
    wait_until("the launcher back to ready after a launch",
               lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"], timeout=10)
    assert w.launcher_running()
    assert int(starts[0]["pid"]) in w.processes_running(game)
    os.kill(int(starts[0]["pid"]), signal.SIGTERM)

    # A game that cannot run on this system ends at once; the player is told, and the rest
    # of what it said is kept.
    os.rename(game, game + ".real")
    write(game, "#!/bin/sh\necho 'error while loading shared libraries: libdemo.so.1' >&2\n"
                "exit 127\n")
    os.chmod(game, 0o755)
    s.click("#action-btn")
    failed = ["SPIELEN", "Fehler: Spiel wurde sofort beendet (Status 127)"]
    wait_until("the failed start", lambda: state_of(s)[:2] == failed, timeout=10)
    time.sleep(3.5)
    assert state_of(s)[:2] == failed, state_of(s)
    log = os.path.join(os.path.dirname(w.settings), "game-start.log")
    assert read(log) == ("Spiel wurde sofort beendet (Status 127)\n"
                         "error while loading shared libraries: libdemo.so.1\n"), read(log)
    os.rename(game + ".real", game)


def publish_repacked(w, version):
    """Publishes the demo game repacked as `version`; answers the archive's path."""
    archive = os.path.join(w.root, f"MurvekLite-{version}.zip")
    repack_zip(w.config["zip"], archive, version)
    w.publish(version=version, archive=archive)
    return archive


def flow_game_update(w):
    folder = install_earlier_version(w, "0.1.0")
    write(os.path.join(folder, "savegame.dat"), "level 3\n")
    publish_repacked(w, "0.2.0")
    w.start_server(rate_limit=4_000_000)

    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[:2] == ["AKTUALISIEREN", "Update verfügbar"])
    assert state_of(s)[3] == "v0.1.0 Alpha"
    w.shot(s, "update-available")

    s.click("#action-btn")  # no chooser: the update goes into the recorded folder
    check_progress_seen(watch_download(w, s))
    wait_until("the updated game", lambda: state_of(s)[:4] == [
        "SPIELEN", "Spiel bereit", "100%", "v0.2.0 Alpha"])
    assert read(w.settings, "rb").decode() == settings_text(folder, "0.2.0")
    assert read(os.path.join(folder, "version.txt")) == "0.2.0\n"
    assert read(os.path.join(folder, "savegame.dat")) == "level 3\n"  # not in the archive: kept
    assert not w.find_windows("Installationsort wählen")

    # Next start: the same version on both sides, so nothing is offered.
    s.close_window()
    assert w.exit_status() == 0
    s = w.open_launcher()
    wait_until("ready after the restart",
               lambda: state_of(s)[:4] == ["SPIELEN", "Spiel bereit", "0%", "v0.2.0 Alpha"])


def flow_delta_update(w):
    """An update that changes one file fetches about that file: the page's progress counts the
    planned bytes, not the archive's."""
    folder = install_earlier_version(w, "0.1.0")
    write(os.path.join(folder, "savegame.dat"), "level 3\n")
    second = publish_repacked(w, "0.2.0")
    w.sign_for_ranges()
    w.start_server(rate_limit=1_500_000)

    # The first update has no record of what is installed: the whole archive, which leaves one.
    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[0] == "AKTUALISIEREN")
    s.click("#action-btn")
    wait_until("the first update", lambda: state_of(s)[:4] == [
        "SPIELEN", "Spiel bereit", "100%", "v0.2.0 Alpha"])
    s.close_window()
    assert w.exit_status() == 0

    # The next release adds one 3 MB file.
    third = os.path.join(w.root, "MurvekLite-0.3.0.zip")
    patch = os.urandom(3_000_000)
    with zipfile.ZipFile(second) as src, zipfile.ZipFile(third, "w") as out:
        for info in src.infolist():
            data = b"0.3.0\n" if info.filename == "version.txt" else src.read(info)
            out.writestr(info, data, compress_type=info.compress_type)
        out.writestr("data/patch.bin", patch, compress_type=zipfile.ZIP_STORED)
    w.publish(version="0.3.0", archive=third)
    w.sign_for_ranges()

    s = w.open_launcher()
    wait_until("the second update offer", lambda: state_of(s)[0] == "AKTUALISIEREN")
    s.click("#action-btn")
    samples = watch_download(w, s, "delta-update")
    check_progress_seen(samples)
    totals = {float(m.group(1)) for m in
              (re.match(r"^\d+\.\d / (\d+\.\d) MB", st) for st, _ in samples) if m}
    archive_mb = os.path.getsize(third) / 1e6
    assert totals and max(totals) < archive_mb / 2, (totals, archive_mb)
    assert min(totals) >= 3.0, totals  # the new file, at least
    wait_until("the updated game", lambda: state_of(s)[:4] == [
        "SPIELEN", "Spiel bereit", "100%", "v0.3.0 Alpha"])
    assert read(os.path.join(folder, "data", "patch.bin"), "rb") == patch
    assert read(os.path.join(folder, "version.txt")) == "0.3.0\n"
    assert read(os.path.join(folder, "savegame.dat")) == "level 3\n"


def flow_close_during_download(w):
    folder = install_earlier_version(w, "0.1.0")
    before = read(w.settings, "rb")
    w.publish(version="0.2.0")
    w.start_server(rate_limit=300_000)  # slow: the download is still running when we close
    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[0] == "AKTUALISIEREN")
    s.click("#action-btn")
    wait_until("download progress", lambda: state_of(s)[0] == "LÄDT..." and
               PROGRESS_STATUS.match(state_of(s)[1]))
    s.close_window()
    assert w.exit_status(timeout=15) == 0
    assert read(w.settings, "rb") == before
    # The archive is unpacked as it arrives, never stored whole: what came is in the staging
    # folder, which the next install goes on from.
    assert os.path.isdir(os.path.join(folder, "_download_staging"))
    partial = os.path.join(folder, "_download_temp.zip")
    if os.path.exists(partial):
        assert os.stat(partial).st_blocks * 512 < os.path.getsize(w.config["zip"])
    assert not w.processes_running(w.launcher)


def flow_self_update(w):
    next_version = w.config["next_version"]
    w.publish(launcher_version=next_version, appimage=w.config["next_launcher"])
    w.start_server(rate_limit=8_000_000)
    old_bytes = read(w.launcher, "rb")
    new_bytes = read(w.config["next_launcher"], "rb")
    assert old_bytes != new_bytes

    s = w.open_launcher()
    seen = []
    try:
        while w.launcher_running():
            text = s.text("status-text")
            if not seen or seen[-1] != text:
                seen.append(text)
            time.sleep(0.03)
    except (WebDriverError, OSError):
        pass  # the page went with its process
    assert w.exit_status() == 0
    percents = [int(t.split()[1].rstrip("%")) for t in seen if LAUNCHER_PROGRESS.match(t)]
    assert percents and percents == sorted(percents), seen

    # The script replaces the file and starts it in the launcher's place.
    wait_until("the replaced launcher file", lambda: read(w.launcher, "rb") == new_bytes,
               timeout=20)
    assert os.access(w.launcher, os.X_OK)
    restarted = wait_until("the restarted launcher", lambda: w.processes_running(w.launcher),
                           timeout=20)
    s2 = w.attach(read(os.path.join(w.state, "inspector")).strip())
    w.wait_first_state(s2)
    wait_until("the new version line",
               lambda: s2.text("version-info") == f"Launcher v{next_version} — Korrin Games")
    assert state_of(s2)[:2] == ["INSTALLIEREN", "Spiel nicht installiert"]
    w.shot(s2, "self-updated")
    w.screen_shot("self-updated-screen", s2)
    # Same version on both sides now: it stays instead of updating again.
    time.sleep(1)
    assert w.processes_running(w.launcher) == restarted
    s2.close_window()
    wait_until("the restarted launcher to end", lambda: not w.processes_running(w.launcher),
               timeout=15)


def tree_of(folder):
    """Every file under `folder` with its bytes."""
    return {os.path.relpath(os.path.join(d, f), folder): read(os.path.join(d, f), "rb")
            for d, _, files in os.walk(folder) for f in files}


def skip_unless_signed(w):
    if not w.signed:
        print(f"{w.name}: skipped, the launcher was built without release keys")
        sys.exit(77)


def flow_tampered_archive(w):
    """An update whose archive was changed after signing is refused before anything is
    unpacked; the page names it, nothing of the download stays and the game still starts."""
    skip_unless_signed(w)
    folder = install_earlier_version(w, "0.1.0")
    settings_before = read(w.settings, "rb")
    files_before = tree_of(folder)
    publish_repacked(w, "0.2.0")
    w.tamper("MurvekLite_linux.zip")
    w.start_server()

    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[:2] == ["AKTUALISIEREN", "Update verfügbar"])
    s.click("#action-btn")
    wait_until("the refusal", lambda: s.text("status-text").startswith(
        "Fehler: Download-Fehler: Das Spielarchiv stimmt nicht mit dem signierten Release "
        "überein"), timeout=60)
    w.shot(s, "tampered-archive")
    assert read(w.settings, "rb") == settings_before
    assert tree_of(folder) == files_before
    s.close_window()
    assert w.exit_status() == 0

    # The release put right (a new signature, a higher sequence): the game plays as before.
    w.publish(version="0.1.0")
    s = w.open_launcher()
    wait_until("ready", lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"])
    s.click("#action-btn")
    wait_until("the game to start", w.game_starts, timeout=20)


def flow_tampered_appimage(w):
    """A self-update whose AppImage was changed after signing is refused: the page says nothing
    of it, the launcher's file stays, nothing new is started and the installed game still
    starts."""
    skip_unless_signed(w)
    install_earlier_version(w, "0.1.0")
    w.publish(launcher_version=w.config["next_version"], appimage=w.config["next_launcher"])
    w.tamper("MurvekLauncher_linux.AppImage")
    w.start_server(rate_limit=8_000_000)  # the page shows its state before the refusal comes
    bin_before = sorted(os.listdir(os.path.dirname(w.launcher)))
    old_bytes = read(w.launcher, "rb")

    s = w.open_launcher()
    shown, changed = [], [time.monotonic()]

    def refused():
        shown.append(s.text("status-text"))
        if shown[-1] != "Spiel bereit":
            changed[0] = time.monotonic()
        downloading = any(t.startswith("Launcher-Update: ") for t in shown)
        # Progress comes many times a second; a second of the ready text means it has ended.
        return downloading and time.monotonic() - changed[0] > 1

    try:
        wait_until("the self-update to come and go", refused, timeout=60, interval=0.02)
    except AssertionError as e:
        raise AssertionError(f"{e}; last shown {shown[-3:]}") from None
    assert not [t for t in shown if "Fehler" in t], sorted(set(shown))
    w.shot(s, "tampered-appimage")
    assert read(w.launcher, "rb") == old_bytes
    assert sorted(os.listdir(os.path.dirname(w.launcher))) == bin_before
    assert len(w.processes_running(w.launcher)) == 1
    assert state_of(s)[0] == "SPIELEN"
    s.click("#action-btn")
    wait_until("the game to start", w.game_starts, timeout=20)


def flow_reload_during_install(w):
    folder = install_earlier_version(w, "0.1.0")
    write(os.path.join(folder, "savegame.dat"), "level 3\n")
    publish_repacked(w, "0.2.0")
    w.start_server(rate_limit=1_000_000)
    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[0] == "AKTUALISIEREN")
    s.click("#action-btn")
    wait_until("download progress", lambda: state_of(s)[0] == "LÄDT..." and
               PROGRESS_STATUS.match(state_of(s)[1]))
    # A reload while the install runs: the new page follows the running install to its end.
    s.execute("setTimeout(() => location.reload(), 0); return null;")
    wait_until("the reloaded page", lambda: s.execute(
        "return document.readyState === 'complete' && !!document.getElementById('action-btn');"))
    wait_until("the reloaded page following the download",
               lambda: state_of(s)[0] == "LÄDT..." and PROGRESS_STATUS.match(state_of(s)[1]))
    wait_until("the updated game", lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"],
               timeout=60)
    wait_until("the new version on the card", lambda: state_of(s)[3] == "v0.2.0 Alpha")
    assert read(w.settings, "rb").decode() == settings_text(folder, "0.2.0")
    assert read(os.path.join(folder, "version.txt")) == "0.2.0\n"
    assert read(os.path.join(folder, "savegame.dat")) == "level 3\n"
    assert not os.path.exists(os.path.join(folder, "_install_incomplete"))


def flow_second_launcher(w):
    folder = install_earlier_version(w, "0.1.0")
    publish_repacked(w, "0.2.0")
    w.start_server(rate_limit=1_000_000)
    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[0] == "AKTUALISIEREN")
    s.click("#action-btn")
    wait_until("download progress", lambda: state_of(s)[0] == "LÄDT...")

    # The player starts the launcher a second time and clicks the same offer there.
    inspector = f"127.0.0.1:{free_port()}"
    second = subprocess.Popen([w.launcher], cwd=w.work, start_new_session=True,
                              env={**w.environment(), "WEBKIT_INSPECTOR_SERVER": inspector},
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    w.groups.append(second)
    s2 = w.attach(inspector)
    w.wait_first_state(s2)
    wait_until("the offer in the second launcher", lambda: state_of(s2)[0] == "AKTUALISIEREN")
    s2.click("#action-btn")
    wait_until("the refusal", lambda: state_of(s2)[1] ==
               "Fehler: Installation läuft bereits in diesem Ordner", timeout=15)

    wait_until("the first launcher's install", lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"],
               timeout=60)
    assert read(w.settings, "rb").decode() == settings_text(folder, "0.2.0")
    assert read(os.path.join(folder, "version.txt")) == "0.2.0\n"


def web_processes(launcher_pid):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            status = read(f"/proc/{pid}/status")
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        ppid = re.search(r"^PPid:\s+(\d+)$", status, re.M)
        if ppid and int(ppid.group(1)) == launcher_pid and exe.endswith("WebKitWebProcess"):
            found.append(int(pid))
    return found


def flow_web_process_crash(w):
    install_earlier_version(w, "0.1.0")
    w.publish(version="0.1.0")
    w.start_server()
    s = w.open_launcher()
    wait_until("the ready state", lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"])
    launcher = w.processes_running(w.launcher)
    assert len(launcher) == 1, launcher
    crashed = web_processes(launcher[0])
    assert len(crashed) == 1, crashed
    os.kill(crashed[0], signal.SIGKILL)
    # The driver's session ends with the web process it drove; a new one sees the reloaded page.
    wait_until("a new web process", lambda: web_processes(launcher[0]) not in ([], crashed),
               timeout=30, interval=0.2)
    s = w.attach(read(os.path.join(w.state, "inspector")).strip())
    seen = {}

    def back():
        seen["web processes"] = web_processes(launcher[0])
        try:
            seen["state"] = state_of(s)
        except WebDriverError as e:
            seen["state"] = f"driver: {e}"
            return False
        return (seen["web processes"] not in ([], crashed) and
                seen["state"][:4] == ["SPIELEN", "Spiel bereit", "0%", "v0.1.0 Alpha"])

    try:
        wait_until("the page back with its state", back, timeout=30, interval=0.2)
    except AssertionError as e:
        raise AssertionError(f"{e}; last seen {seen}") from None
    assert w.launcher_running()


def dead_listener(port):
    """A server that never answers: it listens on the port, but its one-place accept queue is
    full and never emptied, so every further connection attempt is dropped unanswered, as on a
    dead link."""
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("::", port))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    time.sleep(0.2)
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.settimeout(1.5)
    try:
        probe.connect(("127.0.0.1", port))
        raise AssertionError("the dead listener still accepts connections")
    except socket.timeout:
        pass
    finally:
        probe.close()
    return [listener, *fillers]


def started_at(pid):
    """When process `pid` started, on the monotonic clock of time.monotonic()."""
    ticks = int(read(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()[19])
    since_boot = time.clock_gettime(time.CLOCK_BOOTTIME) - ticks / os.sysconf("SC_CLK_TCK")
    return time.monotonic() - since_boot


def flow_unreachable_server(w):
    install_earlier_version(w, "0.1.0")
    w.ca_file = os.path.join(w.root, "no-server-ca.pem")  # no server, so no CA either
    sockets = dead_listener(w.config["port"])
    try:
        url = w.start_driver()
        s = Session(url, {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": w.wrapper, "args": []}}})
        w.sessions.append(s)
        launcher = wait_until("the launcher", lambda: w.processes_running(w.launcher))
        start = started_at(launcher[0])
        wait_until("the page", lambda: s.execute(
            "const a = document.getElementById('app'); return !!a && !a.hidden;"), timeout=5)
        assert state_of(s)[0] == "LADEN...", state_of(s)
        assert s.execute("return document.getElementById('action-btn')"
                         ".getAttribute('aria-disabled');") == "true"
        # A click before the first state is known does nothing.
        s.click("#action-btn")
        wait_until("the installed game offered", lambda: state_of(s)[0] != "LADEN...",
                   timeout=15)
        shown = time.monotonic() - start
        assert state_of(s)[:4] == ["SPIELEN", "Spiel bereit", "0%", "v0.1.0 Alpha"], state_of(s)
        assert shown < 10, f"SPIELEN after {shown:.1f} s"
        print(f"SPIELEN {shown:.1f} s after the launcher started")
        assert not w.find_windows("Installationsort wählen")
        assert not os.path.exists(os.path.join(w.documents, "Murvek Games", "MurvekLite",
                                               "_download_temp.zip"))
    finally:
        for sock in sockets:
            sock.close()


def flow_install_fails_after_reload_and_crash(w):
    folder = install_earlier_version(w, "0.1.0")
    publish_repacked(w, "0.2.0")
    server = w.start_server(rate_limit=500_000)
    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[0] == "AKTUALISIEREN")
    s.click("#action-btn")
    wait_until("download progress", lambda: state_of(s)[0] == "LÄDT..." and
               PROGRESS_STATUS.match(state_of(s)[1]))

    # Uninstalling the folder the install holds is refused and takes nothing away.
    refused = s.execute("return window.murvek.call('uninstall_game')"
                        ".then(() => 'removed', (e) => String(e));")
    assert refused == "Deinstallation fehlgeschlagen: Installation läuft bereits in diesem Ordner", \
        refused
    assert read(os.path.join(folder, "version.txt")) == "0.1.0\n"
    assert read(w.settings, "rb").decode() == settings_text(folder, "0.1.0")

    s.execute("setTimeout(() => location.reload(), 0); return null;")
    wait_until("the reloaded page", lambda: s.execute(
        "return document.readyState === 'complete' && !!document.getElementById('action-btn');"))
    wait_until("the reloaded page following the download",
               lambda: state_of(s)[0] == "LÄDT..." and PROGRESS_STATUS.match(state_of(s)[1]))
    assert state_of(s)[3] == "v0.1.0 Alpha", state_of(s)

    launcher = w.processes_running(w.launcher)
    crashed = web_processes(launcher[0])
    assert len(crashed) == 1, crashed
    os.kill(crashed[0], signal.SIGKILL)
    wait_until("a new web process", lambda: web_processes(launcher[0]) not in ([], crashed),
               timeout=30, interval=0.2)
    s = w.attach(read(os.path.join(w.state, "inspector")).strip())
    wait_until("the restarted page following the download",
               lambda: state_of(s)[0] == "LÄDT..." and PROGRESS_STATUS.match(state_of(s)[1]))

    # The server goes away: the install fails, and the page that never saw it start says so.
    os.killpg(server.pid, signal.SIGKILL)
    server.wait()
    wait_until("the failure", lambda: state_of(s)[0] == "AKTUALISIEREN", timeout=60)
    status = state_of(s)[1]
    assert status.startswith("Fehler: "), status
    assert status != "Fehler: Installation läuft bereits in diesem Ordner", status
    print(f"shown after the server went: {status}")
    assert read(w.settings, "rb").decode() == settings_text(folder, "0.1.0")
    assert w.launcher_running()


def flow_download_server(w):
    """The server's CA is made once and kept: a client that trusts it still can after a restart,
    for both names the base URL may use; only the served folder's own files are reachable."""
    w.publish(version="0.3.0")
    write(os.path.join(w.root, "secret.txt"), "not served\n")

    def fetch(ca_pem, host, name):
        context = ssl.create_default_context(cadata=ca_pem)
        url = f"https://{host}:{w.config['port']}/downloads/{name}"
        try:
            with urllib.request.urlopen(url, context=context, timeout=10) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    server = w.start_server()
    ca = read(w.ca_file)
    for host in ("localhost", "127.0.0.1"):
        assert fetch(ca, host, "version.txt") == (200, b"0.3.0\n")
    assert fetch(ca, "localhost", "MurvekLite_linux.zip")[1] == read(w.config["zip"], "rb")
    for name in ("..%2Fsecret.txt", "../secret.txt", "nothing.txt"):
        assert fetch(ca, "localhost", name)[0] == 404, name
    os.killpg(server.pid, signal.SIGTERM)
    assert server.wait(timeout=10) == 0
    w.groups.remove(server)

    w.start_server()
    assert read(w.ca_file) == ca
    assert fetch(ca, "localhost", "version.txt") == (200, b"0.3.0\n")
    # A CA it did not issue from is not trusted: verification stays on.
    other = os.path.join(w.root, "other-ca.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", other + ".key", "-out", other,
                    "-days", "1", "-subj", "/CN=Other CA"], check=True, capture_output=True)
    try:
        fetch(read(other), "localhost", "version.txt")
    except urllib.error.URLError as e:
        assert isinstance(e.reason, ssl.SSLCertVerificationError), e
    else:
        raise AssertionError("a foreign CA was accepted")


def flow_nginx_site(w):
    """What the site file promises on top of plain serving: lengths, ranges, validators, no
    compression, cache rules per file, and nothing served but the four files and the signed
    manifest."""
    assert w.server == "nginx", "run with --server=nginx"
    w.publish(version="0.3.0")
    write(os.path.join(w.served, "MurvekLite_linux.zip.partial"), "half an upload\n")
    w.start_server()
    context = ssl.create_default_context(cafile=w.ca_file)

    def get(name, **headers):
        url = f"https://localhost:{w.config['port']}/downloads/{name}"
        request = urllib.request.Request(url, headers=headers)
        try:
            with urllib.request.urlopen(request, context=context, timeout=10) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    zsync_bytes = b"zsync: 0.6.2\nURL: MurvekLauncher_linux.AppImage\n\n"
    write(os.path.join(w.served, "MurvekLauncher_linux.AppImage.zsync"), zsync_bytes, "wb")
    zip_bytes = read(w.config["zip"], "rb")
    signed = [(name, read(os.path.join(w.served, name), "rb"), "no-store")
              for name in ("release.json", "release.json.sig") if w.signed]
    for name, body, cache in (
            *signed,
            ("MurvekLauncher_linux.AppImage.zsync", zsync_bytes,
             "public, max-age=0, must-revalidate"),
            ("version.txt", b"0.3.0\n", "no-store"),
            ("launcher-version.txt", (w.config["launcher_version"] + "\n").encode(), "no-store"),
            ("MurvekLite_linux.zip", zip_bytes, "public, max-age=0, must-revalidate"),
            ("MurvekLauncher_linux.AppImage", read(w.config["launcher"], "rb"),
             "public, max-age=0, must-revalidate")):
        status, headers, got = get(name, **{"Accept-Encoding": "gzip, br"})
        assert (status, got) == (200, body), (name, status)
        assert headers["Content-Length"] == str(len(body)), (name, headers)
        assert headers.get("Content-Encoding") is None, (name, headers)
        assert headers["Cache-Control"] == cache, (name, headers)
        etag = headers["ETag"]
        assert etag, (name, headers)
        assert get(name, **{"If-None-Match": etag})[0] == 304, name
    assert get("version.txt")[1]["Content-Type"] == "text/plain; charset=utf-8"
    status, headers, got = get("MurvekLite_linux.zip", Range="bytes=100-199")
    assert (status, got) == (206, zip_bytes[100:200]), status
    assert headers["Content-Range"] == f"bytes 100-199/{len(zip_bytes)}", headers
    for name in ("MurvekLite_linux.zip.partial", "", "../harness.py", "nothing.txt"):
        assert get(name)[0] == 404, name


def flow_rotated_root(w):
    """The root rotated once and the built-in release key revoked: a game update and a
    self-update signed with the revoked key are refused without a word, the game still plays;
    the same launcher takes the release once it is signed with the key now in force."""
    root_key = w.config.get("root_key")
    if not root_key or not w.signed:
        print(f"{w.name}: skipped, the launcher was built without a root and release keys")
        sys.exit(77)
    publish = w.config["publish"]
    keys = os.path.join(w.root, "keys")
    for command in (["root-keygen", "--out", os.path.join(keys, "root2")],
                    ["keygen", "--out", os.path.join(keys, "b")]):
        subprocess.run([publish, *command], check=True, capture_output=True)
    root2 = os.path.join(keys, "root2", "root-signing.key")
    subprocess.run([publish, "rotate-root", "--root-key", root_key, "--new-root-key", root2,
                    "--version", "2", w.served], check=True, capture_output=True)
    subprocess.run([publish, "delegate", "--root-key", root2, "--version", "1", "--release-key",
                    os.path.join(keys, "b", "release-signing.pub"), w.served], check=True,
                   capture_output=True)
    folder = install_earlier_version(w, "0.1.0")
    files_before = tree_of(folder)
    # Signed with the build's own key, which the list no longer names.
    archive = os.path.join(w.root, "MurvekLite-0.2.0.zip")
    repack_zip(w.config["zip"], archive, "0.2.0")
    w.publish(version="0.2.0", archive=archive, launcher_version=w.config["next_version"],
              appimage=w.config["next_launcher"])
    w.start_server()
    old_bytes = read(w.launcher, "rb")

    s = w.open_launcher()
    wait_until("the installed game", lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"])
    time.sleep(2)  # both checks answered: nothing is offered, nothing replaced
    assert state_of(s)[:2] == ["SPIELEN", "Spiel bereit"]
    assert read(w.launcher, "rb") == old_bytes
    assert len(w.processes_running(w.launcher)) == 1
    assert tree_of(folder) == files_before
    trust = json.loads(read(os.path.join(w.data, "example.korrin-games.murvek-launcher",
                                         "release-root.json")))
    assert trust["keys_version"] == 1 and '"version": 2' in trust["root"], trust
    w.shot(s, "rotated-root-refused")
    s.close_window()
    assert w.exit_status() == 0

    # The publisher signs with the key in force: the same launcher updates the game.
    w.publish(version="0.2.0", archive=archive)
    w.sign(os.path.join(keys, "b", "release-signing.key"))
    s = w.open_launcher()
    wait_until("the update offer", lambda: state_of(s)[:2] == ["AKTUALISIEREN", "Update verfügbar"])
    s.click("#action-btn")
    wait_until("the updated game", lambda: state_of(s)[:2] == ["SPIELEN", "Spiel bereit"],
               timeout=60)
    assert read(os.path.join(folder, "version.txt")) == "0.2.0\n"
    s.click("#action-btn")
    wait_until("the game to start", w.game_starts, timeout=20)


FLOWS = {name[len("flow_"):]: f for name, f in globals().items() if name.startswith("flow_")}
# The flows that need no folder chooser, which tests drive by typing into it through X.
WAYLAND_FLOWS = ("game_update", "close_during_download", "self_update")


def main():
    args = sys.argv[1:]
    wayland = "--wayland" in args
    args = [a for a in args if a != "--wayland"]
    server = "ours"
    if args and args[-1] in ("--server=ours", "--server=nginx"):
        server = args.pop().split("=", 1)[1]
    if len(args) != 2 or args[0] not in FLOWS:
        sys.exit(f"usage: flows.py {{{'|'.join(FLOWS)}}} CONFIG_JSON [--server=nginx] [--wayland]")
    if wayland and not on_wayland():
        print("skipped: needs a Wayland compositor and no X display (tools/test.sh runs weston)")
        sys.exit(77)
    if wayland and args[0] not in WAYLAND_FLOWS:
        sys.exit(f"{args[0]} needs the folder chooser, which only X lets a test type into")
    if args[0] not in ("download_server", "nginx_site") and not (
            os.environ.get("DISPLAY") or on_wayland()):
        sys.exit("the end-to-end tests need a display (tools/test.sh starts Xvfb)")
    with open(args[1]) as f:
        config = json.load(f)
    world = World(config, args[0], server)
    try:
        FLOWS[args[0]](world)
    except BaseException:
        for name in ("server.log", "nginx/error.log", "state/launcher.stderr"):
            path = os.path.join(world.root, name)
            if os.path.exists(path):
                print(f"--- {name}\n{read(path)[-4000:]}", file=sys.stderr)
        raise
    finally:
        world.close()
    print(f"{args[0]}: passed ({server} server, {'Wayland' if wayland else 'X11'})")


if __name__ == "__main__":
    main()
