#!/usr/bin/env python3
"""The release of bench/scale.sh: two versions of a tree of many small files
and the package archives between them.

  scale_release.py FILES OUT

writes, under OUT:
  v1/                      the tree of 1.0.0: FILES files of 1 to 8 KiB, 100 a directory
  full/delta_manifest.json a New entry for every file of v1
  full.list                the files/ members of the full package (relative to v1/)
  delta/delta_manifest.json 1.0.0 to 1.0.1: every 100th file New (changed), the rest Existing
  delta/files/...          the changed files
  delta.list               the files/ members of the delta package (relative to delta/)
The archives themselves are made by tar, the manifest first, then the listed files.
"""

import hashlib
import json
import os
import random
import sys


def main():
    count = int(sys.argv[1])
    out = sys.argv[2]
    rng = random.Random(20261217)
    full = {}
    delta = {}
    full_members = []
    delta_members = []
    for i in range(count):
        rel = "d%04d/f%05d.bin" % (i // 100, i)
        data = rng.randbytes(rng.randint(1024, 8192))
        path = os.path.join(out, "v1", "files", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        digest = hashlib.sha256(data).hexdigest()
        full[rel] = {"New": {"Sha256": digest}}
        full_members.append("files/" + rel)
        if i % 100 == 0:
            changed = rng.randbytes(len(data))
            path = os.path.join(out, "delta", "files", rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(changed)
            delta[rel] = {"New": {"Sha256": hashlib.sha256(changed).hexdigest()}}
            delta_members.append("files/" + rel)
        else:
            delta[rel] = {"Existing": {"Sha256": digest}}
    for name, files, members in (("full", full, full_members), ("delta", delta, delta_members)):
        os.makedirs(os.path.join(out, name), exist_ok=True)
        with open(os.path.join(out, name, "delta_manifest.json"), "w") as f:
            json.dump({"manifest_version": 1, "files": files}, f, separators=(",", ":"))
        with open(os.path.join(out, name + ".list"), "w") as f:
            f.write("\n".join(members) + "\n")


if __name__ == "__main__":
    main()
