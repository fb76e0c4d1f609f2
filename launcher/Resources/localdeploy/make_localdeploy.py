#!/usr/bin/env python3
"""Makes the archives and the pins description of the local deployment, a
build of the launcher that installs its runtimes from a loopback release server.

  make_localdeploy.py git-runtime <git executable> <out.tar.gz>
      This machine's git as a relocatable runtime: bin/git, libexec/git-core
      and share/git-core/templates (git finds the last two through
      GIT_EXEC_PATH and GIT_TEMPLATE_DIR, which the launcher sets).
  make_localdeploy.py bun <bun package folder> <out.zip>
      The package's Bun executable at member bun-linux-x64/bun.
  make_localdeploy.py pins <out.json> <git archive> <bun archive> <bun package folder> <git executable>
      The pins description (see launcher/Resources/pins/make_pins_source.py)
      naming both archives by digest and by the versions they hold, so the
      runtimes are installed and logged under those; the Bun archive lies under
      the releases base, whose loopback port the bundle's Info.json gives at run time.

Every output is byte-for-byte the same for the same inputs (fixed times,
owners and order), so the pins only change when the programs do.
"""

import gzip
import hashlib
import io
import json
import os
import stat
import subprocess
import sys
import tarfile
import zipfile

PLATFORM = "linux-x64"
BUN_ARCHIVE = "bun-linux-x64.zip"
BUN_MEMBER = "bun-linux-x64/bun"
FIXED_TIME = 1700000000  # 2023-11-14, the time of every entry
UNREACHABLE = "http://127.0.0.1:9"  # loopback discard port: the defaults reach nothing


def write_whole(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def run_git(git, argument):
    return subprocess.run([os.path.realpath(git), argument], check=True, capture_output=True, text=True,
                          env={"PATH": "/usr/bin:/bin"}).stdout.strip()


def git_version(git):
    """The version `git --version` prints: "git version 2.39.5" gives 2.39.5."""
    words = run_git(git, "--version").split()
    if len(words) < 3 or words[:2] != ["git", "version"]:
        sys.exit(f"pins: {git} --version printed {' '.join(words)!r}")
    return words[2]


def git_runtime(git, out):
    git = os.path.realpath(git)
    exec_path = run_git(git, "--exec-path")
    prefix = os.path.dirname(os.path.dirname(git))
    templates = os.path.join(prefix, "share", "git-core", "templates")
    for folder in (exec_path, templates):
        if not os.path.isdir(folder):
            sys.exit(f"git-runtime: {folder} is not a folder")

    buffer = io.BytesIO()
    with gzip.GzipFile(fileobj=buffer, mode="wb", mtime=0, compresslevel=6) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT) as tar:
        seen = {}  # (device, inode) of files already in the archive: later names become hard links

        def add(source, name):
            info = tar.gettarinfo(source, name)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = FIXED_TIME
            info.mode &= 0o755 if (info.isdir() or info.mode & 0o111) else 0o644
            st = os.lstat(source)
            key = (st.st_dev, st.st_ino)
            if info.isreg() and key in seen:
                info.type = tarfile.LNKTYPE
                info.linkname = seen[key]
                info.size = 0
                tar.addfile(info)
            elif info.isreg():
                seen[key] = name
                with open(source, "rb") as f:
                    tar.addfile(info, f)
            elif info.isdir() or info.issym():
                tar.addfile(info)
            else:
                sys.exit(f"git-runtime: {source} is neither a file, a folder nor a link")

        def add_tree(source, name):
            add(source, name)
            for entry in sorted(os.listdir(source)):
                path = os.path.join(source, entry)
                if os.path.isdir(path) and not os.path.islink(path):
                    add_tree(path, name + "/" + entry)
                else:
                    add(path, name + "/" + entry)

        for folder in ("bin", "libexec", "share", "share/git-core"):
            info = tarfile.TarInfo(folder)
            info.type, info.mode, info.mtime = tarfile.DIRTYPE, 0o755, FIXED_TIME
            tar.addfile(info)
        add(git, "bin/git")
        add_tree(exec_path, "libexec/git-core")
        add_tree(templates, "share/git-core/templates")
    write_whole(out, buffer.getvalue())


def bun_executable(package):
    return os.path.join(package, "bin", "bun")


def bun_version(package):
    with open(os.path.join(package, "package.json"), encoding="utf-8") as f:
        return json.load(f)["version"]


def bun(package, out):
    with open(bun_executable(package), "rb") as f:
        executable = f.read()
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        date = (2023, 11, 14, 22, 13, 20)
        folder = zipfile.ZipInfo(BUN_MEMBER.split("/")[0] + "/", date)
        folder.create_system = 3
        folder.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
        archive.writestr(folder, b"")
        member = zipfile.ZipInfo(BUN_MEMBER, date)
        member.create_system = 3
        member.external_attr = (stat.S_IFREG | 0o755) << 16
        member.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(member, executable, compresslevel=1)  # quick to build
    write_whole(out, buffer.getvalue())


def pins(out, git_archive, bun_archive, package, git):
    with open(git_archive, "rb") as f:
        git_digest = sha256(f.read())
    with open(bun_archive, "rb") as f:
        bun_bytes = f.read()
    with zipfile.ZipFile(io.BytesIO(bun_bytes)) as archive:
        member_digest = sha256(archive.read(BUN_MEMBER))
    description = {
        "about": "The local deployment: runtimes from this machine's git and the npm Bun package, served by a "
                 "loopback release server whose address the bundle's Info.json gives. Generated by "
                 "make_localdeploy.py.",
        "backendURL": UNREACHABLE,
        "releasesURL": UNREACHABLE,
        "appleTeamID": "KESTROTEAM",
        "githubPrefix": "https://127.0.0.1:9/",
        "counts": {"production": UNREACHABLE + "/v1/counts", "development": UNREACHABLE + "/v1/counts"},
        "git": {"version": git_version(git), "archives": {PLATFORM: {"sha256": git_digest}}},
        "bun": {
            "version": bun_version(package),
            "underReleasesURL": True,
            "archives": {PLATFORM: {"archive": BUN_ARCHIVE, "sha256": sha256(bun_bytes), "member": BUN_MEMBER,
                                    "memberSha256": member_digest}},
        },
    }
    text = json.dumps(description, indent=2) + "\n"
    try:
        with open(out, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: nothing downstream rebuilds
    except OSError:
        pass
    write_whole(out, text.encode())


def main():
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "git-runtime":
        git_runtime(args[1], args[2])
    elif len(args) == 3 and args[0] == "bun":
        bun(args[1], args[2])
    elif len(args) == 6 and args[0] == "pins":
        pins(args[1], args[2], args[3], args[4], args[5])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
