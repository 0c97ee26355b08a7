// The system's file types and the extensions of each.
#ifndef QEL_BACKEND_SUPPORT_FILEUTIL_H
#define QEL_BACKEND_SUPPORT_FILEUTIL_H

#include "base/types.h"

namespace qel
{

constexpr unsigned kQelFileTypeCount = 24;
constexpr unsigned kQelFileTypeExtensions = 4;

// Indexed by file-type number; each row lists up to four extensions with
// their leading dot, empty where a type has fewer.
extern const qel_base::UCS2* const gQEL_File_Extensions[kQelFileTypeCount][kQelFileTypeExtensions];

} // namespace qel

#endif
