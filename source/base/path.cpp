/*
 * Keeps a path as separate volume, folder list and file name, and joins them again on request.
 * Whole path strings pass through ParsePathString, which leaves the splitting to
 * vovParsePathString; the setters bypass it and store their text as one part. Byte strings are
 * widened to 16-bit units first, so all parts are stored in one form.
 */
#include "base/path.h"

#include "base/errors.h"
#include "base/platform.h"
#include "base/qelmscpp.h"

namespace qel_base
{

namespace
{

// A null pointer counts as empty text, since constructing a string from null is undefined.
UCS2String FromUnits(const UCS2* p)
{
    return p != nullptr ? UCS2String(p) : UCS2String();
}

} // namespace

Path::Path() {}

Path::Path(const char* p, Encoding e)
{
    ParsePathString(e == URL ? URLToUCS2String(p) : QELMS_ASCIItoUCS2String(p));
}

Path::Path(const std::string& p, Encoding e)
{
    ParsePathString(e == URL ? URLToUCS2String(p) : QELMS_ASCIItoUCS2String(p));
}

Path::Path(const UCS2* p)
{
    ParsePathString(FromUnits(p));
}

Path::Path(const UCS2String& p)
{
    ParsePathString(p);
}

Path::Path(const Path& p) : volume(p.volume), folders(p.folders), file(p.file) {}

// The file of p1 and the volume of p2 are dropped: volume "/", folder "a", file "x" joined with
// folder "b", file "y" gives "/a/b/y".
Path::Path(const Path& p1, const Path& p2) : volume(p1.volume), folders(p1.folders), file(p2.file)
{
    folders.insert(folders.end(), p2.folders.begin(), p2.folders.end());
}

Path::~Path() {}

Path& Path::operator=(const Path& p)
{
    if (this != &p)
    {
        volume = p.volume;
        folders = p.folders;
        file = p.file;
    }
    return *this;
}

bool Path::operator==(const Path& p) const
{
    // Parts are compared, not the joined text: one folder "a/b" differs from the two folders "a"
    // and "b".
    return volume == p.volume && folders == p.folders && file == p.file;
}

bool Path::operator!=(const Path& p) const
{
    return !(*this == p);
}

UCS2String Path::operator()() const
{
    // No separator is added after the volume, so it must bring its own: "/" with folders "a" and
    // "b" and file "c" gives "/a/b/c".
    UCS2String p(volume);
    for (const UCS2String& f : folders)
    {
        p += f;
        p += u'/';
    }
    p += file;
    return p;
}

UCS2String Path::GetFolder() const
{
    return folders.empty() ? UCS2String() : folders.back();
}

void Path::SetVolume(const char* p)
{
    volume = QELMS_ASCIItoUCS2String(p);
}

void Path::SetVolume(const std::string& p)
{
    volume = QELMS_ASCIItoUCS2String(p);
}

void Path::SetVolume(const UCS2* p)
{
    volume = FromUnits(p);
}

void Path::SetVolume(const UCS2String& p)
{
    volume = p;
}

void Path::AppendFolder(const char* p)
{
    folders.push_back(QELMS_ASCIItoUCS2String(p));
}

void Path::AppendFolder(const std::string& p)
{
    folders.push_back(QELMS_ASCIItoUCS2String(p));
}

void Path::AppendFolder(const UCS2* p)
{
    folders.push_back(FromUnits(p));
}

void Path::AppendFolder(const UCS2String& p)
{
    folders.push_back(p);
}

void Path::SetFile(const char* p)
{
    file = QELMS_ASCIItoUCS2String(p);
}

void Path::SetFile(const std::string& p)
{
    file = QELMS_ASCIItoUCS2String(p);
}

void Path::SetFile(const UCS2* p)
{
    file = FromUnits(p);
}

void Path::SetFile(const UCS2String& p)
{
    file = p;
}

void Path::RemoveFolder()
{
    if (!folders.empty())
        folders.pop_back();
}

void Path::RemoveAllFolders()
{
    folders.clear();
}

void Path::Clear()
{
    volume.clear();
    folders.clear();
    file.clear();
}

bool Path::Empty() const
{
    return volume.empty() && folders.empty() && file.empty();
}

UCS2String Path::URLToUCS2String(const char* p)
{
    return QELMS_ASCIItoUCS2String(p);
}

UCS2String Path::URLToUCS2String(const std::string& p)
{
    return QELMS_ASCIItoUCS2String(p);
}

void Path::ParsePathString(const UCS2String& p)
{
    // The splitter fills locals, and the members are swapped in only on success, so a rejected
    // string leaves the path as it was. The list must start empty because the splitter appends to
    // it.
    UCS2String v;
    std::list<UCS2String> d;
    UCS2String f;
    if (!vovParsePathString(p, v, d, f))
        throw Exception("ParsePathString", __FILE__, __LINE__, "Invalid path.");
    volume.swap(v);
    folders.swap(d);
    file.swap(f);
}

} // namespace qel_base
