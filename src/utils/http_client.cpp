/*
 * Runs one HTTP(S) request through libcurl's easy interface. validate() rejects unsafe method,
 * header, cookie and credential text, and with_params() builds the final URL. The handle is then
 * configured with protocol, proxy, size, redirect and timeout limits. The two callbacks fill a
 * shared Transfer, and their flags let the failure path explain why curl aborted. http_request()
 * moves the request into a job on the thread pool.
 */
#include "utils/http_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "utils/curl_library.h"
#include "utils/run_blocking.h"

namespace vorn::utils {

namespace {

// Headers of one response: plenty for any sane server, small enough to bound memory.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
// Caps the number of redirects curl follows when follow_redirects is set.
constexpr long kMaxRedirects = 10;

// Each deleter frees its object through the same curl_library() table that allocated it.
struct EasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_library().easy_cleanup(handle); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_library().url_cleanup(url); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_library().slist_free_all(list); }
};
struct CurlStringDeleter {
  void operator()(char* text) const noexcept { curl_library().free(text); }
};

// Shared by on_body and on_header through curl's user pointer. curl reports only a write error
// when a callback stops, so the two flags record which limit caused it.
struct Transfer {
  HttpResponse response;
  std::size_t max_body_bytes = 0;
  std::size_t header_bytes = 0;
  bool body_too_large = false;
  bool headers_too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Compares against the remaining room instead of adding, which cannot overflow because the body
  // never exceeds max_body_bytes. The cap applies to decoded bytes, since curl decodes before
  // calling this.
  if (bytes > transfer->max_body_bytes - transfer->response.body.size()) {
    transfer->body_too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

// Header lines keep their CRLF ending, so only the right side also strips CR and LF.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Status lines are neither counted nor stored, and each one restarts both the header list and
  // the byte budget.
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): only the last one counts.
    transfer->response.headers.clear();
    transfer->header_bytes = 0;
    return bytes;
  }
  transfer->header_bytes += bytes;
  if (transfer->header_bytes > kMaxHeaderBytes) {
    transfer->headers_too_large = true;
    return 0;
  }
  // The blank line that ends a header block has no colon, so it is counted but not stored.
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  return bytes;
}

// Accepts only RFC 7230 token characters, so a name cannot smuggle spaces, colons or line breaks
// into the request.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool has_line_break(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void validate(const HttpRequest& request) {
  if (!is_token(request.method)) throw error::ValueError("invalid HTTP method");
  for (const auto& [name, value] : request.headers)
    if (!is_token(name) || has_line_break(value)) throw error::ValueError("invalid HTTP header");
  for (const auto& [name, value] : request.cookies)
    if (!is_token(name) || has_line_break(value) || value.find(';') != std::string::npos)
      throw error::ValueError("invalid cookie");
  if (request.basic_auth &&
      (has_line_break(request.basic_auth->user) || has_line_break(request.basic_auth->password)))
    throw error::ValueError("invalid credentials");
  // Written as !(x >= 0) so that NaN, which fails every comparison, is also rejected.
  if (!(request.timeout >= 0) || !(request.connect_timeout >= 0)) throw error::ValueError("invalid timeout");
}

// The URL without query or fragment, for messages: queries may carry keys.
std::string url_for_message(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

// Parameters go after any query the URL has, before its fragment. Built here
// rather than with curl's URL API, which would lower-case the percent escapes.
std::string with_params(const std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  if (params.empty()) return url;
  // With no '#', find returns npos and min clamps it to the end, so the URL suffix appended later
  // is empty.
  const std::size_t fragment = std::min(url.find('#'), url.size());
  std::string query;
  for (const auto& [name, value] : params) {
    query += query.empty() ? "" : "&";
    query += url_encode(name) + "=" + url_encode(value);
  }
  const std::size_t mark = url.find('?');
  std::string joined = url.substr(0, fragment);
  if (mark == std::string::npos || mark > fragment)
    joined += "?";
  else if (!joined.ends_with("?") && !joined.ends_with("&"))
    joined += "&";
  return joined + query + url.substr(fragment);
}

// Any refused option throws, and the message names the option by number.
template <typename T>
void set(CURL* handle, CURLoption option, T value) {
  if (curl_library().easy_setopt(handle, option, value) != CURLE_OK)
    throw HttpError("HTTP client set-up failed (option " + std::to_string(static_cast<int>(option)) + ")");
}

}  // namespace

HttpRequest& HttpRequest::json(const nlohmann::json& value) {
  body = value.dump();
  // Removes every Content-Type header in any letter case, for example "CONTENT-TYPE", so exactly
  // one remains.
  std::erase_if(headers, [](const auto& header) {
    std::string_view name = header.first;
    constexpr std::string_view kContentType = "content-type";
    if (name.size() != kContentType.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(name[i])) != kContentType[i]) return false;
    return true;
  });
  headers.emplace_back("Content-Type", "application/json");
  return *this;
}

// Returns the first match and ignores case on both sides.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return value;
  }
  return std::nullopt;
}

std::string url_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Only unreserved characters pass unchanged; a space becomes '+', and every other byte is
  // escaped in uppercase hex, so "a/b c" becomes "a%2Fb+c".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

// Validation happens before any curl object exists, so bad input never reaches the wire.
HttpResponse http_request_blocking(const HttpRequest& request) {
  validate(request);
  const CurlLibrary& curl = curl_library();
  const std::string where = request.method + " " + url_for_message(request.url);

  std::unique_ptr<CURLU, UrlDeleter> url(curl.url());
  if (!url) throw HttpError("HTTP client set-up failed");
  if (curl.url_set(url.get(), CURLUPART_URL, with_params(request.url, request.params).c_str(), 0) != CURLUE_OK)
    throw HttpError("invalid URL: " + url_for_message(request.url));

  // Declared before `easy` so that it is destroyed after it, since curl keeps using the list until
  // the handle is cleaned up.
  std::unique_ptr<curl_slist, ListDeleter> header_list;  // must outlive the handle using it
  std::unique_ptr<CURL, EasyDeleter> easy(curl_library().easy_init());
  if (!easy) throw HttpError("HTTP client set-up failed");
  CURL* h = easy.get();
  // curl writes a failure's detail into this buffer. It starts empty, so an empty buffer after
  // perform means curl left no detail.
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes;

  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_CURLU, url.get());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_PROXY, "");  // environment proxies are not ours to follow
  set(h, CURLOPT_ACCEPT_ENCODING, "");
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  set(h, CURLOPT_WRITEDATA, &transfer);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &transfer);
  set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::size_t>(request.max_body_bytes, LLONG_MAX)));
  // With FOLLOWLOCATION off, a 3xx is returned as an ordinary response.
  if (request.follow_redirects) {
    set(h, CURLOPT_FOLLOWLOCATION, 1L);
    set(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Rounds up so that a small positive timeout is not lost. For example, 0.0001 s becomes 1 ms
  // rather than 0, which curl would read as no limit.
  auto milliseconds = [](double seconds) {
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
  };
  if (request.timeout > 0) set(h, CURLOPT_TIMEOUT_MS, milliseconds(request.timeout));
  if (request.connect_timeout > 0) set(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connect_timeout));

  // HEAD asks for no body. Any other method that is not a plain bodiless GET names itself, except
  // POST, which curl already uses once POSTFIELDS is set.
  if (request.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // A POST without a body still gets empty POSTFIELDS, so curl sends a POST with zero length
  // instead of a GET.
  if (request.body) {
    set(h, CURLOPT_POSTFIELDS, request.body->data());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST") {
    set(h, CURLOPT_POSTFIELDS, "");
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  // The old head is released only after append succeeds, because on success the grown list
  // includes it. On failure the old list stays owned and is freed.
  auto add_header = [&](const std::string& line) {
    curl_slist* grown = curl_library().slist_append(header_list.get(), line.c_str());
    if (!grown) throw HttpError("HTTP client set-up failed");
    header_list.release();
    header_list.reset(grown);
  };
  add_header("Expect:");  // no 100-continue round trip for large bodies
  // curl sends "name;" as a header with an empty value, whereas "name:" would remove one of curl's
  // own headers.
  for (const auto& [name, value] : request.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  set(h, CURLOPT_HTTPHEADER, header_list.get());

  std::string cookie_line;
  for (const auto& [name, value] : request.cookies) {
    if (!cookie_line.empty()) cookie_line += "; ";
    cookie_line += name + "=" + value;
  }
  if (!cookie_line.empty()) set(h, CURLOPT_COOKIE, cookie_line.c_str());

  if (request.basic_auth) {
    set(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(h, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    set(h, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }

  // Blocks the calling thread until the transfer ends or a limit stops it.
  const CURLcode result = curl_library().easy_perform(h);
  if (result != CURLE_OK) {
    curl_off_t connect_time = 0;
    // A positive connect time means a connection was made. Resolve and connect failures are
    // excluded first because no connection exists for them.
    const bool connected = result != CURLE_COULDNT_RESOLVE_HOST && result != CURLE_COULDNT_CONNECT &&
                           curl_library().easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time) == CURLE_OK &&
                           connect_time > 0;
    const bool timed_out = result == CURLE_OPERATION_TIMEDOUT;
    // The size checks come first, since curl reports a callback abort only as a generic write
    // error.
    if (transfer.body_too_large || result == CURLE_FILESIZE_EXCEEDED)
      throw HttpError("HTTP request failed: " + where + ": response body larger than " +
                      std::to_string(request.max_body_bytes) + " bytes", connected);
    if (transfer.headers_too_large)
      throw HttpError("HTTP request failed: " + where + ": response headers too large", connected);
    // curl's buffer is preferred because it is usually more specific than the generic text for the
    // code.
    const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_library().easy_strerror(result));
    throw HttpError("HTTP request failed: " + where + ": " + detail, connected, timed_out);
  }
  long status = 0;
  // Any HTTP status is returned as a response, including 4xx and 5xx.
  curl_library().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

// The request is moved into the job so it stays alive for the whole transfer on the pool thread.
Awaitable<HttpResponse> http_request(boost::asio::thread_pool& pool, HttpRequest request) {
  return run_blocking(pool, [request = std::move(request)] { return http_request_blocking(request); });
}

}  // namespace vorn::utils
