#!/usr/bin/env python3
"""Quick check that a copy of the generated blog works offline.

    check_copy.py COPY_DIR MANIFEST SERVER

COPY_DIR is the folder a tool wrote, MANIFEST gen_blog.py's manifest.txt,
SERVER the address the blog was served from (http://127.0.0.1:PORT).

Counts the saved files against the manifest (a result page info.html at the
top is not counted), then follows every link of every saved page and style
sheet: a relative link must lead to a file of the copy; a root-relative link
("/blog/...") or one that still names SERVER does not work offline. Links to
other hosts, mail and script links stay as they are. Prints one line,
starting with "yes" or "no", and exits 0 or 1 with it.
"""
import os
import re
import sys
from urllib.parse import unquote, urlsplit

LINK = re.compile(rb"""\b(?:href|src)\s*=\s*["']([^"']*)["']|url\(\s*["']?([^"')\s]*)|@import\s+["']([^"']*)["']""")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    copy, manifest, server = sys.argv[1:]
    server_host = urlsplit(server).netloc
    with open(manifest, encoding="utf-8") as f:
        expected = sum(1 for line in f if line.strip())
    files = links = broken = on_server = 0
    for folder, _, names in os.walk(copy):
        for name in names:
            path = os.path.join(folder, name)
            if folder == copy and name == "info.html":
                continue
            files += 1
            if not name.endswith((".html", ".htm", ".css")):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for m in LINK.finditer(data):
                link = (m.group(1) or m.group(2) or m.group(3)).decode("utf-8", "replace")
                parts = urlsplit(link)
                if parts.scheme or parts.netloc:
                    on_server += parts.netloc == server_host
                    continue
                if not parts.path:          # "#top", "" and the like: the page itself
                    continue
                links += 1
                if parts.path.startswith("/"):
                    broken += 1
                elif not os.path.isfile(os.path.join(folder, unquote(parts.path))):
                    broken += 1
    ok = files >= expected and broken == 0 and on_server == 0
    print(f"{'yes' if ok else 'no'}: {files} of {expected} files, {broken} of {links} local links broken"
          f"{f', {on_server} left on the server' if on_server else ''}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
