# What the benchmark scripts share, sourced by them from the repository root: the release build
# of their targets, a work folder removed on exit, the stand-in server on 127.0.0.1 with its
# request counts, and the generated trees.

# Builds the given targets in release mode into build/; the build's output only on failure.
bench_build() {
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/brinmoor-bench-build-XXXXXX")
  if ! { cmake -S . -B build -DCMAKE_BUILD_TYPE=Release &&
    cmake --build build -j"$(($(nproc) < 8 ? $(nproc) : 8))" --target "$@"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# WORK: a fresh folder, removed on exit together with every process listed in BENCH_PIDS.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/brinmoor-bench-XXXXXX")
BENCH_PIDS=()
bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

# Starts the stand-in server over $WORK/root with its test endpoints; sets ROOT, URL, USER_NAME
# and the password files ($WORK/password, and $WORK/curlrc for curl).
bench_start_server() {
  ROOT="$WORK/root"
  mkdir -p "$ROOT"
  USER_NAME=bench
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$WORK/password"
  chmod 600 "$WORK/password"
  printf 'user = "%s:%s"\n' "$USER_NAME" "$(cat "$WORK/password")" >"$WORK/curlrc"
  chmod 600 "$WORK/curlrc"
  build/brinmoor-devserver --root "$ROOT" --listen 127.0.0.1:0 --user "$USER_NAME" \
    --password-file "$WORK/password" --faults >"$WORK/server.out" 2>"$WORK/server.err" &
  BENCH_PIDS+=($!)
  local _
  for _ in $(seq 1 200); do
    [[ -s "$WORK/server.out" ]] && break
    sleep 0.05
  done
  URL=$(head -n1 "$WORK/server.out")
  [[ "$URL" == http://127.0.0.1:* ]] || { echo "the stand-in server did not start" >&2; exit 1; }
}

api() { curl -sS -K "$WORK/curlrc" --fail "$@"; }

# The server's request counts from now on, and the sum of them since.
bench_count_requests() { api -X DELETE "$URL/_devserver/requests" >/dev/null; }
bench_requests() {
  api "$URL/_devserver/requests" | sed -n 's/.*"data":{\([^}]*\)}.*/\1/p' | tr ',' '\n' |
    sed 's/.*://' | awk '{ n += $1 } END { print n + 0 }'
}
# The counts by kind, as kind=count words.
bench_requests_by_kind() {
  api "$URL/_devserver/requests" | sed -n 's/.*"data":{\([^}]*\)}.*/\1/p' | tr -d '"' | tr ':,' '= '
}

# An existing tree of COUNT files of 4 KiB: 4 folders, each with 2 subfolders, each of those with
# one more (20 folders over 3 levels), the files spread evenly, all last changed two days ago.
bench_make_tree() {
  local top=$1 count=$2 folders=() a b i
  for a in 0 1 2 3; do
    folders+=("$top/a$a")
    for b in 0 1; do
      folders+=("$top/a$a/b$b" "$top/a$a/b$b/c0")
    done
  done
  mkdir -p "${folders[@]}"
  for ((i = 0; i < count; i++)); do
    head -c 4096 /dev/urandom >"${folders[i % ${#folders[@]}]}/f$i.bin"
  done
  # A whole second: the server writes its times without the fraction while a local file's time
  # is taken to the nearest second, so a copy whose time has a fraction of half a second or more
  # would read as a second newer locally and be sent again.
  find "$top" -exec touch -d "@$(($(date +%s) - 2 * 86400))" {} +
}

seconds_of() { sed -n 's/.*seconds=\([0-9.e+-]*\).*/\1/p' <<<"$1" | head -n1; }
rss_kib_of() { sed -n 's/.*peak_rss_kib=\([0-9]*\).*/\1/p' <<<"$1" | tail -n1; }
now_s() { date +%s.%N; }
elapsed_since() { awk -v a="$1" -v b="$(now_s)" 'BEGIN { printf "%.3f", b - a }'; }
