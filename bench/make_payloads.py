#!/usr/bin/env python3
"""Makes the benchmark's payload folders from files that Debian packages install.

    make_payloads.py OUT_DIR REPO_DIR [small] [realistic] [large]

OUT_DIR/<payload>/tree is the payload folder, OUT_DIR/<payload>/manifest.tsv
lists its entries (name, size, source). OUT_DIR/blob.bin is the data of the
realistic application library (benchapp.dll, built by bench/CMakeLists.txt
into the realistic and large folders); OUT_DIR/blob.tsv lists its sources.

  small      the sample application's data files (and the library without data)
  realistic  about 1000 files and 100 MB: the application library of about 35 MB
             first, then Python's standard library, Wine's NLS files and a
             share of Wine's Windows DLLs; names of at most 70 code units and at
             most 4 folders deep
  large      about 500 MB of the same kinds of files

The selection is deterministic for a given set of installed packages. A payload
whose manifest is unchanged is left alone, so a second run costs a second.
"""
import hashlib
import os
import shutil
import subprocess
import sys

PACKAGES = ["libwine", "libpython3.11-minimal", "libpython3.11-stdlib", "python3-lib2to3", "python3-distutils"]
# Installed prefix -> entry name prefix (backslash separated).
MAPPINGS = [
    ("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/", "lib\\wine\\x86_64-windows\\"),
    ("/usr/share/wine/", "share\\wine\\"),
    ("/usr/lib/python3.11/", "lib\\python3.11\\"),
]
MAX_NAME_UNITS = 70
MAX_BACKSLASHES = 4
LIBRARY = "benchapp.dll"
BLOB_BYTES = 34_900_000          # the library's data; its code adds about 100 KB
REALISTIC_FILES = 1000
REALISTIC_BYTES = 100_000_000
LARGE_BYTES = 500_000_000
SCRIPT_VERSION = "1"


def say(text):
    print("make_payloads: " + text, file=sys.stderr, flush=True)


def package_files():
    """(source path, entry name) of every usable installed file, sorted by name."""
    seen = {}
    for package in PACKAGES:
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        if listed.returncode != 0:
            say(f"package {package} is not installed; the payloads will lack its files")
            continue
        for path in listed.stdout.splitlines():
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            for prefix, name_prefix in MAPPINGS:
                if path.startswith(prefix):
                    name = name_prefix + path[len(prefix):].replace("/", "\\")
                    if len(name) <= MAX_NAME_UNITS and name.count("\\") <= MAX_BACKSLASHES:
                        seen.setdefault(name.lower(), (path, name))
                    break
    return sorted(seen.values(), key=lambda pair: pair[1])


def order_key(name):
    return hashlib.sha1(name.encode()).hexdigest()


def pick_blob(candidates):
    """Wine DLLs, largest first, as many as fit into BLOB_BYTES."""
    dlls = [c for c in candidates if c[1].startswith("lib\\wine\\")]
    dlls.sort(key=lambda c: (-os.path.getsize(c[0]), c[1]))
    chosen, total = [], 0
    for path, name in dlls:
        size = os.path.getsize(path)
        if total + size <= BLOB_BYTES:
            chosen.append((path, name))
            total += size
    return chosen


def pick_filling(pool, files, budget):
    """files entries from pool (in a fixed pseudo-random order) whose total is
    closest to budget: the smallest size cap that reaches it, found by bisection."""
    pool = sorted(pool, key=lambda c: order_key(c[1]))
    sizes = {c[1]: os.path.getsize(c[0]) for c in pool}

    def take(cap):
        chosen = [c for c in pool if sizes[c[1]] <= cap][:files]
        return chosen, sum(sizes[c[1]] for c in chosen)

    low, high = 0, max(sizes.values())
    while low < high:
        middle = (low + high) // 2
        if take(middle)[1] >= budget:
            high = middle
        else:
            low = middle + 1
    return take(low)[0]


def write_tree(out_dir, name, entries, keep=(LIBRARY,)):
    """entries: (source, entry name). Copies them into out_dir/name/tree unless the
    manifest is unchanged; removes files of an earlier selection."""
    root = os.path.join(out_dir, name)
    tree = os.path.join(root, "tree")
    manifest = "".join(f"{n}\t{os.path.getsize(s)}\t{s}\n" for s, n in entries)
    manifest_path = os.path.join(root, "manifest.tsv")
    stamp = f"version\t{SCRIPT_VERSION}\n" + manifest
    if os.path.exists(manifest_path) and open(manifest_path).read() == stamp:
        if all(os.path.isfile(os.path.join(tree, *n.split("\\"))) for _, n in entries):
            return False
    say(f"writing the {name} payload: {len(entries)} files")
    wanted = set()
    for source, entry in entries:
        target = os.path.join(tree, *entry.split("\\"))
        wanted.add(os.path.normpath(target))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.isfile(target) or os.path.getsize(target) != os.path.getsize(source):
            shutil.copyfile(source, target)
    for directory, _, names in os.walk(tree):
        for n in names:
            path = os.path.normpath(os.path.join(directory, n))
            if path not in wanted and n not in keep:
                os.remove(path)
    with open(manifest_path, "w") as f:
        f.write(stamp)
    return True


def write_blob(out_dir, parts):
    listing = "".join(f"{n}\t{os.path.getsize(s)}\t{s}\n" for s, n in parts)
    listing_path = os.path.join(out_dir, "blob.tsv")
    blob_path = os.path.join(out_dir, "blob.bin")
    if os.path.exists(listing_path) and open(listing_path).read() == listing and os.path.exists(blob_path):
        return
    say(f"writing the library data: {len(parts)} files")
    with open(blob_path + ".partial", "wb") as blob:
        for source, _ in parts:
            with open(source, "rb") as f:
                shutil.copyfileobj(f, blob)
    os.replace(blob_path + ".partial", blob_path)
    with open(listing_path, "w") as f:
        f.write(listing)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out_dir, repo = sys.argv[1], sys.argv[2]
    wanted = set(sys.argv[3:]) or {"small", "realistic", "large"}
    os.makedirs(out_dir, exist_ok=True)

    if "small" in wanted:
        data = os.path.join(repo, "sample", "data")
        entries = []
        for directory, _, names in os.walk(data):
            for n in names:
                source = os.path.join(directory, n)
                entries.append((source, os.path.relpath(source, data).replace("/", "\\")))
        write_tree(out_dir, "small", sorted(entries, key=lambda e: e[1]))

    if wanted & {"realistic", "large"}:
        candidates = package_files()
        blob = pick_blob(candidates)
        write_blob(out_dir, blob)
        in_blob = {n for _, n in blob}
        rest = [c for c in candidates if c[1] not in in_blob]
        fixed = [c for c in rest if not c[1].startswith("lib\\wine\\")]
        dlls = [c for c in rest if c[1].startswith("lib\\wine\\")]
        library_bytes = sum(os.path.getsize(s) for s, _ in blob)
        fixed_bytes = sum(os.path.getsize(s) for s, _ in fixed)
        if "realistic" in wanted:
            files = REALISTIC_FILES - 1 - len(fixed)
            budget = REALISTIC_BYTES - library_bytes - fixed_bytes
            chosen = pick_filling(dlls, files, budget) if files > 0 and budget > 0 else []
            write_tree(out_dir, "realistic", sorted(fixed + chosen, key=lambda e: e[1]))
        if "large" in wanted:
            chosen, total = [], library_bytes + fixed_bytes
            for c in sorted(dlls, key=lambda c: order_key(c[1])):
                if total >= LARGE_BYTES:
                    break
                chosen.append(c)
                total += os.path.getsize(c[0])
            write_tree(out_dir, "large", sorted(fixed + chosen, key=lambda e: e[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
