"""The window as a screen reader reads it: every page walked through AT-SPI (pyatspi, in
a11y_walk.py) on the session's private bus, in English and in German."""
import json
import shutil
import subprocess
import sys
import unicodedata
from pathlib import Path

from e2e_session import NAV_KEYS, Session, Skip, check, log, wait_for

WALKER = Path(__file__).resolve().parent / "a11y_walk.py"
# Roles a user reaches and operates: each needs a name that says what it is for.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "spin button",
                 "text", "password text", "slider", "table", "tree table", "list", "tree", "page tab",
                 "list item", "table cell", "menu item", "scroll bar", "progress bar"}
LIST_ROLES = {"list", "table", "tree", "tree table"}
# Inputs that a label beside them names.
LABELLED_ROLES = {"combo box", "spin button", "text", "password text", "slider"}
# Focusable without a role of its own: a frame or area nobody can tell apart.
ROLELESS = {"filler", "panel", "unknown", "invalid", "redundant object"}


def _python_with_pyatspi():
    for python in dict.fromkeys([sys.executable, shutil.which("python3"), "/usr/bin/python3"]):
        if python and subprocess.run([python, "-c", "import pyatspi"], capture_output=True).returncode == 0:
            return python
    raise Skip("pyatspi is not installed (Debian: python3-pyatspi)")


def _signs(text):
    """The characters of a name a screen reader should not have to say or stumble on."""
    return [c for c in text if c in "\n\r\t" or unicodedata.category(c) in ("So", "Cc", "Cf")
            or 0xFE00 <= ord(c) <= 0xFE0F]


def _seed(s):
    """Rows in every list and table: their items are walked too."""
    s.prepare_engine()
    s.write_config({"language": s.language})
    quarantine = s.data_dir / "quarantine"
    quarantine.mkdir(parents=True, exist_ok=True)
    (quarantine / "invoice.pdf.quarantine").write_bytes(b"harmless stand-in\n")
    (quarantine / "invoice.pdf.meta").write_text(str(s.home / "Downloads" / "invoice.pdf"))
    (s.data_dir / "scan_history.json").write_text(json.dumps([{
        "date": "2026-01-05T10:00:00", "type": "quick", "files_scanned": 12, "threats_found": 1,
        "duration_seconds": 3, "paths": [str(s.home)]}], indent=2))
    (s.data_dir / "schedules.json").write_text(json.dumps([{
        "id": "5a1c4e2e-0000-4000-8000-000000000001", "name": "Daily Quick Scan", "scan_type": "quick",
        "frequency": "daily", "time": "12:00", "day_of_week": None, "day_of_month": None, "enabled": True,
        "custom_paths": [], "last_run": None, "next_run": None}], indent=2))
    config = json.loads((s.data_dir / "config.json").read_text())
    config.update({"excluded_paths": [str(s.home / "Videos")], "total_threats_blocked": 1,
                   "total_files_scanned": 12})
    (s.data_dir / "config.json").write_text(json.dumps(config, indent=2))


def _problems(nodes, where, found):
    """Adds each fault once (a sidebar fault shows on every page), with where it was first seen."""
    def add(label, what):
        found.setdefault(f"{label}: {what}", where)
    for n in nodes:
        role, name = n["role"], n["name"]
        label = f"{role} {name!r}"
        if _signs(name):
            add(label, f"signs or line breaks in the name {_signs(name)}")
        # A list is named whether or not it takes the focus: a reader lists them by name.
        if role in LIST_ROLES and not name.strip():
            add(label, "a list without a name")
        if not n["focusable"]:
            continue
        if role in ROLELESS:
            add(label, "focusable without a role")
        if role in CONTROL_ROLES and not name.strip():
            add(label, "no name")
        if role in LABELLED_ROLES:
            labels = [l.rstrip(":：").strip() for l in n["labelled_by"] if l != n["group"]]
            if name not in labels:
                add(label, f"not named by the label beside it (labels {n['labelled_by']}, group {n['group']!r})")
        if role == "combo box" and name in n.get("choices", []):
            add(label, "named after its value")


def _check_sidebar(walk, catalogue):
    tabs = walk["tabs"]
    names = [t["name"] for t in tabs]
    expected = [catalogue[k] for k in NAV_KEYS]
    check(names == expected, f"the sidebar's page tabs are {names}, expected {expected}")
    for t in tabs:
        check(t["parent_role"] == "page tab list", f"page tab {t['name']!r} stands in a {t['parent_role']}")
        check(t["selectable"] and t["focusable"], f"page tab {t['name']!r} is not selectable and focusable")
    check([t["name"] for t in tabs if t["selected"]] == [expected[0]],
          f"selected at start: {[t['name'] for t in tabs if t['selected']]}, expected the dashboard")
    for page in walk["pages"]:
        check(page["selected_tabs"] == [page["tab"]],
              f"after pressing {page['tab']!r} the selected tabs are {page['selected_tabs']}")


def _check_dashboard(nodes, catalogue):
    names = [n["name"] for n in nodes]
    for key, value in (("dashboard_threats_blocked", "1"), ("dashboard_files_scanned", "12")):
        title = catalogue[key]
        whole = f"{title}: {value}"
        check(whole in names, f"no stat card named {whole!r} on the dashboard")
        check(title not in names, f"the stat card's title {title!r} stands alone beside its value")
    bar = [n for n in nodes if n["role"] == "status bar"]
    check(bar and bar[0]["name"].startswith(catalogue["status_protected"]),
          f"the status bar does not say the state by name: {[n['name'] for n in bar]}")


def _check_schedule_toggled(s, walk):
    """The schedule's Enabled cell is a check box whose own action switches the schedule off."""
    toggled = walk.get("toggled")
    check(toggled is not None, "no check box named for the schedule's Enabled cell on the scheduler page")
    check(toggled["done"], f"the Enabled check box refused its action {toggled['action']!r}")
    schedules = s.data_dir / "schedules.json"
    wait_for(lambda: json.loads(schedules.read_text())[0]["enabled"] is False, 10,
             f"schedules.json to say the schedule is off after {toggled['action']!r}")


def _a11y_bus_owned(s):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"], env=s.env, capture_output=True,
                       text=True, timeout=20)
    return "boolean true" in r.stdout


def _start_a11y_bus(s):
    """The accessibility bus, started here when the session bus does not start it on demand
    (a bus configuration without the system's service files)."""
    if _a11y_bus_owned(s):
        return None
    launcher = next((p for p in ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")
                     if Path(p).exists()), None)
    if launcher is None:
        raise Skip("at-spi-bus-launcher is not installed (Debian: at-spi2-core)")
    proc = subprocess.Popen([launcher], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: _a11y_bus_owned(s), 20, "the accessibility bus")
    return proc


def _walk_language(args, language):
    python = _python_with_pyatspi()
    s = Session(args, tray=False)
    s.language = language
    launcher = None
    try:
        launcher = _start_a11y_bus(s)
        _seed(s)
        catalogue = s.translations(language)
        proc = s.start()
        s.wait_main_window(proc)
        r = subprocess.run([python, str(WALKER), str(proc.pid), catalogue["scheduler_enabled"]], env=s.env,
                           capture_output=True, text=True, timeout=240)
        if r.returncode == 77:
            raise Skip(r.stderr.strip())
        check(r.returncode == 0, f"the AT-SPI walk failed ({r.returncode}): {r.stderr[-2000:]}")
        walk = json.loads(r.stdout)
        _check_sidebar(walk, catalogue)
        found = {}
        _problems(walk["start"], "at start", found)
        for page in walk["pages"]:
            _problems(page["nodes"], page["tab"], found)
        problems = [f"{where}: {what}" for what, where in found.items()]
        check(not problems, f"{language}: {len(problems)} accessibility faults:\n  " + "\n  ".join(problems))
        _check_dashboard(walk["pages"][0]["nodes"], catalogue)
        items = [n for n in walk["pages"][3]["nodes"] if n["role"] == "list item"]
        check(any("invoice.pdf" in n["name"] for n in items),
              f"the quarantine entry is not in the list as a screen reader reads it: {[n['name'] for n in items]}")
        _check_schedule_toggled(s, walk)
        log(f"{language}: {sum(len(p['nodes']) for p in walk['pages'])} objects on 8 pages, no fault")
    finally:
        s.close()
        if launcher is not None:
            launcher.terminate()
            launcher.wait()


def case_accessibility(args):
    for language in ("en", "de"):
        _walk_language(args, language)
