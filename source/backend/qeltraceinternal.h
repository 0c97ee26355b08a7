// Functions of the back-end start and connection that tests reach directly.
#ifndef QEL_BACKEND_QELTRACEINTERNAL_H
#define QEL_BACKEND_QELTRACEINTERNAL_H

#include <string>

#include "base/qelms.h"

namespace qel
{

// The version in a library's version text: from the first decimal digit on,
// letters, digits and full stops, at most 10 characters. A text without a
// digit (or none at all) gives an empty version.
std::string ExtractLibraryVersion(const char* text);

// The "ILVe" lines of the connect reply: zlib, libpng, libjpeg, libtiff,
// Boost and OpenEXR, with the versions read from the libraries at run time.
std::string LibraryVersionLine(int index);
constexpr int kLibraryVersionLineCount = 6;

namespace qeltrace_test
{
// Replaces the function with which the main thread opens its message
// context (null restores the message system's own), so that a test can make
// the thread end before it serves requests.
void SetContextOpener(int (*opener)(QELMSContext*));
// Asked before each key of the connect reply is added (null: never); a
// non-zero answer stands in for the result of a message-system call that
// failed for that key.
void SetConnectReplyFailure(int (*failure)(QELMSType key));
} // namespace qeltrace_test

} // namespace qel

#endif
