#!/usr/bin/env python3
"""Side-by-side timing of vd against ls, bfs, find, fd, tree and a floor walker.

Builds a fixed-seed tree (2,220 directories, 200,000 files), a flat directory
of 100,000 files and, in the full run, a flat directory of 1,000,000 empty
files; mounts the tree's first top-level directory through a slow FUSE file
system (bench/slowfs.c) as a stand-in for a network share; copies the tree's first
four top-level directories onto two ext4 images on loop devices, one made
without entry types in its directories (-O ^filetype); warms
the cache, checks vd's summaries against find, then runs interleaved,
shuffled rounds: the tree on all cores, on one and on two cores (taskset on
every command), with a cold cache, with no terminal, started as `..`, a
search by name, the flat directories, the share and the two images
(`--only GROUP` runs some of these alone). It prints a Markdown
table of each row against its reference and against the floor
(bench/floor.c, the shared tools' walker, compiled into the work folder) in wall and CPU seconds,
the full table of median wall and CPU times, peak memory, and writes an SVG
bar chart. The share and the images are unmounted at the end, also on errors.

Standard library only; missing peers come from Debian's packages.
"""

import argparse
import copy
import ctypes
import hashlib
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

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

def build_helper(work, name, what):
    """Compiles bench/NAME.c into the work folder as NAME; None without a compiler."""
    source = os.path.join(REPO_ROOT, "bench", f"{name}.c")
    binary = os.path.join(work, name)
    compiler = find_tool("cc")
    if compiler is None or not os.path.exists(source):
        log(f"no cc or no bench/{name}.c: {what}")
        return None
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return binary
    result = subprocess.run([compiler, "-O2", "-pthread", "-o", binary, source], capture_output=True, text=True)
    if result.returncode != 0:
        log(f"compiling bench/{name}.c failed:\n{result.stderr}")
        return None
    return binary


def floor_entries(argv):
    """The entries a floor walker counted: `entries=N` from bench/floor.c, `N entries` from floor_walk -c."""
    result = subprocess.run(argv, capture_output=True, text=True, env=bench_env())
    match = re.search(r"entries=(\d+)", result.stderr) or re.search(r"(\d+) entries", result.stderr)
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


# ---------------------------------------------------------------- share

SLOWFS_SOURCE = os.path.join(REPO_ROOT, "bench", "slowfs.c")
SHARE_DELAY_US = 200


def fuse_development_files():
    """Whether pkg-config knows fuse3."""
    if find_tool("pkg-config") is None:
        return False
    return subprocess.run(["pkg-config", "--exists", "fuse3"], check=False).returncode == 0


class ShareMount:
    """The first top-level directory of the tree, mounted through slowfs: a stand-in for a network share.

    start() mounts it and returns None, or says why the share rows are skipped;
    stop() unmounts it and ends the slowfs process this script started."""

    def __init__(self, work, source, slowfs_source, delay_us):
        self.work = work
        self.source = source
        self.slowfs_source = slowfs_source
        self.delay_us = delay_us
        self.mountpoint = os.path.join(work, "share")
        self.process = None
        self.fusermount = None

    def build(self):
        binary = os.path.join(self.work, "slowfs")
        if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(self.slowfs_source):
            return binary, None
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True, text=True)
        result = subprocess.run([find_tool("cc") or "cc", "-O2", "-o", binary, self.slowfs_source,
                                 *flags.stdout.split()], capture_output=True, text=True)
        if result.returncode != 0:
            return None, f"compiling slowfs failed: {result.stderr.strip().splitlines()[-1:]}"
        return binary, None

    def start(self):
        if not os.path.exists("/dev/fuse"):
            return "no /dev/fuse"
        if os.geteuid() != 0:
            return "not root"
        if not os.path.exists(self.slowfs_source):
            return f"no {os.path.normpath(self.slowfs_source)}"
        if find_tool("fusermount3") is None or not fuse_development_files():
            log("installing fuse3 libfuse3-dev with apt-get")
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
            try:
                subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", "fuse3",
                                "libfuse3-dev", "pkg-config"], check=False, env=env, stdout=subprocess.DEVNULL)
            except OSError as error:
                return f"apt-get: {error}"
            if find_tool("fusermount3") is None or not fuse_development_files():
                return "fuse3 and libfuse3-dev could not be installed"
        self.fusermount = find_tool("fusermount3")
        binary, problem = self.build()
        if problem:
            return problem
        if os.path.ismount(self.mountpoint):
            self.unmount()  # left by an earlier run that was killed
        os.makedirs(self.mountpoint, exist_ok=True)
        log_path = os.path.join(self.work, "slowfs.log")
        with open(log_path, "w") as log_file:
            env = dict(os.environ, SLOWFS_DELAY_US=str(self.delay_us))
            self.process = subprocess.Popen([binary, self.source, self.mountpoint, "-f"], env=env,
                                            stdin=subprocess.DEVNULL, stdout=log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while not os.path.ismount(self.mountpoint):
            if self.process.poll() is not None or time.monotonic() > deadline:
                with open(log_path) as text:
                    said = " ".join(text.read().split())[-200:]
                self.stop()
                return f"the mount failed ({said or 'slowfs said nothing'})"
            time.sleep(0.05)
        if sorted(os.listdir(self.mountpoint)) != sorted(os.listdir(self.source)):
            self.stop()
            return "the mounted share does not list what its source holds"
        return None

    def unmount(self):
        if self.fusermount:
            subprocess.run([self.fusermount, "-u", self.mountpoint], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.ismount(self.mountpoint):
            subprocess.run(["umount", "-l", self.mountpoint], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if os.path.ismount(self.mountpoint):
            self.unmount()
            if os.path.ismount(self.mountpoint):
                log(f"warning: {self.mountpoint} is still mounted")
        if self.process is not None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.terminate()  # only the slowfs this script started
                try:
                    self.process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None


# ---------------------------------------------------------------- ext4 images

EXT4_TOP_DIRECTORIES = 4
# (name, mkfs.ext4 options): the same file system but for the entry types in its directories.
EXT4_VARIANTS = (("typed", ()), ("untyped", ("-O", "^filetype")))
DT_UNKNOWN = 0


class Dirent(ctypes.Structure):
    """struct dirent of the C library on 64-bit Linux."""
    _fields_ = [("d_ino", ctypes.c_uint64), ("d_off", ctypes.c_int64), ("d_reclen", ctypes.c_ushort),
                ("d_type", ctypes.c_ubyte), ("d_name", ctypes.c_char * 256)]


def entry_types(root):
    """(typed, untyped): how many entries under root readdir gives a d_type for, and how many DT_UNKNOWN."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.opendir.restype, libc.opendir.argtypes = ctypes.c_void_p, [ctypes.c_char_p]
    libc.readdir.restype, libc.readdir.argtypes = ctypes.POINTER(Dirent), [ctypes.c_void_p]
    libc.closedir.argtypes = [ctypes.c_void_p]
    typed = untyped = 0
    for directory, _, _ in os.walk(root):
        handle = libc.opendir(os.fsencode(directory))
        if not handle:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()), directory)
        try:
            while entry := libc.readdir(handle):
                if entry.contents.d_name in (b".", b".."):
                    continue
                if entry.contents.d_type == DT_UNKNOWN:
                    untyped += 1
                else:
                    typed += 1
        finally:
            libc.closedir(handle)
    return typed, untyped


def tree_record(root, tops):
    """The entries tops of root and all below them by relative path: mode, owner, size, time, attributes."""
    record = {}

    def add(path):
        st = os.lstat(path)
        attributes = {key: os.getxattr(path, key, follow_symlinks=False)
                      for key in sorted(os.listxattr(path, follow_symlinks=False))}
        record[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns,
                                               attributes)

    for top in tops:
        add(os.path.join(root, top))
        for directory, dirs, files in os.walk(os.path.join(root, top)):
            for name in dirs + files:
                add(os.path.join(directory, name))
    return record


def first_line(text):
    lines = text.strip().splitlines()
    return lines[0].strip().rstrip(".") if lines else "nothing said"


class Ext4Images:
    """The tree's first four top-level directories copied onto two ext4 images on loop devices, one made
    with entry types and one without (`-O ^filetype`: every d_type DT_UNKNOWN, as on older and network
    file systems), each mounted read-only.

    start() makes and mounts them and returns None, or says why the rows are skipped;
    stop() unmounts them, detaches the loop devices this run attached and removes the image files,
    which the next run makes again."""

    def __init__(self, work, tree, seed):
        self.base = os.path.join(work, "ext4")
        names = sorted(name for name in os.listdir(tree) if os.path.isdir(os.path.join(tree, name)))
        self.sources = [os.path.join(tree, name) for name in names[:EXT4_TOP_DIRECTORIES]]
        # One hash seed for both, so their directories hold the entries in the same order.
        self.hash_seed = str(uuid.UUID(int=random.Random(seed).getrandbits(128)))
        self.images = {name: os.path.join(self.base, f"{name}.img") for name, _ in EXT4_VARIANTS}
        self.mountpoints = {name: os.path.join(self.base, name) for name, _ in EXT4_VARIANTS}
        # What the rows list: a folder below the mount point, so lost+found stays out.
        self.roots = {name: os.path.join(self.base, name, "tree") for name, _ in EXT4_VARIANTS}
        self.devices = {}  # name: the loop device attached by this run
        self.entries = 0

    def release_leftovers(self):
        """Unmounts and detaches what a killed run left on these images."""
        for name, image in self.images.items():
            if os.path.ismount(self.mountpoints[name]):
                self.unmount(self.mountpoints[name])
            if os.path.exists(image):
                listed = subprocess.run(["losetup", "--noheadings", "--output", "NAME", "--associated", image],
                                        capture_output=True, text=True)
                for device in listed.stdout.split():
                    subprocess.run(["losetup", "--detach", device], check=False, stderr=subprocess.DEVNULL)

    def start(self):
        if os.geteuid() != 0:
            return "not root"
        if not os.path.exists("/dev/loop-control"):
            return "no /dev/loop-control"
        for tool in ("losetup", "mkfs.ext4", "mount", "umount", "cp"):
            if find_tool(tool) is None:
                return f"no {tool}"
        if not self.sources:
            return "the tree has no top-level directories"
        os.makedirs(self.base, exist_ok=True)
        self.release_leftovers()
        log(f"copying the tree's first {len(self.sources)} top-level directories onto two ext4 images")
        tops = [os.path.basename(source) for source in self.sources]
        source_record = tree_record(os.path.dirname(self.sources[0]), tops)
        self.entries = len(source_record)
        for name, options in EXT4_VARIANTS:
            problem = self.make(name, options)
            if problem:
                self.stop()
                return problem
            if tree_record(self.roots[name], tops) != source_record:
                self.stop()
                return f"the copy on the {name} image differs from its source"
        typed, untyped = (entry_types(self.roots[name]) for name, _ in EXT4_VARIANTS)
        if typed != (self.entries, 0) or untyped != (0, self.entries):
            self.stop()
            return (f"readdir's entry types are not as made: typed image {typed[0]} known, {typed[1]} unknown; "
                    f"untyped image {untyped[0]} known, {untyped[1]} unknown")
        return None

    def make(self, name, options):
        """Makes the image, copies the sources onto it and mounts it read-only; None, or what failed."""
        image, mountpoint = self.images[name], self.mountpoints[name]
        inodes = self.entries + self.entries // 4 + 1024
        # Room for two blocks an entry (a directory's, a small file's copied data); larger files stay sparse.
        size_mib = 64 + (inodes * 256 + self.entries * 8192) // (1 << 20)
        if os.path.exists(image):
            os.remove(image)
        with open(image, "wb") as file:
            file.truncate(size_mib << 20)
        # Inode tables and journal written now, not by a background thread during the timing.
        result = subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", "-N", str(inodes),
                                 "-E", f"lazy_itable_init=0,lazy_journal_init=0,hash_seed={self.hash_seed}",
                                 "-L", f"vd-{name}", *options, image], capture_output=True, text=True)
        if result.returncode != 0:
            return f"mkfs.ext4 failed: {first_line(result.stderr)}"
        result = subprocess.run(["losetup", "--find", "--show", image], capture_output=True, text=True)
        if result.returncode != 0:
            return f"losetup failed: {first_line(result.stderr)}"
        device = result.stdout.strip()
        self.devices[name] = device
        os.makedirs(mountpoint, exist_ok=True)
        result = subprocess.run(["mount", "-t", "ext4", device, mountpoint], capture_output=True, text=True)
        if result.returncode != 0:
            return f"mounting {device} failed: {first_line(result.stderr)}"
        os.mkdir(self.roots[name])
        result = subprocess.run(["cp", "-a", *self.sources, self.roots[name]], capture_output=True, text=True)
        if result.returncode != 0:
            return f"cp -a onto the {name} image failed: {first_line(result.stderr)}"
        room = os.statvfs(mountpoint)
        log(f"{name} image: {size_mib} MiB, {room.f_ffree} of {room.f_files} inodes and "
            f"{room.f_bavail * room.f_frsize >> 20} MiB free after the copy")
        # Read-only, so that no access time or journal write lands in the timing.
        result = subprocess.run(["mount", "-o", "remount,ro", mountpoint], capture_output=True, text=True)
        if result.returncode != 0:
            return f"remounting {mountpoint} read-only failed: {first_line(result.stderr)}"
        return None

    @staticmethod
    def unmount(mountpoint):
        subprocess.run(["umount", mountpoint], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if os.path.ismount(mountpoint):
            subprocess.run(["umount", "-l", mountpoint], check=False, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)

    def stop(self):
        for name, mountpoint in self.mountpoints.items():
            if os.path.ismount(mountpoint):
                self.unmount(mountpoint)
                if os.path.ismount(mountpoint):
                    log(f"warning: {mountpoint} is still mounted")
            device = self.devices.pop(name, None)
            if device is not None:
                # A device still busy after a lazy unmount is detached when it is released.
                result = subprocess.run(["losetup", "--detach", device], capture_output=True, text=True)
                if result.returncode != 0:
                    log(f"warning: losetup --detach {device}: {first_line(result.stderr)}")
            if os.path.exists(self.images[name]):
                os.remove(self.images[name])


# ---------------------------------------------------------------- running

def bench_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k != "VD_THREADS"}
    env.update({"TZ": "UTC", "LC_ALL": "C"})
    if extra:
        env.update(extra)
    return env


class Command:
    def __init__(self, label, target, argv, env_extra=None, is_vd=False, group=None, path=None,
                 cold=False, same_as=None, cwd=None, no_terminal=False, piped=None, expect=None,
                 same_entries=None, same_listing=None, counts=None):
        self.label = label
        self.target = target  # "tree", "flat", "million", "share", "typed" or "untyped": the entries it lists
        self.group = group or target  # the section of the table; one reference per group
        self.argv = argv
        self.env = bench_env(env_extra)
        self.is_vd = is_vd
        self.path = path  # the directory argument, replaced when the binaries are loaded again
        self.cold = cold  # the caches are dropped before each run
        self.same_as = same_as  # (label, group) whose output this one's must equal byte for byte
        # (label, group) whose summary and directory headers this one's must equal: the same entries listed
        self.same_entries = same_entries
        # ((label, group), its directory): whose output this one's must equal byte for byte once that
        # directory is read as this one's path in the headers
        self.same_listing = same_listing
        self.cwd = cwd  # the directory it runs in (None: the script's)
        self.no_terminal = no_terminal  # a new session, stdin from /dev/null: no /dev/tty to open
        # Also timed into `| cat`: by default the vd and peer commands of the tree and flat groups.
        self.piped = piped if piped is not None else self.group in ("tree", "flat") and not label.startswith("floor")
        # What vd's summary is checked against: find's totals of that key.
        self.expect = expect or ("filtered" if "-x" in argv else target)
        # A floor walker's command that prints the entries it saw, checked against os.walk.
        self.counts = counts


HOME_FD = os.open(".", os.O_RDONLY | os.O_DIRECTORY)


def spawn(argv, env, stdin_fd=None, stdout_fd=None, setsid=False, cwd=None):
    actions = []
    if stdin_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdin_fd, 0))
    if stdout_fd is not None:
        actions.append((os.POSIX_SPAWN_DUP2, stdout_fd, 1))
    actions.append((os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0))
    if cwd is None:
        return os.posix_spawn(argv[0], argv, env, file_actions=actions, setsid=setsid)
    # posix_spawn has no chdir here: the child inherits the directory the script is in for a moment.
    os.chdir(cwd)
    try:
        return os.posix_spawn(argv[0], argv, env, file_actions=actions, setsid=setsid)
    finally:
        os.fchdir(HOME_FD)


def wait_for(pid):
    _, status, usage = os.wait4(pid, 0)
    return os.waitstatus_to_exitcode(status), usage


def cpu_seconds(usage):
    """User and system seconds of all the command's threads and of the children it waited for."""
    return usage.ru_utime + usage.ru_stime


def run_once(command, piped, cat_path):
    """Wall seconds of the command (or the whole pipeline), its exit code and rusage (the command's alone)."""
    if command.cold:
        drop_caches()  # outside the timed span
    null_fd = os.open(os.devnull, os.O_WRONLY)
    stdin_fd = os.open(os.devnull, os.O_RDONLY) if command.no_terminal else None
    start_args = dict(stdin_fd=stdin_fd, setsid=command.no_terminal, cwd=command.cwd)
    try:
        if not piped:
            start = time.perf_counter()
            pid = spawn(command.argv, command.env, stdout_fd=null_fd, **start_args)
            code, usage = wait_for(pid)
            return time.perf_counter() - start, code, usage
        read_fd, write_fd = os.pipe()
        start = time.perf_counter()
        try:
            pid = spawn(command.argv, command.env, stdout_fd=write_fd, **start_args)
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
        if stdin_fd is not None:
            os.close(stdin_fd)


class Setup:
    """What the rows run on: binaries, directories and the restrictions available."""

    def __init__(self, vd, tools, tree, flat, million, floors, work, share=None, share_source=None,
                 share_problem=None, images=None, images_problem=None, launcher=None):
        self.vd = vd
        self.tools = tools
        self.tree = tree
        self.flat = flat
        self.million = million
        self.floor = floors[0]  # bench/floor.c, the shared tools' walker: the floor of every row but one
        self.floor_walk = floors[1]  # bench/floor_walk.c, which also walks directories without entry types
        self.launcher = launcher  # bench/table_launch.c
        self.work = work
        self.share = share  # the mount point, None when the share rows are skipped
        self.share_source = share_source
        self.share_problem = share_problem
        # The listing roots on the two ext4 images, None when those rows are skipped.
        self.typed = images.roots["typed"] if images else None
        self.untyped = images.roots["untyped"] if images else None
        self.images_sources = images.sources if images else []
        self.top = first_top_directory(tree)
        allowed = sorted(os.sched_getaffinity(0))
        self.processors = len(allowed)
        self.references = {}  # group: the label of the command its full-table ratios are read against
        self.notes = []  # (the groups it is about, by the start of their names; the note)
        self.one_core = self.two_cores = None
        if tools["taskset"] is None:
            self.notes.append(("tree, cpus", "the one- and two-core rows are skipped: no taskset"))
        else:
            self.one_core = str(allowed[0])
            if len(allowed) >= 2:
                self.two_cores = f"{allowed[0]},{allowed[1]}"
            else:
                self.notes.append(("tree, cpus",
                                   "the two-core rows are skipped: this process may use one processor only"))
        self.cold_problem = cold_cache_problem()
        if self.cold_problem:
            self.notes.append(("tree, cold",
                               f"the cold-cache rows are skipped: the caches cannot be dropped ({self.cold_problem})"))
        if million is None:
            self.notes.append(("flat 1M",
                               "the 1,000,000-file rows are skipped (they run in the full run, or with --million)"))
        if share is None:
            self.notes.append(("share", f"the share rows are skipped: {share_problem}"))
        if images is None:
            self.notes.append(("untyped", f"the untyped rows are skipped: {images_problem}"))
        if self.floor is None:
            self.notes.append(("", "the floor rows and the names-only finding row are skipped: no floor walker"))
        if self.floor_walk is None:
            self.notes.append(("untyped", "the floor of the untyped rows is skipped: no bench/floor_walk.c"))
        if launcher is None:
            self.notes.append(("tree, launched", "the rows launched from the smallest descriptor table are "
                                                 "skipped: no bench/table_launch.c"))


def first_top_directory(tree):
    names = sorted(name for name in os.listdir(tree) if os.path.isdir(os.path.join(tree, name)))
    return os.path.join(tree, names[0]) if names else None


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


def floor_commands(setup, group, target, path, prefix=(), cold=False, threads=None):
    """bench/floor.c on as many threads as the row may use processors (or `threads`: then in the label)."""
    if setup.floor is None:
        return []
    count = threads or row_processors(setup, prefix)
    label = f"{FLOOR} -j{threads}" if threads else FLOOR
    argv = [setup.floor, "-s1", "-x3", "-p0", f"-j{count}", path]
    return [Command(label, target, [*prefix, *argv], group=group, path=path, cold=cold, counts=argv)]


def floor_walk_commands(setup, group, target, path):
    """bench/floor_walk.c, names sorted, on the processors it may run on."""
    if setup.floor_walk is None:
        return []
    return [Command(FLOOR_WALK, target, [setup.floor_walk, "-s", path], group=group, path=path,
                    counts=[setup.floor_walk, "-s", "-c", path])]


def row_processors(setup, prefix):
    """The processors a command under prefix (a `taskset -c` or nothing) may run on."""
    if len(prefix) >= 3 and prefix[1] == "-c":
        return len(prefix[2].split(","))
    return setup.processors


FLOOR = "floor"
NAMES_FLOOR = "floor -s0 -x0 ."
FLOOR_WALK = "floor_walk -s"
SMALLEST_TABLE = "vd -p -r, from the smallest descriptor table"
GROWN_TABLE = "vd -p -r, from a grown descriptor table"
# Where the grown launch holds a descriptor open, as after `exec 300</dev/null` in a shell.
GROWN_TABLE_SLOT = 300
NO_TERMINAL = "vd -r, no terminal"
STARTED_AS_PARENT = "vd -p -r .., in a top directory"
FIND_PATTERN = "*.conf"
# About one file in eleven of the fixture's. A star stops at the first character that follows it in the
# pattern, so "a.bak.txt" is not among them: find and bfs are given the same selection.
MATCH_PATTERN = "*.txt"
MATCH_SELECTION = ("-name", MATCH_PATTERN, "!", "-name", "*.*" + MATCH_PATTERN[1:])
MANY_THREADS = "VD_THREADS=64 vd -p -r"
WITHOUT_AT_CALLS = "vd -p -r, without the *at attribute calls"
TYPED = "vd -p -r, typed ext4"
UNTYPED = "vd -p -r, untyped ext4"


def by_name_label(setup):
    return f"vd -p -r {os.path.basename(setup.tree)}, in its parent"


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
        Command(MANY_THREADS, "tree", [vd, "-p", "-r", tree], {"VD_THREADS": "64"}, is_vd=True, path=tree,
                same_as=default, piped=False),
        # Pausing asked for, with no terminal to pause on: a new session, stdin from /dev/null.
        Command(NO_TERMINAL, "tree", [vd, "-r", tree], is_vd=True, path=tree, same_entries=default,
                no_terminal=True, piped=False),
        # The same tree named two ways: as .. from inside one of its top directories, and by its name.
        Command(STARTED_AS_PARENT, "tree", [vd, "-p", "-r", ".."], is_vd=True, path="..", cwd=setup.top,
                piped=False, same_entries=(by_name_label(setup), "tree")),
        Command(by_name_label(setup), "tree", [vd, "-p", "-r", os.path.basename(tree)], is_vd=True,
                path=os.path.basename(tree), cwd=os.path.dirname(tree), piped=False),
        Command("vd -p", "flat", [vd, "-p", flat], is_vd=True, path=flat),
        Command("vd -p -sn", "flat", [vd, "-p", "-sn", flat], is_vd=True, path=flat),
    ]
    # As on kernels before 6.13: a seccomp filter answers the *at attribute calls ENOSYS (the launcher is
    # built with the tests, beside vd).
    launcher = os.path.join(os.path.dirname(vd), "vd_no_xattrat")
    if os.access(launcher, os.X_OK):
        commands.append(Command(WITHOUT_AT_CALLS, "tree", [launcher, vd, "-p", "-r", tree], is_vd=True, path=tree,
                                same_as=default, piped=False))
    else:
        setup.notes.append(("tree", f"the row without the *at attribute calls is skipped: no {launcher} "
                                    "(it is built with the tests)"))
    setup.references.update({"tree": "ls -lR", "flat": "ls -l"})
    commands += peer_commands(setup, "tree", "tree", tree) + floor_commands(setup, "tree", "tree", tree)
    commands += floor_walk_commands(setup, "tree", "tree", tree)
    commands += peer_commands(setup, "flat", "flat", flat) + floor_commands(setup, "flat", "flat", flat)

    # Started as a small program, make or a script's subprocess starts it: from a process whose highest open
    # descriptor is 2, so that vd begins with the kernel's smallest table; against the same launch with the
    # table grown first.
    if setup.launcher:
        group = "tree, launched"
        setup.references[group] = GROWN_TABLE
        commands += [
            Command(SMALLEST_TABLE, "tree", [setup.launcher, vd, "-p", "-r", tree], is_vd=True, group=group,
                    path=tree, same_as=(GROWN_TABLE, group), piped=False),
            Command(GROWN_TABLE, "tree", [setup.launcher, "-g", str(GROWN_TABLE_SLOT), vd, "-p", "-r", tree],
                    is_vd=True, group=group, path=tree, same_as=default, piped=False),
        ]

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
        setup.references[group] = "ls -lR"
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
        setup.references[group] = "ls -l"
        commands += [
            Command("ls -l", "million", [tools["ls"], "-l", million], group=group, path=million),
            Command("vd -p", "million", [vd, "-p", million], is_vd=True, group=group, path=million),
        ]
        commands += peer_commands(setup, group, "million", million, peers=("bfs",))
        commands += floor_commands(setup, group, "million", million)

    # Finding by name in the tree, from inside it: no name matches.
    group = "finding"
    commands.append(Command(f"vd -p -r -u . '{FIND_PATTERN}'", "tree", [vd, "-p", "-r", "-u", ".", FIND_PATTERN],
                            is_vd=True, group=group, path=".", cwd=tree, expect="finding"))
    if setup.floor:
        names_only = [setup.floor, "-s0", "-x0", "-p0", f"-j{setup.processors}"]
        commands.append(Command(NAMES_FLOOR, "tree", [*names_only, "."], group=group, path=".", cwd=tree,
                                counts=[*names_only, tree]))
        setup.references[group] = NAMES_FLOOR
    if tools["bfs"]:
        commands.append(Command(f"bfs . -name '{FIND_PATTERN}'", "tree", [tools["bfs"], ".", "-name", FIND_PATTERN],
                                group=group, path=".", cwd=tree))
        setup.references.setdefault(group, f"bfs . -name '{FIND_PATTERN}'")
    # Finding with matches: about one file in eleven, each printed with its metadata.
    commands.append(Command(f"vd -p -r -u . '{MATCH_PATTERN}'", "tree", [vd, "-p", "-r", "-u", ".", MATCH_PATTERN],
                            is_vd=True, group=group, path=".", cwd=tree, expect="matching"))
    if tools["bfs"]:
        commands.append(Command(f"bfs . -name '{MATCH_PATTERN}' -printf", "tree",
                                [tools["bfs"], ".", *MATCH_SELECTION, "-printf", PRINTF_FORMAT],
                                group=group, path=".", cwd=tree))

    if setup.share:
        share = setup.share
        group = "share"
        commands.append(Command("vd -p -r", "share", [vd, "-p", "-r", share], is_vd=True, group=group, path=share))
        commands += floor_commands(setup, group, "share", share, threads=setup.processors)
        commands.append(Command(f"vd -p -r -u '{FIND_PATTERN}'", "share", [vd, "-p", "-r", "-u", share, FIND_PATTERN],
                                is_vd=True, group=group, path=share, expect="share finding"))
        if tools["bfs"]:
            commands.append(Command(f"bfs -name '{FIND_PATTERN}'", "share", [tools["bfs"], share, "-name", FIND_PATTERN],
                                    group=group, path=share))
        setup.references[group] = f"{FLOOR} -j{setup.processors}" if setup.floor else "vd -p -r"
        if setup.two_cores:
            group = f"share, cpus {setup.two_cores}"
            prefix = (tools["taskset"], "-c", setup.two_cores)
            commands.append(Command("vd -p -r", "share", [*prefix, vd, "-p", "-r", share], is_vd=True, group=group,
                                    path=share, same_as=("vd -p -r", "share")))
            commands += floor_commands(setup, group, "share", share, prefix, threads=setup.processors)
            setup.references[group] = f"{FLOOR} -j{setup.processors}" if setup.floor else "vd -p -r"

    # The same four top-level directories on ext4 with and without entry types in the directories.
    if setup.typed:
        group = "untyped"
        typed, untyped = setup.typed, setup.untyped
        commands += [
            Command(TYPED, "typed", [vd, "-p", "-r", typed], is_vd=True, group=group, path=typed),
            Command(UNTYPED, "untyped", [vd, "-p", "-r", untyped], is_vd=True, group=group, path=untyped,
                    same_listing=((TYPED, group), typed)),
        ]
        commands += peer_commands(setup, group, "untyped", untyped, peers=("bfs",))
        # bench/floor.c descends only into entries typed as directories: floor_walk stats the untyped ones.
        commands += floor_walk_commands(setup, group, "untyped", untyped)
        setup.references[group] = TYPED
    return commands


OLD_PREFIX = "old "


def old_twins(commands, vd, old_vd):
    """Every vd command again with an earlier build, in the same rounds; each must print what the new one prints."""
    twins = []
    for command in commands:
        if not command.is_vd:
            continue
        twin = copy.copy(command)
        twin.label = OLD_PREFIX + command.label
        twin.argv = [old_vd if arg == vd else arg for arg in command.argv]
        twin.same_as = (command.label, command.group)
        twin.same_entries = None
        twin.same_listing = None
        twins.append(twin)
    return twins


def print_against_old(commands, times, cpu, peak_rss):
    """New against old, per vd command: medians of per-round ratios (new / old)."""
    print("New build against the old one (`--old-vd`), each vd command run with both in every round; "
          "medians of per-round ratios new / old, more than 1.05 marked:\n")
    print("| on | command | output | wall new / old | CPU new / old | |")
    print("|---|---|---|---:|---:|---|")
    for command in commands:
        if not command.label.startswith(OLD_PREFIX):
            continue
        new_label = command.label[len(OLD_PREFIX):]
        for piped in (False, True):
            old_key, new_key = (command.label, command.group, piped), (new_label, command.group, piped)
            if not times.get(old_key) or not times.get(new_key):
                continue
            wall = median_ratio(times, new_key, old_key)
            cpu_ratio = median_ratio(cpu, new_key, old_key)
            mark = "slower" if wall > 1.05 else ""
            output = "\\| cat" if piped else "/dev/null"
            print(f"| {command.group} | `{new_label}` | {output} | {wall:.3f} | {cpu_ratio:.3f} | {mark} |")
    for (label, group), samples in peak_rss.items():
        if label.startswith(OLD_PREFIX) and (label[len(OLD_PREFIX):], group) in peak_rss:
            new = max(peak_rss[(label[len(OLD_PREFIX):], group)]) / 1024
            print(f"\nPeak RSS of `{label[len(OLD_PREFIX):]}` on {group}: new {new:.1f} MiB, "
                  f"old {max(samples) / 1024:.1f} MiB.")
    print()


PAGE_PROMPT = b"More ( Y, n )\r"
PAGE_TURNS = 15
PAGE_READ_SECONDS = 0.3


def page_turns(vd, path, turns=PAGE_TURNS, read_seconds=PAGE_READ_SECONDS, rows=24, columns=80):
    """`vd -r path` in a pseudo-terminal of rows x columns: at each prompt the user reads the page for
    read_seconds, then answers y; returns the seconds from each key to the next prompt, or a string
    that says why there are none."""
    import fcntl
    import pty
    import select
    import struct
    import termios
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    def child_setup():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    process = subprocess.Popen([vd, "-r", path], stdin=slave, stdout=slave, stderr=slave, env=bench_env(),
                               preexec_fn=child_setup, close_fds=True)
    os.close(slave)
    seen = b""
    waits = []

    def next_prompt(limit):
        nonlocal seen
        deadline = time.monotonic() + limit
        while PAGE_PROMPT not in seen:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            ready, _, _ = select.select([master], [], [], left)
            if not ready:
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                return False
            if not data:
                return False
            seen += data
        seen = seen[seen.index(PAGE_PROMPT) + len(PAGE_PROMPT):]
        return True

    try:
        if not next_prompt(60):
            return "no first prompt"
        for _ in range(turns):
            time.sleep(read_seconds)
            # Single-key mode is on by now: the prompt is written before the key is read.
            started = time.monotonic()
            os.write(master, b"y")
            if not next_prompt(60):
                break
            waits.append(time.monotonic() - started)
        os.write(master, b"n")
        process.wait(timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return f"the run failed: {error}"
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    return waits if waits else "no page turned"


def print_page_turns(setup, old_vd):
    """The page-turn row: on the share, in an 80x24 pseudo-terminal."""
    print(f"Page turns on the share in an 80x24 pseudo-terminal (`vd -r`, {PAGE_TURNS} turns, each after the "
          f"page was read for {PAGE_READ_SECONDS * 1000:.0f} ms; key to the next prompt):\n")
    if not setup.share:
        print(f"Skipped: {setup.share_problem}.\n")
        return
    print("| vd | worst | median |")
    print("|---|---:|---:|")
    for label, binary in [("new", setup.vd)] + ([("old", old_vd)] if old_vd else []):
        waits = page_turns(binary, setup.share)
        if isinstance(waits, str):
            print(f"| {label} | {waits} | |")
        else:
            print(f"| {label} | {max(waits) * 1000:.1f} ms | {statistics.median(waits) * 1000:.1f} ms |")
    print()


def groups_in_order(commands):
    seen = []
    for command in commands:
        if command.group not in seen:
            seen.append(command.group)
    return seen


def warm_again(setup, jobs):
    """After the caches were dropped: every directory's metadata and every binary back in memory."""
    null_fd = os.open(os.devnull, os.O_WRONLY)
    try:
        targets = [p for p in (setup.tree, setup.flat, setup.million, setup.typed, setup.untyped) if p]
        argvs = []
        if setup.floor_walk:
            argvs += [[setup.floor_walk, path] for path in targets]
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


def run_round(setup, jobs, shuffler, times, cpu, cat_path):
    """One round: the warm jobs shuffled, then the cold ones shuffled, then the cache warmed again."""
    warm = [job for job in jobs if not job[0].cold]
    cold = [job for job in jobs if job[0].cold]
    shuffler.shuffle(warm)
    shuffler.shuffle(cold)
    for command, piped in warm + cold:
        elapsed, code, usage = run_once(command, piped, cat_path)
        if times is not None:
            times[(command.label, command.group, piped)].append(elapsed)
            cpu[(command.label, command.group, piped)].append(cpu_seconds(usage))
        if code != 0:
            log(f"warning: {command.label} ({command.group}) exited with {code}")
    if cold:
        warm_again(setup, jobs)


# ---------------------------------------------------------------- checks

SUMMARY_PATTERN = re.compile(rb"(\d+) files\(s\)\s+(\d+)\s+(\d+)")
HEADER_PATTERN = re.compile(rb"^(?:\x1b\[[0-9;]*m)*\[ ")


def vd_summary(output):
    matches = SUMMARY_PATTERN.findall(output)
    if not matches:
        return None
    count, size, ea = matches[-1]
    return int(count), int(size), int(ea)


def vd_headers(output):
    """The number of directory headers in vd's output, each line read as a terminal shows it
    (from its last carriage return: a pause's prompt is overwritten by the line after it)."""
    return sum(1 for line in output.split(b"\n") if HEADER_PATTERN.match(line.rsplit(b"\r", 1)[-1]))


def find_totals(find, path, extra=()):
    argv = [find, path, "-mindepth", "1", "-type", "f", *extra, "-printf", "%s\\n"]
    output = subprocess.run(argv, check=True, capture_output=True, env=bench_env()).stdout
    sizes = [int(line) for line in output.split()]
    return len(sizes), sum(sizes)


def sources_totals(find, paths):
    """find's file count and bytes below each of paths, summed."""
    counts, sizes = zip(*(find_totals(find, path) for path in paths))
    return sum(counts), sum(sizes)


HEADER_OPEN = b"\x1b[32m[ "  # a directory header's first line, then its path
HEADER_MORE = b"\x1b[32m  "  # a line that goes on with the path
HEADER_CLOSE = b" ]\x1b[0m"  # the end of the header's last line
HEADER_CUT = b"  \x1b[0m"  # the end of a line the path goes on from


def joined_headers(output, old_root=None, new_root=None):
    """vd's output with each directory header joined onto one line, its path read as under new_root where
    it starts with old_root; the paths of two roots of different lengths are cut at different places."""
    old = os.fsencode(old_root) if old_root else None
    new = os.fsencode(new_root) if new_root else None
    lines = []
    path = None  # the path so far of a header not yet closed
    for line in output.split(b"\n"):
        if path is None and line.startswith(HEADER_OPEN):
            path, body = b"", line[len(HEADER_OPEN):]
        elif path is not None and line.startswith(HEADER_MORE):
            body = line[len(HEADER_MORE):]
        else:
            if path is not None:
                lines.append(HEADER_OPEN + path)  # a header that did not close; left to differ
                path = None
            lines.append(line)
            continue
        if body.endswith(HEADER_CLOSE):
            path += body[:-len(HEADER_CLOSE)]
            if old is not None and path.startswith(old):
                path = new + path[len(old):]
            lines.append(HEADER_OPEN + path + HEADER_CLOSE)
            path = None
        elif body.endswith(HEADER_CUT):
            path += body[:-len(HEADER_CUT)]
        else:
            lines.append(HEADER_OPEN + path + body)
            path = None
    if path is not None:
        lines.append(HEADER_OPEN + path)
    return b"\n".join(lines)


CHECK_TIMEOUT = 300


def capture(command):
    """Runs the command once as the rounds do (directory, session, stdin), capturing its output."""
    try:
        return subprocess.run(command.argv, capture_output=True, env=command.env, cwd=command.cwd,
                              stdin=subprocess.DEVNULL if command.no_terminal else None,
                              start_new_session=command.no_terminal, timeout=CHECK_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None


def terminal_reachable():
    """Whether a command started as the no-terminal row is can still open /dev/tty."""
    probe = subprocess.run(["sh", "-c", ": </dev/tty"], stdin=subprocess.DEVNULL, start_new_session=True,
                           capture_output=True)
    return probe.returncode == 0


def check_summaries(commands, setup, entry_counts):
    """Runs each vd command once, capturing its output; also warms the cache.

    Returns whether every check passed, the lines to print, and the commands
    that did not end within CHECK_TIMEOUT (left out of the rounds)."""
    find = setup.tools["find"]
    selection = ["("]
    for pattern in ("*.c",) + tuple(f"*.{ext}" for ext in PROGRAM_EXTENSIONS):
        if len(selection) > 1:
            selection.append("-o")
        selection += ["-iname", pattern]
    selection.append(")")
    totals = {
        "tree": lambda: find_totals(find, setup.tree),
        "flat": lambda: find_totals(find, setup.flat, ("-maxdepth", "1")),
        "filtered": lambda: find_totals(find, setup.tree, selection),
        "finding": lambda: find_totals(find, setup.tree, ("-iname", FIND_PATTERN)),
        "matching": lambda: find_totals(find, setup.tree, MATCH_SELECTION),
        "million": lambda: find_totals(find, setup.million, ("-maxdepth", "1")),
        "share": lambda: find_totals(find, setup.share_source),
        "share finding": lambda: find_totals(find, setup.share_source, ("-iname", FIND_PATTERN)),
        # Against the source directories, so the copies are checked too.
        "typed": lambda: sources_totals(find, setup.images_sources),
        "untyped": lambda: sources_totals(find, setup.images_sources),
    }
    expected = {key: totals[key]() for key in {command.expect for command in commands if command.is_vd}}
    ok = True
    digests = {}
    outputs = {}  # the outputs a same_listing check reads
    listed = {command.same_listing[0] for command in commands if command.same_listing}
    summaries = {}
    headers = {}
    hung = []
    lines = []
    for command in commands:
        if not command.is_vd:
            continue
        where = command.target if command.group == command.target else f"{command.target} ({command.group})"
        result = capture(command)
        if result is None:
            ok = False
            hung.append(command)
            lines.append(f"- FAIL `{command.label}` on {where}: still running after {CHECK_TIMEOUT} s; "
                         "left out of the rounds")
            continue
        key = (command.label, command.group)
        digests[key] = hashlib.sha256(result.stdout).hexdigest()
        if key in listed or command.same_listing:
            outputs[key] = result.stdout
        summary = vd_summary(result.stdout)
        summaries[key] = summary
        headers[key] = vd_headers(result.stdout)
        want_count, want_size = expected[command.expect]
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
    run = {(command.label, command.group) for command in commands}
    for command in commands:
        # What --only left out is not compared.
        if command.same_as is None or command.same_as not in run:
            continue
        other = digests.get(command.same_as)
        how = f"`{command.label}`" + ("" if command.group == command.target else f" ({command.group})")
        if other is None or digests.get((command.label, command.group)) != other:
            ok = False
            lines.append(f"- MISMATCH: `{command.same_as[0]}` output differs with {how}")
        else:
            lines.append(f"- ok `{command.same_as[0]}` output is byte-identical with {how}")
    for command in commands:
        if command.same_entries is None or command.same_entries not in summaries:
            continue
        mine, other = (command.label, command.group), command.same_entries
        if summaries.get(mine) is None or summaries[other] is None:
            continue
        same = summaries[mine] == summaries[other] and headers[mine] == headers[other]
        ok = ok and same
        lines.append(f"- {'ok' if same else 'MISMATCH'} `{mine[0]}` and `{other[0]}` list the same: "
                     f"{summaries[mine]} and {summaries[other]} (files, bytes, attribute bytes), "
                     f"{headers[mine]} and {headers[other]} directory headers")
    for command in commands:
        if command.same_listing is None:
            continue
        other, other_root = command.same_listing
        mine = (command.label, command.group)
        if mine not in outputs or other not in outputs:
            continue
        same = joined_headers(outputs[other], other_root, command.path) == joined_headers(outputs[mine])
        ok = ok and same
        lines.append(f"- {'ok' if same else 'MISMATCH'} `{mine[0]}` output is byte-identical with `{other[0]}` "
                     f"once {other_root} is read as {command.path} in the directory headers")
    if any(command.no_terminal for command in commands):
        reachable = terminal_reachable()
        ok = ok and not reachable
        lines.append(f"- {'MISMATCH' if reachable else 'ok'} in the session `{NO_TERMINAL}` runs in, "
                     f"/dev/tty {'opens' if reachable else 'cannot be opened'}")
    counted = []
    for command in commands:
        if command.counts and (command.target, command.counts) not in counted:
            counted.append((command.target, command.counts))
    for target, argv in counted:
        count = entry_counts[target]
        walked = floor_entries(argv)
        verdict = "ok" if walked == count else "MISMATCH"
        ok = ok and verdict == "ok"
        shown = " ".join(os.path.basename(arg) if index == 0 else arg for index, arg in enumerate(argv[:-1]))
        lines.append(f"- {verdict} `{shown}` on {target}: {walked} entries; os.walk {count}")
    return ok, lines, hung


def measure_peak_rss(commands, tools, rounds):
    """Peak resident KiB of the flat-directory commands, by (label, group).

    Measured through /usr/bin/time: a child spawned straight from Python
    reports at least Python's own peak, since Linux keeps the high-water mark
    of the image it replaced at exec."""
    wanted = {"flat": ("vd -p", "vd -p -sn", "ls -l"), "flat 1M": ("vd -p", "ls -l", "bfs -printf", FLOOR)}
    samples = {}
    if tools["/usr/bin/time"] is None:
        return samples
    handle, report = tempfile.mkstemp(prefix="vd-bench-rss-")
    os.close(handle)
    try:
        for _ in range(rounds):
            for command in commands:
                if command.label.removeprefix(OLD_PREFIX) not in wanted.get(command.group, ()):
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


def median_ratio(samples_by_key, key, reference_key):
    samples, reference = samples_by_key.get(key), samples_by_key.get(reference_key)
    if not samples or not reference:
        return None
    return statistics.median(t / r for t, r in zip(samples, reference))


def count_label(count):
    return f"{count // 1_000_000}M" if count % 1_000_000 == 0 else f"{count // 1000}k" if count % 1000 == 0 else str(count)


class Row:
    """One line of the summary: vd's command against a reference, read as wall time, CPU time or peak memory."""

    def __init__(self, name, vd, reference, floor=None, metric="wall", goal=None):
        self.name = name
        self.vd = vd  # (label, group, piped)
        self.reference = reference
        self.floor = floor
        self.metric = metric  # "wall", "cpu" or "peak"
        self.goal = goal  # the ratio (or, for peak, the MiB) aimed at; lower is better


PEAK_GOAL_MIB = 96


def summary_rows(setup, entry_counts):
    """The rows read against their reference (and the floor), with the goal of each that has one."""
    def key(label, group):
        return (label, group, False)

    rows = []
    tree_groups = [("tree, all cores", "tree", {"ls -lR": 0.06, "bfs -printf": 0.11, FLOOR: 1.3})]
    if setup.one_core:
        tree_groups.append((f"tree, one core (`taskset -c {setup.one_core}`)", f"tree, cpus {setup.one_core}",
                            {FLOOR: 1.08}))
    if setup.two_cores:
        tree_groups.append((f"tree, two cores (`taskset -c {setup.two_cores}`)", f"tree, cpus {setup.two_cores}",
                            {"bfs -printf": 0.5}))
    if setup.cold_problem is None:
        tree_groups.append(("tree, cold cache", "tree, cold cache", {"ls -lR": 0.10, FLOOR: 1.05}))
    for name, group, goals in tree_groups:
        vd = key("vd -p -r", group)
        for reference in ("ls -lR", "bfs -printf"):
            rows.append(Row(name, vd, key(reference, group), key(FLOOR, group), goal=goals.get(reference)))
        rows.append(Row(name, vd, key(FLOOR, group), goal=goals.get(FLOOR)))
        if group == "tree":
            # The floor's own CPU on many threads swings with its lock contention; on one core it does not.
            floor_cpu = key(FLOOR, f"tree, cpus {setup.one_core}") if setup.one_core else key(FLOOR, group)
            rows.append(Row("tree, CPU seconds on all cores, against the floor's on one core", vd, floor_cpu,
                            metric="cpu", goal=1.2))
    if setup.launcher:
        rows.append(Row("tree, launched from the smallest descriptor table, against from a grown one",
                        key(SMALLEST_TABLE, "tree, launched"), key(GROWN_TABLE, "tree, launched"), goal=1.05))
    rows.append(Row("tree, pausing with no terminal", key(NO_TERMINAL, "tree"), key("vd -p -r", "tree"), goal=1.05))
    rows.append(Row("tree, started as `..`", key(STARTED_AS_PARENT, "tree"), key(by_name_label(setup), "tree"),
                    goal=1.05))
    all_threads = f"VD_THREADS={setup.processors} vd -p -r"
    rows.append(Row(f"tree, `VD_THREADS={setup.processors}`", key(all_threads, "tree"), key("vd -p -r", "tree"),
                    goal=1.05))
    rows.append(Row("tree, `VD_THREADS=64` against the default", key(MANY_THREADS, "tree"), key("vd -p -r", "tree"),
                    goal=1.1))
    rows.append(Row("tree, `VD_THREADS=64` against the default, CPU seconds", key(MANY_THREADS, "tree"),
                    key("vd -p -r", "tree"), metric="cpu", goal=1.1))
    rows.append(Row("tree, without the `*at` attribute calls, against with", key(WITHOUT_AT_CALLS, "tree"),
                    key("vd -p -r", "tree"), goal=1.05))
    rows.append(Row("tree, without the `*at` attribute calls, against with, CPU seconds", key(WITHOUT_AT_CALLS, "tree"),
                    key("vd -p -r", "tree"), metric="cpu", goal=1.05))
    flat = f"flat {count_label(entry_counts['flat'])}"
    rows.append(Row(flat, key("vd -p", "flat"), key("ls -l", "flat"), key(FLOOR, "flat")))
    rows.append(Row(flat, key("vd -p", "flat"), key(FLOOR, "flat"), goal=1.3))
    if setup.million:
        million = f"flat {count_label(entry_counts['million'])} empty files"
        vd = key("vd -p", "flat 1M")
        for reference in ("ls -l", "bfs -printf"):
            rows.append(Row(million, vd, key(reference, "flat 1M"), key(FLOOR, "flat 1M")))
        rows.append(Row(million, vd, key(FLOOR, "flat 1M"), goal=1.25))
        rows.append(Row(f"{million}, peak memory (MiB)", vd, key("ls -l", "flat 1M"), key(FLOOR, "flat 1M"),
                        metric="peak", goal=PEAK_GOAL_MIB))
    finding = key(f"vd -p -r -u . '{FIND_PATTERN}'", "finding")
    rows.append(Row(f"finding `-u '{FIND_PATTERN}'` (no match)", finding, key(NAMES_FLOOR, "finding"), goal=1.25))
    rows.append(Row("finding, CPU seconds", finding, key(f"bfs . -name '{FIND_PATTERN}'", "finding"), metric="cpu",
                    goal=1.1))
    matching = key(f"vd -p -r -u . '{MATCH_PATTERN}'", "finding")
    rows.append(Row(f"finding `-u '{MATCH_PATTERN}'` (1 in 11 matches)", matching,
                    key(f"bfs . -name '{MATCH_PATTERN}' -printf", "finding")))
    rows.append(Row(f"finding `-u '{MATCH_PATTERN}'` (1 in 11 matches), CPU seconds", matching,
                    key(f"bfs . -name '{MATCH_PATTERN}' -printf", "finding"), metric="cpu", goal=1.15))
    if setup.share:
        threads = setup.processors
        rows.append(Row("share, all cores", key("vd -p -r", "share"), key(f"{FLOOR} -j{threads}", "share"),
                        goal=0.25))
        if setup.two_cores:
            group = f"share, cpus {setup.two_cores}"
            rows.append(Row(f"share, two cores (`taskset -c {setup.two_cores}`)", key("vd -p -r", group),
                            key(f"{FLOOR} -j{threads}", group), goal=0.42))
        rows.append(Row(f"share, finding `-u '{FIND_PATTERN}'`", key(f"vd -p -r -u '{FIND_PATTERN}'", "share"),
                        key(f"bfs -name '{FIND_PATTERN}'", "share"), goal=0.25))
    if setup.typed:
        untyped, typed = key(UNTYPED, "untyped"), key(TYPED, "untyped")
        rows.append(Row("ext4 without entry types, against with", untyped, typed, goal=1.05))
        rows.append(Row("ext4 without entry types, against with, CPU seconds", untyped, typed, metric="cpu"))
        rows.append(Row("ext4 without entry types", untyped, key("bfs -printf", "untyped"),
                        key(FLOOR_WALK, "untyped"), goal=0.15))
    return rows


def print_summary(rows, times, cpu, peak_rss):
    print("| run | vd | wall | CPU | reference | wall | CPU | ratio | floor | floor ratio | goal |")
    print("|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|")
    chart = []

    def peak_mib(key):
        samples = peak_rss.get(key[:2]) if key else None
        return max(samples) / 1024 if samples else None

    def cells(key):
        wall = format_seconds(statistics.median(times[key]))
        peak = peak_mib(key)
        if peak is not None and key[1] in ("flat", "flat 1M"):
            wall += f", {peak:.0f} MiB"
        return wall, format_seconds(statistics.median(cpu[key]))

    for row in rows:
        if row.vd not in times or row.reference not in times or not times[row.vd] or not times[row.reference]:
            continue
        have_floor = row.floor is not None and times.get(row.floor)
        vd_wall, vd_cpu = cells(row.vd)
        ref_wall, ref_cpu = cells(row.reference)
        if row.metric == "peak":
            vd_peak, ref_peak = peak_mib(row.vd), peak_mib(row.reference)
            floor_peak = peak_mib(row.floor)
            if vd_peak is None or ref_peak is None:
                continue
            print(f"| {row.name} | `{row.vd[0]}` | {vd_peak:.1f} MiB | | `{row.reference[0]}` | {ref_peak:.1f} MiB | | "
                  f"{vd_peak / ref_peak:.3f} | {'—' if floor_peak is None else f'{floor_peak:.1f} MiB'} | "
                  f"{'—' if floor_peak is None else f'{floor_peak / ref_peak:.3f}'} | ≤ {row.goal} MiB |")
            continue
        samples = cpu if row.metric == "cpu" else times
        ratio = median_ratio(samples, row.vd, row.reference)
        floor_ratio = median_ratio(samples, row.floor, row.reference) if have_floor else None
        floor_value = format_seconds(statistics.median(samples[row.floor])) if floor_ratio is not None else "—"
        goal = f"≤ {row.goal}" if row.goal is not None else ""
        print(f"| {row.name} | `{row.vd[0]}` | {vd_wall} | {vd_cpu} | `{row.reference[0]}` | {ref_wall} | {ref_cpu} "
              f"| {ratio:.3f} | {floor_value} | {'—' if floor_ratio is None else f'{floor_ratio:.3f}'} | {goal} |")
        what = "CPU " if row.metric == "cpu" and "CPU" not in row.name else ""
        chart.append((f"{row.name.replace('`', '')} vs {what}{row.reference[0]}", ratio, floor_ratio, row.goal))
    return chart


def svg_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


CHART_LIMIT = 3.0  # bars beyond this are cut, their value written at the end


def write_chart(path, title, chart):
    """Horizontal bars: vd's ratio to the reference per row; the floor's ratio and the goal as marks."""
    label_width, bar_width, row_height, top = 520, 420, 24, 56
    width = label_width + bar_width + 90
    height = top + row_height * len(chart) + 40
    values = [r for _, r, _, _ in chart] + [f for _, _, f, _ in chart if f is not None] + \
        [g for _, _, _, g in chart if g is not None]
    largest = min(CHART_LIMIT, max([1.0] + values))
    scale_max = max(0.25, -(-largest // 0.25) * 0.25)

    def x(value):
        return label_width + bar_width * min(value, scale_max) / scale_max

    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="10" y="20" font-size="14" font-weight="bold">{svg_escape(title)}</text>',
        f'<rect x="10" y="32" width="12" height="10" fill="#4a78b5"/>'
        f'<text x="27" y="41">vd / reference (median of per-round ratios; lower is faster)</text>',
        f'<line x1="440" y1="30" x2="440" y2="44" stroke="#c0392b" stroke-width="3"/>'
        f'<text x="447" y="41">floor walker / reference</text>',
        f'<path d="M 620 30 l 5 7 l -5 7 l -5 -7 z" fill="#2e8b57"/>'
        f'<text x="631" y="41">goal</text>',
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
    for index, (label, ratio, floor_ratio, goal) in enumerate(chart):
        y = top + row_height * index
        parts.append(f'<text x="{label_width - 8}" y="{y + 16}" text-anchor="end">{svg_escape(label)}</text>')
        parts.append(f'<rect x="{label_width}" y="{y + 4}" width="{x(ratio) - label_width:.1f}" '
                     f'height="{row_height - 8}" fill="#4a78b5"/>')
        cut = "▸ " if ratio > scale_max else ""
        parts.append(f'<text x="{x(ratio) + 4:.1f}" y="{y + 16}">{cut}{ratio:.2f}</text>')
        if floor_ratio is not None:
            fx = x(floor_ratio)
            parts.append(f'<line x1="{fx:.1f}" y1="{y + 1}" x2="{fx:.1f}" y2="{y + row_height - 1}" '
                         f'stroke="#c0392b" stroke-width="3"/>')
        if goal is not None:
            gx = x(goal)
            parts.append(f'<path d="M {gx:.1f} {y + 5} l 5 7 l -5 7 l -5 -7 z" fill="none" stroke="#2e8b57" stroke-width="2"/>')
    parts.append("</svg>")
    with open(path, "w") as out:
        out.write("\n".join(parts) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vd", default=os.path.join(REPO_ROOT, "build", "vd"), help="vd binary")
    parser.add_argument("--old-vd", default=None,
                        help="an earlier vd binary: every vd command is also run with it, and new / old reported")
    parser.add_argument("--work", default="/tmp/vd-bench", help="directory for the fixture")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 9, 3 with --quick)")
    parser.add_argument("--seed", type=int, default=20240501, help="seed of the fixture and the shuffles")
    parser.add_argument("--quick", action="store_true", help="small fixture, for smoke runs")
    parser.add_argument("--no-pipe", action="store_true", help="only time output to /dev/null")
    parser.add_argument("--million", action="store_true",
                        help="time the flat directory of 1,000,000 empty files even with --quick")
    parser.add_argument("--no-million", action="store_true", help="skip the 1,000,000-file directory")
    parser.add_argument("--million-files", type=int, default=1_000_000, help=argparse.SUPPRESS)
    parser.add_argument("--no-share", action="store_true", help="skip the rows through the slow FUSE share")
    parser.add_argument("--slowfs", default=SLOWFS_SOURCE, help="slowfs.c, the share's file system")
    parser.add_argument("--share-delay-us", type=int, default=SHARE_DELAY_US, help=argparse.SUPPRESS)
    parser.add_argument("--no-untyped", action="store_true",
                        help="skip the rows on ext4 images with and without entry types")
    parser.add_argument("--only", action="append", default=[], metavar="GROUP",
                        help="run only the groups whose name starts with GROUP (tree, flat, finding, share, "
                             "untyped, ...); may be given again")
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
    with_million = (args.million or not args.quick) and not args.no_million and wanted(args, "flat 1M")
    million = prepare_million(work, args.seed, args.million_files) if with_million else None
    floors = (build_helper(work, "floor", "the floor columns stay empty"),
              build_helper(work, "floor_walk", "the untyped rows' floor stays empty"))
    launcher = build_helper(work, "table_launch", "the launched rows are skipped")

    # A terminate ends the run through the finally below, so the share and the images are always unmounted.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    share_source = first_top_directory(tree)
    mount = ShareMount(work, share_source, os.path.abspath(args.slowfs), args.share_delay_us)
    images = Ext4Images(work, tree, args.seed)
    try:
        if args.no_share:
            share_problem = "--no-share"
        elif not wanted(args, "share"):
            share_problem = "not asked for by --only"
        else:
            share_problem = mount.start()
        share = mount.mountpoint if share_problem is None else None
        if share:
            log(f"mounted {share_source} at {share} through slowfs ({args.share_delay_us} µs a request)")
        if args.no_untyped:
            images_problem = "--no-untyped"
        elif not wanted(args, "untyped"):
            images_problem = "not asked for by --only"
        else:
            images_problem = images.start()
        if images_problem is None:
            log(f"mounted the ext4 images read-only at {images.mountpoints['typed']} and "
                f"{images.mountpoints['untyped']}")
        setup = Setup(vd, tools, tree, flat, million, floors, work, share, share_source, share_problem,
                      images if images_problem is None else None, images_problem, launcher)
        return run_benchmark(args, setup, rounds)
    finally:
        try:
            images.stop()
        finally:
            mount.stop()


def selected(args, group):
    """Whether --only asks for group, or there is no --only."""
    return not args.only or any(group.startswith(prefix) for prefix in args.only)


def wanted(args, family):
    """Whether --only asks for any group whose name starts with family (what a mount or fixture serves)."""
    return not args.only or any(family.startswith(prefix) or prefix.startswith(family) for prefix in args.only)


def run_benchmark(args, setup, rounds):
    tools = setup.tools
    commands = build_commands(setup)
    notes = [note for family, note in setup.notes if wanted(args, family)]
    for note in notes:
        log(f"note: {note}")
    groups = groups_in_order(commands)
    commands = [command for command in commands if selected(args, command.group)]
    if not commands:
        skipped = [note for family, note in setup.notes if family and wanted(args, family)]
        if skipped:
            print("Nothing to run: " + "; ".join(skipped) + ".")
            return 0
        sys.exit(f"--only: no group here starts with {' or '.join(args.only)}; the groups are: {'; '.join(groups)}")
    if args.old_vd:
        old_vd = os.path.abspath(args.old_vd)
        if not os.access(old_vd, os.X_OK):
            sys.exit(f"no vd binary at {old_vd}")
        commands += old_twins(commands, setup.vd, old_vd)

    entry_counts = {"tree": sum(len(dirs) + len(files) for _, dirs, files in os.walk(setup.tree)),
                    "flat": len(os.listdir(setup.flat))}
    if setup.million:
        entry_counts["million"] = len(os.listdir(setup.million))
    if setup.share:
        entry_counts["share"] = sum(len(dirs) + len(files) for _, dirs, files in os.walk(setup.share_source))
    for target in ("typed", "untyped"):
        if getattr(setup, target):
            entry_counts[target] = sum(len(dirs) + len(files) for _, dirs, files in os.walk(getattr(setup, target)))

    log("checking vd's summaries against find (and warming the cache)")
    checks_ok, check_lines, hung = check_summaries(commands, setup, entry_counts)
    commands = [command for command in commands if command not in hung]

    jobs = []
    for command in commands:
        jobs += [(command, False)] + ([(command, True)] if command.piped and not args.no_pipe else [])
    log("warm-up round")
    run_round(setup, jobs[:], random.Random(args.seed - 1), None, None, tools["cat"])

    times = {(c.label, c.group, p): [] for c, p in jobs}
    cpu = {(c.label, c.group, p): [] for c, p in jobs}
    shuffler = random.Random(args.seed)
    for round_number in range(rounds):
        started = time.monotonic()
        run_round(setup, jobs[:], shuffler, times, cpu, tools["cat"])
        log(f"round {round_number + 1}/{rounds}: {time.monotonic() - started:.1f} s")

    peak_rss = measure_peak_rss(commands, tools, rounds=3)

    print(f"## vd benchmark: {setup.processors} cores, {os.uname().release}, {rounds} rounds, seed {args.seed}\n")
    sizes = f"tree: {entry_counts['tree']} entries ({setup.tree}); flat: {entry_counts['flat']} files ({setup.flat})"
    if setup.million:
        sizes += f"; flat 1M: {entry_counts['million']} empty files ({setup.million})"
    if setup.share:
        sizes += (f"; share: {entry_counts['share']} entries ({setup.share_source} through slowfs, "
                  f"{args.share_delay_us} µs a request, at {setup.share})")
    if setup.typed:
        sizes += (f"; typed and untyped ext4: {entry_counts['untyped']} entries (the tree's first "
                  f"{len(setup.images_sources)} top-level directories copied with `cp -a` onto two ext4 images "
                  f"on loop devices, mounted read-only, the second made with `-O ^filetype`: {setup.typed} and "
                  f"{setup.untyped})")
    print(f"{sizes}; TZ=UTC LC_ALL=C.")
    print("Ratios are medians of per-round ratios of wall time (CPU rows: user + system seconds of all "
          "threads, from the waited child's rusage) with the same output (/dev/null or the pipe). "
          "`floor` is bench/floor.c (the shared tools' walker, `-s1 -x3 -p0 -jN`): the same metadata calls as "
          "vd on as many threads as the row has processors (`-jN` in the label: N threads), no output; "
          "`floor -s0 -x0` reads names only; `floor_walk -s` is bench/floor_walk.c, names sorted, which also "
          "walks the untyped image. "
          "Rows of a `cpus` group run every command under `taskset -c`; cold-cache rows drop the "
          "caches (`sync; echo 3 > /proc/sys/vm/drop_caches`) before each command. The goal column is "
          "the ratio aimed at (lower is better).\n")
    for note in notes:
        print(f"Note: {note}.\n")
    rows = summary_rows(setup, entry_counts)
    chart = print_summary(rows, times, cpu, peak_rss)
    chart_path = args.chart or os.path.join(setup.work, "vd-bench.svg")
    write_chart(chart_path, f"vd against the reference, {setup.processors} cores, {rounds} rounds", chart)
    print(f"\nChart: {chart_path}\n")

    print("| on | command | output | median wall | median CPU | reference | wall ratio |")
    print("|---|---|---|---:|---:|---|---:|")
    modes = [False] if args.no_pipe else [False, True]
    for group in groups_in_order(commands):
        reference = setup.references.get(group)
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
                      f"| {format_seconds(statistics.median(cpu[(command.label, group, piped)]))} "
                      f"| `{reference}` | {statistics.median(ratios):.3f} |")
    print()
    if args.old_vd:
        print_against_old(commands, times, cpu, peak_rss)
    if wanted(args, "share"):
        print_page_turns(setup, os.path.abspath(args.old_vd) if args.old_vd else None)
    print("Peak RSS (`/usr/bin/time -f %M`, max of 3 runs, output to /dev/null):\n")
    for (label, group), samples in peak_rss.items():
        print(f"- {group}, `{label}`: {max(samples) / 1024:.1f} MiB")
    print()
    print("Checks:\n")
    for line in check_lines:
        print(line)
    return 0 if checks_ok else 1


if __name__ == "__main__":
    sys.exit(main())
