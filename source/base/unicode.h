// Conversions between 16-bit strings and UTF-8, the form in which names meet
// the file system.
#ifndef QEL_BASE_UNICODE_H
#define QEL_BASE_UNICODE_H

#include <string>

#include "base/types.h"

namespace qel_base
{

// Surrogate pairs join into one character; a lone surrogate is encoded as its
// own value, so that distinct names stay distinct.
std::string UCS2toUTF8(const UCS2String& str);
// Strict decoding (characters beyond the first plane become surrogate pairs);
// false, with out unchanged, on malformed input.
bool UTF8toUCS2(const std::string& str, UCS2String& out);
// Lenient decoding: a byte that does not start a well-formed sequence is taken
// as a unit of its own, so no input is rejected.
UCS2String UTF8toUCS2Lenient(const std::string& str);
// True when the bytes are well-formed UTF-8 (what UTF8toUCS2 accepts).
bool IsValidUTF8(const std::string& str);
// The text for a message: well-formed sequences as they are, every other
// byte as "\xNN", so that invalid input can be named in valid text.
std::string UTF8ForMessage(const std::string& str);

} // namespace qel_base

#endif
