"""The tray on a StatusNotifierItem host (KDE, Xfce, GNOME with AppIndicator): the item names
its theme icon, tells the protection state in its tooltip, and one click (the host's Activate)
brings the hidden window back."""
import json
import shutil
import subprocess
import sys
from pathlib import Path

from e2e_session import APP_ID, Session, Skip, check, log, wait_for

HOST = Path(__file__).resolve().parent / "sni_host.py"


def _python_with_gi():
    for python in dict.fromkeys([sys.executable, shutil.which("python3"), "/usr/bin/python3"]):
        if python and subprocess.run([python, "-c", "from gi.repository import Gio"],
                                     capture_output=True).returncode == 0:
            return python
    raise Skip("python3-gi is not installed")


def case_tray_click(args):
    python = _python_with_gi()
    # No XEmbed tray host: the stand-in StatusNotifierItem host is the only tray.
    s = Session(args, tray=False)
    host = None
    try:
        s.prepare_engine()
        host = subprocess.Popen([python, str(HOST)], env=s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True)
        check(host.stdout.readline().strip() == "ready", "the stand-in tray host did not start")
        proc = s.start()
        window = s.wait_main_window(proc)
        line = host.stdout.readline()
        check(line, f"no tray item registered with the host: {s.output(proc)}")
        item = json.loads(line)
        log(f"tray item: {item}")
        catalogue = s.translations("en")
        check(item["icon_name"] == APP_ID, f"the item's IconName is {item['icon_name']!r}, expected {APP_ID!r}")
        tooltip = f"{item['tooltip_title']}\n{item['tooltip_text']}"
        check("Tolvane Antivirus" in tooltip and catalogue["status_protected"] in tooltip,
              f"the item's tooltip {tooltip!r} does not tell the protection state")

        s.close_window(window)
        wait_for(lambda: s.main_window(proc) is None, 10, "the window to hide to the tray")
        check(proc.poll() is None, f"the program ended on close: {s.output(proc)}")
        host.stdin.write("activate\n")
        host.stdin.flush()
        check(host.stdout.readline().strip() == "activated", "the host could not activate the item")
        wait_for(lambda: s.main_window(proc), 10, "the window to come back on a single click")
        log("a single click brought the window back")
    finally:
        if host is not None:
            host.stdin.close()
            host.terminate()
            host.wait()
        s.close()
