// atomic_file.h - whole-file replacement for maskconv's outputs: the bytes go to a temporary
// file in the target's directory that is renamed over the target only once everything is
// written, so a failed conversion never empties or half-writes an existing output.
#pragma once

#include <string>

namespace maskconv {

enum class WriteResult { kOk, kOpenFailed, kWriteFailed };

// Replaces sPath with the bytes. kOpenFailed when the temporary file cannot be made,
// kWriteFailed when writing, flushing or the rename fails (the temporary file is removed).
// A new file gets mode 0666 less the umask, an existing one keeps its mode.
WriteResult replace_file(const std::string &sPath, const std::string &sBytes);

}  // namespace maskconv
