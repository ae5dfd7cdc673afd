"""Runs clang-tidy over the files named on the command line, several at a time, for scripts/tidy.

A file that clang-tidy found clean is remembered in BUILD/clean/ under a digest of what the check
depends on: the file as clang preprocesses it with its compile command (every header it includes,
with their paths), that command, the checks of .clang-tidy and clang-tidy's version. A file whose
digest is remembered is not checked again; any change to it or to a header it reads checks it
anew. Prints clang-tidy's output but its counts of what it left unshown; exits 1 on any finding.
Usage: python3 scripts/tidy-files.py BUILD JOBS FILE...
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

build, jobs, files = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
clean = os.path.join(build, "clean")
os.makedirs(clean, exist_ok=True)
commands = {}
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    commands[os.path.abspath(os.path.join(entry["directory"], entry["file"]))] = entry
base = hashlib.sha256()
base.update(open(".clang-tidy", "rb").read())
base.update(subprocess.run(["clang-tidy", "--version"], capture_output=True).stdout)
preprocessor = shutil.which("clang++-14") or shutil.which("clang++")
counts = re.compile(r"^[0-9]+ (warnings?|errors?)( and [0-9]+ (warnings?|errors?))? generated\.$")


def digest(path):
    """The digest of what clang-tidy reads for `path`; None when it cannot be made."""
    entry = commands.get(os.path.abspath(path))
    if entry is None or preprocessor is None:
        return None
    args = shlex.split(entry["command"])
    kept = [preprocessor]
    skip = False
    for arg in args[1:]:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg != "-c":
            kept.append(arg)
    expanded = subprocess.run(kept + ["-E"], cwd=entry["directory"], capture_output=True)
    if expanded.returncode != 0:
        return None
    h = base.copy()
    h.update(entry["command"].encode())
    h.update(expanded.stdout)
    return h.hexdigest()


def check(path):
    key = digest(path)
    if key is not None and os.path.exists(os.path.join(clean, key)):
        return path, True, ""
    run = subprocess.run(["clang-tidy", "-p", build, "--quiet", path], capture_output=True,
                         text=True)
    said = "".join(line + "\n" for line in (run.stdout + run.stderr).splitlines()
                   if not counts.match(line))
    ok = run.returncode == 0
    if ok and not said.strip() and key is not None:
        open(os.path.join(clean, key), "w").close()
    return path, ok, said


found = False
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for path, ok, said in pool.map(check, files):
        sys.stdout.write(said)
        found = found or not ok
sys.exit(1 if found else 0)
