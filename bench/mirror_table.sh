#!/usr/bin/env bash
# Whole backups of a generated blog served by nginx on 127.0.0.1, timed
# against the raw transfer of the same files (and wget2's mirror when it is
# installed); prints the Markdown table of bench/README.md.
#
#   bash bench/mirror_table.sh [-n RUNS] [-t THREADS] [--posts N] [-q QUILLKEEP]
#                              [-p PORT] [-w TMPFS_DIR] [--keep]
#
#   -n RUNS      measured runs of each tool (default 3), after one warm-up each
#   -t THREADS   thread counts, comma-separated (default 10,1)
#   --posts N    articles in the generated blog (default 2000)
#   -q BIN       the quillkeep to time (default build/quillkeep)
#   -p PORT      nginx's port on 127.0.0.1 (default 8951)
#   -w DIR       where the blog and the copies go, a tmpfs (default /dev/shm)
#   --keep       keep the blog, the last copies and the logs (default: removed)
#
# The raw transfer is curl fetching the manifest's addresses with --parallel
# and --parallel-max THREADS connections: no parsing, no link rewriting.
# Needs nginx, curl, /usr/bin/time and python3 (scripts/install-bench-deps.sh).
set -euo pipefail

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
runs=3 threads=10,1 posts=2000 port=8951 tmpfs=/dev/shm keep=""
quillkeep=$here/../build/quillkeep
while [ $# -gt 0 ]; do
    case $1 in
        -n) runs=$2; shift ;;
        -t) threads=$2; shift ;;
        --posts) posts=$2; shift ;;
        -q) quillkeep=$2; shift ;;
        -p) port=$2; shift ;;
        -w) tmpfs=$2; shift ;;
        --keep) keep=1 ;;
        *) usage ;;
    esac
    shift
done
quillkeep=$(realpath -e "$quillkeep" 2>/dev/null || command -v "$quillkeep" || true)
[ -x "$quillkeep" ] || { echo "no quillkeep binary: build it (README.md) or name one with -q" >&2; exit 1; }
for tool in nginx curl /usr/bin/time python3; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/install-bench-deps.sh" >&2; exit 1; }
done
have_wget2=""; command -v wget2 >/dev/null && have_wget2=1

# As root, run in a network namespace of our own: loopback only, so nothing
# here can reach another host, and the port is surely free.
if [ -z "${QK_BENCH_NETNS:-}" ] && [ "$(id -u)" = 0 ] && command -v ip >/dev/null && unshare --net true 2>/dev/null; then
    QK_BENCH_NETNS=1 exec unshare --net bash "$0" -n "$runs" -t "$threads" --posts "$posts" -q "$quillkeep" \
        -p "$port" -w "$tmpfs" ${keep:+--keep}
fi
[ -z "${QK_BENCH_NETNS:-}" ] || ip link set lo up

work=$(mktemp -d "$tmpfs/qk-mirror-bench.XXXXXX")
chmod 755 "$work"   # nginx's workers run as another user
server=http://127.0.0.1:$port
. "$here/serve_blog.sh"
cleanup() {
    stop_blog_server
    if [ -n "$keep" ]; then echo "kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the blog and the server -------------------------------------------------
python3 "$here/gen_blog.py" --out "$work/site" --posts "$posts"
# curl's list: every address of the manifest and the file it goes to.
awk -v server="$server" '{ file = substr($0, 2); if (file ~ /\/$/) file = file "index.html"
    printf "url = \"%s%s\"\noutput = \"%s\"\n", server, $0, file }' "$work/site/manifest.txt" >"$work/raw.curlrc"

serve_blog "$work/site/www" "$port" "$work/nginx"

# ---- the tools ---------------------------------------------------------------
# command TOOL T: sets cmd, run inside a fresh empty folder.
command_for() {
    case $1 in
        raw) cmd=(curl --silent --show-error --no-progress-meter --fail --parallel --parallel-max "$2" --create-dirs --config "$work/raw.curlrc") ;;
        wget2) cmd=(wget2 --quiet --recursive --level=inf --no-parent --page-requisites --convert-links --no-robots
                    --max-threads="$2" "$server/blog/") ;;
        quillkeep) cmd=("$quillkeep" backup "$server/blog/" . --threads "$2" --yes --quiet --proxy "") ;;
    esac
}

# timed TOOL T [CHECK]: one run into a fresh empty folder on the tmpfs; appends
# "wall user sys peak-KB" to $work/TOOL-T.times (or, with CHECK, checks the copy
# into $work/TOOL-T.check instead). The copy is removed afterwards.
timed() {
    local tool=$1 t=$2 dest=$work/copy rc=0
    command_for "$tool" "$t"
    rm -rf "$dest"; mkdir "$dest"
    (cd "$dest" && exec /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "${cmd[@]}") >"$work/$tool-$t.log" 2>&1 || rc=$?
    [ "$rc" = 0 ] || echo "  $tool, $t threads: exit status $rc (log: $work/$tool-$t.log)" >&2
    if [ -z "${3:-}" ]; then
        tail -n 1 "$work/time.txt" >>"$work/$tool-$t.times"
    elif [ "$tool" = raw ]; then
        echo "transfer only: $(find "$dest" -type f | wc -l) of $(wc -l <"$work/site/manifest.txt") files" >"$work/$tool-$t.check"
    else
        # Quillkeep writes into a new folder of its own under the destination.
        local copy=$dest; [ "$tool" = quillkeep ] && copy=$(find "$dest" -mindepth 1 -maxdepth 1 -type d)
        python3 "$here/check_copy.py" "$copy" "$work/site/manifest.txt" "$server" >"$work/$tool-$t.check" || true
    fi
    rm -rf "$dest"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# row LABEL TOOL T: one line of the table from the runs' figures.
row() {
    local times=$work/$2-$3.times ratio=1.00
    [ "$2" = raw ] || ratio=$(paste -d' ' "$times" "$work/raw-before-$2-$3.times" | awk '{ print $1 / $5 }' | median)
    printf '| %s | %.2f | %.2f | %.2f | %.0f | %s |\n' "$1" "$ratio" "$(awk '{ print $1 }' "$times" | median)" \
        "$(awk '{ print $2 + $3 }' "$times" | median)" "$(awk '{ print $4 / 1024 }' "$times" | median)" \
        "$(cat "$work/$2-$3.check")"
}

tools=(quillkeep); [ -z "$have_wget2" ] || tools=(wget2 quillkeep)
table=$work/table.md
echo "| tool | wall / raw transfer | wall s | CPU s | peak MB | copy works offline |" >"$table"
echo "|---|---|---|---|---|---|" >>"$table"
for t in ${threads//,/ }; do
    connections="$t connections"; [ "$t" = 1 ] && connections="1 connection"
    threads_text="$t threads"; [ "$t" = 1 ] && threads_text="1 thread"
    echo "== $threads_text: a warm-up each, then $runs paired runs" >&2
    for tool in raw "${tools[@]}"; do timed "$tool" "$t" check; done
    for _ in $(seq "$runs"); do
        # Each tool right after a raw transfer: the machine drifts, so the
        # ratio is taken run by run.
        for tool in "${tools[@]}"; do
            timed raw "$t"
            tail -n 1 "$work/raw-$t.times" >>"$work/raw-before-$tool-$t.times"
            timed "$tool" "$t"
        done
    done
    row "raw transfer (curl, $connections)" raw "$t" >>"$table"
    [ -z "$have_wget2" ] || row "wget2 ($threads_text)" wget2 "$t" >>"$table"
    row "Quillkeep ($threads_text)" quillkeep "$t" >>"$table"
done

echo
echo "$posts articles, $(wc -l <"$work/site/manifest.txt") files, $(du -sm "$work/site/www" | cut -f1) MB; medians of $runs runs"
echo "$("$quillkeep" --version), $(curl --version | head -n 1 | cut -d' ' -f1,2)${have_wget2:+, $(wget2 --version | head -n 1 | cut -d' ' -f2,3)}, $(nginx -v 2>&1 | cut -d' ' -f3)"
echo "$(nproc) cores, $(free -g | awk '/^Mem:/ { print $2 }') GB, Linux $(uname -r), $(date +%F)"
echo
cat "$table"
