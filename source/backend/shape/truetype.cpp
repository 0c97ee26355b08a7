#include "backend/shape/truetype.h"

#include "base/fileinputoutput.h"
#include "qelmem.h"

namespace qel
{

void FreeFontInfo(FontFileInfo* info)
{
    while (info != nullptr)
    {
        FontFileInfo* next = info->Next;
        delete info->Stream;
        QEL_FREE(info);
        info = next;
    }
}

} // namespace qel
