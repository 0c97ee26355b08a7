// Numbers read from and written as text the same way in every locale: the
// option processors and the scene declarations use these.
#ifndef QEL_BASE_NUMBERTEXT_H
#define QEL_BASE_NUMBERTEXT_H

#include <string>

#include "base/qelms.h"

namespace qel_base
{

// A leading decimal integer after optional white space and sign, as "%d"
// reads it; false when there is none or it lies outside the 32-bit range.
// end, when given, receives the first character after the digits.
bool ReadLeadingInt(const char* text, QELMSInt& value, const char** end = nullptr);

// "%g" of the C locale: six significant digits.
std::string FormatFloat(double v);

} // namespace qel_base

#endif
