#!/usr/bin/env bash
# The include check on small trees: each case writes a CMakeLists.txt with the module order and
# a few files, runs the check, and compares its exit code and the offence lines it prints.
set -euo pipefail
check="$1/scripts/check-includes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree NAME ORDER FILE=INCLUDE...: a fresh tree whose files each include one header (or none).
tree() {
  local dir="$work/$1" order="$2"
  shift 2
  mkdir -p "$dir/src"
  echo "foreach(dir ${order}) endforeach()" >"$dir/CMakeLists.txt"
  for entry in "$@"; do
    local file=${entry%%=*} inc=${entry#*=}
    mkdir -p "$dir/src/$(dirname "$file")"
    { echo "// $file"; [ -n "$inc" ] && echo "#include \"$inc\""; } >"$dir/src/$file"
  done
  echo "$dir"
}

# expect NAME WANT_RC PATTERN...: the check of the tree exits WANT_RC and prints every pattern.
expect() {
  local name="$1" dir="$2" want="$3"
  shift 3
  local out rc=0
  out=$("$check" --quiet --root "$dir" 2>&1) || rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL $name: exit $rc, want $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  for pattern in "$@"; do
    if ! grep -qF -- "$pattern" <<<"$out"; then
      echo "FAIL $name: no line with '$pattern' in:"; echo "$out"; failures=$((failures + 1))
      return
    fi
  done
  echo "ok $name"
}

d=$(tree down "src/base src/util src/app" base/a.h= util/b.h=base/a.h app/c.cpp=util/b.h \
  app/d.cpp=app/c.h util/e.cpp='gtest/gtest.h')
expect "includes only below" "$d" 0

d=$(tree up "src/base src/util src/app" base/a.h=util/b.h util/b.h=)
expect "includes a module above" "$d" 1 "src/base/a.h:2: base includes util/, a module above it"

d=$(tree circle "src/base src/util src/web src/app" web/w.cpp=app/a.h app/a.cpp=web/w.h \
  app/b.h=base/x.h base/x.h=)
expect "circle" "$d" 1 "circle between modules: app, web" "app -> web at src/app/a.cpp:2" \
  "web -> app at src/web/w.cpp:2" "src/web/w.cpp:2: web includes app/, a module above it"

d=$(tree unlisted "src/base" base/a.h=extra/b.h extra/b.h=base/a.h)
expect "module not in the list" "$d" 1 "src/base/a.h:2: includes extra/, which is not in the module list" \
  "module extra is not in the module list"

d=$(tree real "src/base" base/a.cpp='base/a.h' base/b.cpp='zlib/zlib.h')
expect "own module and outside headers" "$d" 0

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
