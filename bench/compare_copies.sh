#!/usr/bin/env bash
# Whole copies by two builds, compared file by file: a generated blog
# (bench/gen_blog.py's --out folder, or any folder with www/blog/) served by
# nginx, copied with 1 thread under every layout by each binary; info.html
# (dates) is left out.
#
#   bench/compare_copies.sh SITE_DIR OLD_QUILLKEEP NEW_QUILLKEEP [PORT]
#
# Exits 0 when every layout gives the same files with the same bytes.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,8p' "$0"; exit 2; }
site=$1 old=$2 new=$3 port=${4:-8933}
here=$(cd "$(dirname "$0")" && pwd)
site=$(cd "$site" && pwd)
work=$(mktemp -d -t qk-compare.XXXXXX)
chmod 755 "$work"   # nginx's workers run as another user
. "$here/serve_blog.sh"
trap 'stop_blog_server; rm -rf "$work"' EXIT
serve_blog "$site/www" "$port" "$work/nginx"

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
