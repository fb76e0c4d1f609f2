#!/usr/bin/env python3
"""A warm start of the local deployment's launcher against the git work it needs.

  bench/warm_start.py <build folder> [rounds]

Installs the demo deployment once into <build>/bench-warm-root (scripts/demo,
headless; kept between runs), then takes turns, round after round: a warm
start of the launcher on that root, timed from its exec to its log line for
the engine's spawn, and the three git commands a start cannot avoid, run with
the launcher's own git in the checkout. Prints the minimum and the median of
the ratio of the two, and the medians of each.
"""

import glob
import importlib.machinery
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time
from datetime import datetime, timezone

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPAWNED = "supervisor: spawned kestro-engine pid "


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


def warm_start(executable, env, log_file):
    """Seconds from the launcher's exec to the engine's spawn; the launcher runs to its end."""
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
        spawned = [line for line in f.read().splitlines() if SPAWNED in line]
    if status != 0 or not spawned:
        sys.exit(f"warm_start: the launcher ended with status {status} without starting the engine; see {log_file}")
    return log_time(spawned[0]) - started


def git_work(git, env, app):
    """Seconds the three git commands take, one after the other."""
    started = time.monotonic()
    for arguments in (["rev-parse", "HEAD", "HEAD^{tree}"],
                      ["status", "--porcelain=v1", "--untracked-files=all"],
                      ["notes", "--ref", "kestro-signed-hybrid", "show", "HEAD"]):
        subprocess.run([git, *arguments], cwd=app, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=arguments[0] != "notes")
    return time.monotonic() - started


def load_deployment(build):
    with open(os.path.join(build, "demo", "deployment.json"), encoding="utf-8") as f:
        return json.load(f)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "release"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    if not os.path.exists(os.path.join(build, "demo", "deployment.json")):
        print("warm start: no demo deployment in this build (configure it with KESTRO_TESTS=ON); skipped")
        return 0
    demo = load_demo()
    folder = os.path.join(build, "bench-warm-root")
    root = os.path.join(folder, "root")
    # The first run starts from the app bundle and makes the checkout beside it; a second finishes one cut short.
    for _ in range(2):
        if os.path.isdir(os.path.join(root, "app", ".git")):
            break
        print("warm start: installing the demo deployment into " + folder, flush=True)
        subprocess.run([sys.executable, os.path.join(REPO, "scripts", "demo"), "--build", build, "--root", folder,
                        "--headless", "--timeout", "600"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    runtime = sorted(glob.glob(os.path.join(root, "runtimes", "git-*", "bin", "git")))
    if not runtime:
        sys.exit("warm_start: the launcher's git runtime is missing under " + root)
    git = runtime[-1]
    git_root = os.path.dirname(os.path.dirname(git))
    git_env = {"PATH": "/usr/bin:/bin", "HOME": folder, "GIT_TERMINAL_PROMPT": "0",
               "GIT_EXEC_PATH": os.path.join(git_root, "libexec", "git-core"),
               "GIT_TEMPLATE_DIR": os.path.join(git_root, "share", "git-core", "templates")}

    server = demo.Server()
    try:
        deployment = load_deployment(build)
        for route in demo.at_base(deployment["routes"], server.base):
            server.command({"op": "route", "route": route})
        executable = demo.lay_out_app(os.path.join(folder, "Kestro.app"), build,
                                      demo.at_base(deployment["info"], server.base))
        env = demo.environment(folder, True)
        env["KESTRO_DEMO_APP_SECONDS"] = "0"
        log_file = os.path.join(root, "logs", "launcher.log")
        starts, gits, ratios = [], [], []
        for round_ in range(-1, rounds):
            if round_ % 2 == 0:
                start = warm_start(executable, env, log_file)
                work = git_work(git, git_env, os.path.join(root, "app"))
            else:
                work = git_work(git, git_env, os.path.join(root, "app"))
                start = warm_start(executable, env, log_file)
            if round_ < 0:
                continue  # warming up
            starts.append(start)
            gits.append(work)
            ratios.append(start / work)
    finally:
        server.stop()
    print("warm start, exec to engine spawn / (rev-parse HEAD HEAD^{tree} + status + notes show): "
          f"min {min(ratios):.3f}, median {statistics.median(ratios):.3f} over {len(ratios)} interleaved rounds "
          "(target at most 2.0 at the median)")
    print(f"warm start median {statistics.median(starts) * 1000:.0f} ms (best {min(starts) * 1000:.0f} ms); "
          f"the git commands median {statistics.median(gits) * 1000:.0f} ms (best {min(gits) * 1000:.0f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
