// A private temporary folder for one test, removed with everything in it.
#ifndef QEL_TESTS_TESTSUPPORT_TEMPDIR_H
#define QEL_TESTS_TESTSUPPORT_TEMPDIR_H

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace qel_test
{

// The constructor has mkdtemp create a uniquely named folder and keeps its path, the helpers build
// and open names below that path, and the destructor deletes the whole tree. Copying is disabled
// because two owners of one path would each delete it.
class TempDir
{
public:
    explicit TempDir(const std::string& prefix = "qeltest")
    {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset, so the folder never lands in the root by accident.
        std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        // "/var/tmp//" becomes "/var/tmp"; the size check keeps a lone "/" from being emptied.
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        std::string pattern = base + "/" + prefix + "XXXXXX";
        // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder in " + base);
        dir = buf.data();
    }

    ~TempDir()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would terminate the program.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return dir; }
    std::string At(const std::string& name) const { return dir + "/" + name; }

    // Writes bytes as the whole file; false when that fails.
    bool Write(const std::string& name, const std::string& bytes) const
    {
        std::FILE* f = std::fopen(At(name).c_str(), "wb");
        if (f == nullptr)
            return false;
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // Closing comes first so that the file is closed even after a short write; its result
        // counts because buffered bytes may fail only then.
        return std::fclose(f) == 0 && ok;
    }

    // The whole file, or "<missing>" when it cannot be opened.
    std::string Read(const std::string& name) const
    {
        std::FILE* f = std::fopen(At(name).c_str(), "rb");
        if (f == nullptr)
            return "<missing>";
        std::string out;
        // An int keeps EOF distinct from the byte 0xFF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            out.push_back(char(c));
        std::fclose(f);
        return out;
    }

private:
    std::string dir;
};

} // namespace qel_test

#endif
