#!/usr/bin/env bash
# Whole copies by two builds, compared file by file: the generated blog of
# ../shared/bench (gen_site.py) served by nginx, copied with 1 thread under
# every layout by each binary; info.html (dates) is left out.
#
#   bench/compare_copies.sh SITE_DIR OLD_QUILLKEEP NEW_QUILLKEEP [PORT]
#
# Exits 0 when every layout gives the same files with the same bytes.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,8p' "$0"; exit 2; }
site=$1 old=$2 new=$3 port=${4:-8933}
here=$(cd "$(dirname "$0")" && pwd)
shared=$here/../../shared/bench
work=$(mktemp -d -t qk-compare.XXXXXX)
pid=$(sh "$shared/serve.sh" "$site" "$port")
trap 'sh "$shared/stop.sh" "$pid"; rm -rf "$work"' EXIT
# nginx answers once it listens.
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done

status=0
for layout in 0 1 2 3; do
    for which in old new; do
        bin=$old; [ "$which" = new ] && bin=$new
        rm -rf "$work/$which"; mkdir -p "$work/$which"
        "$bin" backup "http://127.0.0.1:$port/blog/" "$work/$which" --threads 1 --layout "$layout" \
            --yes --quiet --proxy "" >/dev/null 2>&1 || true
        (cd "$work/$which"/*/ && find . -type f ! -name info.html | sort | xargs md5sum) >"$work/$which.sums"
    done
    if cmp -s "$work/old.sums" "$work/new.sums"; then
        echo "layout $layout: same ($(wc -l <"$work/new.sums") files)"
    else
        echo "layout $layout: different"; diff "$work/old.sums" "$work/new.sums" | head -5; status=1
    fi
done
exit $status
