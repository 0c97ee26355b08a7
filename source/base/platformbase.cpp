#include "base/platformbase.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fileinputoutput.h"

namespace qel_base
{

PlatformBase* PlatformBase::self = nullptr;

PlatformBase::PlatformBase()
{
    self = this;
}

PlatformBase::~PlatformBase()
{
    self = nullptr;
}

namespace
{

// The temporary folder as bytes, without trailing '/' (so "/" becomes "").
// $TMPDIR when it is set, not empty and readable as UTF-8; /tmp otherwise.
std::string TemporaryFolder()
{
    std::string dir("/tmp");
    const char* env = std::getenv("TMPDIR");
    if (env != nullptr && *env != '\0')
    {
        UCS2String probe;
        if (UTF8toUCS2(env, probe))
            dir = env;
    }
    while (!dir.empty() && dir.back() == '/')
        dir.pop_back();
    return dir;
}

UCS2String Widen(const std::string& bytes)
{
    UCS2String out;
    UTF8toUCS2(bytes, out); // the folder was checked as UTF-8
    return out;
}

} // namespace

DefaultPlatformBase::DefaultPlatformBase() {}

DefaultPlatformBase::~DefaultPlatformBase() {}

IStream* DefaultPlatformBase::CreateIStream(unsigned int type)
{
    return new IStream(type);
}

OStream* DefaultPlatformBase::CreateOStream(unsigned int type)
{
    return new OStream(type);
}

UCS2String DefaultPlatformBase::GetTemporaryPath()
{
    return Widen(TemporaryFolder() + "/");
}

UCS2String DefaultPlatformBase::CreateTemporaryFile()
{
    const std::string name = TemporaryFolder() + "/qeltempXXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    const int fd = ::mkstemp(buf.data());
    if (fd < 0)
        return UCS2String();
    ::close(fd);
    return Widen(std::string(buf.data()));
}

void DefaultPlatformBase::DeleteTemporaryFile(const UCS2String& filename)
{
    if (filename.empty() || filename.find(u'\0') != UCS2String::npos)
        return;
    (void)::unlink(UCS2toUTF8(filename).c_str());
}

bool DefaultPlatformBase::ReadFileFromURL(OStream*, const UCS2String&, const UCS2String&)
{
    return false;
}

} // namespace qel_base
