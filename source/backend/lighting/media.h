// One participating medium. Holds for now nothing but its release; the
// medium's settings join it with the lighting code.
#ifndef QEL_BACKEND_LIGHTING_MEDIA_H
#define QEL_BACKEND_LIGHTING_MEDIA_H

namespace qel
{

class Media
{
public:
    Media() = default;
    ~Media() = default;
};

} // namespace qel

#endif
