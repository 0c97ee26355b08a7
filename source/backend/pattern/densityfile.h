// Density files: voxel grids read from ".df3" files, used by the
// density_file pattern (mostly in media densities). A handle holds the
// interpolation setting of one pattern and shares the voxel data, read once
// by the parse thread, with every copy of the pattern; render threads only
// read it.
#ifndef QEL_BACKEND_PATTERN_DENSITYFILE_H
#define QEL_BACKEND_PATTERN_DENSITYFILE_H

#include <cstdint>

namespace qel_base
{
class IStream;
}

namespace qel
{

// The largest voxel count a density file may hold.
constexpr std::uint64_t kMaxDensityFileVoxels = std::uint64_t(1) << 30;

struct Density_file_Data
{
    // Handles sharing the data; 1 when created.
    std::int32_t references;
    // The file name as the scene wrote it; owned (QEL_MALLOC), null until
    // set.
    char* name;
    std::uint64_t size_x;
    std::uint64_t size_y;
    std::uint64_t size_z;
    // Bytes per voxel: 1, 2 or 4; 0 until read.
    std::int32_t voxel_width;
    // size_x * size_y * size_z voxels of voxel_width bytes, x fastest, then
    // y, then z; owned, null until read.
    union
    {
        std::uint8_t* density8;
        std::uint16_t* density16;
        std::uint32_t* density32;
    };
};

struct Density_file_Struct
{
    // The interpolate setting: modulo 10, 0 nearest voxel, 1 trilinear, any
    // other remainder tricubic.
    std::int32_t interpolation;
    Density_file_Data* data;
};

// A handle with new, empty data.
Density_file_Struct* Create_Density_File();
// A new handle with the same interpolation sharing the data; null gives null.
Density_file_Struct* Copy_Density_File(const Density_file_Struct* handle);
// Drops the handle's share of the data (the last frees it) and frees the
// handle; null is ignored.
void Destroy_Density_File(Density_file_Struct* handle);

// Reads a density file into the handle's data; takes ownership of the
// stream. Throws qel_base::Exception on a short or malformed file, leaving
// the data without voxels.
void Read_Density_File(qel_base::IStream* file, Density_file_Struct* handle);

// The density_file pattern's raw value at a point: the voxel grid spans the
// unit cube [0, 1)^3; 0 outside it or without data.
double density_file_value(const Density_file_Struct* handle, const double point[3]);

} // namespace qel

#endif
