// Capture of what a call prints on standard output or standard error, byte
// for byte, including what is still in the stdio buffers.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace testsupport {

inline std::string hexBytes(const std::string &s) {
  static const char *digits = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

template <typename Fn>
std::string captureStream(FILE *stream, Fn fn) {
  fflush(stream);
  FILE *tmp = tmpfile();
  int fd = fileno(stream);
  int saved = dup(fd);
  dup2(fileno(tmp), fd);
  fn();
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return out;
}

template <typename Fn>
std::string captureStdout(Fn fn) {
  return captureStream(stdout, fn);
}

template <typename Fn>
std::string captureStderr(Fn fn) {
  return captureStream(stderr, fn);
}

}  // namespace testsupport
