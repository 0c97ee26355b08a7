// The fog, rainbow and sky-sphere records of a scene. Hold for now only
// their list links and their release; their settings join them with the
// ray-tracing core.
#ifndef QEL_BACKEND_SCENE_ATMOSPHERE_H
#define QEL_BACKEND_SCENE_ATMOSPHERE_H

namespace qel
{

struct Fog_Struct
{
    Fog_Struct* Next = nullptr;
};

struct Rainbow_Struct
{
    Rainbow_Struct* Next = nullptr;
};

struct Skysphere_Struct
{
};

// Each frees one record (null allowed) and does not follow the next link.
inline void Destroy_Fog(Fog_Struct* fog)
{
    delete fog;
}
inline void Destroy_Rainbow(Rainbow_Struct* rainbow)
{
    delete rainbow;
}
inline void Destroy_Skysphere(Skysphere_Struct* skysphere)
{
    delete skysphere;
}

} // namespace qel

#endif
