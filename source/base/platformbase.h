// The process-wide platform services: stream creation and temporary files.
// Exactly one instance is installed at a time, reached through
// PlatformBase::self; constructing an instance installs it and destroying
// any instance uninstalls whatever is installed. Install before other
// threads start.
#ifndef QEL_BASE_PLATFORMBASE_H
#define QEL_BASE_PLATFORMBASE_H

#include "base/types.h"

namespace qel_base
{

class IStream;
class OStream;

class PlatformBase
{
public:
    PlatformBase();
    virtual ~PlatformBase();

    PlatformBase(const PlatformBase&) = delete;
    PlatformBase& operator=(const PlatformBase&) = delete;

    // A new, unopened stream of the file type, owned by the caller; or null.
    virtual IStream* CreateIStream(unsigned int type) = 0;
    virtual OStream* CreateOStream(unsigned int type) = 0;

    // The folder for temporary files.
    virtual UCS2String GetTemporaryPath() = 0;
    // The name of a file the caller may write, overwrite and later delete
    // for private scratch data. No failure is reported: the caller finds out
    // when it opens the file.
    virtual UCS2String CreateTemporaryFile() = 0;
    // Removes a file named by CreateTemporaryFile; failures are ignored.
    virtual void DeleteTemporaryFile(const UCS2String& filename) = 0;
    // Copies the resource at url into file; true on success.
    virtual bool ReadFileFromURL(OStream* file, const UCS2String& url,
                                 const UCS2String& referrer = UCS2String()) = 0;

    static PlatformBase* self;

    static PlatformBase* GetInstance() { return self; }
};

// Plain file streams, and temporary files made by MakeTemporaryFile
// (base/tempfolder.h). Fetches nothing from URLs.
class DefaultPlatformBase : public PlatformBase
{
public:
    DefaultPlatformBase();
    ~DefaultPlatformBase() override;

    IStream* CreateIStream(unsigned int type) override;
    OStream* CreateOStream(unsigned int type) override;
    // TemporaryFolder(): the folder followed by one '/'.
    UCS2String GetTemporaryPath() override;
    // Creates the file empty ("qeltemp" and six unique characters) and
    // returns its full name; empty when no file could be created.
    UCS2String CreateTemporaryFile() override;
    void DeleteTemporaryFile(const UCS2String& filename) override;
    bool ReadFileFromURL(OStream* file, const UCS2String& url,
                         const UCS2String& referrer = UCS2String()) override;
};

} // namespace qel_base

#endif
