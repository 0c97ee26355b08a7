// What the parser and render message handlers share: the progress keys and
// the writing of one message's texts into a scene's stream files.
#ifndef QEL_FRONTEND_STREAMFILES_H
#define QEL_FRONTEND_STREAMFILES_H

#include "base/qelmscpp.h"
#include "base/textstreambuffer.h"
#include "base/types.h"
#include "frontend/renderfrontend.h"

namespace qel_frontend
{

typedef void (*TextFunction)(const QELMS_Object&, qel_base::TextStreamBuffer*);

// The stream's own file and the all-stream file each get the texts.
inline void ToStreamFiles(const SceneData& sd, int stream, const QELMS_Object& obj, TextFunction first,
                          TextFunction second = nullptr)
{
    for (int slot : {stream, int(kStreamAll)})
    {
        qel_base::TextStreamBuffer* tsb = sd.streams[slot].get();
        if (tsb == nullptr)
            continue;
        first(obj, tsb);
        if (second != nullptr)
            second(obj, tsb);
    }
}

} // namespace qel_frontend

#endif
