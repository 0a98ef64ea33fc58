// Scratch files for fuzz targets that must go through the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A private directory for this run, made on first use and removed with all it
// holds when the program exits. It lies on tmpfs when there is one, so the
// fsyncs of the code under test stay cheap. `tag` names it for a reader of /tmp.
const char* ScratchDir(const char* tag);

// Makes `path` hold exactly the given bytes (mode 0600); aborts on any failure,
// since a target that cannot set up its input proves nothing.
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

}  // namespace fuzz
