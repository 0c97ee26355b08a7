// The process-wide noise tables and the functions built on them. Holds for now
// the hash table and the wave sources; the noise generators and turbulence
// join it with the noise code.
#ifndef QEL_BACKEND_PATTERN_NOISE_H
#define QEL_BACKEND_PATTERN_NOISE_H

#include <vector>

#include "backend/math/vector.h"

namespace qel
{

// Builds the noise tables; once, before any render thread starts.
void Initialize_Noise();
// Frees the noise tables; after every render thread has ended.
void Free_Noise_Tables();
// Whether the noise tables are built.
bool Noise_Tables_Ready();
// The noise hash table: 4096 entries, a permutation of 0..4095, or null
// before Initialize_Noise.
const unsigned short* Noise_Hash_Table();

// Fills count unit directions and count frequencies, the same on every call.
void Initialize_Waves(std::vector<double>& waveFrequencies, std::vector<Vector3d>& waveSources,
                      unsigned int count);

} // namespace qel

#endif
