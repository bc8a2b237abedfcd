/*
 * Loads a shared library and returns the address of one symbol in it, or an error text naming the
 * file.
 */
#include "base/loadable.h"

#include <dlfcn.h>

std::expected<void *, std::string> open_loadable_entry(const std::string &file, const char *entry,
                                                       std::string_view what) {
  const std::string name = std::string(what) + " " + file;
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char *why = dlerror();
    return std::unexpected(name + " cannot be loaded: " + (why ? why : "unknown error"));
  }
  void *found = dlsym(handle, entry);
  if (found == nullptr) {
    dlclose(handle);
    return std::unexpected(name + " has no entry point");
  }
  // The handle stays open on success, since closing it could unmap what this address points to.
  return found;
}
