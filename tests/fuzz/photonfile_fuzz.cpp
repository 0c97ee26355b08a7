// Reads arbitrary bytes as a photon map file from memory, with the length
// known and unknown. A read either fails and leaves the maps as they were,
// or succeeds and, written back, gives the bytes it read.
#include <cstdint>
#include <cstring>

#include "backend/lighting/photons.h"
#include "backend/lighting/photontasks.h"
#include "base/fileinputoutput.h"
#include "testsupport/memostream.h"

namespace
{

bool ReadOnce(const std::uint8_t* data, std::size_t size, bool lengthKnown)
{
    qel::PhotonMap surface;
    qel::PhotonMap media;
    // One photon in each map that a failed read must not touch.
    qel::Photon marker{};
    marker.position[0] = 42.0f;
    *surface.AllocatePhoton() = marker;
    *media.AllocatePhoton() = marker;

    qel_base::IMemStream in(data, size, qel::kPhotonMapFileType);
    if (!qel::ReadPhotonMaps(in, lengthKnown ? std::int64_t(size) : -1, surface, media))
    {
        if (surface.numPhotons != 1 || media.numPhotons != 1 ||
            std::memcmp(&surface.photon(0), &marker, sizeof(marker)) != 0 ||
            std::memcmp(&media.photon(0), &marker, sizeof(marker)) != 0)
            __builtin_trap();
        return false;
    }
    // Every record was read and written back: the file is the two
    // sections (bytes after them are not read), or the surface section
    // alone, which is written back with a media count of 0.
    const std::size_t whole = 8 + sizeof(qel::Photon) * (surface.numPhotons + media.numPhotons);
    const bool surfaceOnly = media.numPhotons == 0 && size == whole - 4;
    if (!surfaceOnly && size < whole)
        __builtin_trap();
    qel_test::MemOStream out;
    if (!qel::WritePhotonMaps(out, surface, media))
        __builtin_trap();
    const std::vector<std::uint8_t>& written = out.Bytes();
    const std::size_t compared = surfaceOnly ? size : whole;
    if (written.size() != whole || std::memcmp(written.data(), data, compared) != 0)
        __builtin_trap();
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The two ways of finding the file's end agree.
    if (ReadOnce(data, size, true) != ReadOnce(data, size, false))
        __builtin_trap();
    return 0;
}
