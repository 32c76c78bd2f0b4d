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
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
from e2e_session import (  # noqa: E402
    APP_ID, APP_TITLE, EICAR, HISTORY_FIELDS, ISO_LOCAL, NAV_KEYS, SKIP, Failure, Session, Skip,
    check, check_no_engine_left, comm, descendants, log, processes_of_home, wait_for, windows_of, x_windows)
from e2e_accessibility import case_accessibility  # noqa: E402,F401
from e2e_tray import case_tray_click  # noqa: E402,F401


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
    check(entry["not_fully_scanned"] == 0, f"not_fully_scanned {entry['not_fully_scanned']}, expected 0")
    check(entry["end"] == "complete", f"end {entry['end']!r}, expected 'complete'")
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
    # The record: the former path, then NUL-separated members such as the file's mode.
    record = meta.read_bytes().split(b"\0")
    check(record[0] == os.fsencode(eicar), f"metadata {record!r}, expected {str(eicar)!r} first")
    check(any(m.startswith(b"mode=") for m in record[1:]), f"metadata {record!r} keeps no mode")
    check_private(s.data_dir)
    s.dismiss_dialogs(proc, expect=True)


def check_private(data_dir):
    """Nothing in the data folder is open to group or others: folders 0700, files 0600."""
    open_to_others = []
    for root, dirs, files in os.walk(data_dir):
        for path in [root, *(os.path.join(root, f) for f in files)]:
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode) and st.st_mode & 0o077:
                open_to_others.append(f"{path} {stat.filemode(st.st_mode)}")
    check(not open_to_others, f"readable by others: {open_to_others}")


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


def _answer_message_box(s, proc, text):
    """Waits for the program's message box whose accessible texts include `text` and closes
    it. Such a start has no main window: every top-level window of the process is the box
    (titled like the main window, so not one of Session.dialogs)."""
    # Generous: with other tests beside it a start that waits for a silent instance, then
    # shows the box and registers with the accessibility bus, can take far longer than alone.
    names = wait_for(lambda: [n["name"] for n in s.a11y(proc, timeout=90) if text in n["name"]] or None, 90,
                     f"the message box text {text!r}")
    log(f"message box: {names[0]!r}")
    ours = windows_of(proc.pid, only_visible=True)
    boxes = [w for w in x_windows().values() if w["id"] in ours and w["parent"] is None and w["w"] > 50]
    check(boxes, "no window of the message box")
    for w in boxes:
        s.close_window(w)


def case_start_failures(args):
    """A start that cannot go on says why in the user's language, and ends with 1."""
    s = Session(args)
    try:
        # No data folder can be made (a file stands where it goes): no settings, so the
        # system's language.
        (s.home / ".config").write_text("not a folder\n")
        env = dict(s.env, LANG="de_DE.UTF-8", LC_ALL="de_DE.UTF-8")
        proc = s.start_command([s.binary], env=env)
        text = s.translations("de")["app_data_dir_failed"].replace("{path}", str(s.data_dir))
        _answer_message_box(s, proc, text)
        rc = s.wait_exit(proc, 10, "the start without a data folder")
        check(rc == 1, f"the start without a data folder ended with {rc}: {s.output(proc)}")
        (s.home / ".config").unlink()

        # A running instance that does not answer (stopped): the settings' language.
        s.write_config({"language": "fr"})
        first = s.start()
        s.wait_main_window(first)
        os.kill(first.pid, signal.SIGSTOP)
        try:
            second = s.start()
            _answer_message_box(s, second, s.translations("fr")["app_not_answering"])
            rc = s.wait_exit(second, 10, "the second start")
            check(rc == 1, f"the second start ended with {rc}: {s.output(second)}")
        finally:
            os.kill(first.pid, signal.SIGCONT)
        s.quit_via_tray(first)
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
        # The resident engine's log and configuration too.
        check_private(s.data_dir)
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


def case_no_tray(args):
    """Without a tray host: closing keeps the window on screen (minimised) and everything
    running, and a threat found by real-time protection reaches the desktop's
    notification service."""
    s = Session(args, tray=False)
    try:
        s.prepare_engine()
        s.write_config({"real_time_protection": True})
        downloads = s.home / "Downloads"
        downloads.mkdir()
        s.start_notification_server()
        proc = s.start()
        window = s.wait_main_window(proc)
        s.check_texts(proc, "en")
        check(s.tray_icon(proc) is None, "a tray icon was embedded although there is no tray host")
        s.close_window(window)
        time.sleep(2)
        check(proc.poll() is None, f"the program ended on close: {s.output(proc)}")
        # No window manager here: a minimised window stays mapped, a hidden one would not.
        check(s.main_window(proc) is not None, "the window was hidden with no tray to bring it back")
        check(not s.notifications(), f"notifications on close without a tray: {s.notifications()}")

        (downloads / "payload.com").write_bytes(EICAR)
        en = s.translations("en")
        got = wait_for(s.notifications, 60, "the real-time threat at the notification service")
        log(f"notifications: {got}")
        n = got[0]
        check(n["app_name"] == APP_TITLE, f"app_name {n['app_name']!r}")
        check(n["summary"] == en["notification_threat_title"], f"summary {n['summary']!r}")
        # The engine adds ".UNOFFICIAL" to signatures of a database it did not sign.
        expected = (en["realtime_threat_quarantined"]
                    .replace("{threat}", "Eicar-Test-Signature.UNOFFICIAL")
                    .replace("{file}", str(downloads / "payload.com")))
        check(n["body"] == expected, f"body {n['body']!r}, expected {expected!r}")
        check(n["app_icon"], "no icon given")
        check(n["hints"].get("desktop-entry") == "org.tolvane.Antivirus", f"hints {n['hints']}")
        check(not (downloads / "payload.com").exists(), "the threat was left in Downloads")

        children = descendants(proc.pid)
        proc.terminate()
        rc = s.wait_exit(proc, 20, "SIGTERM")
        check(rc == 0, f"the program ended with {rc} on SIGTERM: {s.output(proc)}")
        check_no_engine_left(s, children)
    finally:
        s.close()


def case_no_session_bus(args):
    """Started without a session bus address, the program starts no bus of its own (libdbus
    would run dbus-launch, whose bus outlives the program) and still runs; notifications
    go to the tray then."""
    s = Session(args)
    try:
        env = {k: v for k, v in s.env.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        before = {pid for pid, _ in processes_of_home(s.home)}  # the session's own bus
        proc = s.start_command([s.binary], env=env)
        s.wait_main_window(proc)
        s.quit_via_tray(proc)
        left = [(pid, name) for pid, name in processes_of_home(s.home) if pid not in before]
        check(not left, f"processes still run after the program ended: {left}")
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
                    data / "resources" / "icon.ico", share / "applications" / f"{APP_ID}.desktop",
                    share / "metainfo" / f"{APP_ID}.metainfo.xml",
                    share / "icons" / "hicolor" / "scalable" / "apps" / f"{APP_ID}.svg",
                    share / "kio" / "servicemenus" / "tolvane-antivirus-scan.desktop",
                    share / "nemo" / "actions" / "tolvane-antivirus-scan.nemo_action",
                    share / "doc" / "tolvane-antivirus" / "LICENSE",
                    share / "doc" / "tolvane-antivirus" / "copyright",
                    share / "doc" / "tolvane-antivirus" / "changelog.gz",
                    share / "man" / "man1" / "tolvane-antivirus.1.gz"]
        expected += [data / "i18n" / "translations" / f"{c}.json"
                     for c in ("es", "en", "fr", "de", "pt", "it", "zh", "ja", "ru")]
        expected += [share / "icons" / "hicolor" / f"{n}x{n}" / "apps" / f"{APP_ID}.png"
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
        _scan_with_file_manager_actions(s, prefix)
    finally:
        s.close()


def _desktop_groups(path):
    """The groups of a desktop-entry style file, read strictly: {group: {key: value}}."""
    groups, current = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = line[1:-1]
            check(current not in groups, f"{path.name}: group [{current}] twice")
            groups[current] = {}
            continue
        check(current is not None and "=" in line, f"{path.name}: neither a group nor a key: {line!r}")
        key, value = line.split("=", 1)
        check(key not in groups[current], f"{path.name}: key {key} twice in [{current}]")
        groups[current][key] = value
    return groups


def _check_action_texts(name, group):
    check(group.get("Name") == "Scan with Tolvane Antivirus", f"{name}: Name {group.get('Name')!r}")
    missing = [lang for lang in ("de", "es", "fr", "it", "pt", "ru", "ja", "zh_CN") if f"Name[{lang}]" not in group]
    check(not missing, f"{name}: no Name for {missing}")


def _scan_with_file_manager_actions(s, prefix):
    """The installed "Scan with Tolvane Antivirus" entries, run the way each file manager
    runs them: Dolphin hands every selected path over as one argument of its own; Nemo
    writes the paths into the line with their spaces escaped and splits it like a shell."""
    share = prefix / "share"
    dolphin = _desktop_groups(share / "kio" / "servicemenus" / "tolvane-antivirus-scan.desktop")
    entry = dolphin.get("Desktop Entry", {})
    check(entry.get("Type") == "Service", f"Dolphin service menu: Type {entry.get('Type')!r}")
    check("all/all" in entry.get("MimeType", "").split(";"), "Dolphin service menu: not offered for all files")
    actions = [a for a in entry.get("Actions", "").split(";") if a]
    check(len(actions) == 1 and f"Desktop Action {actions[0]}" in dolphin, f"Dolphin actions {actions}")
    dolphin_action = dolphin[f"Desktop Action {actions[0]}"]
    _check_action_texts("Dolphin service menu", dolphin_action)
    nemo = _desktop_groups(share / "nemo" / "actions" / "tolvane-antivirus-scan.nemo_action").get("Nemo Action", {})
    _check_action_texts("Nemo action", nemo)
    check(nemo.get("Selection") == "notnone" and nemo.get("Extensions") == "any;",
          f"Nemo action: Selection {nemo.get('Selection')!r}, Extensions {nemo.get('Extensions')!r}")
    for group in (entry, dolphin_action):
        check(group.get("Icon") == APP_ID, f"Dolphin service menu icon {group.get('Icon')!r}")
    check(nemo.get("Icon-Name") == APP_ID, f"Nemo action icon {nemo.get('Icon-Name')!r}")

    s.prepare_engine()
    env = dict(s.env, PATH=f"{prefix / 'bin'}:{s.env.get('PATH', '/usr/bin:/bin')}")
    first = _eicar_folder(s) / "eicar.com"
    argv = []
    for word in shlex.split(dolphin_action["Exec"]):
        argv += [str(first)] if word == "%F" else [word]
    log(f"Dolphin runs: {argv}")
    proc = s.start_command(argv, env=env)
    s.wait_main_window(proc)
    _check_scan_recorded(s, proc, first, files=1)

    second = s.home / "Other folder" / "second copy.com"
    second.parent.mkdir()
    second.write_bytes(EICAR)
    line = nemo["Exec"].replace("%F", str(second).replace(" ", "\\ "))
    argv = shlex.split(line)
    log(f"Nemo runs: {argv}")
    handing_over = s.start_command(argv, env=env)
    rc = s.wait_exit(handing_over, 20, "the Nemo action's second start")
    check(rc == 0, f"the Nemo action's start ended with {rc}: {s.output(handing_over)}")

    def both_recorded():
        history = s.history()
        return history if history and len(history) == 2 else None
    history = wait_for(both_recorded, 90, "the second scan in scan_history.json", interval=0.5)
    check(history[0]["threats_found"] == 1 and history[0]["files_scanned"] == 1,
          f"the Nemo action's scan: {history[0]}")
    wait_for(lambda: not second.exists(), 10, "the threat to be moved to the quarantine")
    s.dismiss_dialogs(proc, expect=True)
    s.quit_via_tray(proc)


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
        for name in ("libqt6widgets6", "libqt6network6", "libqt6dbus6", "zlib1g", "clamav", "clamav-freshclam",
                     "qt6-translations-l10n"):
            check(name in depends, f"Depends lacks {name}: {fields['Depends']}")
        check("clamav-daemon" in fields["Recommends"], f"Recommends lacks clamav-daemon: {fields['Recommends']}")
        check(fields["Maintainer"] and fields["Description"], "Maintainer or Description is empty")
        # Clean for Debian: no error and no warning (scripts/install-deps.sh installs lintian
        # for this run).
        if not shutil.which("lintian"):
            raise Failure("lintian is not installed (Debian: lintian)")
        r = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                           capture_output=True, text=True)
        log(f"lintian: {(r.stdout + r.stderr).strip() or 'clean'}")
        check(r.returncode == 0, f"lintian is not clean on the package:\n{r.stdout}{r.stderr}")
        was_installed = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "tolvane-antivirus"],
                                       capture_output=True, text=True).stdout == "install ok installed"
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        # A machine's own upgrade (unattended-upgrades, a second test run) may hold the
        # package lock for a while: wait for it rather than fail.
        lock_wait = ["-o", "DPkg::Lock::Timeout=300"]
        r = subprocess.run([*sudo, "apt-get", *lock_wait, "install", "-y", "-q", "--no-install-recommends",
                            f"./{Path(deb).name}"], cwd=out, env=env, capture_output=True, text=True)
        check(r.returncode == 0, f"apt-get install of the package failed: {r.stdout[-2000:]}{r.stderr[-2000:]}")
        installed_by_us = not was_installed
        _check_installed_program(s, "/usr/share/tolvane-antivirus")
    finally:
        s.close()
        if installed_by_us:
            subprocess.run([*sudo, "apt-get", "-o", "DPkg::Lock::Timeout=300", "remove", "-y", "-q", "tolvane-antivirus"],
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), capture_output=True)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--notification-server", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--build-dir")
    parser.add_argument("--bus-config", help="configuration of the private session bus")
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
