#!/usr/bin/env bash
# omztool create with one job against two (or -j N), whole process, on an
# archive of four equal large members of generated text, and a check that
# the OMZ files are byte-identical. Prints the median wall time of each and
# their ratio.
#
#   make bench && bench/create_jobs.sh [OMZTOOL] [MEMBER_MIB] [JOBS] [RUNS]
set -euo pipefail

OMZTOOL=${1:-build-bench/src/tools/omztool}
MIB=${2:-48}
JOBS=${3:-2}
RUNS=${4:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/create-jobs-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/four.zip" "$MIB" <<'EOF'
import random, sys, zipfile
path, mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(5)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randrange(2, 11))) for _ in range(4000)]
weights = [1 / (i + 1) for i in range(len(words))]
chunk = bytearray()
while len(chunk) < (1 << 20):
    chunk += b" ".join(rng.choices(words, weights, k=2000)) + b"\n"
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for m in range(4):
        with z.open(f"member{m}.txt", "w", force_zip64=False) as f:
            r = random.Random(m)
            for _ in range(mib):
                # Each MiB a shuffled run of lines, so that members differ.
                lines = chunk.split(b"\n")
                r.shuffle(lines)
                f.write(b"\n".join(lines)[: 1 << 20])
EOF

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
timed() {  # jobs out -> wall seconds
  local start end
  start=$(date +%s.%N)
  TEMP="$work" "$OMZTOOL" create "$work/four.zip" -o "$2" -j "$1" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

one=() many=()
for ((i = 0; i < RUNS; i++)); do
  rm -f "$work/one.omz" "$work/many.omz"
  one+=("$(timed 1 "$work/one.omz")")
  many+=("$(timed "$JOBS" "$work/many.omz")")
  cmp -s "$work/one.omz" "$work/many.omz" || { echo "OMZ files differ" >&2; exit 1; }
done
t1=$(printf '%s\n' "${one[@]}" | median)
tn=$(printf '%s\n' "${many[@]}" | median)
echo "four members of ${MIB} MiB, ${RUNS} runs each, medians (OMZ files identical):"
printf '  create -j 1: %.2f s\n  create -j %s: %.2f s\n  speed-up: %.2f\n' "$t1" "$JOBS" "$tn" "$(awk -v a="$t1" -v b="$tn" 'BEGIN {print a / b}')"
