#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qk {

// Paths are wide texts; "/" separates, "\" is accepted on reading.
std::filesystem::path toFsPath(std::wstring_view path);
std::wstring fromFsPath(const std::filesystem::path& path);

// Joins two path parts with exactly one separator.
std::wstring pathCombine(std::wstring_view a, std::wstring_view b);
// The part before the last "/" or "\"; a bare file name gives "".
std::wstring getDirectoryName(std::wstring_view path);
// True when `path` is `folder` followed by a separator and a relative part
// none of whose pieces (split at "/" and at "\") is "..": the path cannot
// lead out of the folder, whichever of the two a later step takes for a
// separator. Lexical: links are not followed.
bool isInsideFolder(std::wstring_view folder, std::wstring_view path);
// A non-empty text without NUL that names a place on this system.
bool isValidPath(std::wstring_view path);

bool fileExists(std::wstring_view path);
bool directoryExists(std::wstring_view path);
// Creates every missing level; throws IOException on failure.
void createDirectories(std::wstring_view path);
// Removes a file (not a folder); throws IOException on failure.
void removeFile(std::wstring_view path);
// Creates or replaces the file at `path` with `bytes`. Throws IOException with
// the system's reason; what was written before a failure stays.
void writeFileBytes(std::wstring_view path, std::string_view bytes);

// A file written piece by piece: created or emptied on construction (a new
// one with `mode`, less the umask), closed by close() or, quietly, by the
// destructor. Each piece goes to the system as it is, without a buffer.
// Throws IOException as writeFileBytes does.
class FileWriter {
public:
    explicit FileWriter(std::wstring_view path, unsigned mode = 0644);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void write(std::string_view bytes);
    // Closes the file and reports what the destructor would keep quiet.
    void close();

private:
    std::wstring m_path;
    int m_fd = -1;
};

// Folder of the running executable.
std::wstring executableDirectory();
// The system's temporary folder.
std::wstring tempDirectory();

// Full date and time text of now, e.g. "2026年12月12日 15:45:13".
std::wstring currentDateTimeText();

}  // namespace qk
