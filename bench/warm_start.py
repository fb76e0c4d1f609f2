#!/usr/bin/env python3
"""A warm start of the local deployment's launcher against the git work it runs.

  bench/warm_start.py <build folder> [rounds]

Installs the demo deployment once into <build>/bench-warm-root (scripts/demo,
headless; kept between runs), then takes turns, round after round (21 by
default, after 2 left out), in an order that rotates from round to round:

- a warm start with no update feed ("update: off"), timed from the launcher's
  exec to its log line for the engine's spawn;
- a warm start whose update feed is served on loopback and answers at once
  that this build is current: every real start waits for that first check;
- the git work a warm start runs, done the launcher's way: `status` and the
  return log side by side with the `rev-parse` of the repository's facts
  followed by one `cat-file --batch` (three at once), with the launcher's own
  git, its options for a git that only reads, and its environment, in the
  checkout.

Prints, for each start against the git work of its round, the minimum, median
and 90th percentile of the ratio, whether the median meets the target, and
where the start's time goes.
"""

import glob
import importlib.machinery
import importlib.util
import json
import math
import os
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPAWNED = "supervisor: spawned kestro-engine pid "
TARGET = 2.0  # a warm start at most twice the git work it needs, at the median
WARM_UP = 2

# The git programs of a warm start, as the launcher runs them: each only reads,
# so each runs without the locks git takes by choice.
READ = ["--no-optional-locks"]
STATUS = ["status", "--porcelain=v1", "--untracked-files=all"]
RETURN_LOG = ["log", "--first-parent", "-n", "300", "--format=%H %P%x09%ce%x09%s", "HEAD"]
FACTS = ["rev-parse", "--path-format=absolute", "--git-common-dir", "--absolute-git-dir", "--git-path",
         "info/exclude", "--git-path", "index", "HEAD", "HEAD^{tree}", "--short=7", "HEAD"]
HEAD_FACT = 4  # HEAD's line in what FACTS prints
NOTES = "refs/notes/kestro-signed-hybrid"

# The log lines a start's time is split at, after its first line.
MILESTONES = (("launcher: starting Kestro", "its main loop"), ("update: up to date", "the update check's answer"),
              ("verify: HEAD signed and clean", "HEAD verified"))


def load_demo():
    loader = importlib.machinery.SourceFileLoader("kestro_demo", os.path.join(REPO, "scripts", "demo"))
    spec = importlib.util.spec_from_loader("kestro_demo", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def log_time(line):
    """The system-clock time a launcher log line was written at."""
    stamp = line.split(" ", 1)[0]
    return datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


def first(lines, text):
    return next((line for line in lines if text in line), None)


def warm_start(executable, env, log_file, expected):
    """One start run to its end: the seconds from its exec to each milestone
    and, last, to the engine's spawn. `expected` is a text its log must hold."""
    offset = os.path.getsize(log_file) if os.path.exists(log_file) else 0
    started = time.time()
    launcher = subprocess.Popen([executable], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    try:
        status = launcher.wait(timeout=120)
    except subprocess.TimeoutExpired:
        launcher.kill()
        launcher.wait()
        sys.exit("warm_start: the launcher did not end within 120 s")
    with open(log_file, encoding="utf-8", errors="replace") as f:
        f.seek(offset)
        lines = f.read().splitlines()
    spawned = first(lines, SPAWNED)
    if status != 0 or not spawned or not lines:
        sys.exit(f"warm_start: the launcher ended with status {status} without starting the engine; see {log_file}")
    if not first(lines, expected):
        sys.exit(f"warm_start: the launcher's log does not say \"{expected}\"; see {log_file}")
    marks = [log_time(lines[0])]
    for text, _ in MILESTONES:
        line = first(lines, text)
        marks.append(log_time(line) if line else math.nan)
    marks.append(log_time(spawned))
    return [mark - started for mark in marks]


def git_work(git, env, app):
    """Seconds the git programs of a warm start take, run as the launcher runs them."""
    quiet = {"cwd": app, "env": env, "stdin": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    started = time.monotonic()
    beside = [subprocess.Popen([git, *READ, *arguments], stdout=subprocess.DEVNULL, **quiet)
              for arguments in (STATUS, RETURN_LOG)]
    facts = subprocess.run([git, *READ, *FACTS], stdout=subprocess.PIPE, check=True, text=True, **quiet)
    head = facts.stdout.splitlines()[HEAD_FACT]
    names = ["refs/kestro/known-good^{commit}", "refs/remotes/kestro-upstream/main^{commit}",
             "HEAD:packages/desktop/launcher.json", f"{NOTES}:{head}", f"{NOTES}:{head[:2]}/{head[2:]}",
             f"{NOTES}:{head[:2]}/{head[2:4]}/{head[4:]}"]
    subprocess.run([git, *READ, "cat-file", "--batch"], input="".join(name + "\n" for name in names),
                   stdout=subprocess.PIPE, check=True, text=True, cwd=app, env=env, stderr=subprocess.DEVNULL)
    for program in beside:
        if program.wait() != 0:
            sys.exit("warm_start: a git program of the warm start failed in " + app)
    return time.monotonic() - started


def p90(values):
    ordered = sorted(values)
    return ordered[max(math.ceil(0.9 * len(ordered)), 1) - 1]


def load_deployment(build):
    with open(os.path.join(build, "demo", "deployment.json"), encoding="utf-8") as f:
        return json.load(f)


def install(build, folder, root):
    # The first run starts from the app bundle and makes the checkout beside it; a second finishes one cut short.
    for _ in range(2):
        if os.path.isdir(os.path.join(root, "app", ".git")):
            return
        print("warm start: installing the demo deployment into " + folder, flush=True)
        subprocess.run([sys.executable, os.path.join(REPO, "scripts", "demo"), "--build", build, "--root", folder,
                        "--headless", "--timeout", "600"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if not os.path.isdir(os.path.join(root, "app", ".git")):
        sys.exit("warm_start: the demo deployment did not install into " + folder)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "release"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 21
    if not os.path.exists(os.path.join(build, "demo", "deployment.json")):
        print("warm start: no demo deployment in this build (configure it with KESTRO_TESTS=ON); skipped")
        return 0
    demo = load_demo()
    folder = os.path.join(build, "bench-warm-root")
    root = os.path.join(folder, "root")
    install(build, folder, root)

    runtime = sorted(glob.glob(os.path.join(root, "runtimes", "git-*", "bin", "git")))
    if not runtime:
        sys.exit("warm_start: the launcher's git runtime is missing under " + root)
    git = runtime[-1]
    git_root = os.path.dirname(os.path.dirname(git))

    server = demo.Server()
    try:
        deployment = load_deployment(build)
        for route in demo.at_base(deployment["routes"], server.base):
            server.command({"op": "route", "route": route})
        info = demo.at_base(deployment["info"], server.base)
        executable = demo.lay_out_app(os.path.join(folder, "Kestro.app"), build, info)
        # The feed says the running build is the newest: the first check ends at once with nothing to fetch.
        feed = deployment["launcherFeed"]["path"]
        build_number = demo.build_of(os.path.join(folder, "Kestro.app"))
        server.command({"op": "route", "route": {"path": f"{feed}/VERSION", "body": f"{build_number}\n"}})

        env = demo.environment(folder, True)
        env["KESTRO_DEMO_APP_SECONDS"] = "0"
        fed_env = dict(env, KESTRO_LAUNCHER_UPDATE_URL=server.base + feed)
        # What the launcher adds to its own environment for its git.
        git_env = dict(env, GIT_EXEC_PATH=os.path.join(git_root, "libexec", "git-core"),
                       GIT_TEMPLATE_DIR=os.path.join(git_root, "share", "git-core", "templates"),
                       GIT_TERMINAL_PROMPT="0", GIT_CEILING_DIRECTORIES=root)
        log_file = os.path.join(root, "logs", "launcher.log")
        app = os.path.join(root, "app")
        sides = {
            "off": lambda: warm_start(executable, env, log_file, "update: off"),
            "fed": lambda: warm_start(executable, fed_env, log_file, "update: up to date"),
            "git": lambda: git_work(git, git_env, app),
        }
        order = list(sides)
        times = {side: [] for side in sides}
        for round_ in range(-WARM_UP, rounds):
            shift = (round_ + WARM_UP) % len(order)
            taken = {side: sides[side]() for side in order[shift:] + order[:shift]}
            if round_ >= 0:
                for side, value in taken.items():
                    times[side].append(value)
    finally:
        server.stop()

    gits = times["git"]
    described = {
        "off": "warm start, exec to engine spawn, no update feed",
        "fed": "warm start, exec to engine spawn, update feed on loopback answering \"current\" at once",
    }
    for side, label in described.items():
        starts = [marks[-1] for marks in times[side]]
        ratios = [start / work for start, work in zip(starts, gits)]
        median = statistics.median(ratios)
        print(f"{label} / the launcher's git work run its way: min {min(ratios):.3f}, median {median:.3f}, "
              f"p90 {p90(ratios):.3f} over {len(ratios)} interleaved rounds "
              f"(start {statistics.median(starts) * 1000:.0f} ms, git {statistics.median(gits) * 1000:.0f} ms "
              f"at the median); target at most {TARGET:.1f} at the median: {'met' if median <= TARGET else 'missed'}")
        steps = ["its first log line", *(name for _, name in MILESTONES), "the engine's spawn"]
        at = [statistics.median(marks[i] for marks in times[side]) * 1000 for i in range(len(steps))]
        print("  medians from exec: " + ", ".join(f"{name} {ms:.0f} ms" for name, ms in zip(steps, at)
                                                  if not math.isnan(ms)))
    print("the launcher's git work: status and log beside rev-parse then cat-file --batch, three at once, median "
          f"{statistics.median(gits) * 1000:.0f} ms (best {min(gits) * 1000:.0f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
