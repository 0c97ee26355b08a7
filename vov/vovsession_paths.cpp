// The session's I/O path lists.
#include "vov/vovsession.h"

namespace
{

using qel_base::UCS2String;

} // namespace

namespace vov
{

// ---------------------------------------------------------------------------
// I/O path lists

void vovSession::ClearPaths()
{
    m_ReadPaths.clear();
    m_WritePaths.clear();
    m_ExcludedPaths.clear();
}

void vovSession::AddReadPath(const qel_base::Path& path, bool recursive)
{
    // Nothing is filtered or merged, so adding the same path twice gives two entries.
    m_ReadPaths.emplace_back(path, recursive);
}

void vovSession::AddReadPath(const UCS2String& path, bool recursive)
{
    AddReadPath(qel_base::Path(path), recursive);
}

void vovSession::AddReadPath(const std::string& path, bool recursive)
{
    // Passes through the UCS2String overload, which builds a Path and calls the Path overload, so
    // the three forms end in the same emplace_back.
    AddReadPath(QELMS_ASCIItoUCS2String(path), recursive);
}

void vovSession::AddReadPath(const IOPath& path)
{
    m_ReadPaths.push_back(path);
}

void vovSession::AddWritePath(const qel_base::Path& path, bool recursive)
{
    // The lists are independent: a path added here does not enter m_ReadPaths.
    m_WritePaths.emplace_back(path, recursive);
}

void vovSession::AddWritePath(const UCS2String& path, bool recursive)
{
    AddWritePath(qel_base::Path(path), recursive);
}

void vovSession::AddWritePath(const std::string& path, bool recursive)
{
    AddWritePath(QELMS_ASCIItoUCS2String(path), recursive);
}

void vovSession::AddWritePath(const IOPath& path)
{
    m_WritePaths.push_back(path);
}

void vovSession::AddExcludedPath(const qel_base::Path& path, bool recursive)
{
    m_ExcludedPaths.emplace_back(path, recursive);
}

void vovSession::AddExcludedPath(const UCS2String& path, bool recursive)
{
    AddExcludedPath(qel_base::Path(path), recursive);
}

void vovSession::AddExcludedPath(const std::string& path, bool recursive)
{
    AddExcludedPath(QELMS_ASCIItoUCS2String(path), recursive);
}

void vovSession::AddExcludedPath(const IOPath& path)
{
    m_ExcludedPaths.push_back(path);
}

// The reference shows later changes to the list, and an add or ClearPaths can invalidate
// references to its elements.
const std::vector<IOPath>& vovSession::GetReadPaths() const
{
    return m_ReadPaths;
}

// Chosen when the session is not const. The caller gets a copy, which later adds or ClearPaths
// leave unchanged.
std::vector<IOPath> vovSession::GetReadPaths()
{
    return m_ReadPaths;
}

const std::vector<IOPath>& vovSession::GetWritePaths() const
{
    return m_WritePaths;
}

std::vector<IOPath> vovSession::GetWritePaths()
{
    return m_WritePaths;
}

// There is only this const form, so a session that is not const gives a reference too, unlike with
// the two getters above.
const std::vector<IOPath>& vovSession::GetExcludedPaths() const
{
    return m_ExcludedPaths;
}

} // namespace vov
