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
