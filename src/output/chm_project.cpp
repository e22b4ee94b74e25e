#include "output/chm_project.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "output/result_page.h"
#include "platform/exception.h"
#include "platform/files.h"
#include "platform/text.h"

namespace qk::output {

namespace {

// Code page 936, the one readers pick for a project in Chinese (PRC).
constexpr const char* ChmCharset = "GBK";

class Converter {
public:
    Converter() : m_cd(iconv_open(ChmCharset, "WCHAR_T")) {
        if (m_cd == reinterpret_cast<iconv_t>(-1)) {
            throw Exception(ErrorKind::System, errno, L"无法转换 CHM 工程文件的编码", errnoText(errno));
        }
    }
    ~Converter() { iconv_close(m_cd); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    std::string convert(std::wstring_view text) {
        std::string out;
        char buffer[256];
        auto* in = const_cast<char*>(reinterpret_cast<const char*>(text.data()));
        std::size_t inLeft = text.size() * sizeof(wchar_t);
        while (inLeft > 0) {
            char* outPtr = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t result = iconv(m_cd, &in, &inLeft, &outPtr, &outLeft);
            out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
            if (result == static_cast<std::size_t>(-1) && errno != E2BIG) {
                // A character the code page lacks (or a stray surrogate): one "?" for it.
                out += '?';
                in += sizeof(wchar_t);
                inLeft -= sizeof(wchar_t);
                iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return out;
    }

private:
    iconv_t m_cd;
};

struct ProjectNames {
    std::wstring chm, project, contents, index;
};

ProjectNames projectNames(const RunResult& run) {
    return {run.siteName + L".chm", run.siteName + L".hhp", run.siteName + L".hhc", run.siteName + L".hhk"};
}

// A line of a project file: tabs, the bytes, a line feed.
void line(std::string& out, int tabs, std::string_view bytes) {
    out.append(static_cast<std::size_t>(tabs), '\t');
    out += bytes;
    out += '\n';
}

std::string fileName(std::wstring_view name) { return toUtf8(name); }

bool isRegularFile(const std::wstring& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(toFsPath(path), ec);
}

// The sitemap holds each value between double quotes; a quote inside a link
// name is written as an apostrophe, as the link step does for saved pages.
std::wstring sitemapValue(std::wstring_view text) {
    std::wstring out(text);
    for (auto& c : out) {
        if (c == L'"') c = L'\'';
    }
    return out;
}

void sitemapEntry(std::string& out, const std::string& name, const std::string& local) {
    line(out, 2, "<LI> <OBJECT type=\"text/sitemap\">");
    line(out, 3, "<param name=\"Name\" value=\"" + name + "\">");
    line(out, 3, "<param name=\"Local\" value=\"" + local + "\">");
    line(out, 3, "</OBJECT>");
    line(out, 2, "</LI>");
}

std::string sitemapText(const RunResult& run, const std::function<std::string(std::wstring_view)>& encodeName) {
    std::string out;
    line(out, 0, "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">");
    line(out, 0, "<HTML>");
    line(out, 0, "<HEAD>");
    line(out, 0, "<meta name=\"GENERATOR\" content=\"Microsoft&reg; HTML Help Workshop 4.1\">");
    line(out, 0, "<!-- Sitemap 1.0 -->");
    line(out, 0, "</HEAD>");
    line(out, 0, "<BODY>");
    line(out, 1, "<UL>");
    // "Local" names a file of the project as it lies on disk, not a link: the
    // compiler ties each entry to the stored file of exactly that name, and a
    // percent-encoded one would point at a topic that is not in the CHM.
    sitemapEntry(out, encodeName(L"Quillkeep结果"), fileName(ResultPageFileName));
    for (const auto& page : run.savedPages) {
        sitemapEntry(out, encodeName(sitemapValue(page.name)), fileName(sitemapValue(page.localPath)));
    }
    line(out, 1, "</UL>");
    line(out, 0, "</BODY>");
    out += "</HTML>";
    return out;
}

}  // namespace

std::string toChmAnsiText(std::wstring_view text) {
    return Converter().convert(text);
}

std::string chmProjectText(const RunResult& run) {
    Converter gbk;
    const auto names = projectNames(run);
    const std::string title = gbk.convert(run.siteName);
    std::string out;
    line(out, 0, "[OPTIONS]");
    line(out, 1, "Auto Index=Yes");
    line(out, 1, "Binary TOC=Yes");
    line(out, 1, "Compatibility=1.1 or later");
    line(out, 1, "Compiled file=" + fileName(names.chm));
    line(out, 1, "Contents file=" + fileName(names.contents));
    line(out, 1, "Default Font=" + gbk.convert(L"宋体") + ",10,134");
    line(out, 1, "Default Window=Main");
    line(out, 1, "Default topic=" + fileName(ResultPageFileName));
    line(out, 1, "Display compile progress=Yes");
    // chmcmd's full-text indexer crashes when no page title yields a search
    // word (titles all Chinese, say); the result page's title "Quillkeep结果"
    // always gives it one.
    line(out, 1, "Full-text search=Yes");
    line(out, 1, "Index file=" + fileName(names.index));
    line(out, 1, "Language=0x804 Chinese (PRC)");
    line(out, 1, "Title=" + title);
    line(out, 0, "[WINDOWS]");
    line(out, 1, "Main=\"" + title + "\",\"" + fileName(names.contents) + "\",\"" + fileName(names.index) + "\",\"" +
                     fileName(ResultPageFileName) + "\",\"" + fileName(ResultPageFileName) +
                     "\",,,,,0x20520,220,0x300e,,,,,,,,0");
    line(out, 0, "[FILES]");
    // The compiler aborts on a file that is not there (a failed or never
    // fetched task) and stores a file named twice twice.
    std::set<std::wstring> listed;
    for (const auto& path : run.knownPaths) {
        if (!isRegularFile(pathCombine(run.outputFolder, path))) continue;
        if (!listed.insert(path).second) continue;
        line(out, 0, fileName(path));
    }
    return out;
}

std::string chmContentsText(const RunResult& run) {
    Converter gbk;
    return sitemapText(run, [&gbk](std::wstring_view name) { return gbk.convert(name); });
}

std::string chmIndexText(const RunResult& run) {
    return sitemapText(run, [](std::wstring_view name) {
        // The compiler turns 4-byte UTF-8 sequences into garbage; only the
        // Basic Multilingual Plane goes through.
        std::wstring bmp(name);
        for (auto& c : bmp) {
            if (static_cast<std::uint32_t>(c) > 0xFFFF) c = L'?';
        }
        return toUtf8(bmp);
    });
}

std::optional<ChmBuildRequest> writeChmProject(const RunResult& run, const OutputHooks& hooks) {
    hooks.status(L"正在生成 CHM 文件，请稍后...");
    if (run.savedPages.empty()) {
        hooks.status(L"无法创建 CHM 文件，没有任何文件被正确下载。");
        return std::nullopt;
    }
    const auto names = projectNames(run);
    ChmBuildRequest request{pathCombine(run.outputFolder, names.chm), pathCombine(run.outputFolder, names.project),
                            pathCombine(run.outputFolder, names.contents), pathCombine(run.outputFolder, names.index),
                            {}};
    try {
        if (!directoryExists(run.outputFolder)) createDirectories(run.outputFolder);
        writeFileBytes(request.projectPath, chmProjectText(run));
    } catch (const Exception& e) {
        hooks.message(e.message());
    }
    try {
        writeFileBytes(request.indexPath, chmIndexText(run));
        writeFileBytes(request.contentsPath, chmContentsText(run));
    } catch (const Exception& e) {
        hooks.message(e.message());
    }
    return request;
}

std::vector<std::wstring> downloadedFiles(const RunResult& run) {
    std::vector<std::wstring> paths;
    paths.reserve(run.knownPaths.size());
    for (const auto& path : run.knownPaths) paths.push_back(pathCombine(run.outputFolder, path));
    return paths;
}

void removeFiles(const std::vector<std::wstring>& paths, const OutputHooks& hooks) {
    for (const auto& path : paths) {
        if (!isRegularFile(path)) continue;  // never fetched, already gone, or a folder
        try {
            removeFile(path);
        } catch (const Exception& e) {
            hooks.message(L"删除文件出错。 " + e.message());
        }
    }
}

void removeDownloadedFiles(const RunResult& run, const OutputHooks& hooks) {
    removeFiles(downloadedFiles(run), hooks);
}

std::optional<ChmBuildRequest> writeRunOutput(const RunResult& run, const OutputHooks& hooks) {
    writeResultPage(run, hooks);
    std::optional<ChmBuildRequest> request;
    if (run.saveKinds & SAVE_CHM) request = writeChmProject(run, hooks);
    if (!(run.saveKinds & SAVE_HTML)) {
        if (request) {
            request->filesToRemove = downloadedFiles(run);
        } else {
            removeDownloadedFiles(run, hooks);
        }
    }
    return request;
}

}  // namespace qk::output
