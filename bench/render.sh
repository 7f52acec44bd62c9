#!/usr/bin/env bash
# Times JSON-mode rendering of a 50 MB list body against `jq -S .`.
# Usage: bench/render.sh [runs]   (default 5; prints each time and the median ratio)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

srcs=$(ls "$root"/src/json/*.cpp "$root"/src/output/*.cpp | grep -v '_test\.cpp$')
# shellcheck disable=SC2086
g++ -std=c++20 -O2 -I"$root/src" -o "$work/render" "$root/bench/render_main.cpp" $srcs

python3 - "$work/body.json" <<'PY'
import json, random, sys
random.seed(7)
out = open(sys.argv[1], "w")
out.write('{"object":"list","has_more":false,"data":[')
size, i = 0, 0
while size < 50 * 1024 * 1024:
    item = {
        "id": "%08x-4e1c-4b8f-9d7a-%012x" % (i, random.getrandbits(48)),
        "object": "email", "to": ["user%d@example.com" % i], "from": "Team <team@example.com>",
        "subject": "Welcome \u00e9 <%d> & more" % i, "created_at": "2024-01-01 12:00:00.%06d+00" % i,
        "last_event": random.choice(["delivered", "opened", "bounced"]), "score": random.random() * 1000,
        "count": random.randint(0, 10**9), "tags": [{"name": "k%d" % j, "value": "v"} for j in range(3)],
        "html": None, "scheduled": False,
    }
    text = (", " if i else "") + json.dumps(item)
    out.write(text)
    size += len(text)
    i += 1
out.write("]}")
PY
echo "body: $(du -m "$work/body.json" | cut -f1) MB"

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
# One line per run: wall seconds and CPU (user + system) seconds. CPU time is the
# fairer measure on a machine shared with other work.
timeit() {
  local TIMEFORMAT='%R %U %S'
  { time "$@" >/dev/null 2>&1; } 2>&1 | awk '{print $1, $2 + $3}'
}
report() {  # label, then the runs on standard input
  local runs wall cpu
  runs=$(cat)
  wall=$(echo "$runs" | cut -d' ' -f1 | median)
  cpu=$(echo "$runs" | cut -d' ' -f2 | median)
  echo "$1: median wall ${wall}s, median cpu ${cpu}s" >&2
  echo "$wall $cpu"
}

read -r our_wall our_cpu < <(for _ in $(seq "$runs"); do timeit "$work/render" "$work/body.json" json; done |
  report "kestro json mode")
if command -v jq >/dev/null; then
  read -r jq_wall jq_cpu < <(for _ in $(seq "$runs"); do timeit jq -S . "$work/body.json"; done | report "jq -S .")
  echo "ratio jq / kestro: wall $(echo "$jq_wall / $our_wall" | bc -l | cut -c1-5), cpu $(echo "$jq_cpu / $our_cpu" | bc -l | cut -c1-5)"
else
  echo "jq is not installed: no comparison made"
fi
