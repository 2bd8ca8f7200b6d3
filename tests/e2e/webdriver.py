"""A small W3C WebDriver client (standard library only) for WebKitWebDriver."""

import base64
import json
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(RuntimeError):
    pass


class Session:
    def __init__(self, driver_url, capabilities, timeout=60):
        self.base = driver_url.rstrip("/")
        reply = self._call("POST", "/session", {"capabilities": capabilities}, timeout)
        self.id = reply["sessionId"]
        self.prefix = f"/session/{self.id}"

    def _call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            self.base + path, data=data, method=method,
            headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as response:
                return json.load(response)["value"]
        except urllib.error.HTTPError as e:
            try:
                value = json.load(e)["value"]
                message = f"{value.get('error')}: {value.get('message')}"
            except Exception:
                message = str(e)
            raise WebDriverError(f"{method} {path}: {message}") from None

    def call(self, method, path, body=None, timeout=30):
        return self._call(method, self.prefix + path, body, timeout)

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def element(self, css):
        found = self.call("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def click(self, css):
        self.call("POST", f"/element/{self.element(css)}/click", {})

    def text(self, element_id):
        return self.execute("return document.getElementById(arguments[0]).textContent;",
                            element_id)

    def texts(self, *element_ids):
        return self.execute(
            "return arguments[0].map((id) => { const e = document.getElementById(id);"
            " return e ? e.textContent : null; });", list(element_ids))

    def settle(self, ms=400):
        """Waits out the page's 0.3 s transitions and lets two frames be drawn."""
        self.call("POST", "/execute/async", {
            "script": "const done = arguments[arguments.length - 1];"
                      " setTimeout(() => requestAnimationFrame(() =>"
                      " requestAnimationFrame(() => done(true))), arguments[0]);",
            "args": [ms]})

    def screenshot(self, png_path):
        self.settle()
        data = base64.b64decode(self.call("GET", "/screenshot"))
        with open(png_path, "wb") as f:
            f.write(data)

    def close_window(self):
        # The launcher ends as its window goes, so the reply may never come.
        try:
            self.call("DELETE", "/window", timeout=10)
        except (WebDriverError, OSError):
            pass

    def quit(self):
        try:
            self._call("DELETE", self.prefix, timeout=10)
        except (WebDriverError, OSError):
            pass


def wait_until(what, predicate, timeout=30.0, interval=0.05):
    """Polls predicate until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = predicate()
        except WebDriverError as e:
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what} (last: {last!r})")
        time.sleep(interval)
