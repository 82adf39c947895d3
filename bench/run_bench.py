#!/usr/bin/env python3
"""Times our check command against jdupes, fdupes, rdfind and rmlint, folder by folder.

    python3 bench/run_bench.py [--folders a,b,...] [--runs N] [--data DIR]
                               [--cores 2,8] [--cold] [--remove]
                               [--binary PATH]

Ours is timed inside the real window (build/bench/dedupe_bench: from the press
on 查重 to the completion box); each peer by wall clock around its process.
"limit" is SHA-224 alone (build/bench/sha_limit) over the bytes any correct
check must read, on the same cores. After one untimed pass of every tool
(warm page cache; none with --cold, which drops the cache before every timed
run), the tools take turns for N rounds. With --cores, every tool and our X
server run pinned to K cores, one table per K. Prints medians with their
range over the rounds and writes them as Markdown to bench/results/last.md.
With --remove it times our removal (去重) against jdupes -dN instead, each
run on a fresh copy of the folder. Timings never make it fail: it exits
non-zero only when a tool is missing, crashes or hangs.
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
# No bytecode cache next to the sources.
sys.dont_write_bytecode = True
import make_folders  # noqa: E402

OURS = "ours"
LIMIT = "limit"
# Each peer reports duplicates among the files directly in FOLDER, by their
# whole content, and deletes nothing: jdupes and fdupes recurse only when
# given -r/-R, rmlint goes no deeper than -d 1, and rdfind, which always
# recurses and has no depth limit, meets no sub-folder in these folders;
# -dryrun and no results file keep it from touching anything. rmlint only
# ever writes a script and reports, and -o sends its one report to a file in
# the scratch directory: as root, "-o fdupes:/dev/null" would replace
# /dev/null with a plain file. Empty files count as copies of each other for
# every tool, as for ours: jdupes, rdfind and rmlint leave them out unless
# told otherwise (-z, -ignoreempty false, --size 0).
PEERS = {
    "jdupes": ["jdupes", "-q", "-z"],
    "fdupes": ["fdupes", "-q"],
    "rdfind": ["rdfind", "-dryrun", "true", "-makeresultsfile", "false",
               "-ignoreempty", "false"],
    "rmlint": ["rmlint", "-T", "df", "-d", "1", "--size", "0",
               "-o", "fdupes:{scratch}/rmlint.out"],
}
VERSION_ARGS = {"jdupes": ["-v"], "fdupes": ["-v"], "rdfind": ["-v"],
                "rmlint": ["--version"]}
BUDGET_BASE_KIB = 64 * 1024
BUDGET_PER_FILE = 200  # bytes
# (more files, fewer files, most time per file the larger folder may take
# relative to the smaller one)
FLAT_CHECKS = [("small100k", "small10k", 1.1), ("tiny1m", "small100k", 1.2)]
# Files of one size past this size are told apart by their first block,
# past twice this size by their last block too, before any whole read; the
# same number as kBlockSize in src/scan/candidates.h.
BLOCK = 8192
# The limit digests on as many threads as the process may run on, at most
# this many; our scan reads on this many (reader_threads in src/platform/).
MOST_THREADS = 8
# The removal's peer: jdupes deleting all but the first of each set without
# asking (-dN), one folder level, empty files included as for ours.
REMOVE_PEER = "jdupes"
REMOVE_CMD = ["jdupes", "-q", "-z", "-d", "-N"]
# Folders left out of --remove unless named: copying a million files before
# every run takes minutes, and a fresh copy of the two 5 GB folders would
# take the bench data past its stated disk use.
REMOVE_SKIPS = ["tiny1m", "mid5k", "huge4"]


class ToolFailed(Exception):
    pass


class PeerTooSlow(Exception):
    pass


def start_xvfb(prefix=()):
    """Starts a private Xvfb under `prefix`; returns (process, display)."""
    if not shutil.which("Xvfb"):
        raise ToolFailed("DISPLAY is unset and Xvfb is not installed "
                         "(apt-get install -y xvfb)")
    # Xvfb picks a free display number itself and writes it to the pipe,
    # which cannot collide with another server starting at the same time.
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        list(prefix) + ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1366x768x24",
         "-nolisten", "tcp", "-ac"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        proc.wait()
        raise ToolFailed("Xvfb did not start")
    return proc, ":" + number


def stop_xvfb(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# The first core --cores pins to; set once from the command line.
FIRST_CORE = 0


def core_range(cores):
    return f"{FIRST_CORE}-{FIRST_CORE + cores - 1}"


def pinned(cores):
    """The command prefix that keeps a process on `cores` cores."""
    return ["taskset", "-c", core_range(cores)] if cores else []


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run_ours(binary, folder, env, timeout, prefix, extra=()):
    r = subprocess.run(prefix + [str(binary), str(folder)] + list(extra),
                       env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    if r.returncode != 0:
        raise ToolFailed(f"{binary.name} {folder.name} exited with "
                         f"{r.returncode}: {r.stderr.decode(errors='replace')}")
    lines = r.stdout.decode().strip().splitlines()
    try:
        report = json.loads(lines[-1])
        return float(report["seconds"]), int(report["maxrss_kib"])
    except (IndexError, ValueError, KeyError) as e:
        raise ToolFailed(f"{binary.name}: unreadable report {r.stdout!r}: {e}")


def run_peer(name, folder, cwd, timeout, prefix, too_slow):
    cmd = prefix + [a.format(scratch=cwd) for a in PEERS[name]] + [str(folder)]
    return run_timed(cmd, cwd, timeout, too_slow)


def run_timed(cmd, cwd, timeout, too_slow):
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    # A wait with a timeout polls with sleeps of up to 50 ms, as coarse as the
    # fastest runs; a plain wait returns when the child does, and a timer
    # takes care of a hung one.
    watchdog = threading.Timer(min(timeout, too_slow), proc.kill)
    watchdog.start()
    try:
        returncode = proc.wait()
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    finally:
        watchdog.cancel()
    seconds = time.perf_counter() - started
    if seconds >= too_slow and too_slow < timeout:
        raise PeerTooSlow()
    if seconds >= timeout:
        raise ToolFailed(f"{' '.join(cmd)} hung for {timeout:.0f} s")
    if returncode != 0:
        raise ToolFailed(f"{' '.join(cmd)} exited with {returncode}")
    return seconds


def run_limit(sha_limit, list_file, threads, timeout, prefix):
    cmd = prefix + [str(sha_limit), "-r", "-t", str(threads), str(list_file)]
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise ToolFailed(f"{' '.join(cmd)} hung for {timeout:.0f} s")
    if r.returncode != 0:
        raise ToolFailed(f"{' '.join(cmd)} exited with {r.returncode}: "
                         f"{r.stderr.decode(errors='replace')}")
    try:
        return float(json.loads(r.stdout)["seconds"])
    except (ValueError, KeyError) as e:
        raise ToolFailed(f"{sha_limit.name}: unreadable report "
                         f"{r.stdout!r}: {e}")


def regular_files(folder):
    """(path, size, identity) of the regular files directly in `folder`,
    links followed, as our listing takes them; the identity is (device, file
    number), one for all names of a file."""
    out = []
    with os.scandir(folder) as it:
        for e in it:
            try:
                if e.is_file(follow_symlinks=True):
                    st = e.stat(follow_symlinks=True)
                    out.append((e.path, st.st_size, (st.st_dev, st.st_ino)))
            except OSError:
                pass
    return out


def block_of(path, offset):
    fd = os.open(path, os.O_RDONLY)
    try:
        return hashlib.sha1(os.pread(fd, BLOCK, offset)).digest()
    finally:
        os.close(fd)


def limit_reads(files):
    """What any correct check must read of `files`: (path, offset, length)
    pieces. Names of one file count once; a file whose size no other file
    has, nothing; past one block, a file whose first block no other file of
    its size has, that block; past two blocks, one whose last block no other
    file of its size and first block has, those two blocks; every other
    file, its whole content. This rule alone decides what "limit" measures."""
    seen, by_size = set(), {}
    for path, size, identity in files:
        if identity not in seen:
            seen.add(identity)
            by_size.setdefault(size, []).append(path)
    pieces = []

    def split(paths, key):
        groups = {}
        for path in paths:
            groups.setdefault(key(path), []).append(path)
        alone = [g[0] for g in groups.values() if len(g) == 1]
        return alone, [p for g in groups.values() if len(g) > 1 for p in g]

    for size, paths in by_size.items():
        if len(paths) < 2:
            continue
        if size <= BLOCK:
            pieces += [(p, 0, size) for p in paths]
            continue
        alone, paths = split(paths, lambda p: block_of(p, 0))
        pieces += [(p, 0, BLOCK) for p in alone]
        if size > 2 * BLOCK:
            # Within one first block, as the scan groups them.
            alone, paths = split(paths, lambda p: (block_of(p, 0),
                                                   block_of(p, size - BLOCK)))
            pieces += [q for p in alone
                       for q in ((p, 0, BLOCK), (p, size - BLOCK, BLOCK))]
        pieces += [(p, 0, size) for p in paths]
    return pieces


def write_limit_list(files, list_file):
    """Writes the pieces to read as "OFFSET LENGTH PATH" records, each ended
    by a NUL, for `sha_limit -r`; returns (whole files, blocks, bytes)."""
    pieces = limit_reads(files)
    list_file.write_bytes(b"".join(
        b"%d %d " % (offset, length) + os.fsencode(p) + b"\0"
        for p, offset, length in pieces))
    sizes = {p: size for p, size, _ in files}
    whole = sum(1 for p, offset, length in pieces if length == sizes[p])
    return (whole, len(pieces) - whole,
            sum(length for _, _, length in pieces))


def limit_threads(cores):
    return min(cores or len(os.sched_getaffinity(0)), MOST_THREADS)


def bench_folder(folder, tools, runs, tool_setup, cold, log):
    """Times of each tool over `runs` rounds (None where a peer took too
    long: it sits out the rest of the folder), and our peak memory per run."""
    binary, sha_limit, env, cwd, timeout, too_slow, cores, list_file = \
        tool_setup
    prefix = pinned(cores)
    threads = limit_threads(cores)
    times = {t: [] for t in tools}
    rss = []
    gave_up = set()

    def once(tool):
        if tool in gave_up:
            return None
        if cold:
            drop_page_cache()
        if tool == OURS:
            seconds, kib = run_ours(binary, folder, env, timeout, prefix)
            rss.append(kib)
            return seconds
        if tool == LIMIT:
            return run_limit(sha_limit, list_file, threads, timeout, prefix)
        try:
            return run_peer(tool, folder, cwd, timeout, prefix, too_slow)
        except PeerTooSlow:
            log(f"  {tool}: stopped after {too_slow:.0f} s, left out of "
                f"the rest of {folder.name}")
            gave_up.add(tool)
            return None

    if not cold:
        for tool in tools:
            once(tool)
        rss.clear()
        log("  warmed up")
    for r in range(runs):
        # Rotating who goes first keeps any after-effect of one tool on the
        # next from always landing on the same one.
        order = tools[r % len(tools):] + tools[:r % len(tools)]
        for tool in order:
            times[tool].append(once(tool))
        log(f"  round {r + 1}/{runs}: " + "  ".join(
            f"{t} {fmt_seconds(times[t][-1], too_slow)}" for t in tools))
    return times, rss


def fresh_copy(folder, copy, prefix):
    """Replaces `copy` with a copy of `folder` made by `cp -a`, which keeps
    the hard links among its names and its symbolic links as they are, and
    writes it out, so that a timed removal neither meets the write-back of
    the copy nor frees pages never written."""
    if copy.exists():
        subprocess.run(prefix + ["rm", "-rf", str(copy)], check=True)
    subprocess.run(prefix + ["cp", "-a", str(folder), str(copy)], check=True)
    subprocess.run(["sync", "-f", str(copy)], check=True)


def remove_folder(folder, runs, tool_setup, log):
    """Times of our removal and the peer's over `runs` rounds, each run on a
    fresh copy of `folder` beside it, and the names each left."""
    binary, env, cwd, timeout, too_slow, cores = tool_setup
    prefix = pinned(cores)
    copy = folder.with_name(folder.name + ".removal")
    tools = [OURS, REMOVE_PEER]
    times = {t: [] for t in tools}
    left = {t: [] for t in tools}
    rss = []
    gave_up = False
    try:
        for r in range(runs):
            for tool in tools[r % 2:] + tools[:r % 2]:
                if tool == REMOVE_PEER and gave_up:
                    times[tool].append(None)
                    continue
                fresh_copy(folder, copy, prefix)
                if tool == OURS:
                    seconds, kib = run_ours(binary, copy, env, timeout, prefix,
                                            ["--remove"])
                    rss.append(kib)
                else:
                    try:
                        seconds = run_timed(prefix + REMOVE_CMD + [str(copy)],
                                            cwd, timeout, too_slow)
                    except PeerTooSlow:
                        log(f"  {tool}: stopped after {too_slow:.0f} s, left "
                            f"out of the rest of {folder.name}")
                        gave_up = True
                        seconds = None
                times[tool].append(seconds)
                # A run that was stopped left whatever it had got to.
                if seconds is not None:
                    left[tool].append(len(os.listdir(copy)))
            log(f"  round {r + 1}/{runs}: " + "  ".join(
                f"{t} {fmt_seconds(times[t][-1], too_slow)}"
                + (f", {left[t][-1]:,} names left"
                   if times[t][-1] is not None else "") for t in tools))
    finally:
        if copy.exists():
            subprocess.run(prefix + ["rm", "-rf", str(copy)])
    return times, left, rss


def build_remove_table(rows, too_slow):
    head = ["folder", "names", "ours s", f"{REMOVE_PEER} s",
            f"ours/{REMOVE_PEER}", "names left, ours",
            f"names left, {REMOVE_PEER}", "ours peak MiB"]
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join("---" for _ in head) + "|"]
    for row in rows:
        times, left = row["times"], row["left"]

        def names_left(tool):
            seen = sorted(set(left[tool]))
            return " or ".join(f"{n:,}" for n in seen) if seen else "–"
        cells = [row["name"], f"{row['files']:,}",
                 fmt_spread(times[OURS], too_slow),
                 fmt_spread(times[REMOVE_PEER], too_slow),
                 fmt_ratio_spread(times[OURS], times[REMOVE_PEER]),
                 names_left(OURS), names_left(REMOVE_PEER),
                 f"{max(row['rss']) / 1024:.1f}"]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def disk_info(path):
    st = os.stat(path)
    major, minor = os.major(st.st_dev), os.minor(st.st_dev)
    dev = Path(f"/sys/dev/block/{major}:{minor}")
    rot = dev / "queue" / "rotational"
    if not rot.exists():
        rot = dev / ".." / "queue" / "rotational"
    fstype = "?"
    try:
        for line in Path("/proc/self/mountinfo").read_text().splitlines():
            left, _, right = line.partition(" - ")
            if left.split()[2] == f"{major}:{minor}":
                fstype = right.split()[0]
    except OSError:
        pass
    try:
        name = dev.resolve().name
        flag = rot.read_text().strip()
        kind = {"0": "not rotational", "1": "rotational"}.get(flag, flag)
        return f"{name} ({fstype}), kernel says {kind}"
    except OSError:
        return f"device {major}:{minor} ({fstype}), rotational unknown"


def machine_info(data):
    cpu = "?"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    try:
        mem = next(l for l in Path("/proc/meminfo").read_text().splitlines()
                   if l.startswith("MemTotal"))
        mem_gib = int(mem.split()[1]) / 1024 / 1024
    except (OSError, StopIteration, ValueError):
        mem_gib = 0
    return {
        "nproc": len(os.sched_getaffinity(0)),
        "cpu": cpu,
        "memory": f"{mem_gib:.0f} GiB",
        "kernel": platform.release(),
        "disk": disk_info(data),
    }


def tool_versions(peers):
    out = {}
    for name in peers:
        try:
            r = subprocess.run([name] + VERSION_ARGS[name],
                               capture_output=True, text=True)
            first = (r.stdout or r.stderr).strip().splitlines()[0]
            first = first.removeprefix("This is ")
            # rmlint: "version 2.9.0 compiled: ..."
            if first.startswith("version "):
                first = name + " " + first.split()[1]
            out[name] = first
        except (OSError, IndexError):
            out[name] = "?"
    return out


def our_revision():
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short",
                              "HEAD"], capture_output=True, text=True,
                             check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain",
                                "--untracked-files=no", "--", "src"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" with uncommitted changes in src/" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "?"


def fmt_ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "n/a"


def fmt_seconds(s, too_slow, unit="s"):
    return f"{s:.3f}{unit}" if s is not None else f">{too_slow:.0f}{unit}"


def median_of(runs):
    """The median, or None once a run was stopped for taking too long."""
    return None if not runs or None in runs else statistics.median(runs)


def fmt_spread(runs, too_slow, digits=3):
    """The median with the range over the rounds: "0.930 (0.880–0.970)"."""
    med = median_of(runs)
    if med is None:
        return f">{too_slow:.0f}"
    if len(runs) == 1:
        return f"{med:.{digits}f}"
    return f"{med:.{digits}f} ({min(runs):.{digits}f}–{max(runs):.{digits}f})"


def round_ratios(a, b):
    """a / b round by round, both timed in the same round; None unless every
    round of both finished."""
    if not a or len(a) != len(b) or None in a or None in b or 0 in b:
        return None
    return [x / y for x, y in zip(a, b)]


def fmt_ratio_spread(a, b):
    """The median of the per-round ratios a / b with their range."""
    ratios = round_ratios(a, b)
    if ratios is None:
        return "n/a"
    return fmt_spread(ratios, 0, 2)


def flat_lines(rows, tools):
    """One line per pair of FLAT_CHECKS present: the time ratio of each tool,
    and ours per file against the limit."""
    by_name = {r["name"]: r for r in rows}
    lines = []
    for more, fewer, most in FLAT_CHECKS:
        if more not in by_name or fewer not in by_name:
            continue
        a, b = by_name[more], by_name[fewer]
        files = a["files"] / b["files"]
        ratio = {t: fmt_ratio(a["median"][t], b["median"][t]) for t in tools}
        per_file = a["median"][OURS] / b["median"][OURS] / files
        verdict = "pass" if per_file <= most else "FAIL"
        parts = ", ".join(f"{t} {ratio[t]}" + ("" if ratio[t] == "n/a"
                                               else "x") for t in tools)
        lines.append(
            f"Cost per file, {more} / {fewer} ({files:g}x the files): time "
            f"{parts}; ours {per_file:.2f} per file ({verdict}, at most "
            f"{most:g}, i.e. {most * files:g}x the time)")
    return lines


def build_table(rows, tools, too_slow):
    peers = [t for t in tools if t not in (OURS, LIMIT)]
    head = ["folder", "names"] + [f"{t} s" for t in tools] + \
        ["ours/best peer", "ours/limit", "limit reads", "ours peak MiB",
         "budget MiB", "memory"]
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join("---" for _ in head) + "|"]
    for row in rows:
        med, times = row["median"], row["times"]
        cells = [row["name"], f"{row['files']:,}"]
        cells += [fmt_spread(times[t], too_slow) for t in tools]
        finished = [p for p in peers if med[p] is not None]
        if finished:
            best = min(finished, key=lambda p: med[p])
            cells.append(f"{fmt_ratio_spread(times[OURS], times[best])} "
                         f"({best})")
        else:
            cells.append("n/a")
        # With nothing to read, the limit times an empty loop.
        cells.append(fmt_ratio_spread(times[OURS], times[LIMIT])
                     if row["limit_bytes"] else "n/a")
        cells.append(f"{row['limit_whole']:,} whole, "
                     f"{row['limit_blocks']:,} blocks; "
                     f"{row['limit_bytes'] / 1e9:.2f} GB")
        cells += [f"{row['ours_mib']:.1f}", f"{row['budget_mib']:.1f}",
                  "pass" if row["ours_mib"] <= row["budget_mib"] else "FAIL"]
        lines.append("| " + " | ".join(cells) + " |")
    flat = flat_lines(rows, tools)
    if flat:
        lines.append("")
        lines += flat
    return lines


def parse_cores(text):
    """"2,8" -> [2, 8]; "all" or 0 stands for no pinning."""
    allowed = len(os.sched_getaffinity(0))
    out = []
    for part in text.split(","):
        part = part.strip()
        if part in ("all", "0"):
            out.append(0)
            continue
        try:
            k = int(part)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a core count: {part!r}")
        if not 1 <= k <= allowed:
            raise argparse.ArgumentTypeError(
                f"{k} cores: this process may use 1 to {allowed}")
        out.append(k)
    return out


def parse_peers(text):
    names = [n for n in text.split(",") if n]
    unknown = [n for n in names if n not in PEERS]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown peer(s) {', '.join(unknown)}; known: {', '.join(PEERS)}")
    return names


def cores_label(cores):
    n = cores or len(os.sched_getaffinity(0))
    return f"{n} cores (taskset -c {core_range(n)})" if cores else \
        f"all {n} cores, not pinned"


def main(argv=None):
    p = argparse.ArgumentParser(
        description=__doc__.split("\n")[0],
        epilog="Examples: `run_bench.py --cores 2,8` (one table per core "
               "count); `run_bench.py --cold --runs 3 --folders mib2k,tail2k`; "
               "`run_bench.py --binary /work/bench-baseline/dedupe_bench "
               "--data /work/wt-bench/bench/data` (another build, the same "
               "folders).")
    p.add_argument("--folders", type=make_folders.parse_folders,
                   default=None,
                   help="comma-separated names (default: all of "
                        + ", ".join(make_folders.ORDER) + "; with --remove "
                        "all but " + ", ".join(REMOVE_SKIPS) + ")")
    p.add_argument("--remove", action="store_true",
                   help="time the removal instead of the check: ours "
                        "(dedupe_bench FOLDER --remove, the press on 去重 to "
                        "the completion box) against '"
                        + " ".join(REMOVE_CMD) + " FOLDER', each run on a "
                        "fresh copy of the folder made by cp -a beside it, "
                        "not timed; no warm-up pass, the copy is warm")
    p.add_argument("--runs", type=int, default=5, help="timed rounds (5)")
    p.add_argument("--cores", type=parse_cores, default=[0],
                   help="comma-separated core counts K, e.g. 2,8: every tool, "
                        "ours and our own Xvfb included, runs under taskset "
                        "-c 0-(K-1) (see --first-core), and limit hashes on "
                        "min(K, 8) threads, as ours reads; one table per K. "
                        "'all' (the default) pins nothing")
    p.add_argument("--first-core", type=int, default=0,
                   help="pin to cores FIRST..FIRST+K-1 instead of 0..K-1, "
                        "to keep clear of other work pinned to the first "
                        "cores (0)")
    p.add_argument("--cold", action="store_true",
                   help="drop the page cache (sync; echo 3 > "
                        "/proc/sys/vm/drop_caches, needs root) before every "
                        "timed run, and skip the warm-up pass; slow on the "
                        "many-file folders. Default: warm cache")
    p.add_argument("--peers", type=parse_peers, default=list(PEERS),
                   help="comma-separated peers to time (default: all of "
                        + ", ".join(PEERS) + ")")
    p.add_argument("--data", type=Path, default=make_folders.DEFAULT_OUT,
                   help="where the folders are (generated there if missing; "
                        f"default {make_folders.DEFAULT_OUT})")
    p.add_argument("--seed", type=int, default=make_folders.DEFAULT_SEED,
                   help="seed of missing folders")
    p.add_argument("--binary", type=Path,
                   default=ROOT / "build" / "bench" / "dedupe_bench",
                   help="our dedupe_bench to time (default: build/bench/"
                        "dedupe_bench); a copy of an older build compares "
                        "before and after")
    p.add_argument("--sha-limit", type=Path,
                   default=ROOT / "build" / "bench" / "sha_limit",
                   help="the hashing-only program timed as 'limit' (default "
                        "build/bench/sha_limit)")
    p.add_argument("--out", type=Path, default=None,
                   help="Markdown report (default bench/results/last.md, "
                        "with --remove bench/results/remove.md); every run "
                        "goes beside it as .json, and a name ending in .json "
                        "has the report written as .md")
    p.add_argument("--timeout", type=float, default=1800,
                   help="seconds after which one run of ours or limit counts "
                        "as hung, an error (1800)")
    p.add_argument("--peer-timeout", type=float, default=120,
                   help="seconds after which a peer's run is stopped; the "
                        "peer then sits out the rest of that folder and its "
                        "cell reads >SECONDS (120)")
    args = p.parse_args(argv)
    if args.runs < 1:
        p.error("--runs must be at least 1")
    if args.folders is None:
        args.folders = [n for n in make_folders.ORDER
                        if not (args.remove and n in REMOVE_SKIPS)]
    if args.remove and args.cold:
        p.error("--remove times warm runs only: the fresh copy is in the "
                "page cache")
    global FIRST_CORE
    FIRST_CORE = args.first_core
    allowed = os.sched_getaffinity(0)
    for k in args.cores:
        if k and not set(range(FIRST_CORE, FIRST_CORE + k)) <= allowed:
            p.error(f"--cores {k} --first-core {FIRST_CORE}: cores "
                    f"{core_range(k)} are not all available")

    def log(msg):
        print(msg, flush=True)

    binary = args.binary.resolve()
    sha_limit = args.sha_limit.resolve()
    for exe in (binary, sha_limit):
        if not os.access(exe, os.X_OK):
            log(f"{exe} is missing: build it with `cmake --build build`")
            return 2
    if args.remove:
        args.peers = [REMOVE_PEER]
    missing = [t for t in args.peers if not shutil.which(PEERS[t][0])]
    if any(args.cores) and not shutil.which("taskset"):
        missing.append("taskset (util-linux)")
    if missing:
        log(f"missing: {', '.join(missing)} "
            f"(apt-get install -y {' '.join(m.split()[0] for m in missing)})")
        return 2
    if args.cold and not os.access("/proc/sys/vm/drop_caches", os.W_OK):
        log("--cold needs to write /proc/sys/vm/drop_caches: run as root")
        return 2
    tools = [OURS] + args.peers + ([] if args.remove else [LIMIT])
    if args.out is None:
        args.out = HERE / "results" / ("remove.md" if args.remove
                                       else "last.md")
    # Every run is written beside the report with the suffix .json: a report
    # given that suffix would be overwritten by them at the end.
    if args.out.suffix == ".json":
        args.out = args.out.with_suffix(".md")
    data = args.data.resolve()
    # Others may commit or rebuild while this runs: describe what is timed
    # as it is at the start.
    revision = our_revision()
    built = datetime.datetime.fromtimestamp(binary.stat().st_mtime,
                                            datetime.timezone.utc)
    load_before = os.getloadavg()
    log("load average at the start: " +
        " ".join(f"{x:.2f}" for x in load_before))
    for name in args.folders:
        make_folders.generate(data, name, args.seed, log=log)

    # Stopped by a signal, it still ends the running tool and its own Xvfb.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    own_display = not os.environ.get("DISPLAY")
    tables = []  # (cores, rows)
    started = time.monotonic()

    def table_of(rows):
        if args.remove:
            return build_remove_table(rows, args.peer_timeout)
        return build_table(rows, tools, args.peer_timeout)
    try:
        with tempfile.TemporaryDirectory(prefix="dedupe-peers-") as cwd:
            cwd = Path(cwd)
            # What limit hashes depends on the folder only; work it out once.
            folders = {}
            for name in args.folders:
                folder = data / name
                files = regular_files(folder)
                list_file = cwd / f"{name}.limit"
                hashed = (write_limit_list(files, list_file)
                          if not args.remove else None)
                folders[name] = (folder, len(files), list_file, hashed)
            for cores in args.cores:
                rows = []
                env = dict(os.environ)
                xvfb = None
                try:
                    if own_display:
                        # The X server draws our window: on K cores it shares
                        # them with us, as it would on a K-core machine.
                        xvfb, env["DISPLAY"] = start_xvfb(pinned(cores))
                    log(f"== {cores_label(cores)}, {'cold' if args.cold else 'warm'}"
                        f" page cache, display {env['DISPLAY']}")
                    for name in args.folders:
                        folder, files, list_file, hashed = folders[name]
                        if args.remove:
                            log(f"{name}: {files:,} names, removal")
                            times, left, rss = remove_folder(
                                folder, args.runs,
                                (binary, env, cwd, args.timeout,
                                 args.peer_timeout, cores), log)
                            rows.append({"name": name, "files": files,
                                         "times": times, "left": left,
                                         "rss": rss})
                            continue
                        log(f"{name}: {files:,} names, limit reads "
                            f"{hashed[0]:,} whole files and {hashed[1]:,} "
                            f"blocks, {hashed[2] / 1e9:.2f} GB")
                        setup = (binary, sha_limit, env, cwd, args.timeout,
                                 args.peer_timeout, cores, list_file)
                        times, rss = bench_folder(folder, tools, args.runs,
                                                  setup, args.cold, log)
                        budget_kib = BUDGET_BASE_KIB + \
                            BUDGET_PER_FILE * files / 1024
                        rows.append({
                            "name": name, "files": files, "times": times,
                            "rss": rss,
                            "median": {t: median_of(times[t])
                                       for t in tools},
                            "ours_mib": max(rss) / 1024,
                            "budget_mib": budget_kib / 1024,
                            "limit_whole": hashed[0],
                            "limit_blocks": hashed[1],
                            "limit_bytes": hashed[2],
                        })
                finally:
                    if xvfb:
                        stop_xvfb(xvfb)
                tables.append((cores, rows))
                log("")
                log(f"{cores_label(cores)}:")
                log("\n".join(table_of(rows)))
                log("")
    except ToolFailed as e:
        log(f"error: {e}")
        return 1
    except subprocess.TimeoutExpired as e:
        log(f"error: {' '.join(map(str, e.cmd))} hung for {e.timeout:.0f} s")
        return 1
    elapsed = time.monotonic() - started
    load_after = os.getloadavg()
    log("load average at the end: " +
        " ".join(f"{x:.2f}" for x in load_after))

    info = machine_info(data)
    versions = tool_versions(args.peers)
    now = datetime.datetime.now(datetime.timezone.utc)
    cache = ("a page cache dropped before every run" if args.cold
             else "a warm page cache")
    md = [
        f"## Benchmark, {now:%Y-%m-%d %H:%M} UTC",
        "",
        f"Machine: {info['nproc']} CPUs ({info['cpu']}), {info['memory']} "
        f"memory, Linux {info['kernel']}, data on {info['disk']}.",
        f"Ours: {binary} built {built:%Y-%m-%d %H:%M} UTC, tree at "
        f"{revision} when the run started; "
        + ", ".join(versions[p] for p in args.peers) + ".",
        "Load average (1, 5, 15 min) "
        + " ".join(f"{x:.2f}" for x in load_before) + " at the start, "
        + " ".join(f"{x:.2f}" for x in load_after) + f" at the end; "
        f"{elapsed:.0f} s in all.",
        (f"Removal: median (lowest–highest) of {args.runs} alternating runs, "
         f"each on a fresh copy of the folder (cp -a, then written out; not "
         f"timed) in the page cache; ours from the press on 去重 to the "
         f"completion box on "
         f"{'Xvfb' if own_display else 'the display ' + os.environ['DISPLAY']}"
         f", '{' '.join(REMOVE_CMD)}' by wall clock. ours/{REMOVE_PEER}: "
         f"median and range of the ratios of one round's runs."
         if args.remove else
         f"Median (lowest–highest) of {args.runs} alternating runs with "
         f"{cache}; ours from the press on 查重 to the completion box on "
         f"{'Xvfb' if own_display else 'the display ' + os.environ['DISPLAY']},"
         f" peers by wall clock. Ratios: median and range of the ratios of "
         f"one round's runs, against the peer with the lowest median. limit "
         f"is SHA-224 alone over what any correct check must read (names of "
         f"one file once; nothing of a file of unique size; the first "
         f"{BLOCK} bytes of one whose first block is unique among its size; "
         f"past {2 * BLOCK} bytes, those and the last {BLOCK} of one whose "
         f"last block is unique among its size and first block; the whole "
         f"of every other), with 64 KiB reads on as many threads as cores, "
         f"at most {MOST_THREADS}. Memory: our peak RSS over the timed runs, "
         f"budget 64 MiB + {BUDGET_PER_FILE} bytes per name."),
        "",
    ]
    for cores, rows in tables:
        md += [f"### {cores_label(cores)}", ""] + table_of(rows) + [
            "",
            "<details><summary>Every run, in seconds</summary>",
            "",
        ]
        for row in rows:
            md.append(f"- {row['name']}: " + "; ".join(
                f"{t} " + " ".join(fmt_seconds(s, args.peer_timeout, "")
                                   for s in row["times"][t])
                for t in tools))
        md += ["", "</details>", ""]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(md))
    # Every run, for comparing two builds' runs without copying tables.
    raw = args.out.with_suffix(".json")
    raw.write_text(json.dumps({
        "binary": str(binary), "revision": revision, "cold": args.cold,
        "runs": args.runs, "load_before": load_before,
        "load_after": load_after,
        "tables": [{"cores": c or len(os.sched_getaffinity(0)),
                    "pinned": bool(c), "rows": rows} for c, rows in tables],
    }, indent=1) + "\n")
    log(f"{len(args.folders)} folder(s) x {len(tables)} core count(s) in "
        f"{elapsed:.0f} s; tables written to {args.out}, every run to {raw}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
