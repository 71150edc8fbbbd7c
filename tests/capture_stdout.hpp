// File: capture_stdout.hpp
// Captures what the program writes to file descriptor 1 (print_stdout writes
// there directly, past any stdio buffer): while a CaptureStdout lives, fd 1
// points at a temporary file; finish() puts fd 1 back and returns the text.
//
//   CaptureStdout capture;
//   extract_references(model);
//   std::string text = capture.finish();
//
// The destructor restores fd 1 as well, so a test that fails or throws in
// between leaves the test runner's own output alone.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

namespace kz::testing {

class CaptureStdout {
 public:
  CaptureStdout() {
    std::cout.flush();
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("CaptureStdout: no temporary file");
    saved_ = ::dup(1);
    if (saved_ < 0 || ::dup2(::fileno(file_), 1) < 0) {
      std::fclose(file_);
      throw std::runtime_error("CaptureStdout: cannot redirect fd 1");
    }
  }

  CaptureStdout(const CaptureStdout&) = delete;
  CaptureStdout& operator=(const CaptureStdout&) = delete;

  ~CaptureStdout() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }

  // Everything written to fd 1 since construction; fd 1 is restored.
  std::string finish() {
    restore();
    std::string text;
    const int fd = ::fileno(file_);
    if (::lseek(fd, 0, SEEK_SET) < 0) throw std::runtime_error("CaptureStdout: cannot rewind");
    char buffer[8192];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

}  // namespace kz::testing
