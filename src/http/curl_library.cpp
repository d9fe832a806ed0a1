/*
 * Opens libcurl at run time and hands out a table of its entry points. The first load() runs
 * open(), which loads the library, resolves each symbol into a fresh table and sets curl up; later
 * calls get the kept outcome, success or failure. A table is published only when every step
 * worked, so its holders need no null checks.
 */
#include "http/curl_library.hpp"

#include "platform/module.hpp"

namespace orvel::http::curl_client {

namespace {

// libcurl's binary interface: 4 since 2006, kept by every release since.
constexpr int k_curl_interface = 4;

}  // namespace

Result<std::shared_ptr<const CurlFunctions>> CurlLibrary::load() {
    // A failure that open() returns counts as done and is not tried again; an exception leaves the
    // flag unset, so the next call retries.
    std::call_once(m_once, [this] {
        m_outcome = open();
        // Stored after m_outcome, with release order: a thread that sees true in loaded() also
        // sees the finished outcome.
        m_done.store(true, std::memory_order_release);
    });
    return m_outcome;
}

Result<std::shared_ptr<const CurlFunctions>> CurlLibrary::open() const {
    const std::string prefix = "the HTTP library could not be loaded: ";
    auto module = platform::Module::load_library(m_name, k_curl_interface);
    if (!module) return fail(prefix + module.error());
    auto f = std::make_shared<CurlFunctions>();
    // The braced list resolves all the names before the loop tests any; with several missing, the
    // error names the first in this order.
    for (auto found : {module->resolve("curl_global_init", f->global_init),
                       module->resolve("curl_easy_init", f->easy_init),
                       module->resolve("curl_easy_cleanup", f->easy_cleanup),
                       module->resolve("curl_easy_setopt", f->easy_setopt),
                       module->resolve("curl_easy_getinfo", f->easy_getinfo),
                       module->resolve("curl_easy_pause", f->easy_pause),
                       module->resolve("curl_easy_strerror", f->easy_strerror),
                       module->resolve("curl_multi_init", f->multi_init),
                       module->resolve("curl_multi_cleanup", f->multi_cleanup),
                       module->resolve("curl_multi_setopt", f->multi_setopt),
                       module->resolve("curl_multi_add_handle", f->multi_add_handle),
                       module->resolve("curl_multi_remove_handle", f->multi_remove_handle),
                       module->resolve("curl_multi_socket_action", f->multi_socket_action),
                       module->resolve("curl_multi_info_read", f->multi_info_read),
                       module->resolve("curl_multi_strerror", f->multi_strerror),
                       module->resolve("curl_slist_append", f->slist_append),
                       module->resolve("curl_slist_free_all", f->slist_free_all)})
        if (!found) return fail(prefix + found.error());
    // Once for this client's use of the library; curl counts the calls, and
    // this libcurl's is safe beside another thread's.
    CURLcode global = f->global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
        return fail("the HTTP library could not be set up: " + std::string(f->easy_strerror(global)));
    // The pointers in the table outlive `module`, so they rely on the library staying loaded.
    return std::shared_ptr<const CurlFunctions>(std::move(f));
}

}  // namespace orvel::http::curl_client
