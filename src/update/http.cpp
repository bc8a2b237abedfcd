/*
 * Joins the library loaded at run time to the HttpGet interface: the first curl_get opens it and
 * wraps its table, and later calls reuse that wrapper.
 */
#include "update/http.h"

#include <utility>

#include "base/loadable.h"
#include "base/panic.h"

const char *const kHttpLibraryFile = QUAVERLY_HTTP_LIBRARY;

std::expected<const HttpLibrary *, std::string> open_http_library(const std::string &file) {
  auto opened = open_loadable<HttpLibrary>(file, "quaverly_http_library", "the HTTP library");
  if (opened && !(*opened)->init()) internal_error("libcurl would not initialise");
  return opened;
}

HttpGet http_get_over(std::expected<const HttpLibrary *, std::string> library) {
  // The closure owns its copy of the load result, error text included, so it can outlive this
  // call.
  return [library = std::move(library)](const std::string &url, const std::string &ca_file,
                                        const BodySink &sink) -> std::expected<ResponseHead, std::string> {
    if (!library) return std::unexpected(library.error());
    return (*library)->get(url, ca_file, sink);
  };
}

std::expected<ResponseHead, std::string> curl_get(const std::string &url, const std::string &ca_file,
                                                  const BodySink &sink) {
  // Initialised once, even when threads race to the first call; a failed load is kept too, so
  // later fetches repeat its error without another try.
  static const HttpGet get = http_get_over(open_http_library(kHttpLibraryFile));
  return get(url, ca_file, sink);
}
