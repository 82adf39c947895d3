#!/usr/bin/env python3
"""Generates the benchmark folders, the same bytes for the same seed.

    python3 bench/make_folders.py [OUT_DIR] [--seed N] [--folders a,b,...]

Each folder is built as OUT_DIR/<name>.partial and renamed when complete;
OUT_DIR/<name>.done then records its recipe. The marker lives beside the
folder, not in it, because every regular file inside takes part in a run.
A folder whose marker matches the recipe and seed is left alone.
"""

import argparse
import json
import os
import random
import shutil
import sys
import time
from pathlib import Path

KiB = 1024
MiB = 1024 * KiB
CHUNK = 1 * MiB

# Bumped whenever a recipe changes, so that stale folders get rebuilt.
RECIPE_VERSION = 3
DEFAULT_SEED = 4242
DEFAULT_OUT = Path(__file__).resolve().parent / "data"
SYSTEM_LIBS = Path("/usr/lib/x86_64-linux-gnu")
SYSTEM_DOCS = Path("/usr/share/doc")


def mixed_size(rng):
    # About 7 % large files skewed towards the small end of 16 KiB..8 MiB
    # bring the folder to about 2 GB while most files stay under 16 KiB.
    if rng.random() < 0.072:
        return 16 * KiB + int((8 * MiB - 16 * KiB) * rng.random() ** 2)
    return rng.randrange(0, 16 * KiB)


def small_size(rng):
    return rng.randrange(0, 4 * KiB + 1)


def mib_size(rng):
    return MiB


# name: (files, share of copies, size drawer, description, approx. disk bytes)
RECIPES = {
    "mixed10k": (10_000, 0.20, mixed_size,
                 "10,000 files, mostly under 16 KiB, some up to 8 MiB, "
                 "20 % copies, about 2 GB", 2_100_000_000),
    "small10k": (10_000, 0.30, small_size,
                 "10,000 files of 0 to 4 KiB, 30 % copies", 60_000_000),
    "small100k": (100_000, 0.30, small_size,
                  "100,000 files of 0 to 4 KiB, 30 % copies", 600_000_000),
    "mib2k": (2_000, 0.05, mib_size,
              "2,000 files of exactly 1 MiB, 5 % copies", 2_150_000_000),
    "big8": (8, 0.5, None,
             "8 files of 256 MiB in 4 equal pairs", 2_200_000_000),
    "distinct100k": (100_000, 0.0, None,
                     "100,000 files of distinct sizes (1 to 100,000 bytes), "
                     "no copies; past its first 4 KiB each file is a hole",
                     500_000_000),
    "tail2k": (2_000, 0.05, None,
               "2,000 files of exactly 1 MiB, equal but for their last "
               "8 bytes, 5 % copies", 2_150_000_000),
    "tail20k": (20_000, 0.05, None,
                "20,000 files in 10 sizes of 12 to 144 KiB; within a size "
                "equal but for their last 8 bytes, 5 % copies, about 1.3 GB",
                1_400_000_000),
    "equal": (1_000, 0.999, None,
              "1,000 files of exactly 1 MiB, all with the same content",
              1_100_000_000),
    "empty100k": (100_000, 0.99999, None,
                  "100,000 empty files", 100_000_000),
    "tiny1m": (1_000_000, 0.20, None,
               "1,000,000 files of 4 to 300 bytes, 20 % copies",
               4_500_000_000),
    "links20k": (20_000, 0.0, None,
                 "100 files of 64 KiB, no copies, each with 200 names "
                 "(hard links) in the folder: 20,000 names", 10_000_000),
    "symlinks5k": (10_000, 0.0, None,
                   "5,000 files of distinct sizes (1 byte to 64 KiB), no "
                   "copies, each with a symbolic link to it in the folder: "
                   "10,000 names", 200_000_000),
    "libs": (1_337, 0.02, None,
             "shaped like a system library folder: 700 files of 1 KiB to "
             "32 MiB (560 libfoo.so.1.2.3, 140 others), 2 % copies; 637 "
             "symbolic links (libfoo.so.1 -> libfoo.so.1.2.3, 77 of them "
             "also libfoo.so -> libfoo.so.1): 1,337 names", 500_000_000),
    "mid5k": (5_000, 0.05, None,
              "5,000 files of exactly 1 MiB, equal in their first and last "
              "64 KiB and all but one byte in the middle, 5 % copies",
              5_400_000_000),
    "huge4": (4, 0.75, None, "4 equal files of 1 GiB", 4_400_000_000),
    "kib4_100k": (100_000, 0.05, None,
                  "100,000 files of exactly 4 KiB, 5 % copies",
                  500_000_000),
    # Copied from this machine rather than generated: what they hold is
    # whatever its packages installed, so they differ from machine to machine.
    "syslibs": (None, None, None,
                "a copy of the top level of the system's multiarch library "
                "folder (" + str(SYSTEM_LIBS) + "), its regular files and "
                "symbolic links", 2_000_000_000),
    "sysdocs": (None, None, None,
                "every package's copyright and changelog files from "
                + str(SYSTEM_DOCS) + " in one folder, as "
                "<package>_<file name>", 200_000_000),
}
ORDER = list(RECIPES)


class Folder:
    """Writes the files of one folder under random, unique names."""

    def __init__(self, path, rng):
        self.path = path
        self.rng = rng
        self.names = set()
        self.files = 0
        self.copies = 0
        self.bytes = 0

    def _new_path(self):
        while True:
            # Random names make the listing order mix originals and copies
            # whatever order the file system lists entries in.
            name = "%016x.dat" % self.rng.getrandbits(64)
            if name not in self.names:
                self.names.add(name)
                return self.path / name

    def original(self, size, hole_after=None):
        path = self._new_path()
        head = size if hole_after is None else min(size, hole_after)
        with open(path, "xb", buffering=0) as f:
            left = head
            while left:
                n = min(left, CHUNK)
                f.write(self.rng.randbytes(n))
                left -= n
            if head < size:
                f.truncate(size)
        self.files += 1
        self.bytes += size
        return path

    def copy(self, source):
        path = self._new_path()
        # A plain read and write, so that the copy owns its blocks even on a
        # file system that could share them.
        with open(source, "rb", buffering=0) as src, \
                open(path, "xb", buffering=0) as dst:
            while True:
                block = src.read(CHUNK)
                if not block:
                    break
                dst.write(block)
                self.bytes += len(block)
        self.files += 1
        self.copies += 1
        return path

    def write(self, data, copy=False):
        """Writes `data` to a new file without Python's file objects, which
        cost more than the system calls for a million tiny files."""
        path = self._new_path()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        self.files += 1
        self.copies += copy
        self.bytes += len(data)
        return path


def build_standard(folder, files, share, size_of):
    rng = folder.rng
    copies = round(files * share)
    copy_at = set(rng.sample(range(1, files), copies)) if copies else set()
    originals = []
    for i in range(files):
        if i in copy_at:
            folder.copy(rng.choice(originals))
        else:
            originals.append(folder.original(size_of(rng)))


def build_big8(folder):
    rng = folder.rng
    to_make, to_copy = 4, []
    while to_make or to_copy:
        if to_make and (not to_copy or rng.random() < 0.5):
            to_copy.append(folder.original(256 * MiB))
            to_make -= 1
        else:
            folder.copy(to_copy.pop(rng.randrange(len(to_copy))))


def build_distinct(folder, files):
    # Distinct sizes force at least 1 + 2 + ... + 100,000 bytes (4.7 GiB);
    # holes keep that off the disk, and since no size is shared no content
    # past the head can decide anything.
    sizes = list(range(1, files + 1))
    folder.rng.shuffle(sizes)
    for size in sizes:
        folder.original(size, hole_after=4 * KiB)


def copy_positions(rng, files, share):
    copies = round(files * share)
    return set(rng.sample(range(1, files), copies)) if copies else set()


# Bytes at the end of a file that tell it from the others of its size.
TAIL = 8
TAIL20K_SIZES = [s * KiB for s in (12, 16, 24, 32, 48, 64, 80, 96, 128, 144)]


def build_tail(folder, files, share, sizes):
    # Files of one size share all but their last TAIL bytes, so that neither
    # the size nor the first block nor anything short of the end tells them
    # apart. 2,000 distinct files cannot differ in their last byte alone (it
    # has 256 values), hence a few bytes.
    rng = folder.rng
    bodies = {size: rng.randbytes(size - TAIL) for size in sizes}
    copy_at = copy_positions(rng, files, share)
    originals = []
    for i in range(files):
        if i in copy_at:
            folder.write(rng.choice(originals), copy=True)
        else:
            data = bodies[rng.choice(sizes)] + rng.randbytes(TAIL)
            originals.append(data)
            folder.write(data)


def build_equal(folder, files):
    content = folder.rng.randbytes(MiB)
    for i in range(files):
        folder.write(content, copy=i > 0)


def build_empty(folder, files):
    for i in range(files):
        folder.write(b"", copy=i > 0)


def build_tiny(folder, files, share):
    # Contents stay in memory for the copies: reading a million files back
    # would double the time.
    rng = folder.rng
    copy_at = copy_positions(rng, files, share)
    originals = []
    for i in range(files):
        if i in copy_at:
            folder.write(rng.choice(originals), copy=True)
        else:
            data = rng.randbytes(rng.randrange(4, 301))
            originals.append(data)
            folder.write(data)


def build_hard_links(folder, files, names_each, size):
    # Every name of a file is a hard link to it, made in random order so that
    # the listing mixes the files' names.
    rng = folder.rng
    firsts = [folder.original(size) for _ in range(files)]
    todo = [p for p in firsts for _ in range(names_each - 1)]
    rng.shuffle(todo)
    for target in todo:
        os.link(target, folder._new_path())


def build_symlinks(folder, files, largest):
    # A link to a file of the folder has the file's size, so every size is
    # shared, though only by another name of the same file.
    rng = folder.rng
    sizes = rng.sample(range(1, largest + 1), files)
    targets = [folder.original(size) for size in sizes]
    rng.shuffle(targets)
    for target in targets:
        os.symlink(target.name, folder._new_path())


def lib_size(rng):
    # A library folder's files: median about 100 KiB, a tenth under 16 KiB,
    # a tenth over 1 MiB, a few of tens of MiB.
    return max(KiB, min(32 * MiB, int(100 * KiB * rng.lognormvariate(0, 1.6))))


def build_libs(folder, share):
    rng = folder.rng
    libraries, others, chains = 560, 140, 77
    stems = set()
    while len(stems) < libraries + others:
        stems.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                          for _ in range(rng.randrange(3, 12))))
    stems = sorted(stems)
    rng.shuffle(stems)
    names = []
    for stem in stems[:libraries]:
        major = rng.randrange(0, 20)
        version = f"{major}.{rng.randrange(0, 30)}.{rng.randrange(0, 10)}"
        names.append(("lib", f"lib{stem}.so.{version}", f"lib{stem}.so.{major}"))
    for stem in stems[libraries:]:
        names.append(("other", f"lib{stem}" + rng.choice([".a"] * 11 + [".o", ".la"]),
                      None))
    # Files first, in random order, a share of them copies of earlier ones;
    # then the links, also in random order.
    rng.shuffle(names)
    copy_at = copy_positions(rng, len(names), share)
    made = []
    for i, (_, name, _) in enumerate(names):
        path = folder.path / name
        if i in copy_at:
            source = rng.choice(made)
            shutil.copyfile(source, path)
            folder.copies += 1
            folder.bytes += source.stat().st_size
        else:
            size = lib_size(rng)
            with open(path, "xb", buffering=0) as f:
                left = size
                while left:
                    n = min(left, CHUNK)
                    f.write(rng.randbytes(n))
                    left -= n
            folder.bytes += size
        folder.files += 1
        made.append(path)
    links = []
    libs = [n for n in names if n[0] == "lib"]
    for _, real, soname in libs:
        links.append((soname, real))
    for _, real, soname in rng.sample(libs, chains):
        links.append((soname.rsplit(".so.", 1)[0] + ".so", soname))
    rng.shuffle(links)
    for link, target in links:
        os.symlink(target, folder.path / link)


def build_system_libs(folder):
    # Top level only, as the program sees it: regular files copied, symbolic
    # links copied as links (a relative one leads into the copy, an absolute
    # one back into the system), sub-folders left out.
    for entry in sorted(os.scandir(SYSTEM_LIBS), key=lambda e: e.name):
        target = folder.path / entry.name
        if entry.is_symlink():
            os.symlink(os.readlink(entry.path), target)
        elif entry.is_file(follow_symlinks=False):
            shutil.copyfile(entry.path, target)
            folder.files += 1
            folder.bytes += entry.stat(follow_symlinks=False).st_size


def build_system_docs(folder):
    # Packages of one source share their copyright file and often their
    # changelog, so the folder holds many real copies among distinct files.
    for package in sorted(os.scandir(SYSTEM_DOCS), key=lambda e: e.name):
        if not package.is_dir(follow_symlinks=False):
            continue
        for entry in sorted(os.scandir(package.path), key=lambda e: e.name):
            if not (entry.name == "copyright"
                    or entry.name.startswith("changelog")):
                continue
            if not entry.is_file():
                continue
            shutil.copyfile(entry.path,
                            folder.path / f"{package.name}_{entry.name}")
            folder.files += 1
            folder.bytes += entry.stat().st_size


def build_middle(folder, files, share, size, edge):
    # All files share one body and differ from it in one byte at a position
    # of their own outside the first and last `edge` bytes: size, first and
    # last blocks are all equal, so only the whole content tells them apart.
    rng = folder.rng
    body = rng.randbytes(size)
    copy_at = copy_positions(rng, files, share)
    positions = rng.sample(range(edge, size - edge), files - len(copy_at))
    # Only the changed byte of each file is kept, not gigabytes of contents.
    originals = []
    data = bytearray(body)
    for i in range(files):
        if i in copy_at:
            change = rng.choice(originals)
        else:
            change = (positions[len(originals)], rng.randrange(1, 256))
            originals.append(change)
        at, flip = change
        data[at] ^= flip
        folder.write(data, copy=i in copy_at)
        data[at] ^= flip


def build_huge(folder, files, size):
    first = folder.original(size)
    for _ in range(files - 1):
        folder.copy(first)


def build_fixed(folder, files, share, size):
    rng = folder.rng
    copy_at = copy_positions(rng, files, share)
    originals = []
    for i in range(files):
        if i in copy_at:
            folder.write(rng.choice(originals), copy=True)
        else:
            data = rng.randbytes(size)
            originals.append(data)
            folder.write(data)


def marker_for(name, seed):
    files, share, _, description, _ = RECIPES[name]
    return {"name": name, "recipe": RECIPE_VERSION, "seed": seed,
            "files": files, "copy_share": share, "description": description}


def is_complete(out, name, seed):
    marker = out / (name + ".done")
    if not (out / name).is_dir() or not marker.is_file():
        return False
    try:
        done = json.loads(marker.read_text())
    except (OSError, ValueError):
        return False
    want = marker_for(name, seed)
    return all(done.get(k) == v for k, v in want.items())


def generate(out, name, seed, log=print):
    """Builds folder `name` under `out` unless it is already complete."""
    out.mkdir(parents=True, exist_ok=True)
    if is_complete(out, name, seed):
        log(f"{name}: complete, kept")
        return False
    final, partial = out / name, out / (name + ".partial")
    marker = out / (name + ".done")
    marker.unlink(missing_ok=True)
    for stale in (final, partial):
        if stale.exists():
            shutil.rmtree(stale)
    files, share, size_of, _, disk = RECIPES[name]
    free = shutil.disk_usage(out).free
    if free < disk + 1_000_000_000:
        raise SystemExit(f"{name}: needs about {disk / 1e9:.1f} GB plus 1 GB "
                         f"to spare, {free / 1e9:.1f} GB free under {out}")
    started = time.monotonic()
    partial.mkdir()
    # One generator per folder, seeded from its name, so that each folder is
    # the same whichever others are built alongside it.
    folder = Folder(partial, random.Random(f"{seed}:{name}"))
    if name == "big8":
        build_big8(folder)
    elif name == "distinct100k":
        build_distinct(folder, files)
    elif name == "tail2k":
        build_tail(folder, files, share, [MiB])
    elif name == "tail20k":
        build_tail(folder, files, share, TAIL20K_SIZES)
    elif name == "equal":
        build_equal(folder, files)
    elif name == "empty100k":
        build_empty(folder, files)
    elif name == "tiny1m":
        build_tiny(folder, files, share)
    elif name == "links20k":
        build_hard_links(folder, 100, 200, 64 * KiB)
    elif name == "symlinks5k":
        build_symlinks(folder, 5_000, 64 * KiB)
    elif name == "libs":
        build_libs(folder, share)
    elif name == "mid5k":
        build_middle(folder, files, share, MiB, 64 * KiB)
    elif name == "huge4":
        build_huge(folder, files, 1024 * MiB)
    elif name == "kib4_100k":
        build_fixed(folder, files, share, 4 * KiB)
    elif name == "syslibs":
        build_system_libs(folder)
    elif name == "sysdocs":
        build_system_docs(folder)
    else:
        build_standard(folder, files, share, size_of)
    partial.rename(final)
    done = marker_for(name, seed)
    done.update(copies=folder.copies, bytes=folder.bytes)
    marker.write_text(json.dumps(done, indent=1) + "\n")
    log(f"{name}: {folder.files} files, {folder.copies} copies, "
        f"{folder.bytes / 1e9:.2f} GB in {time.monotonic() - started:.1f} s")
    return True


def parse_folders(text):
    names = [n for n in text.split(",") if n] if text else ORDER
    unknown = [n for n in names if n not in RECIPES]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown folder(s) {', '.join(unknown)}; "
            f"known: {', '.join(ORDER)}")
    return names


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out", nargs="?", type=Path, default=DEFAULT_OUT,
                   help=f"where the folders go (default {DEFAULT_OUT})")
    p.add_argument("--seed", type=int, default=DEFAULT_SEED)
    p.add_argument("--folders", type=parse_folders, default=ORDER,
                   help="comma-separated names (default: all of "
                        + ", ".join(ORDER) + ")")
    args = p.parse_args(argv)
    started = time.monotonic()
    for name in args.folders:
        generate(args.out.resolve(), name, args.seed)
    print(f"all done in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
