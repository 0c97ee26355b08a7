// Reads render-state records from arbitrary bytes until one fails.
#include <cstdint>
#include <cstring>

#include "base/errors.h"
#include "base/qelmscpp.h"

namespace
{

class FuzzInput : public QELMS_Object::InputStream
{
public:
    FuzzInput(const std::uint8_t* d, std::size_t s) : data(d), size(s) {}
    bool read(void* buffer, std::size_t length) override
    {
        if (length > size - position)
            return false;
        std::memcpy(buffer, data + position, length);
        position += length;
        return true;
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput in(data, size);
    QELMS_Object obj;
    const bool noheader = size > 0 && (data[0] & 1) != 0;
    for (int i = 0; i < 64; i++)
    {
        try
        {
            obj.Read(in, noheader && i == 0, false);
        }
        catch (const qel_base::Exception&)
        {
            break;
        }
    }
    return 0;
}
