#!/usr/bin/env python3
"""Writes a ClamAV MD5 database (.hdb) of N made-up signatures for the engine-cost benchmark.

Usage: make_md5_db.py OUTPUT.hdb [COUNT]   (COUNT defaults to 2,000,000)

The hashes are drawn from a fixed seed, so the file is the same on every run; it is
rebuilt only when it is missing or holds another count. The last line is the real
test-file signature, so a scan through this database still finds the test file.
"""
import os
import random
import sys


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
    stamp = out + ".count"
    if os.path.exists(out) and os.path.exists(stamp):
        with open(stamp) as f:
            if f.read().strip() == str(count):
                return
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    rng = random.Random(20240101)
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        batch = []
        for i in range(count - 1):
            batch.append("%032x:%d:Tolvane.Bench.Sig-%d\n" % (rng.getrandbits(128), rng.randint(64, 1 << 20), i))
            if len(batch) == 10000:
                f.write("".join(batch))
                batch.clear()
        f.write("".join(batch))
        f.write("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n")
    os.replace(tmp, out)
    with open(stamp, "w") as f:
        f.write(str(count))


if __name__ == "__main__":
    main()
