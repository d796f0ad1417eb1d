#!/usr/bin/env python3
"""Side-by-side timing of vd against ls, bfs, find, fd and tree.

Builds a fixed-seed tree (2,220 directories, 200,000 files) and a flat
directory of 100,000 files, warms the cache, checks vd's summary against
find, then runs interleaved, shuffled rounds and prints a Markdown table of
median wall times and median per-round ratios to ls.

Standard library only; missing peers come from Debian's packages.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Bump when the fixture generator changes, so old trees are rebuilt.
FIXTURE_VERSION = 1

# (name, directories per level, files per leaf directory, flat files)
FULL_SHAPE = {"name": "full", "levels": (20, 10, 10), "files_per_leaf": 100, "flat_files": 100_000}
QUICK_SHAPE = {"name": "quick", "levels": (3, 4, 5), "files_per_leaf": 20, "flat_files": 5_000}

PEER_PACKAGES = {"bfs": "bfs", "fdfind": "fd-find", "tree": "tree", "/usr/bin/time": "time"}

PRINTF_FORMAT = "%s %TY-%Tm-%Td %TH:%TM %p\\n"  # find and bfs expand the \n

# Extensions the names end in, weighted. Names ending in .c or in a program
# extension have a single dot, so find -iname and vd's scan agree on them.
EXTENSIONS = (
    ["c"] * 12 + ["h"] * 8 + ["cpp"] * 5 + ["txt"] * 6 + ["md"] * 3 + ["py"] * 4 + ["o"] * 5
    + ["so"] * 2 + ["jpg"] * 4 + ["png"] * 4 + ["gif"] * 1 + ["zip"] * 2 + ["exe"] * 2
    + ["dll"] * 1 + ["log"] * 3 + ["json"] * 3 + [""] * 8
    + ["tar.gz"] * 2 + ["min.js"] * 2 + ["bak.txt"] * 1 + ["d.ts"] * 1
)
PROGRAM_EXTENSIONS = ("bat", "com", "exe", "exp", "cmd", "dll")
NAME_CHARS = "abcdefghijklmnopqrstuvwxyz" * 3 + "ABCDEFGHIJKLMNOPQRSTUVWXYZ" + "0123456789" * 2 + "-_"

# Times between 1995-01-01 and 2025-12-31, within what vd's dates can hold.
TIME_LOW = 788_918_400
TIME_HIGH = 1_767_139_200


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- peers

def find_tool(name):
    if os.path.isabs(name):
        return name if os.access(name, os.X_OK) else None
    return shutil.which(name)


def ensure_peers():
    missing = [pkg for tool, pkg in PEER_PACKAGES.items() if find_tool(tool) is None]
    if missing:
        log(f"installing {' '.join(missing)} with apt-get")
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        try:
            subprocess.run(["apt-get", "update", "-q"], check=False, env=env,
                           stdout=subprocess.DEVNULL)
            result = subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends"] + missing,
                                    check=False, env=env, stdout=subprocess.DEVNULL)
            failed = result.returncode != 0
        except OSError as error:
            log(f"apt-get: {error}")
            failed = True
        if failed:
            log("apt-get install failed; rows of missing tools are skipped")
    return {tool: find_tool(tool) for tool in PEER_PACKAGES}


# ---------------------------------------------------------------- fixture

def random_name(rng, taken):
    while True:
        roll = rng.random()
        if roll < 0.70:
            length = rng.randint(3, 14)
        elif roll < 0.92:
            length = rng.randint(15, 30)  # some pass 25 and take two lines in vd
        elif roll < 0.99:
            length = rng.randint(31, 80)
        else:
            length = rng.randint(81, 200)
        stem = "".join(rng.choice(NAME_CHARS) for _ in range(length))
        if rng.random() < 0.03:
            cut = rng.randint(1, max(1, length - 1))
            stem = stem[:cut] + " " + stem[cut:]
        extension = rng.choice(EXTENSIONS)
        name = f"{stem}.{extension}" if extension else stem
        if len(name.encode()) > 250:
            continue
        if name not in taken:
            taken.add(name)
            return name


def random_size(rng):
    roll = rng.random()
    if roll < 0.05:
        return 0
    if roll < 0.99:
        return int(10 ** rng.uniform(0, 7))
    return int(10 ** rng.uniform(7, 9.8))  # a few above 4 GiB, all sparse


def make_file(rng, path):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        size = random_size(rng)
        if size:
            os.ftruncate(fd, size)
        if rng.random() < 0.05:
            value = bytes(rng.getrandbits(8) for _ in range(rng.randint(4, 60)))
            os.setxattr(fd, "user.bench." + rng.choice(("note", "origin", "tag")), value)
        stamp = rng.randint(TIME_LOW, TIME_HIGH) * 1_000_000_000 + rng.randint(0, 999_999_999)
        os.utime(fd, ns=(stamp, stamp))
    finally:
        os.close(fd)


def build_tree(rng, root, levels, files_per_leaf):
    os.mkdir(root)
    parents = [root]
    for width in levels:
        children = []
        for parent in parents:
            taken = set()
            for _ in range(width):
                child = os.path.join(parent, random_name(rng, taken).replace(".", "_"))
                os.mkdir(child)
                children.append(child)
        parents = children
    for leaf in parents:
        taken = set()
        for _ in range(files_per_leaf):
            make_file(rng, os.path.join(leaf, random_name(rng, taken)))


def build_flat(rng, root, count):
    os.mkdir(root)
    taken = set()
    for _ in range(count):
        make_file(rng, os.path.join(root, random_name(rng, taken)))


def prepare_fixture(work, shape, seed):
    base = os.path.join(work, shape["name"])
    marker_path = os.path.join(base, "marker.json")
    owner_path = os.path.join(base, ".vd-bench")
    wanted = {"version": FIXTURE_VERSION, "seed": seed, "shape": shape}
    tree = os.path.join(base, "tree")
    flat = os.path.join(base, "flat")
    try:
        with open(marker_path) as marker:
            if json.load(marker) == json.loads(json.dumps(wanted)):
                log(f"reusing fixture in {base}")
                return tree, flat
    except (OSError, ValueError):
        pass
    if os.path.exists(base):
        # Only ever remove what this script made.
        if not os.path.exists(owner_path):
            sys.exit(f"{base} exists and was not made by this script; choose another --work")
        shutil.rmtree(base)
    os.makedirs(base)
    open(owner_path, "w").close()
    started = time.monotonic()
    log(f"building fixture in {base} (seed {seed})")
    rng = random.Random(seed)
    build_tree(rng, tree, shape["levels"], shape["files_per_leaf"])
    build_flat(rng, flat, shape["flat_files"])
    with open(marker_path, "w") as marker:
        json.dump(wanted, marker)
    log(f"fixture built in {time.monotonic() - started:.1f} s")
    return tree, flat


# ---------------------------------------------------------------- running

def bench_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k != "VD_THREADS"}
    env.update({"TZ": "UTC", "LC_ALL": "C"})
    if extra:
        env.update(extra)
    return env


class Command:
    def __init__(self, label, target, argv, env_extra=None, is_vd=False):
        self.label = label
        self.target = target  # "tree" or "flat"
        self.argv = argv
        self.env = bench_env(env_extra)
        self.is_vd = is_vd


def spawn(argv, env, stdin_fd=None, stdout_fd=None):
    actions = []
    if stdin_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdin_fd, 0))
    if stdout_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdout_fd, 1))
    actions.append((os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0))
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


def wait_for(pid):
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage


def run_once(command, piped, cat_path):
    """Wall seconds of the command (or the whole pipeline), its exit code and rusage."""
    null_fd = os.open(os.devnull, os.O_WRONLY)
    try:
        if not piped:
            start = time.perf_counter()
            pid = spawn(command.argv, command.env, stdout_fd=null_fd)
            code, usage = wait_for(pid)
            return time.perf_counter() - start, code, usage
        read_fd, write_fd = os.pipe()
        start = time.perf_counter()
        try:
            pid = spawn(command.argv, command.env, stdout_fd=write_fd)
            cat_pid = spawn([cat_path], command.env, stdin_fd=read_fd, stdout_fd=null_fd)
        finally:
            os.close(read_fd)
            os.close(write_fd)
        code, usage = wait_for(pid)
        cat_code, _ = wait_for(cat_pid)
        elapsed = time.perf_counter() - start
        return elapsed, code or cat_code, usage
    finally:
        os.close(null_fd)


def build_commands(vd, tools, tree, flat):
    commands = [
        Command("ls -lR", "tree", [tools["ls"], "-lR", tree]),
        Command("ls -l", "flat", [tools["ls"], "-l", flat]),
        Command("vd -p -r", "tree", [vd, "-p", "-r", tree], is_vd=True),
        Command("vd -p -r -ss", "tree", [vd, "-p", "-r", "-ss", tree], is_vd=True),
        Command("vd -p -r -b", "tree", [vd, "-p", "-r", "-b", tree], is_vd=True),
        Command("vd -p -r -x '*.c'", "tree", [vd, "-p", "-r", "-x", tree, "*.c"], is_vd=True),
        Command("VD_THREADS=1 vd -p -r", "tree", [vd, "-p", "-r", tree], {"VD_THREADS": "1"}, is_vd=True),
        Command("vd -p", "flat", [vd, "-p", flat], is_vd=True),
        Command("vd -p -sn", "flat", [vd, "-p", "-sn", flat], is_vd=True),
    ]
    for target, path in (("tree", tree), ("flat", flat)):
        if tools["bfs"]:
            commands.append(Command("bfs -printf", target, [tools["bfs"], path, "-printf", PRINTF_FORMAT]))
        commands.append(Command("find -printf", target, [tools["find"], path, "-printf", PRINTF_FORMAT]))
        if tools["fdfind"]:
            commands.append(Command("fdfind -uu -l", target, [tools["fdfind"], "-uu", "-l", ".", path]))
        if tools["tree"]:
            commands.append(Command("tree -a -s -D", target, [tools["tree"], "-a", "-s", "-D", path]))
    return commands


# ---------------------------------------------------------------- checks

SUMMARY_PATTERN = re.compile(rb"(\d+) files\(s\)\s+(\d+)\s+(\d+)")


def vd_summary(output):
    matches = SUMMARY_PATTERN.findall(output)
    if not matches:
        return None
    count, size, ea = matches[-1]
    return int(count), int(size), int(ea)


def find_totals(find, path, extra=()):
    argv = [find, path, "-mindepth", "1", "-type", "f", *extra, "-printf", "%s\\n"]
    output = subprocess.run(argv, check=True, capture_output=True, env=bench_env()).stdout
    sizes = [int(line) for line in output.split()]
    return len(sizes), sum(sizes)


def check_summaries(commands, tools, tree, flat):
    """Runs each vd command once, capturing its output; also warms the cache."""
    selection = ["("]
    for pattern in ("*.c",) + tuple(f"*.{ext}" for ext in PROGRAM_EXTENSIONS):
        if len(selection) > 1:
            selection.append("-o")
        selection += ["-iname", pattern]
    selection.append(")")
    expected = {
        "tree": find_totals(tools["find"], tree),
        "flat": find_totals(tools["find"], flat, ("-maxdepth", "1")),
        "filtered": find_totals(tools["find"], tree, selection),
    }
    ok = True
    digests = {}
    lines = []
    for command in commands:
        if not command.is_vd:
            continue
        result = subprocess.run(command.argv, capture_output=True, env=command.env)
        digests[command.label] = hashlib.sha256(result.stdout).hexdigest()
        summary = vd_summary(result.stdout)
        key = "filtered" if "-x" in command.argv else command.target
        want_count, want_size = expected[key]
        if result.returncode != 0 or summary is None:
            ok = False
            lines.append(f"- FAIL `{command.label}` on {command.target}: exit {result.returncode}, "
                         f"summary {'missing' if summary is None else 'found'}")
            continue
        count, size, _ = summary
        verdict = "ok" if (count, size) == (want_count, want_size) else "MISMATCH"
        ok = ok and verdict == "ok"
        lines.append(f"- {verdict} `{command.label}` on {command.target}: vd {count} files, {size} bytes; "
                     f"find {want_count} files, {want_size} bytes")
    if digests.get("vd -p -r") != digests.get("VD_THREADS=1 vd -p -r"):
        ok = False
        lines.append("- MISMATCH: `vd -p -r` output differs with VD_THREADS=1")
    else:
        lines.append("- ok `vd -p -r` output is byte-identical with VD_THREADS=1")
    return ok, lines


def measure_peak_rss(commands, tools, rounds):
    """Peak resident KiB of vd and ls -l on the flat directory.

    Measured through /usr/bin/time: a child spawned straight from Python
    reports at least Python's own peak, since Linux keeps the high-water mark
    of the image it replaced at exec."""
    wanted = ("vd -p", "vd -p -sn", "ls -l")
    samples = {}
    if tools["/usr/bin/time"] is None:
        return samples
    handle, report = tempfile.mkstemp(prefix="vd-bench-rss-")
    os.close(handle)
    try:
        for _ in range(rounds):
            for command in commands:
                if command.target != "flat" or command.label not in wanted:
                    continue
                argv = [tools["/usr/bin/time"], "-f", "%M", "-o", report] + command.argv
                timed = Command(command.label, "flat", argv)
                timed.env = command.env
                _, code, _ = run_once(timed, False, tools["cat"])
                if code != 0:
                    log(f"warning: {' '.join(argv)} exited with {code}")
                    continue
                with open(report) as text:
                    samples.setdefault(command.label, []).append(int(text.read().split()[-1]))
    finally:
        os.remove(report)
    return samples


# ---------------------------------------------------------------- report

def format_seconds(value):
    return f"{value:.3f}" if value >= 0.1 else f"{value * 1000:.1f} ms"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vd", default=os.path.join(REPO_ROOT, "build", "vd"), help="vd binary")
    parser.add_argument("--work", default="/tmp/vd-bench", help="directory for the fixture")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 9, 3 with --quick)")
    parser.add_argument("--seed", type=int, default=20240501, help="seed of the fixture and the shuffles")
    parser.add_argument("--quick", action="store_true", help="small fixture, for smoke runs")
    parser.add_argument("--no-pipe", action="store_true", help="only time output to /dev/null")
    args = parser.parse_args()

    vd = os.path.abspath(args.vd)
    if not os.access(vd, os.X_OK):
        sys.exit(f"no vd binary at {vd}; build it or pass --vd")
    rounds = args.rounds if args.rounds is not None else (3 if args.quick else 9)
    if rounds < 1:
        sys.exit("--rounds must be at least 1")
    shape = QUICK_SHAPE if args.quick else FULL_SHAPE

    tools = ensure_peers()
    for name in ("ls", "find", "cat"):
        tools[name] = find_tool(name)
        if tools[name] is None:
            sys.exit(f"{name} not found")
    tree, flat = prepare_fixture(os.path.abspath(args.work), shape, args.seed)
    commands = build_commands(vd, tools, tree, flat)

    log("checking vd's summaries against find (and warming the cache)")
    checks_ok, check_lines = check_summaries(commands, tools, tree, flat)

    modes = [False] if args.no_pipe else [False, True]
    jobs = [(command, piped) for command in commands for piped in modes]
    log("warm-up round")
    for command, piped in jobs:
        _, code, _ = run_once(command, piped, tools["cat"])
        if code != 0:
            log(f"warning: {command.label} on {command.target} exited with {code}")

    times = {(c.label, c.target, p): [] for c, p in jobs}
    shuffler = random.Random(args.seed)
    for round_number in range(rounds):
        order = jobs[:]
        shuffler.shuffle(order)
        started = time.monotonic()
        for command, piped in order:
            elapsed, code, _ = run_once(command, piped, tools["cat"])
            times[(command.label, command.target, piped)].append(elapsed)
            if code != 0:
                log(f"warning: {command.label} on {command.target} exited with {code}")
        log(f"round {round_number + 1}/{rounds}: {time.monotonic() - started:.1f} s")

    peak_rss = measure_peak_rss(commands, tools, rounds=3)

    tree_entries = sum(len(dirs) + len(files) for _, dirs, files in os.walk(tree))
    flat_entries = len(os.listdir(flat))
    print(f"## vd benchmark: {os.cpu_count()} cores, {os.uname().release}, {rounds} rounds, seed {args.seed}\n")
    print(f"tree: {tree_entries} entries ({tree}); flat: {flat_entries} files ({flat}); TZ=UTC LC_ALL=C.")
    print("Ratios are medians of per-round ratios to `ls -lR` (tree) or `ls -l` (flat) "
          "with the same output (/dev/null or the pipe).\n")
    print("| on | command | output | median wall | ratio to ls |")
    print("|---|---|---|---:|---:|")
    for target in ("tree", "flat"):
        reference = "ls -lR" if target == "tree" else "ls -l"
        for piped in modes:
            ref_times = times[(reference, target, piped)]
            for command in commands:
                if command.target != target:
                    continue
                samples = times[(command.label, target, piped)]
                ratios = [t / r for t, r in zip(samples, ref_times)]
                output = "\\| cat" if piped else "/dev/null"
                print(f"| {target} | `{command.label}` | {output} | {format_seconds(statistics.median(samples))} "
                      f"| {statistics.median(ratios):.3f} |")
    print()
    print("Peak RSS on the flat directory (`/usr/bin/time -f %M`, max of 3 runs, output to /dev/null):\n")
    for label, samples in peak_rss.items():
        print(f"- `{label}`: {max(samples) / 1024:.1f} MiB")
    print()
    print("Summary checks:\n")
    for line in check_lines:
        print(line)
    return 0 if checks_ok else 1


if __name__ == "__main__":
    sys.exit(main())
