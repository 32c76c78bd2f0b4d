"""Helpers of the end-to-end tests: the private session (HOME, data directory, X server, D-Bus,
notification server), the program's processes, X11 windows and the accessibility tree
(through e2e_driver). The cases are in e2e.py; screenshots.py uses the same session.
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

SKIP = 77
APP_TITLE = "Tolvane Antivirus"
APP_ID = "org.tolvane.Antivirus"
# Two halves, joined only in memory: no file of the repository holds the test string.
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + b"-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
TEST_SIGNATURE = "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"
NAV_KEYS = ["nav_dashboard", "nav_scan", "nav_realtime", "nav_quarantine",
            "nav_updates", "nav_settings", "nav_history", "nav_scheduler"]
ENGINE_NAMES = ("clamscan", "freshclam", "clamd")
HISTORY_FIELDS = ["date", "type", "files_scanned", "threats_found", "not_fully_scanned", "duration_seconds", "end", "paths"]
ISO_LOCAL = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$")


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", flush=True)


def wait_for(predicate, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


# ---- processes (read from /proc; only the test's own processes are ever signalled) ----

def _proc_ppids():
    ppids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            ppids[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
        except (OSError, ValueError):
            pass
    return ppids


def descendants(pid):
    ppids = _proc_ppids()
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        children = [p for p, pp in ppids.items() if pp == parent]
        found += children
        frontier += children
    return found


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text()
        return state[state.rindex(")") + 2] != "Z"
    except OSError:
        return False


def processes_of_home(home):
    """Processes whose environment or command line names this test's HOME."""
    marker_env, marker = f"HOME={home}".encode(), str(home).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            environ = Path(f"/proc/{entry}/environ").read_bytes().split(b"\0")
            cmdline = Path(f"/proc/{entry}/cmdline").read_bytes()
        except OSError:
            continue
        if (marker_env in environ or marker in cmdline) and alive(int(entry)):
            found.append((int(entry), comm(int(entry))))
    return found


# ---- X11 ----

_TREE_LINE = re.compile(r'^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*?)\)\s+'
                        r'(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)')


def x_windows():
    """Every window under the root: id, name, class, size, absolute position, parent."""
    # A window that goes away during the walk makes xwininfo fail (BadWindow): walk again.
    for attempt in range(20):
        r = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                           errors="replace")
        if r.returncode == 0:
            break
        time.sleep(0.05)
    else:
        raise Failure(f"xwininfo -root -tree keeps failing: {r.stderr.strip()}")
    out = r.stdout
    windows, stack = {}, []
    for line in out.splitlines():
        m = _TREE_LINE.match(line)
        if not m:
            continue
        depth = (len(m.group(1)) - 5) // 3
        wid = int(m.group(2), 16)
        del stack[depth:]
        windows[wid] = {"id": wid, "name": m.group(3) or "", "class": m.group(4),
                        "w": int(m.group(5)), "h": int(m.group(6)),
                        "x": int(m.group(9)), "y": int(m.group(10)),
                        "parent": stack[-1] if stack else None}
        stack.append(wid)
    return windows


def xdotool(*args, check_rc=True):
    r = subprocess.run(["xdotool", *map(str, args)], capture_output=True, text=True)
    if check_rc and r.returncode not in (0, 1):
        raise Failure(f"xdotool {' '.join(map(str, args))} failed: {r.stderr.strip()}")
    return r.stdout


def windows_of(pid, only_visible):
    args = ["search", "--onlyvisible", "--pid", pid] if only_visible else ["search", "--pid", pid]
    return {int(w) for w in xdotool(*args).split()}


def click(x, y, button=1):
    xdotool("mousemove", x, y)
    time.sleep(0.15)
    xdotool("click", button)


# ---- the session of one test ----

class Session:
    def __init__(self, args, binary=None, tray=True):
        self._xvfb = None
        self._notifications = None
        if tray:
            self.display = os.environ.get("TOLVANE_TEST_DISPLAY")
            if not self.display:
                raise Skip("TOLVANE_TEST_DISPLAY is not set: run the tests through scripts/run-tests.sh, "
                           "which starts Xvfb and a tray host")
        else:
            # A display of its own without a tray host, as on a desktop that has none.
            if not shutil.which("Xvfb"):
                raise Skip("Xvfb is not installed")
            self._xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24",
                                           "-nolisten", "tcp"], stdout=subprocess.PIPE,
                                          stderr=subprocess.DEVNULL, text=True)
            self.display = ":" + self._xvfb.stdout.readline().strip()
        for tool in ("xdotool", "xwininfo", "dbus-daemon", "dbus-send"):
            if not shutil.which(tool):
                raise Skip(f"{tool} is not installed")
        os.environ["DISPLAY"] = self.display  # for xdotool and xwininfo
        self.args = args
        self.binary = str(binary or args.binary)
        self.root = Path(tempfile.mkdtemp(prefix="tolvane-e2e-"))
        self.home = self.root / "home"
        self.home.mkdir()
        self.data_dir = self.home / ".config" / "Tolvane_Antivirus"
        self.procs = []
        runtime = self.root / "run"
        runtime.mkdir(mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "DBUS_", "QT_", "LC_", "LANG", "WAYLAND"))}
        self.env.update({"HOME": str(self.home), "DISPLAY": self.display, "XDG_RUNTIME_DIR": str(runtime),
                         "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "QT_QPA_PLATFORM": "xcb",
                         "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                         "QT_LOGGING_RULES": "qt.qpa.*=false;qt.accessibility.*=false"})
        self._dbus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                                       f"--address=unix:path={self.root}/bus"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                      env=self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._dbus.stdout.readline().strip()
        # Start the accessibility bus before the program, so it registers at once.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.a11y.Bus.GetAddress"], env=self.env, capture_output=True, timeout=20)
        log(f"session: HOME={self.home} DISPLAY={self.display}")

    # -- files --

    def write_config(self, settings):
        self.data_dir.mkdir(parents=True, exist_ok=True)
        (self.data_dir / "config.json").write_text(json.dumps(settings, indent=2), encoding="utf-8")

    def prepare_engine(self):
        if not shutil.which("clamscan"):
            raise Skip("clamscan is not installed")
        db = self.data_dir / "clamav_db"
        db.mkdir(parents=True, exist_ok=True)
        (db / "test.hdb").write_text(TEST_SIGNATURE)

    def translations(self, language, base=None):
        base = Path(base or self.args.source_root)
        return json.loads((base / "i18n" / "translations" / f"{language}.json").read_text(encoding="utf-8"))

    def history(self):
        try:
            return json.loads((self.data_dir / "scan_history.json").read_text(encoding="utf-8"))
        except (OSError, ValueError):
            return None

    def config(self):
        return json.loads((self.data_dir / "config.json").read_text(encoding="utf-8"))

    # -- the program --

    def start(self, *paths):
        return self.start_command([self.binary, *map(str, paths)])

    def start_command(self, argv, env=None):
        n = len(self.procs)
        logfile = open(self.root / f"program-{n}.log", "wb")
        proc = subprocess.Popen(argv, env=env or self.env, cwd=self.home,
                                stdout=logfile, stderr=subprocess.STDOUT)
        proc.logfile = self.root / f"program-{n}.log"
        self.procs.append(proc)
        log(f"started {' '.join(map(str, argv))} (pid {proc.pid})")
        return proc

    def start_notification_server(self):
        """The stand-in desktop notification service on this session's bus."""
        self.notifications_file = self.root / "notifications.jsonl"
        self._notifications = subprocess.Popen([self.args.notification_server, str(self.notifications_file)],
                                               env=self.env, stdout=subprocess.PIPE, text=True)
        ready = self._notifications.stdout.readline().strip()
        check(ready == "ready", f"the stand-in notification service did not start ({ready!r})")

    def notifications(self):
        try:
            lines = self.notifications_file.read_text(encoding="utf-8").splitlines()
        except OSError:
            return []
        return [json.loads(line) for line in lines if line.strip()]

    def wait_exit(self, proc, timeout, what):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"{what}: the program (pid {proc.pid}) still runs after {timeout} s")

    def main_window(self, proc, visible=True):
        """The program's top-level "Tolvane Antivirus" window (not the tray icon), or None."""
        ours = windows_of(proc.pid, only_visible=visible)
        for w in x_windows().values():
            if w["id"] in ours and w["parent"] is None and w["name"] == APP_TITLE and w["w"] >= 600:
                return w
        return None

    def wait_main_window(self, proc, timeout=30):
        def shown():
            check(proc.poll() is None, f"the program exited with {proc.returncode}: {self.output(proc)}")
            return self.main_window(proc)
        window = wait_for(shown, timeout, f'the window "{APP_TITLE}"')
        log(f"window shown: {window['w']}x{window['h']}")
        return window

    def tray_icon(self, proc):
        """The program's window embedded in the tray host, or None."""
        windows, ours = x_windows(), windows_of(proc.pid, only_visible=False)
        for wid in ours:
            w = windows.get(wid)
            parent = w["parent"] if w else None
            while parent is not None:
                if "trayer" in windows[parent]["class"]:
                    return w
                parent = windows[parent]["parent"]
        return None

    def dialogs(self, proc):
        """Visible top-level windows of the program other than the main window (message boxes)."""
        ours = windows_of(proc.pid, only_visible=True)
        return [w for w in x_windows().values()
                if w["id"] in ours and w["parent"] is None and w["name"] not in ("", APP_TITLE)
                and w["w"] > 50 and w["h"] > 30]

    def close_window(self, window):
        subprocess.run([self.args.driver, "close", str(window["id"])], env=self.env, check=True)

    def a11y(self, proc, timeout=20):
        """The program's accessibility tree: one dict per object."""
        def read():
            r = subprocess.run([self.args.driver, "tree", str(proc.pid)], env=self.env,
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                return None
            nodes = []
            for line in r.stdout.splitlines():
                f = line.split("\t")
                if len(f) == 8:
                    nodes.append({"depth": int(f[0]), "role": f[1], "name": f[2], "x": int(f[3]),
                                  "y": int(f[4]), "w": int(f[5]), "h": int(f[6]), "showing": f[7] == "1"})
            return nodes if len(nodes) > 1 else None
        return wait_for(read, timeout, "the program's accessibility tree", interval=0.5)

    def check_texts(self, proc, language, base=None):
        """The sidebar shows the language's texts and no text is a bare catalogue key."""
        catalogue = self.translations(language, base)
        keys = set(self.translations("en", base))
        def texts_ready():
            names = {n["name"] for n in self.a11y(proc) if n["showing"]}
            return names if all(catalogue[k] in names for k in NAV_KEYS) else None
        try:
            names = wait_for(texts_ready, 20, f"the {language} sidebar texts")
        except Failure:
            names = {n["name"] for n in self.a11y(proc)}
            missing = [catalogue[k] for k in NAV_KEYS if catalogue[k] not in names]
            raise Failure(f"sidebar texts missing for {language}: {missing}; shown: {sorted(names)[:60]}")
        log(f"the {language} texts are shown")
        raw_keys = sorted(names & keys)
        check(not raw_keys, f"texts shown as bare catalogue keys (translations not loaded?): {raw_keys}")
        return names

    def quit_via_tray(self, proc):
        """Right-clicks the tray icon and chooses the menu's last entry, the exit entry, with the
        keyboard (the open menu holds the keyboard grab). Popup menus are not in the
        accessibility tree, so the entry is reached by its place, like a keyboard user would."""
        icon = wait_for(lambda: self.tray_icon(proc), 20, "the tray icon")
        before = {w["id"] for w in self.popups(proc)}
        click(icon["x"] + icon["w"] // 2, icon["y"] + icon["h"] // 2, button=3)
        wait_for(lambda: [w for w in self.popups(proc) if w["id"] not in before], 10, "the tray menu")
        log("tray menu open: choosing its exit entry")
        time.sleep(0.3)
        xdotool("key", "Up")
        time.sleep(0.2)
        xdotool("key", "Return")
        rc = self.wait_exit(proc, 20, "quit from the tray menu")
        log(f"the program ended with {rc}")
        check(rc == 0, f"quit from the tray menu ended with exit code {rc}: {self.output(proc)}")

    def popups(self, proc):
        ours = windows_of(proc.pid, only_visible=True)
        main = self.main_window(proc)
        return [w for w in x_windows().values() if w["id"] in ours and w["parent"] is None
                and (main is None or w["id"] != main["id"]) and w["w"] > 20 and w["h"] > 20]

    def dismiss_dialogs(self, proc, expect=False, timeout=10):
        if expect:
            try:
                wait_for(lambda: self.dialogs(proc), timeout, "a message box")
            except Failure:
                log("no message box appeared")
        for w in self.dialogs(proc):
            log(f'closing the message box "{w["name"]}"')
            self.close_window(w)
        wait_for(lambda: not self.dialogs(proc), 10, "the message boxes to close")

    def instances(self):
        return sorted(pid for pid, name in processes_of_home(self.home)
                      if name and name.startswith("tolvane-antivir"))

    def output(self, proc):
        try:
            return proc.logfile.read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for pid, name in processes_of_home(self.home):
            if name in ENGINE_NAMES or (name or "").startswith("tolvane-antivir"):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
        for helper in (self._notifications, self._dbus, self._xvfb):
            if helper is not None:
                helper.terminate()
                helper.wait()
        if os.environ.get("TOLVANE_E2E_KEEP"):
            log(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def check_no_engine_left(session, children):
    left = [(pid, comm(pid)) for pid in children if alive(pid)]
    check(not left, f"processes of the program still run after it ended: {left}")
    left = [(pid, name) for pid, name in processes_of_home(session.home) if name in ENGINE_NAMES]
    check(not left, f"engine processes still run after the program ended: {left}")
