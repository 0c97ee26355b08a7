/*
 * Supplies the default platform services, such as streams and temporary files, and records the
 * current platform object in a static pointer that construction sets and destruction clears.
 */
#include "base/platformbase.h"

#include <unistd.h>

#include <string>

#include "base/fileinputoutput.h"
#include "base/tempfolder.h"
#include "base/unicode.h"

namespace qel_base
{

PlatformBase* PlatformBase::self = nullptr;

PlatformBase::PlatformBase()
{
    // A later instance replaces an earlier one here, and destroying either clears the pointer.
    self = this;
}

PlatformBase::~PlatformBase()
{
    self = nullptr;
}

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
    UCS2String wide;
    UTF8toUCS2(TemporaryFolder(), wide); // the folder is valid UTF-8
    return wide;
}

UCS2String DefaultPlatformBase::CreateTemporaryFile()
{
    return MakeTemporaryFileName("qeltemp");
}

void DefaultPlatformBase::DeleteTemporaryFile(const UCS2String& filename)
{
    // An embedded NUL would end the C string early, and unlink would then act on a different,
    // shorter name.
    if (filename.empty() || filename.find(u'\0') != UCS2String::npos)
        return;
    (void)::unlink(UCS2toUTF8(filename).c_str());
}

bool DefaultPlatformBase::ReadFileFromURL(OStream*, const UCS2String&, const UCS2String&)
{
    return false;
}

} // namespace qel_base
