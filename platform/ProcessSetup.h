#pragma once

// What the program settles about its own process before anything else runs.
namespace platform {

// A file-size limit (ulimit -f, a quota set by the session) ends a process with SIGXFSZ at the
// first write past it, before the writer can clean up. Ignored, the write fails with EFBIG
// ("File too large") instead, and the workbook writer reports it and removes its scratch files
// as it does on a full disk. Idempotent.
void setUpProcess();

}  // namespace platform
