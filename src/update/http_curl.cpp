// Inside the HTTP library: libcurl behind the table that http.h hands out.
#include <curl/curl.h>

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "base/version.h"
#include "update/http.h"

namespace {

bool init() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

struct CurlTransfer {
  CURL *handle = nullptr;
  const BodySink *sink = nullptr;
  // What the sink threw: kept to be reported once libcurl has returned, since
  // an exception must not unwind through its C frames.
  std::exception_ptr thrown = nullptr;
};

// The text of what was thrown. The fixed texts here fit std::string's own
// buffer, so nothing is allocated when the failure was the allocator's.
std::string thrown_text(const std::exception_ptr &thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc &) {
    return "out of memory";
  } catch (const std::exception &e) {
    try {
      return e.what();
    } catch (...) {
      return "an exception";
    }
  } catch (...) {
    return "an exception";
  }
}

ResponseHead current_head(CURL *handle) {
  ResponseHead head;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
  // -1: the last request, which is the one after any redirects.
  curl_header *header = nullptr;
  if (curl_easy_header(handle, "Content-Length", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    head.content_length = header->value;
  }
  return head;
}

size_t on_body_piece(char *data, size_t, size_t size, void *user) {
  auto *transfer = static_cast<CurlTransfer *>(user);
  const std::span<const uint8_t> piece(reinterpret_cast<const uint8_t *>(data), size);
  try {
    return (*transfer->sink)(current_head(transfer->handle), piece) ? size : CURL_WRITEFUNC_ERROR;
  } catch (...) {
    transfer->thrown = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

struct CurlHandleDeleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};

std::expected<ResponseHead, std::string> unguarded_get(const std::string &url, const std::string &ca_file,
                                                       const BodySink &sink) {
  const std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected("no HTTP client");
  CURL *h = handle.get();
  CurlTransfer transfer{.handle = h, .sink = &sink};
  char error[CURL_ERROR_SIZE] = {};
  const std::string user_agent = std::string(kProductName) + "/" + std::string(kDisplayVersion);
  const bool set = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
                   (ca_file.empty() || curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK) &&
                   // One limit for the whole request; connecting would otherwise have a
                   // shorter one of its own.
                   curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 600L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece) == CURLE_OK &&
                   curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
  // A client that cannot be held to these settings is not used at all.
  if (!set) return std::unexpected(error[0] != '\0' ? std::string(error) : "the HTTP client lacks a setting");
  const CURLcode code = curl_easy_perform(h);
  if (transfer.thrown) return std::unexpected(thrown_text(transfer.thrown));
  if (code != CURLE_OK) {
    return std::unexpected(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code)));
  }
  return current_head(h);
}

// Nothing thrown leaves the library, not even a failed allocation: on the
// check's thread it would end the program.
std::expected<ResponseHead, std::string> get(const std::string &url, const std::string &ca_file,
                                             const BodySink &sink) {
  try {
    return unguarded_get(url, ca_file, sink);
  } catch (...) {
    return std::unexpected(thrown_text(std::current_exception()));
  }
}

}  // namespace

extern "C" [[gnu::visibility("default")]] const HttpLibrary *quaverly_http_library() {
  static const HttpLibrary library{init, get};
  return &library;
}
