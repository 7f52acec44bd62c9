#!/usr/bin/env bash
# Measures kestro against reference programs in the same run and checks the
# performance budget (see bench/README.md). `make bench` runs it.
#
#   bench/run.sh [BUILD_DIR]     (default: build-bench, built here as `make` builds, without tests)
#
# Environment: BENCH_MB (size of the list body, default 50), BENCH_RUNS (runs of
# each start-up and request command, default 100; the 50 MB renderings run a
# tenth as often, at least 5). The table of medians and ratios goes to standard
# output and to BUILD_DIR/bench.md; progress goes to standard error. The exit
# status is 0 even when a budget item fails: the table says which.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build-bench}")
mb=${BENCH_MB:-50}
runs=${BENCH_RUNS:-100}
big_runs=$((runs / 10 < 5 ? 5 : runs / 10))
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
say() { echo "bench: $*" >&2; }
for tool in hyperfine jq openssl curl /usr/bin/time cc; do
  command -v "$tool" >/dev/null || { say "$tool is missing: run scripts/install-deps"; exit 1; }
done

say "building $build (the default build type, as make and the package build it)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_TESTS=OFF >/dev/null
cmake --build "$build" --target kestro kestro-sandbox >&2
kestro=$build/kestro
sandbox=$build/kestro-sandbox

printf '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n' >"$work/hello.c"
cc -O2 -o "$work/hello" "$work/hello.c"
# The renderer alone, from a file, linked from that build's own libraries.
g++ -std=c++20 -O3 -I"$root/src" -o "$work/render" "$root/bench/render_main.cpp" \
  "$build/libkestro_output.a" "$build/libkestro_json.a"
g++ -std=c++20 -O2 -o "$work/make_body" "$root/bench/make_body.cpp"
say "making a $mb MiB list body"
"$work/make_body" "$mb" "$work/body.json" "$work/fault.json"
body_bytes=$(stat -c %s "$work/body.json")

# A fresh home: no configuration file, no update notice.
export HOME=$work/home APPDATA=$work/home/appdata XDG_CONFIG_HOME=$work/home/config CI=true
mkdir -p "$APPDATA" "$XDG_CONFIG_HOME"
unset KESTRO_API_KEY SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY

# A throw-away CA and a certificate for 127.0.0.1 signed by it. The CA is
# trusted through a hashed directory that also holds every system root, and,
# for curl's default bundle, through the system bundle plus the CA.
tls=$work/tls
mkdir -p "$tls/certs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kestro bench CA" -keyout "$tls/ca.key" \
  -out "$tls/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$tls/ext.cnf"
openssl x509 -req -days 2 -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial \
  -extfile "$tls/ext.cnf" -out "$tls/server.pem" 2>/dev/null
cp -L /etc/ssl/certs/*.pem "$tls/certs/"
cp "$tls/ca.pem" "$tls/certs/kestro-bench-ca.pem"
openssl rehash "$tls/certs"
cat /etc/ssl/certs/ca-certificates.crt "$tls/ca.pem" >"$tls/bundle.pem"
roots=$(find "$tls/certs" -name '*.pem' | wc -l)

start_sandbox() {  # name, then options; sets the variable NAME to the base URL
  local name=$1 out=$work/$1.url
  shift
  "$sandbox" "$@" >"$out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$out" ] && break
    sleep 0.1
  done
  [ -s "$out" ] || { say "kestro-sandbox did not start: $(cat "$work/$name.err")"; exit 1; }
  printf -v "$name" '%s' "$(head -n1 "$out")"
}
start_sandbox http_url
start_sandbox https_url --tls-cert "$tls/server.pem" --tls-key "$tls/server.key"

key=ks_bench
# What kestro sends: the key, its User-Agent, libcurl's Accept-Encoding and no Accept.
curl_args="-s --compressed -H 'Accept:' -H 'User-Agent: kestro-cli' -H 'Authorization: Bearer $key'"
queue="curl -s -o /dev/null -H Content-Type:application/json -X POST --data-binary @$work/fault.json $http_url/_sandbox/faults"

# Each check fails loudly here rather than timing an error.
"$kestro" version >/dev/null
if "$kestro" emails get >/dev/null 2>&1; then say "kestro emails get without an argument succeeded"; exit 1; fi
"$kestro" --base-url "$http_url" --api-key $key domains list >/dev/null
SSL_CERT_DIR=$tls/certs "$kestro" --base-url "$https_url" --api-key $key domains list >/dev/null
$queue
[ "$("$kestro" --base-url "$http_url" --api-key $key --raw emails list | cmp - "$work/body.json" && echo same)" = same ]

# One line per comparison: label, kestro's median and mean CPU time, the
# reference's label, median and mean CPU time (seconds).
results=$work/results.tsv
: >"$results"
# "median cpu" for each command of an export, in order.
figures() { jq -r '.results[] | "\(.median) \(.user + .system)"' "$1"; }
record() {  # label, reference label, export file, index of kestro's command, index of the reference's
  local f ours theirs
  mapfile -t f < <(figures "$3")
  read -r -a ours <<<"${f[${4:-0}]}"
  read -r -a theirs <<<"${f[${5:-1}]}"
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "${ours[0]}" "${ours[1]}" "$2" "${theirs[0]}" "${theirs[1]}" >>"$results"
}
hf() { hyperfine --style none "$@" >&2; }
# The short items in rounds: on a shared machine the speed drifts over seconds, and a command whose
# runs all come after another's would be timed in a different state. Each of ten rounds times
# every command for a tenth of the runs (with its warm-up); the export holds every run's time, the
# medians over all rounds and the mean CPU times. Arguments: the export file, then hyperfine's.
rounds=10
hf_rounds() {
  local export=$1 parts=() i
  shift
  for i in $(seq "$rounds"); do
    if ! hyperfine --style none -r $(((runs + rounds - 1) / rounds)) --export-json "$export.$i" "$@" \
      >"$export.log" 2>&1; then
      cat "$export.log" >&2
      return 1
    fi
    parts+=("$export.$i")
  done
  jq -s '
    def median: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
    {results: [range(0; .[0].results | length) as $c
      | {command: .[0].results[$c].command,
         times: [.[].results[$c].times[]],
         user: ([.[].results[$c].user] | add / length),
         system: ([.[].results[$c].system] | add / length)}
      | .median = (.times | median)]}' "${parts[@]}" >"$export"
  jq -r '.results[] | "  \(.command): median \(.median * 1000 | . * 100 | round / 100) ms over \(.times | length) runs"' \
    "$export" >&2
}

say "1. start-up"
hf_rounds "$work/startup.json" -N -i -w 20 "$work/hello" "$kestro version" "$kestro --help" \
  "$kestro emails get"
record "start-up: kestro version" "C hello world" "$work/startup.json" 1 0
record "start-up: kestro --help" "C hello world" "$work/startup.json" 2 0
record "start-up: kestro emails get (argument error)" "C hello world" "$work/startup.json" 3 0

say "2. one request over plain HTTP"
hf_rounds "$work/http.json" -N -w 10 \
  "$kestro --base-url $http_url --api-key $key domains list" "curl $curl_args $http_url/domains"
record "HTTP: kestro domains list" "curl -s, same headers" "$work/http.json"

say "3. one request over HTTPS, $roots roots in the trust store"
# The third command is the floor: curl trusting the one CA alone, which spares it the bundle.
SSL_CERT_DIR=$tls/certs hf_rounds "$work/https.json" -N -w 10 \
  "$kestro --base-url $https_url --api-key $key domains list" \
  "curl $curl_args --cacert $tls/bundle.pem --capath $tls/certs $https_url/domains" \
  "curl $curl_args --cacert $tls/ca.pem $https_url/domains"
record "HTTPS: kestro domains list" "curl -s --cacert bundle --capath dir" "$work/https.json"
record "HTTPS, curl given the one CA: kestro domains list" "curl -s --cacert the CA alone" "$work/https.json" 0 2

say "4. rendering the $mb MiB list body, fetched from the sandbox"
list="$kestro --base-url $http_url --api-key $key"
fetch="curl $curl_args $http_url/emails"
hf -w 1 -r "$big_runs" -p "$queue" --export-json "$work/raw.json" "$list --raw emails list" "$fetch | cat"
record "render raw (fetch + print)" "curl -s \\| cat" "$work/raw.json"
hf -w 1 -r "$big_runs" -p "$queue" --export-json "$work/json.json" "$list --json emails list" "$fetch | jq -S ."
record "render json (fetch + print)" "curl -s \\| jq -S ." "$work/json.json"
hf -w 1 -r "$big_runs" -p "$queue" --export-json "$work/table.json" "$list emails list" "$list --json emails list"
record "render table (fetch + print)" "kestro --json (same run)" "$work/table.json"

say "4b. the renderer alone, from a file"
r="$work/render $work/body.json"
hf -N -w 1 -r "$big_runs" --export-json "$work/r_json.json" "$r json" "jq -S . $work/body.json"
record "renderer alone: json" "jq -S ." "$work/r_json.json"
hf -N -w 1 -r "$big_runs" --export-json "$work/r_table.json" "$r table" "$r json"
record "renderer alone: table" "renderer alone: json" "$work/r_table.json"

say "5. peak memory"
peak_kb() {  # median of three runs of `kestro <mode options> emails list`, in KiB
  for _ in 1 2 3; do
    $queue
    /usr/bin/time -v $list "$@" emails list 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'
  done | sort -n | sed -n 2p
}
base_kb=$(/usr/bin/time -v $list --json domains list 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}')
mem_raw=$(peak_kb --raw)
mem_json=$(peak_kb --json)
mem_table=$(peak_kb)
mem_jq=$(/usr/bin/time -v jq -S . "$work/body.json" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}')

say "6. pathological answers: refused before anything is written"
# Each is timed against --raw of the same answer in the same hyperfine call, and its peak memory
# is compared with the answer's size. -i: the refusal exits with status 1 by design.
patho_rows=()
for kind in dense wide deep; do
  "$work/make_body" --$kind "$mb" "$work/$kind.json" "$work/$kind.fault"
  kind_bytes=$(stat -c %s "$work/$kind.json")
  kind_queue="curl -s -o /dev/null -H Content-Type:application/json -X POST --data-binary @$work/$kind.fault $http_url/_sandbox/faults"
  for mode in --json --output=table; do
    hf -i -w 1 -r "$big_runs" -p "$kind_queue" --export-json "$work/p_$kind$mode.json" \
      "$list $mode emails list" "$list --raw emails list"
    record "pathological $kind ($kind_bytes bytes), $mode, refused" "kestro --raw (same run)" "$work/p_$kind$mode.json"
    kb=$(for _ in 1 2 3; do
      $kind_queue
      /usr/bin/time -v $list $mode emails list 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'
    done | sort -n | sed -n 2p)
    patho_rows+=("$kind $mode $kind_bytes $kb")
  done
done

# The table. Ratios are kestro's median over the reference's.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v s="$1" 'BEGIN { printf (s < 0.1 ? "%.2f ms" : "%.0f ms"), s * 1000 }'; }
check() {  # ratio, operator (le or ge), bound
  awk -v r="$1" -v op="$2" -v b="$3" 'BEGIN { ok = op == "le" ? r <= b : r >= b; print ok ? "pass" : "FAIL" }'
}
budget_for() {
  case "$1" in
    start-up*) echo "le 1.5" ;;
    HTTP:*) echo "le 1.1" ;;
    HTTPS:*) echo "le 0.7" ;;
    "HTTPS, curl given"*) echo "le 1.1" ;;
    "render raw"*) echo "le 1.5" ;;
    "render json"*) echo "le 0.3333" ;;
    "render table"*) echo "le 1.0" ;;
    *) echo "" ;;
  esac
}
report=$build/bench.md
{
  echo "| measurement | kestro median | reference | reference median | ratio | budget | result | CPU ratio |"
  echo "|---|---:|---|---:|---:|---|---|---:|"
  while IFS=$'\t' read -r label ours ours_cpu ref theirs theirs_cpu; do
    r=$(ratio "$ours" "$theirs")
    read -r op bound <<<"$(budget_for "$label")"
    if [ -n "${op:-}" ]; then
      shown=$([ "$bound" = 0.3333 ] && echo "<= 0.33 (3x faster)" || echo "$([ "$op" = le ] && echo "<=" || echo ">=") $bound")
      res=$(check "$r" "$op" "$bound")
    else
      shown="-" res="-"
    fi
    echo "| $label | $(ms "$ours") | $ref | $(ms "$theirs") | $r | $shown | $res | $(ratio "$ours_cpu" "$theirs_cpu") |"
  done <"$results"
  echo
  echo "| peak memory, $mb MiB body ($body_bytes bytes) | max RSS | x body | budget | result |"
  echo "|---|---:|---:|---|---|"
  for mode in raw json table; do
    v=mem_$mode
    x=$(awk -v k="${!v}" -v b="$body_bytes" 'BEGIN { printf "%.2f", k * 1024 / b }')
    echo "| kestro, $mode mode | $((${!v} / 1024)) MiB | $x | <= 3 | $(check "$x" le 3) |"
  done
  x=$(awk -v k="$mem_jq" -v b="$body_bytes" 'BEGIN { printf "%.2f", k * 1024 / b }')
  echo "| jq -S . (for comparison) | $((mem_jq / 1024)) MiB | $x | - | - |"
  echo
  echo "| peak memory, pathological answer | bytes | max RSS | max RSS over the baseline | x answer | budget | result |"
  echo "|---|---:|---:|---:|---:|---|---|"
  # The baseline is what the program takes for an answer of nothing: the start, libcurl, one
  # node block of the document. What an answer costs is measured above it.
  for row in "${patho_rows[@]}"; do
    read -r kind mode bytes kb <<<"$row"
    over=$(((kb - base_kb) * 1024))
    x=$(awk -v o="$over" -v b="$bytes" 'BEGIN { printf "%.2f", (o < 0 ? 0 : o) / b }')
    echo "| $kind, $mode | $bytes | $((kb / 1024)) MiB | $((over / 1024 / 1024)) MiB | $x | <= 4 | $(check "$x" le 4) |"
  done
} | tee "$report"
say "table written to $report"
