/*
 * Loads voxel grids and samples them at points of the unit cube. Handles are small and separate,
 * while the data behind them is shared and counted by references, so the last handle destroyed
 * frees the grid. Reading replaces the shared grid for every handle on the same data, and so has
 * to be over before any thread evaluates. Evaluation scales the point to voxel units and
 * interpolates as the handle's setting asks, without changing the data.
 */
#include "backend/pattern/densityfile.h"

#include <cmath>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "qelmem.h"

namespace qel
{

namespace
{
// The three voxel pointers are one union, so freeing and clearing density8 serves every width.
// Sizes and width stay as they were; Read_Density_File resets them itself.
void FreeVoxels(Density_file_Data* data)
{
    if (data->density8 != nullptr)
        QEL_FREE(data->density8);
    data->density8 = nullptr;
}
} // namespace

Density_file_Struct* Create_Density_File()
{
    auto* handle = static_cast<Density_file_Struct*>(QEL_MALLOC(sizeof(Density_file_Struct), "density file"));
    handle->interpolation = 0;
    handle->data =
        static_cast<Density_file_Data*>(QEL_MALLOC(sizeof(Density_file_Data), "density file data"));
    std::memset(static_cast<void*>(handle->data), 0, sizeof(Density_file_Data));
    handle->data->references = 1;
    return handle;
}

Density_file_Struct* Copy_Density_File(const Density_file_Struct* handle)
{
    if (handle == nullptr)
        return nullptr;
    auto* copy = static_cast<Density_file_Struct*>(QEL_MALLOC(sizeof(Density_file_Struct), "density file"));
    *copy = *handle;
    // The assignment copied the data pointer, not the grid, so the new handle must be counted. The
    // count is a plain integer: handles on the same data may not be copied or destroyed on two
    // threads at once.
    if (copy->data != nullptr)
        ++copy->data->references;
    return copy;
}

void Destroy_Density_File(Density_file_Struct* handle)
{
    if (handle == nullptr)
        return;
    if (Density_file_Data* data = handle->data; data != nullptr && --data->references <= 0)
    {
        if (data->name != nullptr)
            QEL_FREE(data->name);
        FreeVoxels(data);
        QEL_FREE(data);
    }
    QEL_FREE(handle);
}

// ---- Reading ----

namespace
{
[[noreturn]] void ReadFailed(const char* text)
{
    throw qel_base::Exception("Read_Density_File", __FILE__, __LINE__, text);
}

// A byte of the stream; a missing byte is a read error.
unsigned int NextByte(qel_base::IStream& file)
{
    const int c = file.Read_Byte();
    if (c < 0)
        ReadFailed("Error reading density_file");
    return static_cast<unsigned int>(c);
}

// Returns the voxel block through QEL_FREE when a read throws before the data has taken it over.
struct FreeBlock
{
    void operator()(void* block) const { QEL_FREE(block); }
};
} // namespace

void Read_Density_File(qel_base::IStream* file, Density_file_Struct* handle)
{
    // Owned before the checks, so the stream is deleted on the early return and on a throw as
    // well.
    const std::unique_ptr<qel_base::IStream> stream(file);
    if (handle == nullptr || handle->data == nullptr || handle->data->name == nullptr || !stream)
        return;
    Density_file_Data* data = handle->data;
    // A failed read leaves the data without voxels, never a partial grid.
    FreeVoxels(data);
    data->size_x = data->size_y = data->size_z = 0;
    data->voxel_width = 0;

    std::uint64_t size[3];
    for (std::uint64_t& s : size)
    {
        // Sizes are stored high byte first: 0x01 0x02 gives 258. The high byte is read in its own
        // statement because C++ does not fix which operand of | is evaluated first.
        const unsigned int high = NextByte(*stream);
        s = (high << 8) | NextByte(*stream);
    }
    // At most 65535^3: the count and every byte total below fit in 64 bits.
    const std::uint64_t count = size[0] * size[1] * size[2];
    if (count > kMaxDensityFileVoxels)
        ReadFailed("Density file is too large");

    stream->seekg(0, qel_base::IOBase::seek_end);
    const std::int64_t end = stream->tellg();
    stream->seekg(6, qel_base::IOBase::seek_set);
    if (end < 6 || stream->tellg() != 6)
        ReadFailed("Error reading density_file");
    const std::uint64_t fileSize = static_cast<std::uint64_t>(end);

    // The width follows from the file length: a 2 x 2 x 2 grid has 8 voxels and takes 38, 22 or 14
    // bytes for widths 4, 2 and 1. A size of 0 makes all three lengths 6, so the first test wins
    // and the empty grid gets width 4.
    std::int32_t width;
    if (fileSize == 6 + 4 * count)
        width = 4;
    else if (fileSize == 6 + 2 * count)
        width = 2;
    else if (fileSize == 6 + count)
        width = 1;
    else
        ReadFailed("Invalid density file size");

    const char* description = width == 4   ? "media density file data 32 bit"
                              : width == 2 ? "media density file data 16 bit"
                                           : "media density file data 8 bit";
    std::unique_ptr<void, FreeBlock> block(count == 0 ? nullptr : QEL_MALLOC(fileSize - 6, description));
    if (width == 1)
    {
        auto* voxels = static_cast<std::uint8_t*>(block.get());
        const std::uint64_t rows = size[1] * size[2];
        for (std::uint64_t row = 0; row < rows; ++row)
        {
            if (!stream->read(voxels + row * size[0], size[0]))
                ReadFailed("Error reading density_file");
        }
    }
    else if (width == 2)
    {
        auto* voxels = static_cast<std::uint16_t*>(block.get());
        for (std::uint64_t i = 0; i < count; ++i)
        {
            const unsigned int high = NextByte(*stream);
            voxels[i] = static_cast<std::uint16_t>((high << 8) | NextByte(*stream));
        }
    }
    else
    {
        auto* voxels = static_cast<std::uint32_t*>(block.get());
        for (std::uint64_t i = 0; i < count; ++i)
        {
            std::uint32_t v = 0;
            for (int b = 0; b < 4; ++b)
                v = (v << 8) | NextByte(*stream);
            voxels[i] = v;
        }
    }

    // Set only once every voxel has been read: a throw above leaves the sizes at 0 and frees the
    // block.
    data->size_x = size[0];
    data->size_y = size[1];
    data->size_z = size[2];
    data->voxel_width = width;
    data->density8 = static_cast<std::uint8_t*>(block.release());
    stream->close();
}

// ---- Evaluation ----

namespace
{
// The voxel at an index as a fraction of the width's full range.
inline double Voxel(const Density_file_Data& data, std::uint64_t index)
{
    switch (data.voxel_width)
    {
    case 1:
        return data.density8[index] / 255.0;
    case 2:
        return data.density16[index] / 65535.0;
    default:
        return data.density32[index] / 4294967295.0;
    }
}

// The cubic through p0..p3 at fraction t between p1 and p2.
inline float Cubic(float p0, float p1, float p2, float p3, float t)
{
    // The slopes at p1 and p2 are half the difference of their neighbours, so adjoining pieces
    // meet with the same slope. The curve passes through p1 and p2 but can overshoot: 1, 0, 0, 1
    // at t = 0.5 gives -0.125.
    const float m1 = (p2 - p0) * 0.5f;
    const float m2 = (p3 - p1) * 0.5f;
    return p1 + m1 * t + (3.0f * (p2 - p1) - 2.0f * m1 - m2) * t * t +
           (2.0f * (p1 - p2) + m1 + m2) * t * t * t;
}
} // namespace

double density_file_value(const Density_file_Struct* handle, const double point[3])
{
    if (handle == nullptr || handle->data == nullptr)
        return 0.0;
    const Density_file_Data& data = *handle->data;
    const std::uint64_t sx = data.size_x, sy = data.size_y, sz = data.size_z;
    if (data.density8 == nullptr || sx == 0 || sy == 0 || sz == 0)
        return 0.0;
    const double x = point[0], y = point[1], z = point[2];
    // Also refuses NaN.
    if (!(x >= 0.0 && x < 1.0 && y >= 0.0 && y < 1.0 && z >= 0.0 && z < 1.0))
        return 0.0;

    const double X = x * static_cast<double>(sx);
    const double Y = y * static_cast<double>(sy);
    const double Z = z * static_cast<double>(sz);
    // X < sx in exact arithmetic, but the product may round up to sx: such a
    // point lies on the far face, outside the grid.
    const std::uint64_t ix = static_cast<std::uint64_t>(X);
    const std::uint64_t iy = static_cast<std::uint64_t>(Y);
    const std::uint64_t iz = static_cast<std::uint64_t>(Z);
    if (ix >= sx || iy >= sy || iz >= sz)
        return 0.0;
    auto at = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k)
    { return Voxel(data, i + sx * (j + sy * k)); };

    double value;
    // Only the last digit counts, so 11 acts as 1; a negative setting such as -1 keeps its sign
    // and takes the tricubic branch.
    switch (handle->interpolation % 10)
    {
    case 0:
        value = at(ix, iy, iz);
        break;
    case 1:
    {
        // The voxel after the last one is the first, so the grid blends across its far faces: with
        // sx = 4 and X = 3.5, voxels 3 and 0 get equal weight.
        const std::uint64_t jx = (ix + 1) % sx, jy = (iy + 1) % sy, jz = (iz + 1) % sz;
        const double fx = X - std::floor(X), fy = Y - std::floor(Y), fz = Z - std::floor(Z);
        auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
        const double y0z0 = lerp(at(ix, iy, iz), at(jx, iy, iz), fx);
        const double y1z0 = lerp(at(ix, jy, iz), at(jx, jy, iz), fx);
        const double y0z1 = lerp(at(ix, iy, jz), at(jx, iy, jz), fx);
        const double y1z1 = lerp(at(ix, jy, jz), at(jx, jy, jz), fx);
        value = lerp(lerp(y0z0, y1z0, fy), lerp(y0z1, y1z1, fy), fz);
        break;
    }
    default:
    {
        // Neighbours i - 1 .. i + 2, taken cyclically.
        std::uint64_t nx[4], ny[4], nz[4];
        for (int n = 0; n < 4; ++n)
        {
            // sx is added before 1 is taken off because the indices are unsigned: ix = 0, sx = 4,
            // n = 0 gives 3. On a side of fewer than four voxels the neighbours repeat.
            nx[n] = (ix + sx + n - 1) % sx;
            ny[n] = (iy + sy + n - 1) % sy;
            nz[n] = (iz + sz + n - 1) % sz;
        }
        const float tx = static_cast<float>(X - std::floor(X));
        const float ty = static_cast<float>(Y - std::floor(Y));
        const float tz = static_cast<float>(Z - std::floor(Z));
        float rows[4];
        // Interpolates 64 voxels along z, then the 16 results along y, then the last 4 along x.
        for (int a = 0; a < 4; ++a)
        {
            float columns[4];
            for (int b = 0; b < 4; ++b)
            {
                float p[4];
                for (int c = 0; c < 4; ++c)
                    p[c] = static_cast<float>(at(nx[a], ny[b], nz[c]));
                columns[b] = Cubic(p[0], p[1], p[2], p[3], tz);
            }
            rows[a] = Cubic(columns[0], columns[1], columns[2], columns[3], ty);
        }
        value = Cubic(rows[0], rows[1], rows[2], rows[3], tx);
        break;
    }
    }
    // Removes the cubic's undershoot below 0; overshoot above 1 is passed on.
    return value < 0.0 ? 0.0 : value;
}

} // namespace qel
