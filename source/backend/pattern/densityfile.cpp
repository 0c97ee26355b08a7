#include "backend/pattern/densityfile.h"

#include <cstring>

#include "base/errors.h"
#include "base/fileinputoutput.h"
#include "qelmem.h"

namespace qel
{

namespace
{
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

// ---- Reading and evaluation (to be built) ----

void Read_Density_File(qel_base::IStream* file, Density_file_Struct*)
{
    delete file;
    throw qel_base::Exception("Read_Density_File", __FILE__, __LINE__,
                              "Density files are not yet implemented.");
}

double density_file_value(const Density_file_Struct*, const double[3])
{
    throw qel_base::Exception("density_file_value", __FILE__, __LINE__,
                              "Density files are not yet implemented.");
}

} // namespace qel
