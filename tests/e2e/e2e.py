#!/usr/bin/env python3
"""End-to-end tests of the real program on the test X server with its tray host.

Each case starts the built (or installed) binary with a private HOME, a one-signature
database in its data directory and the real clamscan, and drives it only from outside:
command-line paths, files written here, X11 (xdotool, xwininfo, WM_DELETE_WINDOW) and the
accessibility tree that screen readers read (AT-SPI, through e2e_driver).

Exit codes: 0 passed, 1 failed, 77 skipped (the reason is printed).
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SKIP = 77
APP_TITLE = "Tolvane Antivirus"
# Two halves, joined only in memory: no file of the repository holds the test string.
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + b"-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
TEST_SIGNATURE = "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"
NAV_KEYS = ["nav_dashboard", "nav_scan", "nav_realtime", "nav_quarantine",
            "nav_updates", "nav_settings", "nav_history", "nav_scheduler"]
ENGINE_NAMES = ("clamscan", "freshclam", "clamd")
HISTORY_FIELDS = ["date", "type", "files_scanned", "threats_found", "duration_seconds", "paths"]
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
    def __init__(self, args, binary=None):
        self.display = os.environ.get("TOLVANE_TEST_DISPLAY")
        if not self.display:
            raise Skip("TOLVANE_TEST_DISPLAY is not set: run the tests through scripts/run-tests.sh, "
                       "which starts Xvfb and a tray host")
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
        n = len(self.procs)
        logfile = open(self.root / f"program-{n}.log", "wb")
        proc = subprocess.Popen([self.binary, *map(str, paths)], env=self.env, cwd=self.home,
                                stdout=logfile, stderr=subprocess.STDOUT)
        proc.logfile = self.root / f"program-{n}.log"
        self.procs.append(proc)
        log(f"started {self.binary} {' '.join(map(str, paths))} (pid {proc.pid})")
        return proc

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
        self._dbus.terminate()
        self._dbus.wait()
        if os.environ.get("TOLVANE_E2E_KEEP"):
            log(f"kept {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)


def check_no_engine_left(session, children):
    left = [(pid, comm(pid)) for pid in children if alive(pid)]
    check(not left, f"processes of the program still run after it ended: {left}")
    left = [(pid, name) for pid, name in processes_of_home(session.home) if name in ENGINE_NAMES]
    check(not left, f"engine processes still run after the program ended: {left}")


# ---- cases ----

def case_first_start(args):
    s = Session(args)
    try:
        proc = s.start()
        s.wait_main_window(proc)
        check((s.data_dir / "quarantine").is_dir(), "no quarantine/ in the data directory")
        check((s.data_dir / "logs").is_dir(), "no logs/ in the data directory")
        wait_for(lambda: s.tray_icon(proc), 20, "the tray icon in the tray host")
        s.check_texts(proc, "en")
        check(not (s.data_dir / "config.json").exists(), "config.json was written at the first start")
        children = descendants(proc.pid)
        s.quit_via_tray(proc)
        check(not (s.data_dir / "config.json").exists(), "config.json was written by starting and quitting")
        check_no_engine_left(s, children)
    finally:
        s.close()


def _eicar_folder(s):
    folder = s.home / "Scan me" / "inbox"
    folder.mkdir(parents=True)
    (folder / "eicar.com").write_bytes(EICAR)
    (folder / "notes.txt").write_text("nothing to see here\n")
    return folder


def _check_scan_recorded(s, proc, eicar, files):
    history = wait_for(s.history, 90, "scan_history.json with the finished scan", interval=0.5)
    check(isinstance(history, list) and len(history) == 1, f"expected one history entry, got {history}")
    entry = history[0]
    check(list(entry) == HISTORY_FIELDS, f"history entry fields {list(entry)}, expected {HISTORY_FIELDS}")
    check(entry["type"] == "custom", f"scan type {entry['type']!r}, expected 'custom'")
    check(entry["threats_found"] == 1, f"threats_found {entry['threats_found']}, expected 1")
    check(entry["files_scanned"] == files, f"files_scanned {entry['files_scanned']}, expected {files}")
    check(isinstance(entry["duration_seconds"], int) and entry["duration_seconds"] >= 0,
          f"duration_seconds {entry['duration_seconds']!r}")
    check(isinstance(entry["paths"], list), f"paths {entry['paths']!r} is not a list")
    check(ISO_LOCAL.match(entry["date"]), f"date {entry['date']!r} is not a local ISO date-time")

    # The history file is written first, the statistics right after it.
    def recorded():
        try:
            config = s.config()
        except (OSError, ValueError):
            return None
        return config if config.get("total_scans") else None
    config = wait_for(recorded, 10, "the statistics in config.json")
    expected = {"total_scans": 1, "total_threats_found": 1, "total_files_scanned": files,
                "last_scan_date": entry["date"], "last_scan_type": "custom", "last_scan_threats": 1}
    got = {k: config.get(k) for k in expected}
    check(got == expected, f"statistics in config.json {got}, expected {expected}")
    check(next(iter(config)) == "language", "config.json does not start with the defaults in their order")

    quarantine = s.data_dir / "quarantine"
    entry_file, meta = quarantine / "eicar.com.quarantine", quarantine / "eicar.com.meta"
    wait_for(meta.exists, 10, "the quarantine metadata file")
    check(not eicar.exists(), f"{eicar} is still in place after the scan")
    check(entry_file.read_bytes() == EICAR, "the quarantine entry does not hold the file's content")
    check(meta.read_text().strip() == str(eicar), f"metadata {meta.read_text()!r}, expected {str(eicar)!r}")
    s.dismiss_dialogs(proc, expect=True)


def case_scan_command_line(args):
    s = Session(args)
    try:
        s.prepare_engine()
        folder = _eicar_folder(s)
        proc = s.start(folder)
        s.wait_main_window(proc)
        _check_scan_recorded(s, proc, folder / "eicar.com", files=2)
        check((folder / "notes.txt").exists(), "the clean file was moved")
        s.quit_via_tray(proc)
    finally:
        s.close()


def case_scan_handover(args):
    """A file given to a second start is scanned by the running instance."""
    s = Session(args)
    try:
        s.prepare_engine()
        eicar = _eicar_folder(s) / "eicar.com"
        proc = s.start()
        s.wait_main_window(proc)
        s.check_texts(proc, "en")
        second = s.start(eicar)
        rc = s.wait_exit(second, 20, "the second start")
        check(rc == 0, f"the second start ended with {rc}: {s.output(second)}")
        _check_scan_recorded(s, proc, eicar, files=1)
        check(s.instances() == [proc.pid], f"instances running: {s.instances()}, expected [{proc.pid}]")
        s.quit_via_tray(proc)
    finally:
        s.close()


def case_second_start(args):
    s = Session(args)
    try:
        proc = s.start()
        window = s.wait_main_window(proc)
        s.check_texts(proc, "en")
        s.close_window(window)
        wait_for(lambda: s.main_window(proc) is None, 10, "the window to hide")
        second = s.start()
        rc = s.wait_exit(second, 20, "the second start")
        check(rc == 0, f"the second start ended with {rc}: {s.output(second)}")
        wait_for(lambda: s.main_window(proc), 10, "the running instance to show its window again")
        check(proc.poll() is None, "the first instance ended")
        check(s.instances() == [proc.pid], f"instances running: {s.instances()}, expected [{proc.pid}]")
        s.quit_via_tray(proc)
    finally:
        s.close()


def case_close_to_tray_then_quit(args):
    """Closing hides to the tray; the tray's exit entry ends the program and every engine child,
    also while a scan of many files runs and real-time protection is on."""
    s = Session(args)
    try:
        s.prepare_engine()
        s.write_config({"real_time_protection": True})
        (s.home / "Downloads").mkdir()
        many = s.home / "many"
        many.mkdir()
        for i in range(20000):
            (many / f"f{i:05}.txt").write_bytes(b"%d\n" % i)
        proc = s.start(many)
        window = s.wait_main_window(proc)
        s.close_window(window)
        wait_for(lambda: s.main_window(proc) is None, 10, "the window to hide")
        time.sleep(2)
        check(proc.poll() is None, f"the program ended on close with minimize_to_tray on: {s.output(proc)}")
        check(s.main_window(proc, visible=False) is not None, "the window was destroyed, not hidden")
        check(s.tray_icon(proc) is not None, "the tray icon went away with the window")
        s.dismiss_dialogs(proc)
        children = descendants(proc.pid)
        log(f"children at quit: {[(p, comm(p)) for p in children]}")
        s.quit_via_tray(proc)
        check_no_engine_left(s, children)
    finally:
        s.close()


def case_close_quits(args):
    s = Session(args)
    try:
        s.write_config({"minimize_to_tray": False})
        proc = s.start()
        window = s.wait_main_window(proc)
        s.check_texts(proc, "en")
        children = descendants(proc.pid)
        s.close_window(window)
        rc = s.wait_exit(proc, 20, "close with minimize_to_tray off")
        check(rc == 0, f"close with minimize_to_tray off ended with {rc}: {s.output(proc)}")
        check_no_engine_left(s, children)
    finally:
        s.close()


def case_german(args):
    s = Session(args)
    try:
        s.write_config({"language": "de"})
        proc = s.start()
        s.wait_main_window(proc)
        names = s.check_texts(proc, "de")
        en, de = s.translations("en"), s.translations("de")
        english = [en[k] for k in NAV_KEYS if en[k] != de[k] and en[k] in names]
        check(not english, f"English sidebar texts in the German interface: {english}")
        s.quit_via_tray(proc)
    finally:
        s.close()


def _check_installed_program(s, data_dir):
    proc = s.start()
    s.wait_main_window(proc)
    wait_for(lambda: s.tray_icon(proc), 20, "the tray icon of the installed program")
    names = s.check_texts(proc, "en", base=data_dir)
    s.quit_via_tray(proc)
    return names


def case_installed(args):
    s = Session(args)
    try:
        prefix = s.root / "prefix"
        r = subprocess.run(["cmake", "--install", args.build_dir, "--prefix", prefix],
                           capture_output=True, text=True)
        check(r.returncode == 0, f"cmake --install failed: {r.stdout}{r.stderr}")
        share = prefix / "share"
        data = share / "tolvane-antivirus"
        expected = [prefix / "bin" / "tolvane-antivirus", data / "resources" / "tolvane_logo.png",
                    data / "resources" / "icon.ico", share / "applications" / "tolvane-antivirus.desktop",
                    share / "metainfo" / "tolvane-antivirus.metainfo.xml",
                    share / "icons" / "hicolor" / "scalable" / "apps" / "tolvane-antivirus.svg"]
        expected += [data / "i18n" / "translations" / f"{c}.json"
                     for c in ("es", "en", "fr", "de", "pt", "it", "zh", "ja", "ru")]
        expected += [share / "icons" / "hicolor" / f"{n}x{n}" / "apps" / "tolvane-antivirus.png"
                     for n in (16, 22, 24, 32, 48, 64, 128, 256)]
        missing = [str(p.relative_to(prefix)) for p in expected if not p.is_file()]
        check(not missing, f"not installed: {missing}")
        # Mark the installed catalogue, so the test sees which copy the program reads.
        en_file = data / "i18n" / "translations" / "en.json"
        catalogue = json.loads(en_file.read_text(encoding="utf-8"))
        catalogue["nav_dashboard"] += " (installed)"
        en_file.write_text(json.dumps(catalogue, ensure_ascii=False, indent=2), encoding="utf-8")
        s.binary = str(prefix / "bin" / "tolvane-antivirus")
        _check_installed_program(s, data)
    finally:
        s.close()


def case_package(args):
    if os.environ.get("TOLVANE_PACKAGE_TEST") != "1":
        raise Skip("set TOLVANE_PACKAGE_TEST=1 to build, install and start the .deb (changes the system)")
    sudo = [] if os.geteuid() == 0 else ["sudo", "-n"]
    if sudo and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
        raise Failure("installing the package needs root or password-less sudo")
    s = Session(args, binary="/usr/bin/tolvane-antivirus")
    installed_by_us = False
    try:
        out = s.root / "package"
        r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config",
                            Path(args.build_dir) / "CPackConfig.cmake"], capture_output=True, text=True)
        check(r.returncode == 0, f"cpack failed: {r.stdout}{r.stderr}")
        debs = glob.glob(str(out / "*.deb"))
        check(len(debs) == 1, f"expected one .deb in {out}, found {debs}")
        deb = debs[0]
        fields = {f: subprocess.run(["dpkg-deb", "-f", deb, f], capture_output=True, text=True).stdout.strip()
                  for f in ("Package", "Depends", "Recommends", "Maintainer", "Description")}
        log(f"package fields: {fields}")
        check(fields["Package"] == "tolvane-antivirus", f"package name {fields['Package']!r}")
        depends = {d.strip().split(" ")[0] for d in re.split(r"[,|]", fields["Depends"])}
        for name in ("libqt6widgets6", "libqt6network6", "zlib1g", "clamav", "clamav-freshclam"):
            check(name in depends, f"Depends lacks {name}: {fields['Depends']}")
        check("clamav-daemon" in fields["Recommends"], f"Recommends lacks clamav-daemon: {fields['Recommends']}")
        check(fields["Maintainer"] and fields["Description"], "Maintainer or Description is empty")
        was_installed = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tolvane-antivirus"],
                                       capture_output=True, text=True).stdout == "install ok installed"
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        r = subprocess.run([*sudo, "apt-get", "install", "-y", "-q", "--no-install-recommends", f"./{Path(deb).name}"],
                           cwd=out, env=env, capture_output=True, text=True)
        check(r.returncode == 0, f"apt-get install of the package failed: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        installed_by_us = not was_installed
        _check_installed_program(s, "/usr/share/tolvane-antivirus")
    finally:
        s.close()
        if installed_by_us:
            subprocess.run([*sudo, "apt-get", "remove", "-y", "-q", "tolvane-antivirus"],
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), capture_output=True)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--build-dir")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    try:
        CASES[args.case](args)
    except Skip as e:
        print(f"SKIPPED: {e}", flush=True)
        return SKIP
    except Failure as e:
        print(f"FAILED: {e}", flush=True)
        return 1
    print("PASSED", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
