#pragma once

#include <string>
#include <vector>

#include "providers/blog_provider.h"

namespace qk::providers {

// Finds the pages of a blog that no service recognises in what the site
// publishes about itself, and appends them to `articles` after what is there:
//   1. the sitemaps that its robots.txt names ("Sitemap:" lines),
//   2. "sitemap.xml", "sitemap_index.xml" and "wp-sitemap.xml" in the blog's
//      folder, when they exist,
//   3. the RSS and Atom feeds that the start page announces.
// Only sitemaps, sitemap indexes and feeds inside the blog's folder (the
// folder of `startPage`) are read, each once, gzip-compressed or not, nested
// indexes included; at most `maxListPages` of them, each at most
// `maxDocumentBytes` large. Every page address they list that lies inside
// the folder becomes an ArticleLink (its source: the list that named it), in
// document order, once, and none that `articles` already holds; at most
// `maxListedPages` of them.
//
// A list that is missing, malformed, too large or beyond the bounds ends with
// a note (EnumerationOptions::note) and the reading goes on with the next;
// the names guessed in step 2 are passed over without a note when the server
// has no such file. Throws only DownloadAborted, when the run is stopped.
void appendListedPages(const std::wstring& startPage, std::vector<ArticleLink>& articles,
                       const EnumerationOptions& options);

}  // namespace qk::providers
