#include "base/tempfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/unicode.h"

namespace qel_base
{

std::string TemporaryFolder()
{
    const char* env = std::getenv("TMPDIR");
    std::string folder = (env != nullptr && *env != '\0' && IsValidUTF8(env)) ? std::string(env) : "/tmp";
    while (!folder.empty() && folder.back() == '/')
        folder.pop_back();
    return folder + "/";
}

int MakeTemporaryFile(const std::string& prefix, std::string& name)
{
    name = TemporaryFolder() + prefix + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
    {
        name.clear();
        return -1;
    }
    // mkstemp asks for 0600; a umask may have taken bits away.
    (void)::fchmod(fd, S_IRUSR | S_IWUSR);
    return fd;
}

UCS2String MakeTemporaryFileName(const std::string& prefix)
{
    std::string name;
    const int fd = MakeTemporaryFile(prefix, name);
    if (fd < 0)
        return UCS2String();
    ::close(fd);
    // The folder is valid UTF-8 and the rest of the name ASCII unless the
    // prefix is not: a name that cannot travel is removed again.
    UCS2String wide;
    if (!UTF8toUCS2(name, wide))
    {
        (void)::unlink(name.c_str());
        wide.clear();
    }
    return wide;
}

} // namespace qel_base
