#!/usr/bin/env python3
"""Side-by-side timing of vd against ls, bfs, find, fd, tree and a floor walker.

Builds a fixed-seed tree (2,220 directories, 200,000 files), a flat directory
of 100,000 files and, in the full run, a flat directory of 1,000,000 empty
files; warms the cache, checks vd's summary against find, then runs
interleaved, shuffled rounds: the tree on all cores, on one and on two cores
(taskset on every command), with a cold cache, and the flat directories. It
prints a Markdown table of each row against its reference and against the
floor (bench/floor_walk.c, compiled into the work folder), the full table of
median wall times, peak memory, and writes an SVG bar chart.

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
FIXTURE_VERSION = 2
# The directory of 1,000,000 empty files has a generator of its own.
MILLION_VERSION = 1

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

# Times spread over three years, 2023-01-01 to 2025-12-31, as in a tree in use.
TIME_LOW = 1_672_531_200
TIME_HIGH = 1_767_139_200
# Sizes up to 3 MiB, as ftruncate makes them: sparse, no data written.
LARGEST_SIZE = 3 * 1024 * 1024
# One file in every ATTRIBUTE_EVERY carries a user. extended attribute.
ATTRIBUTE_EVERY = 20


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
    """0 for one file in 20, else spread evenly over the orders of magnitude up to 3 MiB."""
    if rng.random() < 0.05:
        return 0
    return min(LARGEST_SIZE, int(LARGEST_SIZE ** rng.random()))


class AttributeDraw:
    """Picks exactly one file in each run of ATTRIBUTE_EVERY files, at a random place in the run."""

    def __init__(self, rng):
        self.rng = rng
        self.position = 0
        self.chosen = rng.randrange(ATTRIBUTE_EVERY)

    def next(self):
        chosen = self.position == self.chosen
        self.position += 1
        if self.position == ATTRIBUTE_EVERY:
            self.position = 0
            self.chosen = self.rng.randrange(ATTRIBUTE_EVERY)
        return chosen


def make_file(rng, path, attributes):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        size = random_size(rng)
        if size:
            os.ftruncate(fd, size)
        if attributes.next():
            value = bytes(rng.getrandbits(8) for _ in range(rng.randint(4, 60)))
            os.setxattr(fd, "user.bench." + rng.choice(("note", "origin", "tag")), value)
        stamp = rng.randint(TIME_LOW, TIME_HIGH) * 1_000_000_000 + rng.randint(0, 999_999_999)
        os.utime(fd, ns=(stamp, stamp))
    finally:
        os.close(fd)


def build_tree(rng, root, levels, files_per_leaf, attributes):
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
            make_file(rng, os.path.join(leaf, random_name(rng, taken)), attributes)


def build_flat(rng, root, count, attributes):
    os.mkdir(root)
    taken = set()
    for _ in range(count):
        make_file(rng, os.path.join(root, random_name(rng, taken)), attributes)


def fixture_is_current(base, wanted):
    """Whether base holds a fixture this script built for wanted."""
    try:
        with open(os.path.join(base, "marker.json")) as marker:
            if json.load(marker) == json.loads(json.dumps(wanted)):
                log(f"reusing fixture in {base}")
                return True
    except (OSError, ValueError):
        pass
    return False


def reset_fixture(base):
    """Empties base for a new fixture; only ever removes what this script made."""
    if os.path.exists(base):
        if not os.path.exists(os.path.join(base, ".vd-bench")):
            sys.exit(f"{base} exists and was not made by this script; choose another --work")
        shutil.rmtree(base)
    os.makedirs(base)
    open(os.path.join(base, ".vd-bench"), "w").close()


def prepare_fixture(work, shape, seed):
    base = os.path.join(work, shape["name"])
    marker_path = os.path.join(base, "marker.json")
    wanted = {"version": FIXTURE_VERSION, "seed": seed, "shape": shape}
    tree = os.path.join(base, "tree")
    flat = os.path.join(base, "flat")
    if fixture_is_current(base, wanted):
        return tree, flat
    reset_fixture(base)
    started = time.monotonic()
    log(f"building fixture in {base} (seed {seed})")
    rng = random.Random(seed)
    attributes = AttributeDraw(rng)
    build_tree(rng, tree, shape["levels"], shape["files_per_leaf"], attributes)
    build_flat(rng, flat, shape["flat_files"], attributes)
    with open(marker_path, "w") as marker:
        json.dump(wanted, marker)
    log(f"fixture built in {time.monotonic() - started:.1f} s")
    return tree, flat


def prepare_million(work, seed, count):
    """A flat directory of `count` empty files, built once and kept."""
    base = os.path.join(work, "million")
    marker_path = os.path.join(base, "marker.json")
    wanted = {"version": MILLION_VERSION, "seed": seed, "files": count}
    flat = os.path.join(base, "flat")
    if fixture_is_current(base, wanted):
        return flat
    reset_fixture(base)
    started = time.monotonic()
    log(f"building {count} empty files in {flat} (seed {seed}); this takes a while")
    rng = random.Random(seed + 1)
    os.mkdir(flat)
    taken = set()
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL
    for _ in range(count):
        os.close(os.open(os.path.join(flat, random_name(rng, taken)), flags, 0o644))
    with open(marker_path, "w") as marker:
        json.dump(wanted, marker)
    log(f"fixture built in {time.monotonic() - started:.1f} s")
    return flat


# ---------------------------------------------------------------- floor

def build_floor(work):
    """Compiles bench/floor_walk.c into the work folder; None without a compiler."""
    source = os.path.join(REPO_ROOT, "bench", "floor_walk.c")
    binary = os.path.join(work, "floor_walk")
    compiler = find_tool("cc")
    if compiler is None or not os.path.exists(source):
        log("no cc or no bench/floor_walk.c: the floor columns stay empty")
        return None
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return binary
    result = subprocess.run([compiler, "-O2", "-pthread", "-o", binary, source], capture_output=True, text=True)
    if result.returncode != 0:
        log(f"compiling the floor walker failed:\n{result.stderr}")
        return None
    return binary


def floor_entries(floor, path):
    result = subprocess.run([floor, "-c", path], capture_output=True, text=True, env=bench_env())
    match = re.search(r"(\d+) entries", result.stderr)
    return int(match.group(1)) if result.returncode == 0 and match else None


# ---------------------------------------------------------------- caches

DROP_CACHES = "/proc/sys/vm/drop_caches"


def drop_caches():
    os.sync()
    with open(DROP_CACHES, "w") as control:
        control.write("3\n")


def cold_cache_problem():
    """None when this process may drop the caches, else why not."""
    if os.geteuid() != 0:
        return "not root"
    try:
        drop_caches()
    except OSError as error:
        return f"{DROP_CACHES}: {error.strerror}"
    return None


# ---------------------------------------------------------------- running

def bench_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k != "VD_THREADS"}
    env.update({"TZ": "UTC", "LC_ALL": "C"})
    if extra:
        env.update(extra)
    return env


class Command:
    def __init__(self, label, target, argv, env_extra=None, is_vd=False, group=None, path=None,
                 cold=False, same_as=None):
        self.label = label
        self.target = target  # "tree", "flat" or "million": what the summary is checked against
        self.group = group or target  # the section of the table; one reference per group
        self.argv = argv
        self.env = bench_env(env_extra)
        self.is_vd = is_vd
        self.path = path  # the directory listed, replaced when the cache is warmed again
        self.cold = cold  # the caches are dropped before each run
        self.same_as = same_as  # (label, group) whose output this one's must equal byte for byte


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
    if command.cold:
        drop_caches()  # outside the timed span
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


class Setup:
    """What the rows run on: binaries, directories and the restrictions available."""

    def __init__(self, vd, tools, tree, flat, million, floor, work):
        self.vd = vd
        self.tools = tools
        self.tree = tree
        self.flat = flat
        self.million = million
        self.floor = floor
        self.work = work
        allowed = sorted(os.sched_getaffinity(0))
        self.processors = len(allowed)
        self.notes = []
        self.one_core = self.two_cores = None
        if tools["taskset"] is None:
            self.notes.append("the one- and two-core rows are skipped: no taskset")
        else:
            self.one_core = str(allowed[0])
            if len(allowed) >= 2:
                self.two_cores = f"{allowed[0]},{allowed[1]}"
            else:
                self.notes.append("the two-core row is skipped: this process may use one processor only")
        self.cold_problem = cold_cache_problem()
        if self.cold_problem:
            self.notes.append(f"the cold-cache rows are skipped: the caches cannot be dropped ({self.cold_problem})")
        if million is None:
            self.notes.append("the 1,000,000-file row is skipped (it runs in the full run, or with --million)")


def peer_commands(setup, group, target, path, prefix=(), cold=False, peers=("bfs", "find", "fdfind", "tree")):
    tools = setup.tools
    commands = []
    if "bfs" in peers and tools["bfs"]:
        commands.append(Command("bfs -printf", target, [*prefix, tools["bfs"], path, "-printf", PRINTF_FORMAT],
                                group=group, path=path, cold=cold))
    if "find" in peers:
        commands.append(Command("find -printf", target, [*prefix, tools["find"], path, "-printf", PRINTF_FORMAT],
                                group=group, path=path, cold=cold))
    if "fdfind" in peers and tools["fdfind"]:
        commands.append(Command("fdfind -uu -l", target, [*prefix, tools["fdfind"], "-uu", "-l", ".", path],
                                group=group, path=path, cold=cold))
    if "tree" in peers and tools["tree"]:
        commands.append(Command("tree -a -s -D", target, [*prefix, tools["tree"], "-a", "-s", "-D", path],
                                group=group, path=path, cold=cold))
    return commands


def floor_commands(setup, group, target, path, prefix=(), cold=False, unsorted=False):
    if setup.floor is None:
        return []
    commands = [Command("floor -s", target, [*prefix, setup.floor, "-s", path], group=group, path=path, cold=cold)]
    if unsorted:
        commands.append(Command("floor", target, [*prefix, setup.floor, path], group=group, path=path, cold=cold))
    return commands


def build_commands(setup):
    vd, tools, tree, flat = setup.vd, setup.tools, setup.tree, setup.flat
    default = ("vd -p -r", "tree")
    all_threads = f"VD_THREADS={setup.processors} vd -p -r"
    commands = [
        Command("ls -lR", "tree", [tools["ls"], "-lR", tree], path=tree),
        Command("ls -l", "flat", [tools["ls"], "-l", flat], path=flat),
        Command("vd -p -r", "tree", [vd, "-p", "-r", tree], is_vd=True, path=tree),
        Command("vd -p -r -ss", "tree", [vd, "-p", "-r", "-ss", tree], is_vd=True, path=tree),
        Command("vd -p -r -b", "tree", [vd, "-p", "-r", "-b", tree], is_vd=True, path=tree),
        Command("vd -p -r -x '*.c'", "tree", [vd, "-p", "-r", "-x", tree, "*.c"], is_vd=True, path=tree),
        Command("VD_THREADS=1 vd -p -r", "tree", [vd, "-p", "-r", tree], {"VD_THREADS": "1"}, is_vd=True,
                path=tree, same_as=default),
        Command(all_threads, "tree", [vd, "-p", "-r", tree], {"VD_THREADS": str(setup.processors)}, is_vd=True,
                path=tree, same_as=default),
        Command("vd -p", "flat", [vd, "-p", flat], is_vd=True, path=flat),
        Command("vd -p -sn", "flat", [vd, "-p", "-sn", flat], is_vd=True, path=flat),
    ]
    commands += peer_commands(setup, "tree", "tree", tree) + floor_commands(setup, "tree", "tree", tree, unsorted=True)
    commands += peer_commands(setup, "flat", "flat", flat) + floor_commands(setup, "flat", "flat", flat)

    restricted = []
    for cpus in (setup.one_core, setup.two_cores):
        if cpus is None:
            continue
        group = f"tree, cpus {cpus}"
        prefix = (tools["taskset"], "-c", cpus)
        restricted.append((group, prefix, False))
    if setup.cold_problem is None:
        restricted.append(("tree, cold cache", (), True))
    for group, prefix, cold in restricted:
        commands += [
            Command("ls -lR", "tree", [*prefix, tools["ls"], "-lR", tree], group=group, path=tree, cold=cold),
            Command("vd -p -r", "tree", [*prefix, vd, "-p", "-r", tree], is_vd=True, group=group, path=tree,
                    cold=cold, same_as=default),
        ]
        commands += peer_commands(setup, group, "tree", tree, prefix, cold, peers=("bfs",))
        commands += floor_commands(setup, group, "tree", tree, prefix, cold)

    if setup.million:
        million = setup.million
        group = "flat 1M"
        commands += [
            Command("ls -l", "million", [tools["ls"], "-l", million], group=group, path=million),
            Command("vd -p", "million", [vd, "-p", million], is_vd=True, group=group, path=million),
        ]
        commands += peer_commands(setup, group, "million", million, peers=("bfs",))
        commands += floor_commands(setup, group, "million", million)
    return commands


def groups_in_order(commands):
    seen = []
    for command in commands:
        if command.group not in seen:
            seen.append(command.group)
    return seen


def reference_label(group):
    return "ls -lR" if group.startswith("tree") else "ls -l"


def warm_again(setup, jobs):
    """After the caches were dropped: every directory's metadata and every binary back in memory."""
    null_fd = os.open(os.devnull, os.O_WRONLY)
    try:
        targets = [p for p in (setup.tree, setup.flat, setup.million) if p]
        argvs = []
        if setup.floor:
            argvs += [[setup.floor, path] for path in targets]
        else:
            argvs += [[setup.tools["ls"], "-lR", path] for path in targets]
        # The binaries too, on a directory of one file, so the next warm row does not load them.
        tiny = os.path.join(setup.work, "tiny")
        os.makedirs(tiny, exist_ok=True)
        open(os.path.join(tiny, "file"), "a").close()
        for command, _ in jobs:
            if not command.cold:
                argv = [tiny if arg == command.path else arg for arg in command.argv]
                if argv not in argvs:
                    argvs.append(argv)
        for argv in argvs:
            wait_for(spawn(argv, bench_env(), stdout_fd=null_fd))
    finally:
        os.close(null_fd)


def run_round(setup, jobs, shuffler, times, cat_path):
    """One round: the warm jobs shuffled, then the cold ones shuffled, then the cache warmed again."""
    warm = [job for job in jobs if not job[0].cold]
    cold = [job for job in jobs if job[0].cold]
    shuffler.shuffle(warm)
    shuffler.shuffle(cold)
    for command, piped in warm + cold:
        elapsed, code, _ = run_once(command, piped, cat_path)
        if times is not None:
            times[(command.label, command.group, piped)].append(elapsed)
        if code != 0:
            log(f"warning: {command.label} ({command.group}) exited with {code}")
    if cold:
        warm_again(setup, jobs)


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


def check_summaries(commands, setup, entry_counts):
    """Runs each vd command once, capturing its output; also warms the cache."""
    find = setup.tools["find"]
    selection = ["("]
    for pattern in ("*.c",) + tuple(f"*.{ext}" for ext in PROGRAM_EXTENSIONS):
        if len(selection) > 1:
            selection.append("-o")
        selection += ["-iname", pattern]
    selection.append(")")
    expected = {
        "tree": find_totals(find, setup.tree),
        "flat": find_totals(find, setup.flat, ("-maxdepth", "1")),
        "filtered": find_totals(find, setup.tree, selection),
    }
    if setup.million:
        expected["million"] = find_totals(find, setup.million, ("-maxdepth", "1"))
    ok = True
    digests = {}
    lines = []
    for command in commands:
        if not command.is_vd:
            continue
        where = command.target if command.group == command.target else f"{command.target} ({command.group})"
        result = subprocess.run(command.argv, capture_output=True, env=command.env)
        digests[(command.label, command.group)] = hashlib.sha256(result.stdout).hexdigest()
        summary = vd_summary(result.stdout)
        key = "filtered" if "-x" in command.argv else command.target
        want_count, want_size = expected[key]
        if result.returncode != 0 or summary is None:
            ok = False
            lines.append(f"- FAIL `{command.label}` on {where}: exit {result.returncode}, "
                         f"summary {'missing' if summary is None else 'found'}")
            continue
        count, size, _ = summary
        verdict = "ok" if (count, size) == (want_count, want_size) else "MISMATCH"
        ok = ok and verdict == "ok"
        lines.append(f"- {verdict} `{command.label}` on {where}: vd {count} files, {size} bytes; "
                     f"find {want_count} files, {want_size} bytes")
    for command in commands:
        if command.same_as is None:
            continue
        other = digests.get(command.same_as)
        how = f"`{command.label}`" + ("" if command.group == command.target else f" ({command.group})")
        if other is None or digests.get((command.label, command.group)) != other:
            ok = False
            lines.append(f"- MISMATCH: `{command.same_as[0]}` output differs with {how}")
        else:
            lines.append(f"- ok `{command.same_as[0]}` output is byte-identical with {how}")
    if setup.floor:
        for target, count in entry_counts.items():
            path = getattr(setup, target)
            walked = floor_entries(setup.floor, path)
            verdict = "ok" if walked == count else "MISMATCH"
            ok = ok and verdict == "ok"
            lines.append(f"- {verdict} the floor walker on {target}: {walked} entries; os.walk {count}")
    return ok, lines


def measure_peak_rss(commands, tools, rounds):
    """Peak resident KiB of the flat-directory commands, by (label, group).

    Measured through /usr/bin/time: a child spawned straight from Python
    reports at least Python's own peak, since Linux keeps the high-water mark
    of the image it replaced at exec."""
    wanted = {"flat": ("vd -p", "vd -p -sn", "ls -l"), "flat 1M": ("vd -p", "ls -l", "bfs -printf", "floor -s")}
    samples = {}
    if tools["/usr/bin/time"] is None:
        return samples
    handle, report = tempfile.mkstemp(prefix="vd-bench-rss-")
    os.close(handle)
    try:
        for _ in range(rounds):
            for command in commands:
                if command.label not in wanted.get(command.group, ()):
                    continue
                argv = [tools["/usr/bin/time"], "-f", "%M", "-o", report] + command.argv
                timed = Command(command.label, command.target, argv)
                timed.env = command.env
                _, code, _ = run_once(timed, False, tools["cat"])
                if code != 0:
                    log(f"warning: {' '.join(argv)} exited with {code}")
                    continue
                with open(report) as text:
                    samples.setdefault((command.label, command.group), []).append(int(text.read().split()[-1]))
    finally:
        os.remove(report)
    return samples


# ---------------------------------------------------------------- report

def format_seconds(value):
    return f"{value:.3f}" if value >= 0.1 else f"{value * 1000:.1f} ms"


def median_ratio(times, key, reference_key):
    samples, reference = times.get(key), times.get(reference_key)
    if not samples or not reference:
        return None
    return statistics.median(t / r for t, r in zip(samples, reference))


def count_label(count):
    return f"{count // 1_000_000}M" if count % 1_000_000 == 0 else f"{count // 1000}k" if count % 1000 == 0 else str(count)


def summary_rows(setup, times, entry_counts):
    """The rows read against their reference and the floor: (name, vd key, reference key, floor key)."""
    def key(label, group):
        return (label, group, False)

    rows = []
    tree_groups = [("tree, all cores", "tree")]
    if setup.one_core:
        tree_groups.append((f"tree, one core (`taskset -c {setup.one_core}`)", f"tree, cpus {setup.one_core}"))
    if setup.two_cores:
        tree_groups.append((f"tree, two cores (`taskset -c {setup.two_cores}`)", f"tree, cpus {setup.two_cores}"))
    if setup.cold_problem is None:
        tree_groups.append(("tree, cold cache", "tree, cold cache"))
    for name, group in tree_groups:
        for reference in ("ls -lR", "bfs -printf"):
            if key(reference, group) in times:
                rows.append((name, key("vd -p -r", group), key(reference, group), key("floor -s", group)))
    all_threads = f"VD_THREADS={setup.processors} vd -p -r"
    rows.append((f"tree, `VD_THREADS={setup.processors}`", key(all_threads, "tree"), key("vd -p -r", "tree"), None))
    rows.append((f"flat {count_label(entry_counts['flat'])}", key("vd -p", "flat"), key("ls -l", "flat"), key("floor -s", "flat")))
    if setup.million:
        for reference in ("ls -l", "bfs -printf"):
            if key(reference, "flat 1M") in times:
                rows.append((f"flat {count_label(entry_counts['million'])} empty files", key("vd -p", "flat 1M"), key(reference, "flat 1M"), key("floor -s", "flat 1M")))
    return rows


def print_summary(rows, times, peak_rss):
    print("| run | vd | time | reference | time | ratio | floor | floor ratio |")
    print("|---|---|---:|---|---:|---:|---:|---:|")
    chart = []
    for name, vd_key, ref_key, floor_key in rows:
        if vd_key not in times or ref_key not in times:
            continue
        ratio = median_ratio(times, vd_key, ref_key)
        vd_time = format_seconds(statistics.median(times[vd_key]))
        peak = peak_rss.get(vd_key[:2])
        if peak:
            vd_time += f", {max(peak) / 1024:.0f} MiB"
        ref_peak = peak_rss.get(ref_key[:2])
        ref_time = format_seconds(statistics.median(times[ref_key]))
        if ref_peak:
            ref_time += f", {max(ref_peak) / 1024:.0f} MiB"
        floor_ratio = median_ratio(times, floor_key, ref_key) if floor_key else None
        floor_time = format_seconds(statistics.median(times[floor_key])) if floor_ratio is not None else "—"
        vd_label = vd_key[0]
        print(f"| {name} | `{vd_label}` | {vd_time} | `{ref_key[0]}` | {ref_time} | {ratio:.3f} | {floor_time} | "
              f"{'—' if floor_ratio is None else f'{floor_ratio:.3f}'} |")
        chart.append((f"{name.replace('`', '')} vs {ref_key[0]}", ratio, floor_ratio))
    return chart


def svg_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def write_chart(path, title, chart):
    """Horizontal bars: vd's ratio to the reference per row; the floor's ratio as a mark."""
    label_width, bar_width, row_height, top = 430, 420, 24, 56
    width = label_width + bar_width + 70
    height = top + row_height * len(chart) + 40
    largest = max([1.0] + [r for _, r, _ in chart] + [f for _, _, f in chart if f is not None])
    scale_max = max(0.25, -(-largest // 0.25) * 0.25)
    def x(value):
        return label_width + bar_width * value / scale_max
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="10" y="20" font-size="14" font-weight="bold">{svg_escape(title)}</text>',
        f'<rect x="10" y="32" width="12" height="10" fill="#4a78b5"/>'
        f'<text x="27" y="41">vd / reference (median of per-round ratios; lower is faster)</text>',
        f'<line x1="440" y1="30" x2="440" y2="44" stroke="#c0392b" stroke-width="3"/>'
        f'<text x="447" y="41">floor walker / reference</text>',
    ]
    tick = 0.0
    while tick <= scale_max + 1e-9:
        tx = x(tick)
        style = 'stroke="#333" stroke-dasharray="4 3"' if abs(tick - 1) < 1e-9 else 'stroke="#ddd"'
        parts.append(f'<line x1="{tx:.1f}" y1="{top - 4}" x2="{tx:.1f}" y2="{top + row_height * len(chart)}" '
                     f'{style}/>')
        parts.append(f'<text x="{tx:.1f}" y="{top + row_height * len(chart) + 16}" text-anchor="middle">'
                     f'{tick:.2f}</text>')
        tick += 0.25
    for index, (label, ratio, floor_ratio) in enumerate(chart):
        y = top + row_height * index
        parts.append(f'<text x="{label_width - 8}" y="{y + 16}" text-anchor="end">{svg_escape(label)}</text>')
        parts.append(f'<rect x="{label_width}" y="{y + 4}" width="{x(ratio) - label_width:.1f}" '
                     f'height="{row_height - 8}" fill="#4a78b5"/>')
        parts.append(f'<text x="{x(ratio) + 4:.1f}" y="{y + 16}">{ratio:.2f}</text>')
        if floor_ratio is not None:
            fx = x(floor_ratio)
            parts.append(f'<line x1="{fx:.1f}" y1="{y + 1}" x2="{fx:.1f}" y2="{y + row_height - 1}" '
                         f'stroke="#c0392b" stroke-width="3"/>')
    parts.append("</svg>")
    with open(path, "w") as out:
        out.write("\n".join(parts) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vd", default=os.path.join(REPO_ROOT, "build", "vd"), help="vd binary")
    parser.add_argument("--work", default="/tmp/vd-bench", help="directory for the fixture")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 9, 3 with --quick)")
    parser.add_argument("--seed", type=int, default=20240501, help="seed of the fixture and the shuffles")
    parser.add_argument("--quick", action="store_true", help="small fixture, for smoke runs")
    parser.add_argument("--no-pipe", action="store_true", help="only time output to /dev/null")
    parser.add_argument("--million", action="store_true",
                        help="time the flat directory of 1,000,000 empty files even with --quick")
    parser.add_argument("--no-million", action="store_true", help="skip the 1,000,000-file directory")
    parser.add_argument("--million-files", type=int, default=1_000_000, help=argparse.SUPPRESS)
    parser.add_argument("--chart", default=None, help="SVG bar chart to write (default WORK/vd-bench.svg)")
    args = parser.parse_args()

    vd = os.path.abspath(args.vd)
    if not os.access(vd, os.X_OK):
        sys.exit(f"no vd binary at {vd}; build it or pass --vd")
    rounds = args.rounds if args.rounds is not None else (3 if args.quick else 9)
    if rounds < 1:
        sys.exit("--rounds must be at least 1")
    shape = QUICK_SHAPE if args.quick else FULL_SHAPE
    work = os.path.abspath(args.work)

    tools = ensure_peers()
    for name in ("ls", "find", "cat"):
        tools[name] = find_tool(name)
        if tools[name] is None:
            sys.exit(f"{name} not found")
    tools["taskset"] = find_tool("taskset")
    tree, flat = prepare_fixture(work, shape, args.seed)
    with_million = (args.million or not args.quick) and not args.no_million
    million = prepare_million(work, args.seed, args.million_files) if with_million else None
    floor = build_floor(work)
    setup = Setup(vd, tools, tree, flat, million, floor, work)
    for note in setup.notes:
        log(f"note: {note}")
    commands = build_commands(setup)

    entry_counts = {"tree": sum(len(dirs) + len(files) for _, dirs, files in os.walk(tree)),
                    "flat": len(os.listdir(flat))}
    if million:
        entry_counts["million"] = len(os.listdir(million))

    log("checking vd's summaries against find (and warming the cache)")
    checks_ok, check_lines = check_summaries(commands, setup, entry_counts)

    jobs = []
    for command in commands:
        # The pipe rows stay with the groups they always had.
        piped_too = not args.no_pipe and command.group in ("tree", "flat") and not command.label.startswith("floor")
        jobs += [(command, False)] + ([(command, True)] if piped_too else [])
    log("warm-up round")
    run_round(setup, jobs[:], random.Random(args.seed - 1), None, tools["cat"])

    times = {(c.label, c.group, p): [] for c, p in jobs}
    shuffler = random.Random(args.seed)
    for round_number in range(rounds):
        started = time.monotonic()
        run_round(setup, jobs[:], shuffler, times, tools["cat"])
        log(f"round {round_number + 1}/{rounds}: {time.monotonic() - started:.1f} s")

    peak_rss = measure_peak_rss(commands, tools, rounds=3)

    print(f"## vd benchmark: {setup.processors} cores, {os.uname().release}, {rounds} rounds, seed {args.seed}\n")
    sizes = f"tree: {entry_counts['tree']} entries ({tree}); flat: {entry_counts['flat']} files ({flat})"
    if million:
        sizes += f"; flat 1M: {entry_counts['million']} empty files ({million})"
    print(f"{sizes}; TZ=UTC LC_ALL=C.")
    print("Ratios are medians of per-round ratios to `ls -lR` (tree) or `ls -l` (flat) "
          "with the same output (/dev/null or the pipe). `floor -s` is bench/floor_walk.c: the same "
          "metadata calls as vd on as many threads as the row has processors, names sorted, no output. "
          "Rows of a `cpus` group run every command under `taskset -c`; cold-cache rows drop the "
          "caches (`sync; echo 3 > /proc/sys/vm/drop_caches`) before each command.\n")
    for note in setup.notes:
        print(f"Note: {note}.\n")
    rows = summary_rows(setup, times, entry_counts)
    chart = print_summary(rows, times, peak_rss)
    chart_path = args.chart or os.path.join(work, "vd-bench.svg")
    write_chart(chart_path, f"vd against the reference, {setup.processors} cores, {rounds} rounds", chart)
    print(f"\nChart: {chart_path}\n")

    print("| on | command | output | median wall | ratio to ls |")
    print("|---|---|---|---:|---:|")
    modes = [False] if args.no_pipe else [False, True]
    for group in groups_in_order(commands):
        reference = reference_label(group)
        for piped in modes:
            ref_times = times.get((reference, group, piped))
            if not ref_times:
                continue
            for command in commands:
                if command.group != group or (command.label, group, piped) not in times:
                    continue
                samples = times[(command.label, group, piped)]
                ratios = [t / r for t, r in zip(samples, ref_times)]
                output = "\\| cat" if piped else "/dev/null"
                print(f"| {group} | `{command.label}` | {output} | {format_seconds(statistics.median(samples))} "
                      f"| {statistics.median(ratios):.3f} |")
    print()
    print("Peak RSS (`/usr/bin/time -f %M`, max of 3 runs, output to /dev/null):\n")
    for (label, group), samples in peak_rss.items():
        print(f"- {group}, `{label}`: {max(samples) / 1024:.1f} MiB")
    print()
    print("Summary checks:\n")
    for line in check_lines:
        print(line)
    return 0 if checks_ok else 1


if __name__ == "__main__":
    sys.exit(main())
