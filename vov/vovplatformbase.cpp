/*
 * Hands out plain file streams and passes temporary-file work on to the session, whose pointer is
 * kept but not owned, so the session must outlive this object.
 */
#include "vov/vovplatformbase.h"

#include "base/fileinputoutput.h"
#include "vov/vovsession.h"

namespace vov
{

vovPlatformBase::vovPlatformBase(vovSession* session) : m_Session(session) {}

vovPlatformBase::~vovPlatformBase() {}

qel_base::IStream* vovPlatformBase::CreateIStream(unsigned int type)
{
    // Allocated with new and handed over as a raw pointer; nothing here keeps or frees it.
    return new qel_base::IStream(type);
}

qel_base::OStream* vovPlatformBase::CreateOStream(unsigned int type)
{
    return new qel_base::OStream(type);
}

qel_base::UCS2String vovPlatformBase::GetTemporaryPath()
{
    return m_Session->GetTemporaryPath();
}

qel_base::UCS2String vovPlatformBase::CreateTemporaryFile()
{
    return m_Session->CreateTemporaryFile();
}

void vovPlatformBase::DeleteTemporaryFile(const qel_base::UCS2String& filename)
{
    m_Session->DeleteTemporaryFile(filename);
}

bool vovPlatformBase::ReadFileFromURL(qel_base::OStream*, const qel_base::UCS2String&,
                                      const qel_base::UCS2String&)
{
    return false;
}

} // namespace vov
