#!/usr/bin/env python3
"""Times our check command against jdupes, fdupes and rdfind, folder by folder.

    python3 bench/run_bench.py [--folders a,b,...] [--runs N] [--data DIR]

Ours is timed inside the real window (build/bench/dedupe_bench: from the press
on 查重 to the completion box); each peer by wall clock around its process.
After one untimed pass of every tool (warm page cache), the tools take turns
for N rounds. Prints medians and writes them as Markdown to
bench/results/last.md. Timings never make it fail: it exits non-zero only
when a tool is missing or crashes.
"""

import argparse
import datetime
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
# Each peer reports duplicates among the files directly in FOLDER and deletes
# nothing: jdupes and fdupes recurse only when given -r/-R, and rdfind, which
# always recurses and has no depth limit, meets no sub-folder in these
# folders; -dryrun and no results file keep it from touching anything.
PEERS = {
    "jdupes": ["jdupes", "-q"],
    "fdupes": ["fdupes", "-q"],
    "rdfind": ["rdfind", "-dryrun", "true", "-makeresultsfile", "false"],
}
VERSION_ARGS = {"jdupes": ["-v"], "fdupes": ["-v"], "rdfind": ["-v"]}
BUDGET_BASE_KIB = 64 * 1024
BUDGET_PER_FILE = 300  # bytes
FLAT_LIMIT = 11.0


class ToolFailed(Exception):
    pass


def start_xvfb():
    """Starts a private Xvfb; returns (process, display)."""
    if not shutil.which("Xvfb"):
        raise ToolFailed("DISPLAY is unset and Xvfb is not installed "
                         "(apt-get install -y xvfb)")
    # Xvfb picks a free display number itself and writes it to the pipe,
    # which cannot collide with another server starting at the same time.
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1366x768x24",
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


def run_ours(binary, folder, env, timeout):
    r = subprocess.run([str(binary), str(folder)], env=env,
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


def run_peer(name, folder, cwd, timeout):
    cmd = PEERS[name] + [str(folder)]
    started = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    # A wait with a timeout polls with sleeps of up to 50 ms, as coarse as the
    # fastest runs; a plain wait returns when the child does, and a timer
    # takes care of a hung one.
    watchdog = threading.Timer(timeout, proc.kill)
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
    if seconds >= timeout:
        raise ToolFailed(f"{' '.join(cmd)} hung for {timeout:.0f} s")
    if returncode != 0:
        raise ToolFailed(f"{' '.join(cmd)} exited with {returncode}")
    return seconds


def regular_files(folder):
    with os.scandir(folder) as it:
        return sum(1 for e in it if e.is_file(follow_symlinks=True))


def bench_folder(folder, tools, runs, binary, env, cwd, timeout, log):
    times = {t: [] for t in tools}
    rss = []

    def once(tool):
        if tool == OURS:
            seconds, kib = run_ours(binary, folder, env, timeout)
            rss.append(kib)
            return seconds
        return run_peer(tool, folder, cwd, timeout)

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
            f"{t} {times[t][-1]:.3f}s" for t in tools))
    return times, rss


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


def tool_versions():
    out = {}
    for name, args in VERSION_ARGS.items():
        try:
            r = subprocess.run([name] + args, capture_output=True, text=True)
            first = (r.stdout or r.stderr).strip().splitlines()[0]
            out[name] = first.removeprefix("This is ")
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
    return f"{a / b:.2f}" if b > 0 else "n/a"


def build_table(rows, tools, flat):
    peers = [t for t in tools if t != OURS]
    head = ["folder", "files"] + [f"{t} s" for t in tools] + \
        [f"ours/{p}" for p in peers] + \
        ["ours peak MiB", "budget MiB", "memory"]
    lines = ["| " + " | ".join(head) + " |",
             "|" + "|".join("---" for _ in head) + "|"]
    for row in rows:
        med = row["median"]
        cells = [row["name"], f"{row['files']:,}"]
        cells += [f"{med[t]:.3f}" for t in tools]
        cells += [fmt_ratio(med[OURS], med[p]) for p in peers]
        cells += [f"{row['ours_mib']:.1f}", f"{row['budget_mib']:.1f}",
                  "pass" if row["ours_mib"] <= row["budget_mib"] else "FAIL"]
        lines.append("| " + " | ".join(cells) + " |")
    if flat:
        parts = [f"{t} {flat[t]:.2f}x" for t in tools]
        verdict = "pass" if flat[OURS] <= FLAT_LIMIT else "FAIL"
        lines.append("")
        lines.append(f"Cost per file, small100k / small10k: {', '.join(parts)}"
                     f" (ours: {verdict}, limit {FLAT_LIMIT:g}x)")
    return lines


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--folders", type=make_folders.parse_folders,
                   default=make_folders.ORDER,
                   help="comma-separated names (default: all of "
                        + ", ".join(make_folders.ORDER) + ")")
    p.add_argument("--runs", type=int, default=5, help="timed rounds (5)")
    p.add_argument("--data", type=Path, default=make_folders.DEFAULT_OUT,
                   help="where the folders are (generated there if missing)")
    p.add_argument("--seed", type=int, default=make_folders.DEFAULT_SEED)
    p.add_argument("--binary", type=Path,
                   default=ROOT / "build" / "bench" / "dedupe_bench")
    p.add_argument("--out", type=Path, default=HERE / "results" / "last.md")
    p.add_argument("--timeout", type=float, default=1800,
                   help="seconds after which one run counts as hung")
    args = p.parse_args(argv)
    if args.runs < 1:
        p.error("--runs must be at least 1")

    def log(msg):
        print(msg, flush=True)

    binary = args.binary.resolve()
    if not os.access(binary, os.X_OK):
        log(f"{binary} is missing: build it with `cmake --build build`")
        return 2
    missing = [t for t in PEERS if not shutil.which(PEERS[t][0])]
    if missing:
        log(f"missing: {', '.join(missing)} "
            f"(apt-get install -y {' '.join(missing)})")
        return 2
    tools = [OURS] + list(PEERS)
    data = args.data.resolve()
    # Others may commit or rebuild while this runs: describe what is timed
    # as it is at the start.
    revision = our_revision()
    built = datetime.datetime.fromtimestamp(binary.stat().st_mtime,
                                            datetime.timezone.utc)
    load_before = os.getloadavg()[0]
    for name in args.folders:
        make_folders.generate(data, name, args.seed, log=log)

    # Stopped by a signal, it still ends the running tool and its own Xvfb.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    env = dict(os.environ)
    xvfb = None
    rows = []
    started = time.monotonic()
    try:
        if not env.get("DISPLAY"):
            xvfb, env["DISPLAY"] = start_xvfb()
            log(f"Xvfb on {env['DISPLAY']}")
        with tempfile.TemporaryDirectory(prefix="dedupe-peers-") as cwd:
            for name in args.folders:
                folder = data / name
                files = regular_files(folder)
                log(f"{name}: {files:,} files")
                times, rss = bench_folder(folder, tools, args.runs, binary,
                                          env, cwd, args.timeout, log)
                budget_kib = BUDGET_BASE_KIB + BUDGET_PER_FILE * files / 1024
                rows.append({
                    "name": name, "files": files, "times": times, "rss": rss,
                    "median": {t: statistics.median(times[t]) for t in tools},
                    "ours_mib": max(rss) / 1024,
                    "budget_mib": budget_kib / 1024,
                })
    except ToolFailed as e:
        log(f"error: {e}")
        return 1
    except subprocess.TimeoutExpired as e:
        log(f"error: {' '.join(map(str, e.cmd))} hung for {e.timeout:.0f} s")
        return 1
    finally:
        if xvfb:
            xvfb.terminate()
            try:
                xvfb.wait(10)
            except subprocess.TimeoutExpired:
                xvfb.kill()
                xvfb.wait()
    elapsed = time.monotonic() - started
    load_after = os.getloadavg()[0]

    by_name = {r["name"]: r for r in rows}
    flat = None
    if "small10k" in by_name and "small100k" in by_name:
        flat = {t: by_name["small100k"]["median"][t] /
                by_name["small10k"]["median"][t] for t in tools}
    table = build_table(rows, tools, flat)
    log("")
    log("\n".join(table))

    info = machine_info(data)
    versions = tool_versions()
    now = datetime.datetime.now(datetime.timezone.utc)
    md = [
        f"## Benchmark, {now:%Y-%m-%d %H:%M} UTC",
        "",
        f"Machine: {info['nproc']} CPUs ({info['cpu']}), {info['memory']} "
        f"memory, Linux {info['kernel']}, data on {info['disk']}.",
        f"Ours: {binary.name} built {built:%Y-%m-%d %H:%M} UTC, tree at "
        f"{revision} when the run started; {versions['jdupes']}, "
        f"{versions['fdupes']}, {versions['rdfind']}.",
        f"Load average {load_before:.2f} at the start, {load_after:.2f} at "
        f"the end; {elapsed:.0f} s in all.",
        f"Median of {args.runs} alternating runs with a warm page cache; "
        f"ours from the press on 查重 to the completion box on Xvfb, peers "
        f"by wall clock. Memory: our peak RSS over the timed runs, budget "
        f"64 MiB + {BUDGET_PER_FILE} bytes per file.",
        "",
    ] + table + [
        "",
        "<details><summary>Every run, in seconds</summary>",
        "",
    ]
    for row in rows:
        md.append(f"- {row['name']}: " + "; ".join(
            f"{t} " + " ".join(f"{s:.3f}" for s in row["times"][t])
            for t in tools))
    md += ["", "</details>", ""]
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text("\n".join(md))
    log("")
    log(f"{len(rows)} folder(s) in {elapsed:.0f} s; table written to "
        f"{args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
