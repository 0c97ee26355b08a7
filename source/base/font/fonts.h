// The four built-in TrueType fonts, as constant data.
#ifndef QEL_BASE_FONT_FONTS_H
#define QEL_BASE_FONT_FONTS_H

#include <cstddef>

namespace qel_base
{

extern const unsigned char font_timrom[];
extern const std::size_t font_timrom_size;
extern const unsigned char font_cyrvetic[];
extern const std::size_t font_cyrvetic_size;
extern const unsigned char font_crystal[];
extern const std::size_t font_crystal_size;
extern const unsigned char font_qellogo[];
extern const std::size_t font_qellogo_size;

} // namespace qel_base

#endif
