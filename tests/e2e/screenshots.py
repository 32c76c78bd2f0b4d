#!/usr/bin/env python3
"""Screenshots of the real program for docs/screenshots: every page in English after a scan that
found a threat, and the dashboard and the scan page in German, Russian and Japanese. Run through scripts/screenshots.sh,
which provides the X server with its tray host.

The pages are reached the way a user reaches them: clicks on the sidebar buttons, found by
their texts in the accessibility tree."""
import argparse
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, str(Path(__file__).resolve().parent))
import e2e_session  # noqa: E402

PAGES = ["dashboard", "scan", "realtime", "quarantine", "updates", "settings", "history", "scheduler"]


def capture(session, proc, path):
    window = session.main_window(proc)
    e2e_session.check(window is not None, "the window is not shown")
    time.sleep(0.8)  # let the page finish painting
    subprocess.run(["import", "-window", hex(window["id"]), str(path)], check=True, env=session.env)
    e2e_session.log(f"wrote {path}")


def navigate(session, proc, language, page):
    text = session.translations(language)[f"nav_{page}"]

    def button():
        for n in session.a11y(proc):
            if n["role"] in ("page tab", "push button", "toggle button", "check box") and n["name"] == text and n["showing"] and n["w"] > 0:
                return n
        return None
    b = e2e_session.wait_for(button, 15, f'the sidebar button "{text}"')
    e2e_session.click(b["x"] + b["w"] // 2, b["y"] + b["h"] // 2)


def run(args):
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if not shutil.which("import"):
        raise e2e_session.Skip("ImageMagick's import is not installed")
    s = e2e_session.Session(args)
    try:
        s.prepare_engine()
        downloads = s.home / "Downloads"
        downloads.mkdir()
        (downloads / "invoice.pdf.exe").write_bytes(e2e_session.EICAR)
        for name in ("report.odt", "holiday.jpg", "notes.txt"):
            (downloads / name).write_bytes(b"an ordinary file\n")
        s.write_config({"language": "en"})
        proc = s.start(downloads)
        s.wait_main_window(proc)
        e2e_session.wait_for(s.history, 90, "the scan to finish", interval=0.5)
        s.dismiss_dialogs(proc, expect=True)
        capture(s, proc, out / "scan_en.png")
        for page in PAGES:
            navigate(s, proc, "en", page)
            capture(s, proc, out / f"{page}_en.png")
        s.quit_via_tray(proc)

        # The same data directory in three more languages.
        for language in ("de", "ru", "ja"):
            config = s.config()
            config["language"] = language
            (s.data_dir / "config.json").write_text(json.dumps(config, indent=2, ensure_ascii=False),
                                                   encoding="utf-8")
            proc = s.start()
            s.wait_main_window(proc)
            s.check_texts(proc, language)
            capture(s, proc, out / f"dashboard_{language}.png")
            navigate(s, proc, language, "scan")
            capture(s, proc, out / f"scan_{language}.png")
            s.quit_via_tray(proc)
    finally:
        s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--source-root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        run(args)
    except e2e_session.Skip as e:
        print(f"cannot take screenshots: {e}", file=sys.stderr)
        return 1
    except e2e_session.Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
