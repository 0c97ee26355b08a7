// Typed readers of the render options: one value each, with the default the
// options take when the key is missing.
#ifndef QEL_BASE_OPTIONREADERS_H
#define QEL_BASE_OPTIONREADERS_H

#include "base/qelmscpp.h"
#include "base/renderoptionkeys.h"

namespace qel_base
{

// The image size as the options give it, unchecked: a caller that needs a
// usable size refuses one below 1 itself.
struct ImageSize
{
    QELMSInt width;
    QELMSInt height;
};

inline ImageSize ReadImageSize(const QELMS_Object& options)
{
    using namespace OptionKeys;
    return {options.TryGetInt(kOpt_Width, kDefaultWidth), options.TryGetInt(kOpt_Height, kDefaultHeight)};
}

} // namespace qel_base

#endif
