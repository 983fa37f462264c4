#!/usr/bin/env python3
"""Checks that the includes between the project's folders follow its layering.

Every library exports the repository root as its include directory, so an
include of a higher layer compiles silently. This script reads every
`#include "..."` of our C and C++ files, maps the including file and the
included file to their layers and prints each include that the table below
does not allow, and each INVERSE entry that no include needs any more. It
exits 1 when it prints any, 2 when the table itself names an unknown layer,
0 otherwise.

    tools/check_includes.py [repository-root]

A layer is a set of path prefixes: a folder ("support/") or the stem of a
header and its source ("delta_update/src/apply/fd_io."); a file belongs to the
layer of its longest matching prefix. A layer may include itself and, through
DEPENDS, every layer below the ones it names (the libraries link publicly, so
what a lower layer includes is reachable from above). The few includes that
run against the layering are listed one by one in INVERSE, each with why it
stays.
"""

import os
import re
import sys

# Layer -> the path prefixes that belong to it.
LAYERS = {
    "support": ["support/"],
    "varnoke_bsdiff": ["varnoke_bsdiff/"],
    "backoff": ["backoff-utils/"],
    "fs_utils": ["fs_utils/"],
    # Package application, in its libraries.
    "package_manifest": ["delta_update/src/lib/"],
    "mt_brotli": ["delta_update/src/mt_brotli_decode/"],
    "package_entries": [
        "delta_update/src/apply/archive_entry.",
        "delta_update/src/apply/bounded_channel.",
        "delta_update/src/apply/extract.",
        "delta_update/src/apply/fd_io.",
        "delta_update/src/apply/file_hash.",
        "delta_update/src/apply/tree_path.",
    ],
    "package_deferred": [
        "delta_update/src/apply/deferred.",
        "delta_update/src/apply/zucchini.",
    ],
    "package_apply": ["delta_update/src/apply/"],
    "package_verify": ["delta_update/src/verify/"],
    # The updater: its types, then one library per folder, then the engine.
    "updater_types": ["updater_client/src/"],
    "updater_db": ["updater_client/src/db/"],
    "updater_store": ["updater_client/src/store/"],
    "updater_api": ["updater_client/src/api/"],
    "updater_install": ["updater_client/src/install/"],
    "engine": [
        "updater_client/src/lib/",
        "updater_client/src/query/",
        "updater_client/src/repair/",
        "updater_client/src/install/install_module.",
    ],
    "window_toolkit": ["window_toolkit/"],
    # The program: the installer library, the setup window, start-up.
    "bootstrap": ["src/"],
    "setup_window": ["src/gui/", "src/accessibility/"],
    "program": ["src/main/main.", "src/main/startup.", "src/window_bringup."],
    # Tests, benchmarks and fuzzers stand above everything; nothing of the
    # program includes them.
    "tests": ["tests/", "bench/", "fuzz/"],
}

# Layer -> the layers it builds on directly.
DEPENDS = {
    "support": [],
    "varnoke_bsdiff": ["support"],
    "backoff": ["support"],
    "fs_utils": ["support"],
    "package_manifest": ["support"],
    "mt_brotli": ["support"],
    "package_entries": ["package_manifest", "varnoke_bsdiff"],
    "package_deferred": ["package_entries"],
    "package_apply": ["package_deferred", "mt_brotli"],
    "package_verify": ["package_manifest", "package_entries"],
    "updater_types": ["package_manifest"],
    "updater_db": ["support", "backoff"],
    "updater_store": ["updater_types", "updater_db"],
    "updater_api": ["updater_types"],
    "updater_install": ["updater_store", "updater_api", "package_apply", "fs_utils"],
    "engine": ["updater_install", "package_verify"],
    "window_toolkit": ["support"],
    "bootstrap": ["engine"],
    "setup_window": ["bootstrap", "window_toolkit"],
    "program": ["setup_window"],
    "tests": list(LAYERS),
}

# Includes that run against the layering and stay, each with the reason:
# (including path prefix, included file, why).
INVERSE = [
    (
        "delta_update/src/apply/apply_progress.",
        "updater_client/src/",
        "package application reports progress as the updater's task progress; "
        "the cycle is cut in the build by the package manifest library, which "
        "the updater's types build on",
    ),
    (
        "src/display_backend.hpp",
        "window_toolkit/src/display_backend.hpp",
        "the installer library's terminal log names the display server that "
        "failed; the enumeration is header-only, nothing of the toolkit is linked",
    ),
]

SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(path):
    best, best_len = None, -1
    for layer, prefixes in LAYERS.items():
        for prefix in prefixes:
            if path.startswith(prefix) and len(prefix) > best_len:
                best, best_len = layer, len(prefix)
    return best


def test_path(path):
    return "/tests/" in path or layer_of(path) == "tests"


def reachable(layer):
    seen, stack = {layer}, [layer]
    while stack:
        for below in DEPENDS[stack.pop()]:
            if below not in seen:
                seen.add(below)
                stack.append(below)
    return seen


def source_files(root):
    tops = sorted({prefix.split("/", 1)[0] for prefixes in LAYERS.values() for prefix in prefixes})
    for top in tops:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    yield os.path.relpath(os.path.join(folder, name), root)


def resolve(root, path, written):
    """The included file as a path from the root: written from the root, or
    relative to the including file; None when it is neither."""
    for candidate in (written, os.path.join(os.path.dirname(path), written)):
        candidate = os.path.normpath(candidate)
        if not candidate.startswith("..") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def inverse_entry(path, included):
    for index, (source, target, _) in enumerate(INVERSE):
        if path.startswith(source) and included.startswith(target):
            return index
    return None


def check(root):
    allowed = {layer: reachable(layer) for layer in LAYERS}
    violations = []
    used_inverse = set()
    for path in source_files(root):
        including = "tests" if test_path(path) else layer_of(path)
        if including is None:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                included = resolve(root, path, match.group(1))
                if included is None:
                    continue  # a system or generated header
                target = "tests" if test_path(included) else layer_of(included)
                if target is None or target in allowed[including]:
                    continue
                entry = inverse_entry(path, included)
                if entry is not None:
                    used_inverse.add(entry)
                    continue
                violations.append(f"{path}:{number}: {including} includes {target}: {included}")
    stale = [entry for index, entry in enumerate(INVERSE) if index not in used_inverse]
    return violations, stale


def table_errors():
    errors = [f"layer {name} has no DEPENDS entry" for name in LAYERS if name not in DEPENDS]
    for name, below in DEPENDS.items():
        errors += [f"DEPENDS names {other}, which is not a layer"
                   for other in [name] + below if other not in LAYERS]
    return errors


def main():
    errors = table_errors()
    for error in errors:
        print(f"tools/check_includes.py: {error}")
    if errors:
        return 2
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    violations, stale = check(os.path.abspath(root))
    for violation in violations:
        print(violation)
    for source, target, _ in stale:
        print(f"INVERSE entry no longer needed: {source} -> {target}")
    if violations or stale:
        print(f"{len(violations)} include(s) against the layering, {len(stale)} INVERSE entries "
              "no longer needed (the table is in tools/check_includes.py)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
