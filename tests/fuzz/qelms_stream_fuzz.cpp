// Decodes arbitrary bytes as one message-stream item; whatever decodes and
// can be written (a "LOCK" value never is) must serialise to its full size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/qelms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return 0;
    int remaining = int(size);
    QELMSData value = {kQELMSType_Null, 0, nullptr};
    int consumed = QELMSStream_Read(&value, data, &remaining);
    if (consumed > 0)
    {
        if (consumed + remaining != int(size))
            std::abort();
        int n = QELMSStream_Size(&value);
        if (n > 0)
        {
            std::vector<unsigned char> out(static_cast<std::size_t>(n));
            int room = n;
            int written = QELMSStream_Write(&value, out.data(), &room);
            if (written != 0 && (written != n || room != 0))
                std::abort();
        }
    }
    else if (value.type != kQELMSType_Null || value.ptr != nullptr)
        std::abort();
    QELMSAttr_Delete(&value);
    return 0;
}
