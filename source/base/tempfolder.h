// The temporary folder and the scratch files made in it, with one rule for
// every layer: $TMPDIR, or /tmp when it is unset, empty or not valid UTF-8
// (names travel as 16-bit strings), joined to a name with exactly one '/'.
// Each file is made new by mkstemp (unique per call, mode 0600) and is never
// reopened by name with truncation.
#ifndef QEL_BASE_TEMPFOLDER_H
#define QEL_BASE_TEMPFOLDER_H

#include <string>

#include "base/types.h"

namespace qel_base
{

// The temporary folder as UTF-8 bytes, ending in exactly one '/' (the root
// folder is "/").
std::string TemporaryFolder();

// Creates a new, empty file named TemporaryFolder(), prefix and six unique
// characters, with mode 0600 and close-on-exec. Returns its descriptor and
// sets name to the file's full name; returns -1 and clears name when no
// file can be created.
int MakeTemporaryFile(const std::string& prefix, std::string& name);

// MakeTemporaryFile with the descriptor closed again, the name as a 16-bit
// string; the empty string when no file could be created.
UCS2String MakeTemporaryFileName(const std::string& prefix);

} // namespace qel_base

#endif
