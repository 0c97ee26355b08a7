// The camera record. Holds for now the position, the axes and the
// perspective projection of the default camera; the other projections and
// focal blur join it with the ray-tracing core.
#ifndef QEL_BACKEND_SCENE_CAMERA_H
#define QEL_BACKEND_SCENE_CAMERA_H

#include "backend/math/vector.h"

namespace qel
{

class Camera
{
public:
    enum ProjectionType
    {
        PERSPECTIVE_CAMERA = 1
    };

    // Perspective, at the origin, looking along +z with up +y, right 1.33
    // along x and an angle of 90.
    Camera()
        : Location(0.0, 0.0, 0.0), Direction(0.0, 0.0, 1.0), Up(0.0, 1.0, 0.0), Right(1.33, 0.0, 0.0),
          Sky(0.0, 1.0, 0.0), Look_At(0.0, 0.0, 1.0), Type(PERSPECTIVE_CAMERA), Angle(90.0)
    {
    }

    Vector3d Location;
    Vector3d Direction;
    Vector3d Up;
    Vector3d Right;
    Vector3d Sky;
    Vector3d Look_At;
    int Type;
    double Angle;
};

} // namespace qel

#endif
