// Reads arbitrary bytes with the render option tables: the bytes up to the
// first zero byte as an INI file, the bytes after it (up to the next zero
// byte) as a command line, then writes the options back as INI text.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fileinputoutput.h"
#include "base/qelmscpp.h"
#include "base/textstream.h"
#include "frontend/processrenderoptions.h"
#include "testsupport/recordingoptions.h"

namespace
{

using qel_base::FourCC;

// Messages are formatted as usual and kept until the input is done.
class FuzzRenderOptions : public qel_test::RecordingOptions<qel_frontend::ProcessRenderOptions>
{
public:
    FuzzRenderOptions(const std::uint8_t* d, std::size_t s) : data(d), size(s) {}

    // The input's INI part for every name, so that includes nest to the
    // limit; no file is looked up.
    qel_base::ITextStream* OpenFileForRead(const char*, QELMSObjectPtr) override
    {
        return new qel_base::ITextStream(u"fuzz.ini", new qel_base::IMemStream(data, size, 15));
    }
    qel_base::OTextStream* OpenFileForWrite(const char*, QELMSObjectPtr) override { return nullptr; }

private:
    const std::uint8_t* data;
    std::size_t size;
};

// INI text written back goes to the null device.
qel_base::OTextStream* NullTextStream()
{
    qel_base::OStream* out = new qel_base::OStream(15);
    if (!out->open(u"/dev/null"))
        std::abort();
    return new qel_base::OTextStream(u"/dev/null", out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static qel_base::OTextStream* const sink = NullTextStream();

    const void* zero = std::memchr(data, 0, size);
    const std::size_t iniSize =
        zero != nullptr ? std::size_t(static_cast<const std::uint8_t*>(zero) - data) : size;

    FuzzRenderOptions options(data, iniSize);
    QELMS_Object obj(FourCC("CtrD"));
    options.ParseFile("fuzz.ini", *obj);

    if (zero != nullptr)
    {
        const std::string commandLine(reinterpret_cast<const char*>(data) + iniSize + 1, size - iniSize - 1);
        options.ParseString(commandLine.c_str(), *obj, false);
    }

    options.WriteFile(sink, *obj);
    sink->flush();
    return 0;
}
