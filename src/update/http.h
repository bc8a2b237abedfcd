// HTTPS fetching. libcurl and the libraries it pulls in live in a library of
// our own, loaded on the first fetch: only the update check fetches, and it
// first does so well after the tray icon is up.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

// The response a body piece belongs to (the last one after redirects).
struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_length;  // the header's text as sent
};

// Takes each piece of the body as it arrives; false ends the transfer. What
// it throws ends the transfer too, and the fetch fails with its text
// ("out of memory" for a failed allocation).
using BodySink = std::function<bool(const ResponseHead &, std::span<const uint8_t>)>;

// One GET: the final response's head once its body has been read to the
// end, or the client's error text. Status codes are not errors here.
using HttpGet = std::function<std::expected<ResponseHead, std::string>(
    const std::string &url, const std::string &ca_file, const BodySink &sink)>;

// What the library provides; the program and the library come from one
// build, so the table's types are shared as they are.
struct HttpLibrary {
  // The client's one-time set-up; false when it failed.
  bool (*init)();
  std::expected<ResponseHead, std::string> (*get)(const std::string &url, const std::string &ca_file,
                                                  const BodySink &sink);
};

// Where the build put the library.
extern const char *const kHttpLibraryFile;

// Loads the library at file, sets its client up and takes its table; the
// error says which file failed and why. A client that cannot be set up is
// an internal error. The library stays loaded.
std::expected<const HttpLibrary *, std::string> open_http_library(const std::string &file);

// HttpGet over the library's get; every fetch fails with the library's
// error when it did not load.
HttpGet http_get_over(std::expected<const HttpLibrary *, std::string> library);

// HttpGet over one libcurl easy handle per call, kHttpLibraryFile loaded on
// the first: https only, also on redirects; peer and host always verified
// against `ca_file` (empty: the system's store); TLS 1.2 at least; one
// overall time-out of 600 s; body pieces of up to 65,536 bytes. Nothing
// thrown, by the sink or by the client, leaves it: the fetch fails instead.
std::expected<ResponseHead, std::string> curl_get(const std::string &url, const std::string &ca_file,
                                                  const BodySink &sink);
