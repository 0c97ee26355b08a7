// Reads arbitrary bytes as a density file from memory, then evaluates the
// grid, when one was read, at a few points with each interpolation.
#include <cstdint>
#include <cstring>

#include "backend/pattern/densityfile.h"
#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "qelmem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qel::Density_file_Struct* handle = qel::Create_Density_File();
    handle->data->name = static_cast<char*>(QEL_MALLOC(6, "density file name"));
    std::memcpy(handle->data->name, "f.df3", 6);
    try
    {
        qel::Read_Density_File(new qel_base::IMemStream(data, size, 19), handle);
    }
    catch (const qel_base::Exception&)
    {
        // A refused file leaves the data without voxels.
        if (handle->data->density8 != nullptr)
            __builtin_trap();
    }
    static const double points[][3] = {{0.0, 0.0, 0.0},   {0.5, 0.5, 0.5}, {0.999, 0.999, 0.999},
                                       {0.25, 0.75, 0.1}, {1.0, 0.5, 0.5}, {-0.5, 0.5, 0.5}};
    for (int interpolation : {0, 1, 2})
    {
        handle->interpolation = interpolation;
        for (const auto& p : points)
        {
            const double v = qel::density_file_value(handle, p);
            if (!(v >= 0.0))
                __builtin_trap();
        }
    }
    qel::Destroy_Density_File(handle);
    return 0;
}
