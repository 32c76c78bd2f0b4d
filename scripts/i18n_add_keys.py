#!/usr/bin/env python3
"""Adds or replaces catalogue keys in all nine translation files at once.

Usage: scripts/i18n_add_keys.py KEYS.json
KEYS.json holds {"key": {"placeholders": ["count"], "es": "...", "en": "...", ...all nine codes...}, ...}
("placeholders" lists the names the key takes; leave it out or [] when it takes none).
A text that counts something ({count} or {days} in a sentence) is an object of plural
forms per language, by CLDR category: {"one": ..., "other": ...} for en/de, one/many/other
for es/fr/it/pt, one/few/many (and other) for ru, {"other": ...} alone for ja/zh; list
such keys under "counted" in i18n/plural_keys.json, and keys whose number stands as a
value ("Files scanned: {count}") under "neutral".
The key and its placeholders are also recorded in i18n/keys.json, the program's key set,
which a test compares with every translation file. Existing keys keep their place;
new keys are appended. Serialised with a lock so
several people (or tools) can add keys at the same time.
"""
import fcntl
import json
import os
import sys

CODES = ["es", "en", "fr", "de", "pt", "it", "zh", "ja", "ru"]
HERE = os.path.dirname(os.path.abspath(__file__))
TRANSLATIONS = os.path.join(HERE, "..", "i18n", "translations")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        additions = json.load(f)
    for key, texts in additions.items():
        missing = [c for c in CODES if c not in texts]
        if missing:
            sys.exit(f"{key}: no text for {', '.join(missing)}")
    os.makedirs(TRANSLATIONS, exist_ok=True)
    with open(os.path.join(TRANSLATIONS, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for code in CODES:
            path = os.path.join(TRANSLATIONS, code + ".json")
            data = {}
            if os.path.exists(path):
                with open(path, encoding="utf-8") as f:
                    data = json.load(f)
            for key, texts in additions.items():
                data[key] = texts[code]
            tmp = path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(data, f, ensure_ascii=False, indent=2)
                f.write("\n")
            os.replace(tmp, path)
        keys_path = os.path.join(TRANSLATIONS, "..", "keys.json")
        keys = {}
        if os.path.exists(keys_path):
            with open(keys_path, encoding="utf-8") as f:
                keys = json.load(f)
        for key, texts in additions.items():
            keys[key] = sorted(texts.get("placeholders", []))
        tmp = keys_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(keys, f, ensure_ascii=False, indent=2)
            f.write("\n")
        os.replace(tmp, keys_path)


if __name__ == "__main__":
    main()
