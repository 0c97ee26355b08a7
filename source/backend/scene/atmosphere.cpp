/*
 * Creates, copies, transforms and frees the atmosphere records, which hold raw owning pointers and
 * have no destructors of their own. The records come from new, the sky sphere's pigment array from
 * the tracked allocator, and each Destroy function releases them in the matching way. A copy
 * duplicates what its record owns, and if that fails the half-made copy is released and the
 * exception passed on. Rotation, scaling and translation build a matrix and go through
 * Transform_Skysphere.
 */
#include "backend/scene/atmosphere.h"

#include <cstddef>

#include "qelmem.h"

namespace qel
{

Fog_Struct* Create_Fog()
{
    return new Fog_Struct();
}

Fog_Struct* Copy_Fog(const Fog_Struct* fog)
{
    if (fog == nullptr)
        return nullptr;
    Fog_Struct* copy = new Fog_Struct(*fog);
    // The memberwise copy has just taken over the source's pointer; it is cleared so that two fogs
    // never own the same warp.
    copy->turbulence = nullptr;
    try
    {
        copy->turbulence = static_cast<Turb_Struct*>(Copy_Warps(fog->turbulence));
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    return copy;
}

void Destroy_Fog(Fog_Struct* fog)
{
    if (fog == nullptr)
        return;
    Destroy_Warps(fog->turbulence);
    delete fog;
}

Rainbow_Struct* Create_Rainbow()
{
    return new Rainbow_Struct();
}

Rainbow_Struct* Copy_Rainbow(const Rainbow_Struct* rainbow)
{
    if (rainbow == nullptr)
        return nullptr;
    Rainbow_Struct* copy = new Rainbow_Struct(*rainbow);
    // Cleared for the same reason as a fog's turbulence: the pigment must have one owner.
    copy->pigment = nullptr;
    try
    {
        copy->pigment = Copy_Pigment(rainbow->pigment);
    }
    catch (...)
    {
        delete copy;
        throw;
    }
    return copy;
}

void Destroy_Rainbow(Rainbow_Struct* rainbow)
{
    if (rainbow == nullptr)
        return;
    Destroy_Pigment(rainbow->pigment);
    delete rainbow;
}

Skysphere_Struct* Create_Skysphere()
{
    Skysphere_Struct* sky = new Skysphere_Struct();
    try
    {
        sky->transform = Create_Transform();
    }
    catch (...)
    {
        delete sky;
        throw;
    }
    return sky;
}

Skysphere_Struct* Copy_Skysphere(const Skysphere_Struct* sky)
{
    if (sky == nullptr)
        return nullptr;
    // Starts from the defaults, not from a memberwise copy, so that count is 0 and the pointers
    // are null if Destroy_Skysphere has to clean up early.
    Skysphere_Struct* copy = new Skysphere_Struct();
    copy->emission = sky->emission;
    try
    {
        copy->transform = Copy_Transform(sky->transform);
        if (sky->count > 0 && sky->pigments != nullptr)
        {
            const std::size_t count = static_cast<std::size_t>(sky->count);
            copy->pigments = static_cast<Pigment_Struct**>(
                QEL_MALLOC(count * sizeof(Pigment_Struct*), "skysphere pigment"));
            // Layers are counted in as they are copied, so that a failed copy
            // releases exactly those made so far.
            for (std::size_t i = 0; i < count; ++i)
            {
                // If the copy at index 2 throws, count is still 2 and the handler frees layers 0
                // and 1, never touching the unset slots behind them.
                copy->pigments[i] = Copy_Pigment(sky->pigments[i]);
                copy->count = static_cast<std::int32_t>(i + 1);
            }
        }
    }
    catch (...)
    {
        Destroy_Skysphere(copy);
        throw;
    }
    // Also carries over a count whose layers were not copied because the source has no array.
    copy->count = sky->count;
    return copy;
}

void Destroy_Skysphere(Skysphere_Struct* sky)
{
    if (sky == nullptr)
        return;
    if (sky->pigments != nullptr)
    {
        // The layers go before the array that holds their pointers.
        for (std::int32_t i = 0; i < sky->count; ++i)
            Destroy_Pigment(sky->pigments[i]);
        QEL_FREE(sky->pigments);
    }
    Destroy_Transform(sky->transform);
    delete sky;
}

void Transform_Skysphere(Skysphere_Struct* sky, const Transform_Struct* trans)
{
    if (sky == nullptr)
        return;
    // A sky sphere that was built or copied without a transform gets one here, since the
    // composition needs a target.
    if (sky->transform == nullptr)
        sky->transform = Create_Transform();
    Compose_Transforms(sky->transform, trans);
}

void Rotate_Skysphere(Skysphere_Struct* sky, const Vector3d& angles)
{
    Transform_Struct trans;
    Compute_Rotation_Transform(&trans, angles);
    Transform_Skysphere(sky, &trans);
}

void Scale_Skysphere(Skysphere_Struct* sky, const Vector3d& factors)
{
    Transform_Struct trans;
    Compute_Scaling_Transform(&trans, factors);
    Transform_Skysphere(sky, &trans);
}

void Translate_Skysphere(Skysphere_Struct* sky, const Vector3d& vector)
{
    Transform_Struct trans;
    Compute_Translation_Transform(&trans, vector);
    Transform_Skysphere(sky, &trans);
}

} // namespace qel
