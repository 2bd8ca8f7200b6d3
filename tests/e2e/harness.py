"""One end-to-end world: a private home, the local download server, WebKitWebDriver and the
launcher it starts, all torn down again, processes included, whatever happens."""

import json
import os
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import urllib.request
import zipfile

from webdriver import Session, wait_until

WRAPPER = """#!/bin/sh
# The driver starts this instead of the launcher itself, so the test learns the launcher's exit
# status and the inspector address that a restarted launcher inherits.
printf '%s\\n' "$WEBKIT_INSPECTOR_SERVER" > "$MURVEK_E2E_STATE/inspector"
"$MURVEK_E2E_LAUNCHER" "$@" 2>>"$MURVEK_E2E_STATE/launcher.stderr"
echo $? > "$MURVEK_E2E_STATE/exit-status"
"""


def display_env():
    """The display, and its cookie where the display asks for one (xvfb-run, a desktop)."""
    env = {"DISPLAY": os.environ["DISPLAY"]}
    if os.environ.get("XAUTHORITY"):
        env["XAUTHORITY"] = os.environ["XAUTHORITY"]
    return env


def on_wayland():
    """Whether the flows run under a Wayland compositor (tools/test.sh's weston) instead of X."""
    return bool(os.environ.get("WAYLAND_DISPLAY")) and not os.environ.get("DISPLAY")


def launcher_display_env():
    """What the launcher needs to reach the display the flows run on."""
    if on_wayland():
        return {"WAYLAND_DISPLAY": os.environ["WAYLAND_DISPLAY"],
                "XDG_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"], "GDK_BACKEND": "wayland"}
    return {**display_env(), "GDK_BACKEND": "x11"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(data)


def repack_zip(source, target, version):
    """The demo archive with another version.txt, as a server operator would publish it."""
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w") as out:
        for info in src.infolist():
            data = version.encode() + b"\n" if info.filename == "version.txt" else src.read(info)
            out.writestr(info, data, compress_type=info.compress_type)


def unpack_zip(source, folder):
    """An earlier installation, with the modes the archive records."""
    with zipfile.ZipFile(source) as src:
        for info in src.infolist():
            path = src.extract(info, folder)
            mode = info.external_attr >> 16
            if mode and not info.is_dir():
                os.chmod(path, stat.S_IMODE(mode))


NGINX_CONF = """worker_processes 1;
pid {root}/nginx/nginx.pid;
error_log {root}/nginx/error.log;
daemon off;
{user}
events {{ worker_connections 64; }}
http {{
  access_log {root}/nginx/access.log;
  client_body_temp_path {root}/nginx/body;
  proxy_temp_path {root}/nginx/proxy;
  fastcgi_temp_path {root}/nginx/fastcgi;
  uwsgi_temp_path {root}/nginx/uwsgi;
  scgi_temp_path {root}/nginx/scgi;
  {rate}
  include {root}/nginx/murvek-downloads.conf;
}}
"""


def site_for_test(site, port, cert, key, www):
    """The production site file with its marked lines pointed at loopback and our files."""
    marked = {
        "address": [f"    listen 127.0.0.1:{port} ssl http2;"],
        "name": ["    server_name localhost;"],
        "certificate": [f"    ssl_certificate {cert};"],
        "key": [f"    ssl_certificate_key {key};"],
        "release folder": [f"    root {www};"],
    }
    out, seen = [], set()
    for line in site.splitlines():
        mark = line.rsplit("# ", 1)[-1].removesuffix(": change") if line.endswith(": change") else None
        if mark is None:
            out.append(line)
        elif mark not in seen:
            seen.add(mark)
            out.extend(marked[mark])
    assert seen == set(marked), f"site file lacks marked lines: {set(marked) - seen}"
    return "\n".join(out) + "\n"


class World:
    def __init__(self, config, name, server="ours"):
        self.config = config
        self.name = name
        self.server = server
        self.root = tempfile.mkdtemp(prefix=f"murvek-e2e-{name}-")
        self.home = os.path.join(self.root, "home")
        self.documents = os.path.join(self.home, "Dokumente")
        self.data = os.path.join(self.root, "data")
        self.state = os.path.join(self.root, "state")
        self.served = os.path.join(self.root, "served")
        self.work = os.path.join(self.root, "work")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.home, self.documents, self.data, self.state, self.served, self.work,
                  self.tmp, os.path.join(self.root, "config")):
            os.makedirs(d, exist_ok=True)
        write(os.path.join(self.root, "config", "user-dirs.dirs"),
              'XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n')
        # The launcher runs from a copy, which a self-update may replace.
        self.launcher = os.path.join(self.root, "bin", "murvek-launcher")
        os.makedirs(os.path.dirname(self.launcher))
        shutil.copy2(config["launcher"], self.launcher)
        self.wrapper = os.path.join(self.root, "bin", "start-launcher")
        write(self.wrapper, WRAPPER)
        os.chmod(self.wrapper, 0o755)
        self.marker = os.path.join(self.root, "game-starts.txt")
        self.settings = os.path.join(self.data, "example.korrin-games.murvek-launcher",
                                     "settings.json")
        self.ca_file = None
        self.sequence = 0  # of the last release signed for this world
        self.groups = []  # process groups we started, each led by its own session
        self.sessions = []
        os.makedirs(config["screenshots"], exist_ok=True)

    # --- the download server -------------------------------------------------------------

    def publish(self, version="0.1.0", launcher_version=None, archive=None, appimage=None):
        shutil.copyfile(archive or self.config["zip"],
                        os.path.join(self.served, "MurvekLite_linux.zip"))
        shutil.copyfile(appimage or self.config["launcher"],
                        os.path.join(self.served, "MurvekLauncher_linux.AppImage"))
        write(os.path.join(self.served, "version.txt"), version + "\n")
        write(os.path.join(self.served, "launcher-version.txt"),
              (launcher_version or self.config["launcher_version"]) + "\n")
        self.sign()

    @property
    def signed(self):
        return bool(self.config.get("signing_key"))

    def sign(self, key=None):
        """release.json and its signature for what is served, with the next sequence number, as
        a publisher signs each release (a launcher built without keys gets none unless `key`
        is given)."""
        key = key or self.config.get("signing_key")
        if not key:
            return
        self.sequence += 1
        # The check that follows signing may name the stand-in AppImage; the files are written.
        subprocess.run([self.config["publish"], "sign", "--key", key,
                        "--sequence", str(self.sequence), self.served], capture_output=True)
        for name in ("release.json", "release.json.sig"):
            assert os.path.isfile(os.path.join(self.served, name)), f"{name} was not signed"

    def sign_for_ranges(self):
        """A manifest even for a launcher built without keys, which reads it unverified: the
        delta update needs one. Signed with a key of this world when the build has none."""
        if self.signed:
            return
        keys = os.path.join(self.root, "keys")
        if not os.path.isdir(keys):
            subprocess.run([self.config["publish"], "keygen", "--out", keys], check=True,
                           capture_output=True)
        self.sign(os.path.join(keys, "release-signing.key"))

    def tamper(self, name):
        """Changes one byte of a served file after signing: same name, same length."""
        path = os.path.join(self.served, name)
        data = bytearray(read(path, "rb"))
        data[len(data) // 2] ^= 0x01
        write(path, bytes(data), "wb")

    def start_server(self, rate_limit=0):
        if self.server == "nginx":
            return self.start_nginx(rate_limit)
        return self.start_own_server(rate_limit)

    def start_nginx(self, rate_limit=0):
        """Debian's nginx with packaging/nginx/murvek-downloads.conf, on the base URL's port,
        with a CA and certificate made here."""
        d = os.path.join(self.root, "nginx")
        os.makedirs(d)
        self.ca_file = os.path.join(d, "ca.pem")
        cert, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=Murvek e2e CA", "-keyout", "ca.key", "-out", "ca.pem")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=localhost", "-keyout", "server.key", "-out", "server.csr")
        write(os.path.join(d, "san.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.pem")
        www = os.path.join(self.root, "www")
        os.makedirs(www)
        os.symlink(self.served, os.path.join(www, "downloads"))
        write(os.path.join(d, "murvek-downloads.conf"),
              site_for_test(read(self.config["nginx_site"]), self.config["port"], cert, key, www))
        write(os.path.join(d, "nginx.conf"), NGINX_CONF.format(
            root=self.root, user="user root;" if os.geteuid() == 0 else "",
            rate=f"limit_rate {rate_limit};" if rate_limit else ""))
        log = open(os.path.join(self.root, "server.log"), "w+")
        proc = subprocess.Popen(["nginx", "-p", d, "-c", os.path.join(d, "nginx.conf")],
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.groups.append(proc)
        context = ssl.create_default_context(cafile=self.ca_file)

        def ready():
            if proc.poll() is not None:
                raise AssertionError("nginx ended: " + read(log.name) +
                                     read(os.path.join(d, "error.log")))
            try:
                url = f"https://localhost:{self.config['port']}/downloads/version.txt"
                with urllib.request.urlopen(url, context=context, timeout=2):
                    return True
            except OSError:
                return False

        wait_until("nginx", ready, timeout=20)
        return proc

    def start_own_server(self, rate_limit=0):
        log = open(os.path.join(self.root, "server.log"), "w+")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "XDG_CACHE_HOME": os.path.join(self.root, "cache")}
        args = [self.config["server"], "--root", self.served, "--port", str(self.config["port"])]
        if rate_limit:
            args += ["--rate-limit", str(rate_limit)]
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, env=env,
                                start_new_session=True)
        self.groups.append(proc)

        def ready():
            if proc.poll() is not None:
                raise AssertionError("download server ended: " + read(log.name))
            return "clients must trust" in read(log.name)

        wait_until("the download server", ready, timeout=20)
        self.ca_file = os.path.join(self.root, "cache", "murvek-download-server", "ca.pem")
        assert os.path.isfile(self.ca_file), read(log.name)
        return proc

    # --- WebDriver and the launcher --------------------------------------------------------

    def environment(self):
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            **launcher_display_env(),
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_DATA_HOME": self.data,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_CACHE_HOME": os.path.join(self.root, "launcher-cache"),
            "TMPDIR": self.tmp,
            "SSL_CERT_FILE": self.ca_file,
            "NO_AT_BRIDGE": "1",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
            "MURVEK_DEMO_MARKER": self.marker,
            "MURVEK_E2E_STATE": self.state,
            "MURVEK_E2E_LAUNCHER": self.launcher,
        }
        return env

    def start_driver(self, target=None):
        port = free_port()
        args = ["WebKitWebDriver", f"--port={port}"]
        if target:
            args.append(f"--target={target}")
        log = open(os.path.join(self.root, f"driver-{port}.log"), "w")
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, cwd=self.work,
                                env=self.environment(), start_new_session=True)
        self.groups.append(proc)
        url = f"http://127.0.0.1:{port}"

        def answers():
            if proc.poll() is not None:
                raise AssertionError("WebKitWebDriver ended")
            try:
                with urllib.request.urlopen(url + "/status", timeout=2) as r:
                    return json.load(r)["value"]["ready"]
            except OSError:
                return False

        wait_until("WebKitWebDriver", answers, timeout=20)
        return url

    def open_launcher(self):
        """Starts the launcher under WebDriver and waits for the page's first state."""
        for name in ("exit-status", "inspector"):
            if os.path.exists(os.path.join(self.state, name)):
                os.remove(os.path.join(self.state, name))
        url = self.start_driver()
        session = Session(url, {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": self.wrapper, "args": []}}})
        self.sessions.append(session)
        self.wait_first_state(session)
        return session

    def attach(self, inspector):
        """A second session on a launcher that is already running (not started by a driver)."""
        url = self.start_driver(target=inspector)
        session = wait_until("a session on the running launcher",
                             lambda: Session(url, {}), timeout=30, interval=0.5)
        self.sessions.append(session)
        return session

    @staticmethod
    def wait_first_state(session):
        wait_until("the page's first state", lambda: session.execute(
            "const b = document.getElementById('action-btn');"
            " return b && b.textContent !== 'LADEN...';"), timeout=30)

    def exit_status(self, timeout=30):
        path = os.path.join(self.state, "exit-status")
        wait_until("the launcher to end", lambda: os.path.exists(path) and read(path).strip(),
                   timeout=timeout)
        return int(read(path))

    def launcher_running(self):
        return not os.path.exists(os.path.join(self.state, "exit-status"))

    def shot(self, session, name):
        # WebKitWebDriver's screenshot waits for a presentation update that a headless weston
        # never reports; the host tests take the Wayland pictures instead.
        if on_wayland():
            return
        session.screenshot(os.path.join(self.config["screenshots"], f"e2e-{name}.png"))

    def screen_shot(self, name, session=None):
        """The whole X screen, native dialogs and windows outside the web view included (none
        under Wayland, where no client may read the screen)."""
        if on_wayland():
            return
        if session:
            session.settle()
        subprocess.run(["import", "-window", "root",
                        os.path.join(self.config["screenshots"], f"e2e-{name}.png")],
                       check=True, env={**display_env(), "PATH": "/usr/bin:/bin"}, timeout=30)

    def xdotool(self, *args, check=True):
        return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True,
                              env={**display_env(), "PATH": "/usr/bin:/bin"},
                              timeout=30).stdout

    def find_windows(self, title):
        """Ids of the visible X windows whose title is exactly `title`; under Wayland no client
        sees another's windows, so none."""
        if on_wayland():
            return []
        return self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False).split()

    def processes_running(self, path):
        """Ids of our processes whose program file is `path`."""
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if exe == path:
                found.append(int(pid))
        return found

    def game_starts(self):
        if not os.path.exists(self.marker):
            return []
        return [dict(kv.split("=", 1) for kv in line.split()[1:])
                for line in read(self.marker).splitlines() if line.startswith("started ")]

    # --- teardown ------------------------------------------------------------------------

    def close(self):
        for session in self.sessions:
            session.quit()
        for proc in reversed(self.groups):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        for proc in self.groups:
            try:
                proc.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        for proc in self.groups:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        # Anything that left its group (a game, a restarted launcher) still runs from our folder.
        for pid in self.processes_under(self.root):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    @staticmethod
    def processes_under(folder):
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                exe = os.readlink(f"/proc/{pid}/exe")
                cmdline = read(f"/proc/{pid}/cmdline", "rb").decode(errors="replace")
            except OSError:
                continue
            if exe.startswith(folder + "/") or folder + "/" in cmdline:
                found.append(int(pid))
        return found
