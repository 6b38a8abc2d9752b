// The check both package fuzz targets end with: a package that read must be written again and
// read back unchanged.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "vez_package/application.hpp"

namespace fuzzing {

[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

inline void write_and_read_again(const char* target, const vez_package::Application& app) {
  vez_package::UniqueFd file(::memfd_create(target, 0));
  if (!file.valid()) fail(target, "memfd_create failed");
  if (!app.write(file.get())) fail(target, "a package that read back was refused by the writer");
  ::lseek(file.get(), 0, SEEK_SET);
  auto again = vez_package::Application::read(std::move(file));
  if (!again) fail(target, "a written package did not read back");
  if (!(*again == app)) fail(target, "a written package read back different");
}

}  // namespace fuzzing
