#!/usr/bin/env python3
"""Makes the demo deployment: a small application published the way its maker
would publish it, for the local deployment's launcher on a loopback server.

  make_demo_deployment.py <out> <app source> <engine script> <release signer>
                          <local deployment folder> <bun> <git>

Into <out> (a folder of the build):
  keys/release.key, keys/bootstrap-token, keys/launcher-release.key
      the demo's app release key, the backend's bearer token and the demo
      launcher's release key, made once and kept (never committed); every
      signature below is made with the app release key, and the launcher key
      signs the launcher builds scripts/demo publishes at run time
  work/
      the maker's repository: the application at one commit on main and vark,
      with its bun.lock made offline by the real Bun, its pin file
      packages/desktop/launcher.json pinning Bun and the demo engine, and a
      release note signed for both branches
  served/git/kestro/app-source.git
      the repository the backend hands out, for git's smart HTTP
  served/app/vark/
      the app bundle (git archive), its history pack and the signed manifest
  served/runtimes/github/…
      the demo engine (engine/kestro-engine, zipped)
  deployment.json
      what a loopback server serves and the launcher's Info.json, with
      "{base}" standing for the server's "http://127.0.0.1:<port>": "info",
      "routes" (in the form of launcher/Tests/support/test_server.h),
      "downloads" (the paths of every archive and pack), "app" (the facts
      of the release) and "launcherFeed" (where the launcher's update feed
      is served, its archive's name, and the key and signer that sign it)

The pinned Bun and engine URLs lie under the code host's prefix of the local
deployment, whose files the launcher fetches from the mirror under its
releases base first: the loopback server's port never needs to be known here.
"""

import hashlib
import io
import json
import os
import secrets
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import zipfile

PLATFORM = "linux-x64"
NAMESPACE = "kestro"
KEY_ID = "demo"
ENGINE_VERSION = "0.1.0"
ENGINE_MEMBER = "kestro-engine"
COMMIT_TIME = "1700000000 +0000"
# Bun has nothing to fetch for the demo: any registry request would go nowhere.
OFFLINE_REGISTRY = "http://127.0.0.1:9/"


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_whole(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


def run(args, cwd=None, env=None, stdin=None):
    done = subprocess.run(args, cwd=cwd, env=env, input=stdin, capture_output=True)
    if done.returncode != 0:
        sys.exit(f"make_demo_deployment: {' '.join(args)} failed ({done.returncode}):\n"
                 f"{done.stderr.decode(errors='replace')}")
    return done.stdout


def keys(out, signer):
    """The app release key, the bearer token and the launcher release key, each made once."""
    folder = os.path.join(out, "keys")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    key, launcher_key = os.path.join(folder, "release.key"), os.path.join(folder, "launcher-release.key")
    for file in (key, launcher_key):
        if not os.path.exists(file):
            run([signer, "keygen", file])
    token = os.path.join(folder, "bootstrap-token")
    if not os.path.exists(token):
        write_whole(token, (secrets.token_hex(16) + "\n").encode(), 0o600)
    with open(token, encoding="utf-8") as f:
        return key, f.read().strip(), launcher_key


def engine_zip(script, out):
    with open(script, "rb") as f:
        program = f.read()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        member = zipfile.ZipInfo(ENGINE_MEMBER, (2023, 11, 14, 22, 13, 20))
        member.create_system = 3
        member.external_attr = (stat.S_IFREG | 0o755) << 16
        member.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(member, program)
    write_whole(out, buffer.getvalue())


class Maker:
    """The maker's git, with a configuration and identity of its own."""

    def __init__(self, git, home):
        self.git = git
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "GIT_CONFIG_NOSYSTEM": "1",
            "GIT_AUTHOR_NAME": "Kestro demo",
            "GIT_AUTHOR_EMAIL": "demo@kestro.invalid",
            "GIT_COMMITTER_NAME": "Kestro demo",
            "GIT_COMMITTER_EMAIL": "demo@kestro.invalid",
            "GIT_AUTHOR_DATE": COMMIT_TIME,
            "GIT_COMMITTER_DATE": COMMIT_TIME,
        }

    def __call__(self, *args, cwd=None, stdin=None):
        return run([self.git, *args], cwd=cwd, env=self.env, stdin=stdin).decode().strip()


def main():
    if len(sys.argv) != 8:
        sys.exit(__doc__)
    out, app_source, engine_script, signer, localdeploy, bun, git = (os.path.abspath(a) for a in sys.argv[1:])
    with open(os.path.join(localdeploy, "localdeploy.json"), encoding="utf-8") as f:
        local = json.load(f)
    code_host = local["githubPrefix"]
    bun_archive = local["bun"]["archives"][PLATFORM]
    # The launcher installs the local deployment's Bun under the version it holds; the app
    # pins the same build by the same version, so the copy fetched ahead of the app is the
    # one the app asks for.
    bun_version = local["bun"].get("installedVersion", local["bun"]["version"])
    served = os.path.join(out, "served")
    key, token, launcher_key = keys(out, signer)
    pins = run([signer, "pins", f"{KEY_ID}={key}"]).decode().strip()
    launcher_public = run([signer, "public", launcher_key]).decode().strip()
    issued = int(time.time() * 1000)

    with tempfile.TemporaryDirectory() as scratch:
        maker = Maker(git, os.path.join(scratch, "home"))

        # The demo engine, and the app's pins of it and of Bun, at the code host's addresses.
        engine_rest = f"kestro/kestro-engine/releases/download/v{ENGINE_VERSION}/kestro-engine-{PLATFORM}.zip"
        engine_file = os.path.join(served, "runtimes", "github", engine_rest)
        engine_zip(engine_script, engine_file)
        engine = {"version": ENGINE_VERSION, "sha256": sha256_file(engine_file), "member": ENGINE_MEMBER,
                  "url": code_host + engine_rest}
        bun_rest = f"oven-sh/bun/releases/download/bun-v{bun_version}/{bun_archive['archive']}"
        launcher_pins = {
            "bun": {"version": bun_version,
                    "assets": {PLATFORM: {"url": code_host + bun_rest, "sha256": bun_archive["sha256"],
                                          "member": bun_archive["member"],
                                          "memberSha256": bun_archive["memberSha256"]}}},
            "kestroEngine": {"version": ENGINE_VERSION,
                             "assets": {PLATFORM: {field: engine[field] for field in ("url", "sha256", "member")}}},
        }

        # The maker's repository: the application, its lock file made offline, one commit.
        work = os.path.join(out, "work")
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(app_source, work)
        write_whole(os.path.join(work, "packages", "desktop", "launcher.json"),
                    (json.dumps(launcher_pins, indent=2) + "\n").encode())
        run([bun, "install"], cwd=work,
            env={"PATH": "/usr/bin:/bin", "HOME": os.path.join(scratch, "home"),
                 "BUN_INSTALL_CACHE_DIR": os.path.join(scratch, "bun-cache"),
                 "BUN_CONFIG_REGISTRY": OFFLINE_REGISTRY, "DO_NOT_TRACK": "1"})
        shutil.rmtree(os.path.join(work, "node_modules"), ignore_errors=True)
        maker("init", "-q", "-b", "main", work)
        maker("add", "-A", cwd=work)
        maker("commit", "-q", "-m", "Kestro demo " + ENGINE_VERSION, cwd=work)
        commit = maker("rev-parse", "HEAD", cwd=work)
        tree = maker("rev-parse", "HEAD^{tree}", cwd=work)
        short = commit[:12]

        def release(branch, **more):
            description = {"namespace": NAMESPACE, "branch": branch, "commit": commit, "tree": tree,
                           "issuedAt": issued, "sourceIssuedAt": issued, **more}
            path = os.path.join(scratch, f"release-{branch}.json")
            write_whole(path, json.dumps(description).encode())
            return path

        # Released on main and on the engine's channel, vark.
        note = os.path.join(scratch, "note.txt")
        write_whole(note, run([signer, "note", key, KEY_ID, release("main"), release("vark")]))
        maker("notes", "--ref=refs/notes/kestro-release", "add", "-F", note, cwd=work)

        bare = os.path.join(served, "git", NAMESPACE, "app-source.git")
        shutil.rmtree(bare, ignore_errors=True)
        maker("init", "-q", "--bare", "-b", "main", bare)
        maker("config", "uploadpack.allowAnySHA1InWant", "true", cwd=bare)
        maker("push", "-q", bare, "main", "main:vark", "refs/notes/kestro-release", cwd=work)

        # The app bundle of the vark channel: the commit's files, its history, a signed manifest.
        bundles = os.path.join(served, "app", "vark")
        shutil.rmtree(bundles, ignore_errors=True)
        archive_name, pack_name = f"kestro-demo-{short}.tar.gz", f"kestro-demo-{short}.pack"
        archive, pack = os.path.join(bundles, archive_name), os.path.join(bundles, pack_name)
        os.makedirs(bundles)
        maker("archive", "--format=tar.gz", "-o", archive, commit, cwd=work)
        with open(pack, "wb") as f:
            f.write(run([git, "pack-objects", "--revs", "--stdout"], cwd=work, env=maker.env,
                        stdin=(commit + "\n").encode()))
        manifest = run([signer, "manifest", key, KEY_ID, release(
            "vark",
            platforms={PLATFORM: {"url": archive_name, "sha256": sha256_file(archive), "engine": engine}},
            history={"url": pack_name, "sha256": sha256_file(pack)})])
        write_whole(os.path.join(bundles, "manifest.json"), manifest)

    def static(path, file):
        return {"path": path, "file": file}

    downloads = [
        static(f"/git-runtime/objects/{local['git']['archives'][PLATFORM]['sha256']}.tar.gz",
               os.path.join(localdeploy, "git-runtime.tar.gz")),
        static(f"/runtimes/bun/{local['bun']['version']}/{bun_archive['archive']}",
               os.path.join(localdeploy, bun_archive["archive"])),
        static("/runtimes/github/" + bun_rest, os.path.join(localdeploy, bun_archive["archive"])),
        static("/runtimes/github/" + engine_rest, engine_file),
        static(f"/app/vark/{archive_name}", archive),
        static(f"/app/vark/{pack_name}", pack),
    ]
    bootstrap = {
        "upstream": {"remote": "{base}/git/" + NAMESPACE + "/app-source.git", "token": token},
        "channels": {"vark": {"bundle": {"manifest": "{base}/app/vark/manifest.json"}}},
    }
    deployment = {
        "about": "The demo deployment, made by make_demo_deployment.py; \"{base}\" is the loopback server's "
                 "http://127.0.0.1:<port>.",
        "info": {"CFBundleVersion": "1", "CFBundleIdentifier": "com.kestro.launcher", "KestroBackendURL": "{base}",
                 "KestroReleasesURL": "{base}", "KestroAppReleasePublicKey": pins,
                 "KestroLauncherReleasePublicKey": launcher_public},
        "routes": [
            {"path": "/api/app-source/bootstrap", "kind": "bootstrap", "answer": bootstrap},
            {"path": "/git", "prefix": True, "kind": "git", "root": os.path.join(served, "git"), "token": token},
            static("/app/vark/manifest.json", os.path.join(bundles, "manifest.json")),
            *downloads,
        ],
        "downloads": [route["path"] for route in downloads],
        "app": {"commit": commit, "tree": tree, "branch": "vark", "engine": ENGINE_VERSION, "bun": bun_version},
        # The launcher builds of the feed hold the server's address, so they are made when it is known.
        "launcherFeed": {"path": "/launcher/stable", "archive": f"Kestro-{PLATFORM}.zip", "key": launcher_key,
                         "signer": signer},
    }
    write_whole(os.path.join(out, "deployment.json"), (json.dumps(deployment, indent=2) + "\n").encode(), 0o600)


if __name__ == "__main__":
    main()
