#!/usr/bin/env python3
"""Write a generated blog for the mirroring benchmark.

    gen_blog.py --out DIR [--posts N] [--seed S]

DIR/www/blog/     the blog, to be served as /blog/: article pages of 20 to
                  40 KB, list pages, monthly archives, tag pages, a feed, style
                  sheets that import each other and name images, scripts, and
                  images of a few KB to tens of KB
DIR/manifest.txt  the address path of every file of the blog, one a line:
                  what a complete copy of http://HOST/blog/ has to fetch

Every file is linked from the blog, every link inside the blog leads to a file
that exists, and nothing a page needs lies outside it; the links out of the
blog (plain <a> only) name hosts under the reserved .example domain. The same
arguments always write the same bytes.
"""
import argparse
import os
import random
import shutil

POSTS_PER_LIST_PAGE = 20
GALLERY_SIZE = 30          # images shared by many articles
FIRST_YEAR, YEARS = 2014, 12
TAGS = ["kernel", "compilers", "networks", "databases", "hiking", "books", "photography",
        "cooking", "music", "travel", "tools", "letters"]
WORDS = ("a an the of to in on with from over under after before while because socket buffer "
         "thread queue server client packet mirror archive offline page link folder river "
         "mountain window evening morning coffee letter garden winter summer station train "
         "library notebook lantern harbour market village bridge compiler kernel module "
         "pointer memory cache signal timer little quiet bright heavy patient careful "
         "written read found lost kept carried opened closed measured counted").split()
HANZI = ("今天下午我们沿着河边走了很久，", "服务器又一次在半夜停了下来。", "这本书我读了三遍，每次都有新的体会。",
         "山上的雾气慢慢散开了。", "编译的时候出现了一个奇怪的警告，", "记得给重要的文件做备份。",
         "车站里人来人往，大家都很匆忙。", "晚饭后整理了一下旧照片。")
OUTSIDE = ["http://news.paper.example/story/", "https://wiki.encyclopedia.example/entry/",
           "http://friend.blogs.example/posts/", "https://code.forge.example/project/"]
IMAGE_KINDS = {"jpg": b"\xff\xd8\xff\xe0\x00\x10JFIF\x00", "png": b"\x89PNG\r\n\x1a\n",
               "gif": b"GIF89a"}


def rel(src_dir, target):
    """Relative link from a page in blog/src_dir to blog/target ("" for the blog's folder)."""
    depth = src_dir.count("/") + 1 if src_dir else 0
    return "../" * depth + target or "./"


class Blog:
    def __init__(self, posts, seed, www):
        self.count, self.seed, self.www = posts, seed, www
        self.paths = []                     # address paths, for the manifest
        self.months = []                    # "YYYY/MM" of every post, post 1 the oldest
        for i in range(posts):
            month = i * YEARS * 12 // posts
            self.months.append(f"{FIRST_YEAR + month // 12}/{month % 12 + 1:02d}")
        r = random.Random(seed)
        self.tags = [r.sample(TAGS, r.randint(1, 3)) for _ in range(posts)]
        self.titles = [self.title(r, n) for n in range(1, posts + 1)]
        self.list_pages = (posts + POSTS_PER_LIST_PAGE - 1) // POSTS_PER_LIST_PAGE
        self.gallery_used = set()

    # -- writing --------------------------------------------------------
    def write(self, target, data, address=None):
        if isinstance(data, str):
            data = data.encode("utf-8")
        path = os.path.join(self.www, "blog", target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.paths.append(address or "/blog/" + target)

    # -- names ----------------------------------------------------------
    def post_target(self, n):
        return f"{self.months[n - 1]}/entry-{n}.html"

    def archive_target(self, month):
        return f"archive/{month.replace('/', '-')}.html"

    @staticmethod
    def title(r, n):
        return f"{r.choice(HANZI)[:6]} {' '.join(r.choices(WORDS, k=3)).capitalize()} ({n})"

    # -- text -----------------------------------------------------------
    @staticmethod
    def prose(r, size):
        parts, length = [], 0
        while length < size:
            if r.random() < 0.3:
                s = r.choice(HANZI)
                length += 3 * len(s)
            else:
                s = " ".join(r.choices(WORDS, k=r.randint(8, 16))).capitalize() + ". "
                length += len(s)
            parts.append(s)
        return "".join(parts)

    def head(self, here, title):
        return f"""<!DOCTYPE html>
<html lang="en"><head>
<meta charset="utf-8">
<title>{title} | Field Notes</title>
<link rel="stylesheet" href="{rel(here, 'static/css/site.css')}">
<link rel="stylesheet" href="/blog/static/css/print.css" media="print">
<link rel="alternate" type="application/rss+xml" title="Field Notes" href="{rel(here, 'feed.xml')}">
<link rel="icon" href="{rel(here, 'favicon.ico')}">
<script src="{rel(here, 'static/js/vendor.js')}"></script>
<script src="/blog/static/js/site.js"></script>
</head>
<body>
<header><h1><a href="/blog/">Field Notes 田野笔记</a></h1>
<nav><a href="{rel(here, '')}">Home</a> <a href="{rel(here, 'archive/index.html')}">Archive</a> <a href="{rel(here, 'feed.xml')}">Feed</a></nav></header>
"""

    def foot(self, here):
        return f"""<footer><p>Written by the owner. <a href="mailto:owner@mail.example">Mail</a>
<a href="#top">Top</a></p></footer>
<script src="{rel(here, 'static/js/comments.js')}"></script>
<script src="/blog/static/js/counter.js"></script>
</body></html>
"""

    def image(self, r, target, size):
        kind = target.rsplit(".", 1)[1]
        magic = IMAGE_KINDS[kind]
        self.write(target, magic + r.randbytes(size - len(magic)))

    # -- parts of the blog ----------------------------------------------
    def assets(self):
        r = random.Random(f"{self.seed}/assets")
        for name in ["banner.jpg", "paper.png", "rule.gif", "quote.png", "print-banner.png"]:
            self.image(r, f"static/img/{name}", r.randint(3000, 40000))
        self.write("favicon.ico", b"\x00\x00\x01\x00" + r.randbytes(1400))
        filler = "".join(f".block-{k} {{ padding: {r.randint(0, 24)}px; color: #{r.randrange(1 << 24):06x}; }}\n"
                         for k in range(200))
        self.write("static/css/site.css",
                   '@import url("layout.css");\n'
                   "body { background: url(../img/paper.png); }\n"
                   "header { background: #224 url('../img/banner.jpg') no-repeat; }\n" + filler)
        self.write("static/css/layout.css",
                   "hr { background-image: url(/blog/static/img/rule.gif); }\n"
                   'blockquote { background: url("../img/quote.png") no-repeat; }\n' + filler[:3000])
        self.write("static/css/print.css",
                   '@import "layout.css";\nheader { background: url(../img/print-banner.png); }\n')
        for name, size in [("vendor.js", 50000), ("site.js", 9000), ("comments.js", 6000), ("counter.js", 1500)]:
            lines, length = [], 0
            while length < size:
                line = f"function {r.choice(WORDS)}{length}(x) {{ return x * {r.randint(2, 97)} + {r.randint(0, 9)}; }}\n"
                lines.append(line)
                length += len(line)
            self.write(f"static/js/{name}", "".join(lines))

    def link_to_post(self, r, here, n):
        """One of the forms a blog links an article with."""
        target = self.post_target(n)
        x = r.random()
        if x < 0.35:
            link = "/blog/" + target
        elif self.months[n - 1] == here:
            link = f"entry-{n}.html"
        else:
            link = rel(here, target)
        return link + ("#comments" if r.random() < 0.1 else "")

    def picture(self, r, n, k):
        """An image for article n: its own, or one of the shared gallery."""
        here = self.months[n - 1]
        if r.random() < 0.35:
            g = r.randrange(GALLERY_SIZE)
            target = f"media/gallery/picture-{g}.{'jpg' if g % 2 else 'png'}"
            if g not in self.gallery_used:          # written on first use: every file is linked
                self.gallery_used.add(g)
                self.image(random.Random(f"{self.seed}/gallery/{g}"), target, 8000 + 1500 * g)
        else:
            target = f"media/{here}/{n}-{k}.{r.choice(['jpg', 'jpg', 'png', 'gif'])}"
            self.image(r, target, int(r.triangular(3000, 70000, 15000)))
        return "/blog/" + target if r.random() < 0.4 else rel(here, target)

    def post(self, n):
        r = random.Random(f"{self.seed}/post/{n}")
        here = self.months[n - 1]
        out = [self.head(here, self.titles[n - 1]),
               f'<article><h2>{self.titles[n - 1]}</h2>\n<p class="meta">Filed under ']
        out += [f'<a href="{rel(here, f"tag/{t}.html")}">{t}</a> ' for t in self.tags[n - 1]]
        out.append(f'in <a href="{rel(here, self.archive_target(here))}">{here}</a></p>\n')
        pictures = [self.picture(r, n, k) for k in range(r.randint(1, 3))]
        links = []
        for _ in range(r.randint(15, 40)):
            x = r.random()
            if x < 0.75:
                links.append(self.link_to_post(r, here, r.randint(1, self.count)))
            elif x < 0.9:
                links.append(r.choice(OUTSIDE) + str(r.randint(1, 5000)))
            else:
                links.append(rel(here, f"tag/{r.choice(TAGS)}.html"))
        paragraph = (r.randint(20000, 40000) - 4000) // (len(links) + len(pictures) + 1)
        for link in links:
            out.append(f'<p>{self.prose(r, paragraph)} <a href="{link}">{r.choice(WORDS)}</a></p>\n')
        for src in pictures:
            out.append(f'<figure><img src="{src}" alt="" width="480"><figcaption>{self.prose(r, 60)}</figcaption></figure>\n'
                       f"<p>{self.prose(r, paragraph)}</p>\n")
        out.append(f"<blockquote>{self.prose(r, 300)}</blockquote>\n<hr>\n<p class=\"pager\">")
        if n > 1:
            out.append(f'<a rel="prev" href="{self.link_to_post(r, here, n - 1)}">Older</a> ')
        if n < self.count:
            out.append(f'<a rel="next" href="{self.link_to_post(r, here, n + 1)}">Newer</a>')
        out.append('</p></article>\n<aside><h3>Recent</h3><ul>\n')
        for m in range(self.count, max(0, self.count - 6), -1):
            out.append(f'<li><a href="{rel(here, self.post_target(m))}">{self.titles[m - 1]}</a></li>\n')
        out.append("</ul></aside>\n" + self.foot(here))
        self.write(self.post_target(n), "".join(out))

    def post_list(self, here, title, numbers, pager=""):
        out = [self.head(here, title), "<main>\n"]
        for n in numbers:
            out.append(f'<section><h2><a href="{rel(here, self.post_target(n))}">{self.titles[n - 1]}</a></h2>'
                       f"<p>{self.months[n - 1]}: {', '.join(self.tags[n - 1])}</p></section>\n")
        out.append(f"</main>\n{pager}{self.foot(here)}")
        return "".join(out)

    def list_page(self, p):
        """Page p of the newest-first list; page 1 is the blog's front page."""
        here = "" if p == 1 else "page"
        newest = self.count - (p - 1) * POSTS_PER_LIST_PAGE
        numbers = range(newest, max(0, newest - POSTS_PER_LIST_PAGE), -1)

        def page_link(q):
            return rel(here, "") if q == 1 else rel(here, f"page/{q}.html")
        shown = sorted({1, p - 1, p + 1, self.list_pages} & set(range(1, self.list_pages + 1)) - {p})
        pager = '<p class="pager">' + " ".join(f'<a href="{page_link(q)}">{q}</a>' for q in shown) + "</p>\n"
        page = self.post_list(here, f"Page {p}", numbers, pager)
        if p == 1:
            self.write("index.html", page, "/blog/")
        else:
            self.write(f"page/{p}.html", page)

    def archives(self):
        by_month, by_tag = {}, {}
        for n in range(1, self.count + 1):
            by_month.setdefault(self.months[n - 1], []).append(n)
            for t in self.tags[n - 1]:
                by_tag.setdefault(t, []).append(n)
        for month, numbers in by_month.items():
            self.write(self.archive_target(month), self.post_list("archive", month, numbers))
        for tag in TAGS:
            self.write(f"tag/{tag}.html", self.post_list("tag", tag, by_tag.get(tag, [])))
        out = [self.head("archive", "Archive"), "<main><ul>\n"]
        out += [f'<li><a href="{month.replace("/", "-")}.html">{month}</a></li>\n' for month in by_month]
        out.append("</ul><p>")
        out += [f'<a href="../tag/{tag}.html">{tag}</a> ' for tag in TAGS]
        out.append("</p></main>\n" + self.foot("archive"))
        self.write("archive/index.html", "".join(out))

    def feed(self):
        items = "".join(f"<item><title>{self.titles[n - 1]}</title><link>/blog/{self.post_target(n)}</link></item>\n"
                        for n in range(self.count, max(0, self.count - 15), -1))
        self.write("feed.xml", '<?xml version="1.0" encoding="utf-8"?>\n<rss version="2.0"><channel>'
                   f"<title>Field Notes</title><link>/blog/</link>\n{items}</channel></rss>\n")

    def build(self):
        self.assets()
        for n in range(1, self.count + 1):
            self.post(n)
        for p in range(1, self.list_pages + 1):
            self.list_page(p)
        self.archives()
        self.feed()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="folder to write (its www/ and manifest.txt are replaced)")
    ap.add_argument("--posts", type=int, default=2000, help="number of articles (default 2000)")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    if args.posts < 2:
        ap.error("--posts must be at least 2")
    www = os.path.join(args.out, "www")
    shutil.rmtree(www, ignore_errors=True)
    blog = Blog(args.posts, args.seed, www)
    blog.build()
    with open(os.path.join(args.out, "manifest.txt"), "w") as f:
        f.write("".join(p + "\n" for p in sorted(blog.paths)))
    size = sum(os.path.getsize(os.path.join(d, name)) for d, _, names in os.walk(www) for name in names)
    print(f"{args.posts} articles: {len(blog.paths)} files, {size / 1e6:.0f} MB in {www}")


if __name__ == "__main__":
    main()
