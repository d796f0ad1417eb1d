#!/usr/bin/env python3
"""Two commands timed against each other in alternating rounds, in shuffled order.

    python3 bench/ab_pair.py [-n ROUNDS] [A-OPTIONS] A... -- [B-OPTIONS] B...

Options before a command (each its own argument):
  @setsid     start it in a new session with stdin from /dev/null (no /dev/tty to open)
  @cwd=DIR    run it in DIR

Output goes to /dev/null. Prints the median wall time of each, the medians
of the per-round wall and CPU ratios (A / B), and the medians of user and
system seconds and of voluntary and involuntary context switches of each
(rusage of the waited child: all its threads). TZ=UTC LC_ALL=C as in
run_bench.py. Standard library only.
"""

import os
import random
import statistics
import sys
import time


def parse(words):
    options = {}
    while words and words[0].startswith("@"):
        key = words.pop(0)[1:]
        name, _, value = key.partition("=")
        options[name] = value if value else True
    if not words:
        sys.exit("a command is missing")
    return options, words


def run(command, env):
    options, argv = command
    null = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
        if options.get("setsid"):
            actions.append((os.POSIX_SPAWN_DUP2, null, 0))
        home = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            if "cwd" in options:
                os.chdir(options["cwd"])
            start = time.perf_counter()
            pid = os.posix_spawnp(argv[0], argv, env, file_actions=actions, setsid=bool(options.get("setsid")))
        finally:
            os.fchdir(home)
            os.close(home)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            print(f"warning: {' '.join(argv)} exited with {os.waitstatus_to_exitcode(status)}", file=sys.stderr)
        return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "user": usage.ru_utime,
                "sys": usage.ru_stime, "voluntary": usage.ru_nvcsw, "involuntary": usage.ru_nivcsw}
    finally:
        os.close(null)


def main():
    args = sys.argv[1:]
    rounds = 21
    if args[:1] == ["-n"]:
        rounds = int(args[1])
        args = args[2:]
    if "--" not in args:
        sys.exit(__doc__)
    cut = args.index("--")
    commands = [parse(args[:cut]), parse(args[cut + 1:])]
    env = dict(os.environ, TZ="UTC", LC_ALL="C")
    env.pop("VD_THREADS", None)
    samples = [[], []]
    shuffler = random.Random(1)
    for _ in range(rounds):
        order = [0, 1]
        shuffler.shuffle(order)
        for which in order:
            samples[which].append(run(commands[which], env))
    median = statistics.median
    ratio = lambda key: median(a[key] / b[key] for a, b in zip(*samples) if b[key] > 0)
    print(f"{rounds} rounds: A {median(s['wall'] for s in samples[0]) * 1000:.1f} ms, "
          f"B {median(s['wall'] for s in samples[1]) * 1000:.1f} ms; A/B wall {ratio('wall'):.3f}, "
          f"CPU {ratio('cpu'):.3f}")
    for name, runs in zip("AB", samples):
        print(f"{name}: user {median(s['user'] for s in runs) * 1000:.0f} ms, "
              f"sys {median(s['sys'] for s in runs) * 1000:.0f} ms, "
              f"voluntary {median(s['voluntary'] for s in runs):.0f}, "
              f"involuntary {median(s['involuntary'] for s in runs):.0f} switches")


if __name__ == "__main__":
    main()
