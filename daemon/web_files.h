// The web files built into a program (daemon/embed_web.cmake writes the
// table): the page's index answers "/" and its own name.
#pragma once

#include <stddef.h>

#include <string_view>

namespace roverd {

struct WebFile {
  const char *path;  // "/", "/index.html", "/app.js", ...
  const char *type;  // "text/html; charset=utf-8", ...
  const unsigned char *data;
  size_t size;
};
extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

// The row for a request path, or null.
inline const WebFile *findWebFile(std::string_view path) {
  for (size_t i = 0; i < kWebFileCount; ++i)
    if (path == kWebFiles[i].path) return &kWebFiles[i];
  return nullptr;
}

}  // namespace roverd
