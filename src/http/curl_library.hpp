#pragma once
// libcurl, opened when the client first needs it instead of linked to the
// program: the library and the many it brings along (TLS, HTTP/2, SSH, LDAP,
// Kerberos...) take a good part of a start to load and set up, and the
// program's first answer needs none of them. Private to the client's sources;
// they reach curl through the table of functions below.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <curl/curl.h>

#include "core/result.hpp"

namespace orvel::http::curl_client {

// Whether `T` is what curl reads for `option`, by the option's type range as
// curl numbers them: a long, an object pointer (data, a string, a list), a
// callback, a curl_off_t, a blob. The variadic call would take any value.
template <class T>
constexpr bool fits_option(int option) {
    constexpr bool function = std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;
    constexpr bool object = (std::is_pointer_v<T> && !function) || std::is_null_pointer_v<T>;
    switch (option / 10000 * 10000) {
        case CURLOPTTYPE_LONG: return std::is_same_v<T, long>;
        case CURLOPTTYPE_OBJECTPOINT: return object;
        case CURLOPTTYPE_FUNCTIONPOINT: return function || std::is_null_pointer_v<T>;
        case CURLOPTTYPE_OFF_T: return std::is_same_v<T, curl_off_t>;
        case CURLOPTTYPE_BLOB: return std::is_same_v<T, curl_blob*> || std::is_same_v<T, const curl_blob*>;
        default: return false;
    }
}

// The functions of the opened library that the client calls.
struct CurlFunctions {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_pause) easy_pause = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_multi_init) multi_init = nullptr;
    decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
    decltype(&::curl_multi_setopt) multi_setopt = nullptr;
    decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
    decltype(&::curl_multi_info_read) multi_info_read = nullptr;
    decltype(&::curl_multi_strerror) multi_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;

    // An option of an easy handle, its value checked against the option.
    template <class T>
    CURLcode set(CURL* easy, CURLoption option, T value) const {
        ORVEL_CHECK(fits_option<T>(option));
        return easy_setopt(easy, option, value);
    }
    // An option of a multi handle, likewise.
    template <class T>
    CURLMcode set(CURLM* multi, CURLMoption option, T value) const {
        ORVEL_CHECK(fits_option<T>(option));
        return multi_setopt(multi, option, value);
    }
};

// The library of one client, opened and set up (curl_global_init) by the
// first call that needs it, from whichever thread; a call meanwhile waits for
// that one. It stays loaded for the rest of the process.
class CurlLibrary {
public:
    // `name` as the system's loader knows it ("curl": libcurl.so.4 here).
    explicit CurlLibrary(std::string name) : m_name(std::move(name)) {}
    CurlLibrary(const CurlLibrary&) = delete;
    CurlLibrary& operator=(const CurlLibrary&) = delete;

    // The functions, or why the library could not be used: "the HTTP library
    // could not be loaded: <the loader's reason>".
    Result<std::shared_ptr<const CurlFunctions>> load();
    // True once load() answers without waiting.
    bool loaded() const { return m_done.load(std::memory_order_acquire); }

private:
    Result<std::shared_ptr<const CurlFunctions>> open() const;

    const std::string m_name;
    std::once_flag m_once;
    std::atomic<bool> m_done{false};
    Result<std::shared_ptr<const CurlFunctions>> m_outcome = fail("not loaded");
};

}  // namespace orvel::http::curl_client
