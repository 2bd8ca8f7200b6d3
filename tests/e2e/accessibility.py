"""What a screen reader learns from the real launcher: its AT-SPI tree in each state, the events
of a download, and the folder chooser on small and scaled screens. Run inside dbus-run-session
(the accessibility bus needs a session bus) with the system's python3-pyatspi.
    accessibility.py FLOW CONFIG_JSON"""

import json
import os
import signal
import subprocess
import sys
import time

import pyatspi
from gi.repository import Gio, GLib

from harness import World, read, repack_zip
from webdriver import wait_until

APP_NAME = "example.korrin-games.murvek-launcher"
CHOOSER_TITLE = "Installationsort wählen"
# Every name the launcher's focusable objects may carry, per state: German words the page shows.
BUTTON_NAMES = {"INSTALLIEREN", "SPIELEN", "AKTUALISIEREN", "LÄDT...", "STARTET...", "LADEN..."}
WINDOW_NAMES = {"Murvek Launcher"}
# Objects the toolkits make around the page: they take focus for scrolling and carry no text
# of ours (WebKit's scroll area names itself nothing).
CONTAINER_ROLES = {"scroll pane", "filler", "frame", "application"}


def pump(seconds=0.0):
    """Lets the accessibility events in: pyatspi delivers them from GLib's main context."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.iteration(False):
            pass
        if time.monotonic() >= end:
            return
        time.sleep(0.01)


def attributes(acc):
    try:
        return dict(a.split(":", 1) for a in acc.getAttributes() if ":" in a)
    except GLib.GError:  # an object that went away meanwhile
        return {}


def states(acc):
    s = acc.getState()
    return {name for name in ("focusable", "enabled", "sensitive", "focused", "showing")
            if s.contains(getattr(pyatspi, "STATE_" + name.upper()))}


def text_of(acc):
    try:
        return acc.queryText().getText(0, -1)
    except NotImplementedError:
        return ""


def value_of(acc):
    v = acc.queryValue()
    return v.currentValue, v.minimumValue, v.maximumValue


def walk(acc):
    """The object and all below it; parts of the tree that go away meanwhile are left out."""
    yield acc
    try:
        children = [acc.getChildAtIndex(i) for i in range(acc.childCount)]
    except GLib.GError:
        return
    for child in children:
        if child is not None:
            yield from walk(child)


class Reader:
    """The launcher as a screen reader sees it, and the events it hears."""

    def __init__(self):
        self.pid = None  # of the launcher to read
        self.events = []  # (type, role, element id), read when the event came
        pyatspi.Registry.registerEventListener(
            self.heard, "object:property-change:accessible-value",
            "object:value-changed", "object:text-changed", "object:children-changed",
            "object:state-changed:sensitive", "object:announcement")

    def heard(self, event):
        try:
            self.events.append((event.type, event.source.getRoleName(),
                                attributes(event.source).get("id")))
        except GLib.GError:
            self.events.append((event.type, None, None))

    def app(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                # A launcher that has ended may stay listed a while: the one running now.
                if app is None or app.name != APP_NAME or app.get_process_id() != self.pid:
                    continue
            except GLib.GError:
                continue
            app.clearCache()
            return app
        return None

    def objects(self):
        app = self.app()
        return list(walk(app)) if app else []

    def by_id(self, element_id):
        for acc in self.objects():
            if attributes(acc).get("id") == element_id:
                return acc
        return None

    def wait_button(self, name, timeout=30):
        seen = []

        def shown():
            pump()
            try:
                button = self.by_id("action-btn")
                seen[:] = [button.name if button is not None else None]
                return button if button is not None and button.name == name else None
            except GLib.GError:  # the page was still being built
                return None
        try:
            return wait_until(f"the button {name}", shown, timeout=timeout)
        except AssertionError as e:
            raise AssertionError(f"{e}; it shows {seen}") from None

    def status(self):
        status = self.by_id("status-text")
        assert status is not None, "no status line in the tree"
        return status

    def check_tree(self, button_name, status_text):
        """One state as heard: named focusable objects, the status line with its text, the
        version line and the news as text, and the button's state."""
        objects = self.objects()
        for acc in objects:
            role = acc.getRoleName()
            if "focusable" not in states(acc) or role in CONTAINER_ROLES:
                continue
            assert role and role != "unknown", f"a focusable object without a role: {acc}"
            assert acc.name in BUTTON_NAMES | WINDOW_NAMES, f"{role} is named {acc.name!r}"
        status = self.status()
        assert status.getRoleName() == "status bar", status.getRoleName()
        assert text_of(status).startswith(status_text), text_of(status)
        texts = {text_of(acc) for acc in objects}
        assert any(t.startswith("Launcher") for t in texts), "no version line"
        assert any(t.startswith("Murvek: Telgard Alpha") for t in texts), "no news"
        assert {"NEWS", "AKTIV", "COMING SOON"} <= texts, texts
        button = self.by_id("action-btn")
        assert button.getRoleName() == "push button"
        return button


def launcher_env(w, extra=None):
    env = w.environment()
    del env["NO_AT_BRIDGE"]
    env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
    env.update(extra or {})
    return env


def start_launcher(w, reader, extra_env=None):
    log = open(os.path.join(w.state, "launcher.stderr"), "a")
    proc = subprocess.Popen([w.launcher], stdout=log, stderr=subprocess.STDOUT, cwd=w.work,
                            env=launcher_env(w, extra_env), start_new_session=True)
    w.groups.append(proc)
    reader.pid = proc.pid
    return proc


def stop_launcher(proc):
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(timeout=10)


def accessibility_on(w):
    """The desktop's switch that assistive technology is wanted, and its bus."""
    env = {**os.environ, "XDG_CONFIG_HOME": os.path.join(w.root, "config")}
    subprocess.run(["gsettings", "set", "org.gnome.desktop.interface", "toolkit-accessibility",
                    "true"], check=True, env=env)
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    w.groups.append(bus)
    time.sleep(0.5)


def launcher_window(w):
    return wait_until("the launcher window", lambda: w.find_windows("Murvek Launcher"),
                      timeout=20)[0]


def choose_folder_by_keyboard(w, target):
    chooser = wait_until("the folder chooser", lambda: w.find_windows(CHOOSER_TITLE), timeout=20)
    w.xdotool("windowfocus", "--sync", chooser[0])
    w.xdotool("key", "--clearmodifiers", "ctrl+l")
    w.xdotool("type", "--delay", "10", target)
    time.sleep(0.3)
    w.xdotool("key", "Return")


def focus_button_by_keyboard(w, reader):
    """Tab until the action button has the focus, as a player without a mouse does."""
    w.xdotool("windowfocus", "--sync", launcher_window(w))
    for _ in range(10):
        pump(0.2)
        if "focused" in states(reader.by_id("action-btn")):
            return
        w.xdotool("key", "Tab")
    raise AssertionError("Tab never reached the action button")


def flow_tree(w):
    """Not installed, downloading, installed and a failed update, all installed by keyboard."""
    accessibility_on(w)
    w.publish(version="0.1.0")
    server = w.start_server(rate_limit=2_000_000)  # about four seconds of progress
    reader = Reader()
    proc = start_launcher(w, reader)

    button = reader.wait_button("INSTALLIEREN")
    button = reader.check_tree("INSTALLIEREN", "Spiel nicht installiert")
    assert {"enabled", "sensitive", "focusable"} <= states(button), states(button)
    assert reader.status().getAttributes().count("live:polite") == 1

    target = os.path.join(w.documents, "Spiele", "Murvek Lite")
    os.makedirs(os.path.dirname(target))
    focus_button_by_keyboard(w, reader)
    w.xdotool("key", "Return")
    choose_folder_by_keyboard(w, target)

    button = reader.wait_button("LÄDT...")
    del reader.events[:]
    seen_values, described = [], False

    # The button and the bar stay the same objects while the download runs; only the status
    # line's children come and go, so they are found once and then only read.
    found = {}
    disabled_seen = []

    def role_of(acc):
        try:
            return acc.getRoleName()
        except GLib.GError:
            return None

    def sample():
        """One look at the download; "done" once it has ended."""
        nonlocal described
        if "button" not in found:
            found["button"] = reader.by_id("action-btn")
        button = found["button"]
        if button is not None:
            button.clearCache()  # its name and states as they are now
        if button is not None and button.name == "SPIELEN":
            return "done"
        if "bar" not in found:
            found["bar"] = next(
                (a for a in reader.objects() if role_of(a) == "progress bar"), None)
        bar = found["bar"]
        if bar is None:
            del found["bar"]
            return None
        current, low, high = value_of(bar)
        assert (low, high) == (0, 100), (low, high)
        seen_values.append(current)
        assert bar.name == "Download-Fortschritt", bar.name
        # The MB line is the bar's description while it counts.
        described = described or any(
            r.getRelationType() == pyatspi.RELATION_DESCRIBED_BY
            and " MB — " in text_of(r.getTarget(0)) for r in bar.getRelationSet())
        # States first, then the name: a button still named LÄDT... was so when read.
        button.clearCache()
        now = states(button)
        button.clearCache()
        if button.name == "LÄDT...":
            assert now & {"enabled", "sensitive"} == set(), now
            disabled_seen.append(now)

    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        pump(0.1)
        try:
            if sample() == "done":
                break
        except (GLib.GError, NotImplementedError):  # replaced while read: find it anew
            found.clear()
    assert seen_values and max(seen_values) > min(seen_values), seen_values
    assert described, "the progress bar never carried the MB text as its description"
    assert disabled_seen, "the grey button was never read during the download"
    value_events = [e for e in reader.events if e[1] == "progress bar" and e[0].startswith(
        ("object:property-change:accessible-value", "object:value-changed"))]
    assert len(value_events) >= 2, f"no progress events among {reader.events}"
    # A live region speaks what is added to it.
    announced = [e for e in reader.events if e[2] == "status-text" and e[0].startswith(
        ("object:children-changed:add", "object:text-changed:insert"))]
    assert len(announced) >= 2, f"the status line announced nothing: {reader.events[-20:]}"

    reader.wait_button("SPIELEN")
    pump(0.5)
    button = reader.check_tree("SPIELEN", "Spiel bereit")
    assert {"enabled", "sensitive"} <= states(button), states(button)
    assert not [a for a in reader.objects() if a.getRoleName() == "progress bar"]

    # Enter on SPIELEN with the bridge on: once this ended the launcher.
    focus_button_by_keyboard(w, reader)
    w.xdotool("key", "Return")
    wait_until("the game to start", w.game_starts, timeout=20)
    reader.wait_button("SPIELEN", timeout=15)
    assert proc.poll() is None, f"the launcher ended with {proc.returncode}"
    stop_launcher(proc)

    # An update that cannot be fetched, the server gone after offering it: the error is
    # announced at once.
    archive = os.path.join(w.root, "MurvekLite-0.2.0.zip")
    repack_zip(w.config["zip"], archive, "0.2.0")
    w.publish(version="0.2.0", archive=archive)
    proc = start_launcher(w, reader)
    reader.wait_button("AKTUALISIEREN")
    reader.check_tree("AKTUALISIEREN", "Update verfügbar")
    os.killpg(server.pid, signal.SIGTERM)
    server.wait(timeout=10)
    focus_button_by_keyboard(w, reader)
    w.xdotool("key", "Return")

    def failed():
        pump(0.1)
        status = reader.status()
        return status if text_of(status).startswith("Fehler: ") else None
    try:
        status = wait_until("the failure", failed, timeout=60)
    except AssertionError as e:
        raise AssertionError(f"{e}; the status reads {text_of(reader.status())!r}") from None
    assert "live:assertive" in status.getAttributes(), status.getAttributes()
    button = reader.check_tree("AKTUALISIEREN", "Fehler: ")
    assert {"enabled", "sensitive"} <= states(button), states(button)
    assert proc.poll() is None, f"the launcher ended with {proc.returncode}"
    stop_launcher(proc)


# (screen name, Xvfb screen, GDK_SCALE)
SCREENS = [("1024x600", "1024x600x24", 1), ("1280x800", "1280x800x24", 1),
           ("2560x1600@2", "2560x1600x24", 2)]


def own_display(w, screen):
    """A private Xvfb of the given size; answers its DISPLAY."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_end)
    w.groups.append(proc)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    assert number, "Xvfb did not start"
    return ":" + number


def flow_chooser_fits(w):
    """At each screen the chooser opens wholly inside it: frame, title and both buttons."""
    accessibility_on(w)
    w.publish(version="0.1.0")
    w.start_server()
    reader = Reader()
    outer_display = os.environ["DISPLAY"]
    for name, screen, scale in SCREENS:
        display = own_display(w, screen)
        os.environ["DISPLAY"] = display  # for xdotool and import through the harness
        try:
            proc = start_launcher(w, reader, {"DISPLAY": display, "GDK_SCALE": str(scale)})
            button = reader.wait_button("INSTALLIEREN")
            button.queryAction().doAction(0)
            chooser = wait_until("the folder chooser", lambda: w.find_windows(CHOOSER_TITLE),
                                 timeout=20)[0]
            time.sleep(0.5)  # its first frame, and any resize after it
            geometry = dict(line.split("=", 1) for line in w.xdotool(
                "getwindowgeometry", "--shell", chooser).split())
            x, y = int(geometry["X"]), int(geometry["Y"])
            width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
            screen_w, screen_h = (int(v) for v in screen.split("x")[:2])
            w.screen_shot(f"folder-chooser-{name}")
            assert x >= 0 and y >= 0 and x + width <= screen_w and y + height <= screen_h, (
                f"{name}: the chooser at {x},{y} {width}×{height} leaves the screen")
            # Its buttons, as the reader finds them, lie inside the screen too (logical pixels).
            pump(0.5)
            dialog = next(a for a in reader.objects()
                          if a.getRoleName() == "file chooser" or a.name == CHOOSER_TITLE)
            buttons = [a for a in walk(dialog) if a.getRoleName() == "push button"
                       and "showing" in states(a)]
            assert buttons, f"{name}: the chooser shows no buttons"
            for b in buttons:
                box = b.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                assert box.x >= 0 and box.y >= 0, (name, b.name, box)
                assert box.x + box.width <= screen_w / scale, (name, b.name, box)
                assert box.y + box.height <= screen_h / scale, (name, b.name, box)
            w.xdotool("key", "Escape")
            reader.wait_button("INSTALLIEREN")
            stop_launcher(proc)
        finally:
            os.environ["DISPLAY"] = outer_display


PORTAL_XML = """<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>"""


class FakePortal:
    """The desktop's file chooser portal as a desktop offers it: it answers every OpenFile
    with `chosen` and remembers what it was asked."""

    def __init__(self, chosen):
        self.chosen = chosen
        self.asked = []
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML).interfaces[0]
        self.bus.register_object("/org/freedesktop/portal/desktop", info, self.on_call,
                                 self.on_property, None)
        Gio.bus_own_name_on_connection(self.bus, "org.freedesktop.portal.Desktop",
                                       Gio.BusNameOwnerFlags.NONE, None, None)

    def on_property(self, bus, sender, path, interface, name):
        return GLib.Variant("u", 3)

    def on_call(self, bus, sender, path, interface, method, params, invocation):
        parent, title, options = params.unpack()
        self.asked.append({"parent": parent, "title": title, **options})
        handle = ("/org/freedesktop/portal/desktop/request/" +
                  sender[1:].replace(".", "_") + "/" + options["handle_token"])
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        results = {"uris": GLib.Variant("as", [Gio.File.new_for_path(self.chosen).get_uri()])}

        def answer():
            bus.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response",
                            GLib.Variant("(ua{sv})", (0, results)))
        GLib.timeout_add(200, answer)


def flow_chooser_portal(w):
    """Where the desktop offers a file chooser portal, the folder is chosen through it."""
    accessibility_on(w)
    w.publish(version="0.1.0")
    w.start_server()
    target = os.path.join(w.documents, "Über Portal")
    portal = FakePortal(target)
    reader = Reader()
    proc = start_launcher(w, reader)
    reader.wait_button("INSTALLIEREN").queryAction().doAction(0)
    reader.wait_button("SPIELEN", timeout=60)
    assert len(portal.asked) == 1, portal.asked
    asked = portal.asked[0]
    assert asked["title"] == CHOOSER_TITLE, asked
    assert asked["directory"] is True and asked["multiple"] is False, asked
    assert asked["parent"].startswith("x11:"), asked
    assert bytes(asked["current_folder"]).rstrip(b"\0").decode() == w.documents, asked
    assert not w.find_windows(CHOOSER_TITLE), "GTK's own chooser opened as well"
    assert read(os.path.join(target, "version.txt")) == "0.1.0\n"
    stop_launcher(proc)


FLOWS = {"tree": flow_tree, "chooser_fits": flow_chooser_fits,
         "chooser_portal": flow_chooser_portal}


def main():
    args = sys.argv[1:]
    if len(args) != 2 or args[0] not in FLOWS:
        sys.exit(f"usage: accessibility.py {{{'|'.join(FLOWS)}}} CONFIG_JSON")
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        sys.exit("needs an X display and a session bus (run it inside dbus-run-session)")
    with open(args[1]) as f:
        config = json.load(f)
    world = World(config, "accessibility-" + args[0])
    try:
        FLOWS[args[0]](world)
    except BaseException:
        for name in ("server.log", "state/launcher.stderr"):
            path = os.path.join(world.root, name)
            if os.path.exists(path):
                print(f"--- {name}\n{read(path)[-4000:]}", file=sys.stderr)
        raise
    finally:
        world.close()
    print(f"accessibility {args[0]}: passed")


if __name__ == "__main__":
    main()
