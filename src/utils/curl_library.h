#pragma once
// libcurl, loaded on the first outbound request. Linking it would map some twenty libraries
// (TLS, Kerberos, LDAP, SSH...) into every process, most of which never make a request.

#include <curl/curl.h>

namespace vorn::utils {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_free) free;
};

// Loads and initialises libcurl once; throws HttpError when it cannot be loaded.
const CurlLibrary& curl_library();

}  // namespace vorn::utils
