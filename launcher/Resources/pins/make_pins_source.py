#!/usr/bin/env python3
"""Turns a deployment's pins description (JSON) into the C++ translation unit
that defines kestro::builtInDeployment() for that deployment.

Usage: make_pins_source.py <description.json> <output.cpp>

The description, checked strictly so that a typo fails the build:
  about          optional text, ignored
  backendURL     default backend, http(s) URL without a trailing "/"
  releasesURL    default releases base, the same form
  appleTeamID    10 upper-case letters and digits
  githubPrefix   https URL prefix of the code host's web host, ending in "/"
  git            {"version": <text>, "archives": {<platform>: {"sha256": <digest>}}}:
                 the version the archives hold, which names the installed runtime, and
                 the content-addressed archives under <releases base>/git-runtime/objects/
  counts         optional {"production": <URL>, "development": <URL> | ""}: the
                 counts service's endpoints, ending in "/v1/counts"; empty when missing
  bun            {"version": <text>, "installedVersion": <text>,
                  "host": <URL> | "underReleasesURL": true,
                  "archives": {<platform>: {"archive", "sha256", "member", "memberSha256"}}}:
                 version is the release's folder, installedVersion the version the
                 archives hold, which names the installed runtime (the release's when missing)
"""

import json
import re
import sys

DIGEST = re.compile(r"[0-9a-f]{64}")
PLATFORM = re.compile(r"[a-z0-9]+-[a-z0-9]+")
BASE_URL = re.compile(r"https?://[A-Za-z0-9.\-]+(:[0-9]+)?(/[A-Za-z0-9._~\-/]*[A-Za-z0-9._~\-])?")
TEAM = re.compile(r"[A-Z0-9]{10}")
NAME = re.compile(r"[A-Za-z0-9._\-/]+")
VERSION = re.compile(r"[A-Za-z0-9.\-+]+")


class Invalid(Exception):
    pass


def take(obj, where, required, optional=()):
    if not isinstance(obj, dict):
        raise Invalid(f"{where}: must be an object")
    unknown = set(obj) - set(required) - set(optional)
    if unknown:
        raise Invalid(f"{where}: unknown keys {sorted(unknown)}")
    missing = [k for k in required if k not in obj]
    if missing:
        raise Invalid(f"{where}: missing keys {missing}")
    return obj


def text(obj, key, where, pattern):
    value = obj[key]
    if not isinstance(value, str) or not pattern.fullmatch(value):
        raise Invalid(f"{where}.{key}: {value!r} is not of the form {pattern.pattern}")
    return value


def platforms(obj, where):
    if not isinstance(obj, dict) or not obj:
        raise Invalid(f"{where}: must name at least one platform")
    for key in obj:
        if not PLATFORM.fullmatch(key):
            raise Invalid(f"{where}: {key!r} is not a platform key")
    return sorted(obj.items())


def literal(value):
    # Only printable ASCII without quotes or backslashes reaches here.
    return '"' + value + '"'


def generate(description):
    d = take(description, "description",
             ["backendURL", "releasesURL", "appleTeamID", "githubPrefix", "git", "bun"], ["about", "counts"])
    backend = text(d, "backendURL", "description", BASE_URL)
    releases = text(d, "releasesURL", "description", BASE_URL)
    team = text(d, "appleTeamID", "description", TEAM)
    github = d["githubPrefix"]
    if not isinstance(github, str) or not github.endswith("/") or not BASE_URL.fullmatch(github[:-1]) \
            or not github.startswith("https://"):
        raise Invalid(f"description.githubPrefix: {github!r} is not an https URL prefix ending in '/'")

    git_pins = take(d["git"], "git", ["version", "archives"])
    git_version = text(git_pins, "version", "git", VERSION)
    git = []
    for key, entry in platforms(git_pins["archives"], "git.archives"):
        take(entry, f"git.{key}", ["sha256"])
        git.append((key, text(entry, "sha256", f"git.{key}", DIGEST)))

    bun = take(d["bun"], "bun", ["version", "archives"], ["installedVersion", "host", "underReleasesURL"])
    version = text(bun, "version", "bun", VERSION)
    installed_version = text(bun, "installedVersion", "bun", VERSION) if "installedVersion" in bun else version
    if ("host" in bun) == ("underReleasesURL" in bun):
        raise Invalid("bun: give either host or underReleasesURL")
    if "host" in bun:
        bun_host = text(bun, "host", "bun", BASE_URL)
    elif bun["underReleasesURL"] is not True:
        raise Invalid("bun.underReleasesURL: must be true when given")
    else:
        bun_host = ""
    archives = []
    for key, entry in platforms(bun["archives"], "bun.archives"):
        where = f"bun.archives.{key}"
        take(entry, where, ["archive", "sha256", "member", "memberSha256"])
        archives.append((key, text(entry, "archive", where, NAME), text(entry, "member", where, NAME),
                         text(entry, "sha256", where, DIGEST), text(entry, "memberSha256", where, DIGEST)))

    counts = take(d.get("counts", {}), "counts", [], ["production", "development"])
    endpoints = []
    for key in ("production", "development"):
        value = counts.get(key, "")
        if value != "" and (not isinstance(value, str) or not value.endswith("/v1/counts")
                            or not BASE_URL.fullmatch(value)):
            raise Invalid(f"counts.{key}: {value!r} is not a URL ending in /v1/counts")
        endpoints.append(value)

    lines = [
        "// Generated at build time by make_pins_source.py from a pins description; do not edit.",
        '#include "counts/counts_endpoints.h"',
        '#include "foundation/deployment.h"',
        "",
        "namespace kestro {",
        "",
        "namespace {",
        "",
        "constexpr BuiltInDeployment::GitArchive gitArchives[] = {",
    ]
    lines += [f"    {{{literal(k)}, {literal(s)}}}," for k, s in git]
    lines += ["};", "", "constexpr BuiltInDeployment::BunArchive bunArchives[] = {"]
    lines += [f"    {{{literal(k)}, {literal(a)}, {literal(m)}, {literal(s)}, {literal(ms)}}},"
              for k, a, m, s, ms in archives]
    lines += [
        "};",
        "",
        "constexpr BuiltInDeployment deployment{",
        f"    .backendURL = {literal(backend)},",
        f"    .releasesURL = {literal(releases)},",
        f"    .appleTeamID = {literal(team)},",
        f"    .githubPrefix = {literal(github)},",
        f"    .gitVersion = {literal(git_version)},",
        "    .git = gitArchives,",
        f"    .bunVersion = {literal(version)},",
        f"    .bunInstalledVersion = {literal(installed_version)},",
        f"    .bunHost = {literal(bun_host)},",
        "    .bun = bunArchives,",
        "};",
        "",
        "}  // namespace",
        "",
        "const BuiltInDeployment& builtInDeployment() { return deployment; }",
        "",
        f"const CountsEndpoints& builtInCountsEndpoints() {{",
        f"    static constexpr CountsEndpoints endpoints{{{literal(endpoints[0])}, {literal(endpoints[1])}}};",
        "    return endpoints;",
        "}",
        "",
        "}  // namespace kestro",
        "",
    ]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_pins_source.py <description.json> <output.cpp>")
    source, output = sys.argv[1], sys.argv[2]
    try:
        with open(source, encoding="utf-8") as f:
            description = json.load(f)
        code = generate(description)
    except (OSError, ValueError, Invalid) as error:
        sys.exit(f"{source}: {error}")
    # Written only when it changed, so a rebuild does not recompile for nothing.
    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == code:
                return
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(code)


if __name__ == "__main__":
    main()
