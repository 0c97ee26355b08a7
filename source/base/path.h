// A file path as 16-bit parts: volume ("" for a relative path, "/" for an
// absolute one), a list of folders and a file name.
#ifndef QEL_BASE_PATH_H
#define QEL_BASE_PATH_H

#include <list>
#include <string>

#include "base/types.h"

namespace qel_base
{

class Path
{
public:
    // How a byte string is read. Both widen each byte to one 16-bit unit;
    // URL form performs no %-decoding.
    enum Encoding
    {
        ASCII,
        URL
    };

    Path();
    Path(const char* p, Encoding e = ASCII);
    Path(const std::string& p, Encoding e = ASCII);
    Path(const UCS2* p);
    Path(const UCS2String& p);
    Path(const Path& p);
    // The volume and folders of p1, then the folders and the file of p2.
    Path(const Path& p1, const Path& p2);
    ~Path();

    Path& operator=(const Path& p);

    // Volume, folders exactly (case-sensitive), file.
    bool operator==(const Path& p) const;
    bool operator!=(const Path& p) const;

    // The volume, each folder followed by '/', then the file.
    UCS2String operator()() const;

    bool HasVolume() const { return !volume.empty(); }
    UCS2String GetVolume() const { return volume; }
    // The last folder; empty when there is none.
    UCS2String GetFolder() const;
    std::list<UCS2String> GetAllFolders() const { return folders; }
    UCS2String GetFile() const { return file; }

    // These store the text unchanged, without splitting it.
    void SetVolume(const char* p);
    void SetVolume(const std::string& p);
    void SetVolume(const UCS2* p);
    void SetVolume(const UCS2String& p);
    void AppendFolder(const char* p);
    void AppendFolder(const std::string& p);
    void AppendFolder(const UCS2* p);
    void AppendFolder(const UCS2String& p);
    void SetFile(const char* p);
    void SetFile(const std::string& p);
    void SetFile(const UCS2* p);
    void SetFile(const UCS2String& p);

    // Removes the last folder; nothing without one.
    void RemoveFolder();
    void RemoveAllFolders();
    void Clear();

    bool Empty() const;

    static UCS2String URLToUCS2String(const char* p);
    static UCS2String URLToUCS2String(const std::string& p);

private:
    UCS2String volume;
    std::list<UCS2String> folders;
    UCS2String file;

    // Replaces all three parts with the split string; raises "Invalid path."
    // when the platform's splitter rejects it.
    void ParsePathString(const UCS2String& p);
};

} // namespace qel_base

#endif
