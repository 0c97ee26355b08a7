// The session's platform base: plain file streams, and temporary files
// through the session. Constructing it installs it as the process's
// platform base; destroying it uninstalls it.
#ifndef VOV_VOVPLATFORMBASE_H
#define VOV_VOVPLATFORMBASE_H

#include "base/platformbase.h"
#include "base/types.h"

namespace vov
{

class vovSession;

class vovPlatformBase : public qel_base::PlatformBase
{
public:
    explicit vovPlatformBase(vovSession* session);
    ~vovPlatformBase() override;

    qel_base::IStream* CreateIStream(unsigned int type) override;
    qel_base::OStream* CreateOStream(unsigned int type) override;

    // Forwarded to the session's operations of the same names.
    qel_base::UCS2String GetTemporaryPath() override;
    qel_base::UCS2String CreateTemporaryFile() override;
    void DeleteTemporaryFile(const qel_base::UCS2String& filename) override;

    // Fetches nothing; false.
    bool ReadFileFromURL(qel_base::OStream* file, const qel_base::UCS2String& url,
                         const qel_base::UCS2String& referrer = qel_base::UCS2String()) override;

private:
    vovSession* m_Session;
};

} // namespace vov

#endif
