/*
 * Loads libcurl at run time with dlopen, looks up each function the program calls into a table of
 * pointers, and runs the library's global initialisation once. Every caller then reaches libcurl
 * through that shared table.
 */
#include "utils/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "utils/http_client.h"

namespace vorn::utils {

namespace {
template <class F>
void resolve(void* handle, F& target, const char* name) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) throw HttpError(std::string("libcurl lacks ") + name);
  target = reinterpret_cast<F>(symbol);
}

CurlLibrary load() {
  // RTLD_NOW binds every symbol at once, so a broken library fails here rather than in the middle
  // of a request. RTLD_LOCAL keeps its symbols out of symbol resolution for libraries loaded
  // later.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw HttpError(std::string("cannot load libcurl: ") + (why ? why : "unknown reason"));
  }
  CurlLibrary c{};
  resolve(handle, c.global_init, "curl_global_init");
  resolve(handle, c.easy_init, "curl_easy_init");
  resolve(handle, c.easy_cleanup, "curl_easy_cleanup");
  resolve(handle, c.easy_setopt, "curl_easy_setopt");
  resolve(handle, c.easy_perform, "curl_easy_perform");
  resolve(handle, c.easy_getinfo, "curl_easy_getinfo");
  resolve(handle, c.easy_strerror, "curl_easy_strerror");
  resolve(handle, c.url, "curl_url");
  resolve(handle, c.url_set, "curl_url_set");
  resolve(handle, c.url_cleanup, "curl_url_cleanup");
  resolve(handle, c.slist_append, "curl_slist_append");
  resolve(handle, c.slist_free_all, "curl_slist_free_all");
  resolve(handle, c.free, "curl_free");
  // This runs only after every lookup has succeeded, so the table is complete whenever
  // initialisation is attempted.
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("libcurl initialisation failed");
  return c;  // the library stays loaded for the life of the process
}
}  // namespace

const CurlLibrary& curl_library() {
  static std::once_flag once;
  static CurlLibrary library;
  std::call_once(once, [] { library = load(); });  // a failure leaves the flag unset: retried next time
  return library;
}

}  // namespace vorn::utils
