// The shared HTTP client on libcurl: setting a transfer up and the client
// that callers await (see curl_engine.hpp for how transfers run).

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/text.hpp"
#include "http/curl_buffers.hpp"
#include "http/curl_streams.hpp"
#include "http/plain_client.hpp"
#include "platform/descriptors.hpp"
#include "platform/socket_options.hpp"

namespace orvel::http {

namespace curl_client {

namespace {

constexpr long k_idle_connection_seconds = 90;
constexpr long k_keepalive_seconds = 15;
constexpr int k_keepalive_probes = 3;

// ---- callbacks, on the client's thread ----

// True when the header block just ended is not the answer the caller gets:
// an interim 1xx, or a redirect that curl is about to follow.
bool is_passing_answer(Exchange& ex) {
    long code = 0;
    ex.curl->easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return true;
    return ex.follows && code >= 300 && code < 400 && code != 304 && ex.incoming.has("location");
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (ex.head_published) return line.size();  // trailers: not kept
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.starts_with("HTTP/")) {
        ex.incoming = Headers();
    } else if (text.empty()) {
        if (!is_passing_answer(ex)) publish_head(ex);
    } else if ((text.front() == ' ' || text.front() == '\t') && !ex.incoming.empty()) {
        ex.incoming.continue_last(trim_blanks(text));
    } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
        ex.incoming.add(std::string(text.substr(0, colon)), std::string(trim_blanks(text.substr(colon + 1))));
    }
    return line.size();
}

int on_socket_options(void*, curl_socket_t fd, curlsocktype purpose) {
    platform::keep_from_children(fd);
#if LIBCURL_VERSION_NUM < 0x080900
    // This libcurl sets idle time and interval but not the probe count. A
    // socket that refuses it still works, with the system's own count.
    if (purpose == CURLSOCKTYPE_IPCXN)
        (void)platform::set_keepalive_probes(static_cast<platform::NativeSocket>(fd), k_keepalive_probes);
#else
    (void)fd;
    (void)purpose;
#endif
    return CURL_SOCKOPT_OK;
}

// ---- setting a transfer up ----

Result<void> build_header_list(Exchange& ex, const ClientRequest& req, bool has_body) {
    auto append = [&](const std::string& line) {
        curl_slist* next = ex.curl->slist_append(ex.header_list, line.c_str());
        if (!next) return false;
        ex.header_list = next;
        return true;
    };
    for (const auto& [name, value] : req.headers) {
        // curl drops a header given as "Name:"; "Name;" sends it empty.
        if (!append(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
    std::vector<std::string> defaults;
    if (!req.headers.has("accept")) defaults.push_back("Accept: */*");
    // curl would otherwise label every body as a form and ask for
    // "100-continue" before large ones.
    if (has_body && !req.headers.has("content-type")) defaults.push_back("Content-Type:");
    if (!req.headers.has("expect")) defaults.push_back("Expect:");
    for (const auto& line : defaults)
        if (!append(line)) return fail("out of memory");
    return {};
}

struct Settings {
    std::chrono::milliseconds connect_timeout;
    ProxyConfig proxies;
    std::shared_ptr<OwnConnections> own;
    plain::Settings light;  // none of it used when the light path is off
    bool light_path = true;
};

// `redirects_used`: followed already on the light path, which handed the
// request over.
Result<std::shared_ptr<Exchange>> prepare(const Settings& settings, std::shared_ptr<const CurlFunctions> curl,
                                          ClientRequest req, bool streamed, int redirects_used) {
    auto checked = plain::check_request(req);
    if (!checked) return tl::unexpected(checked.error());
    auto ex = std::make_shared<Exchange>();
    ex->curl = std::move(curl);
    ex->streamed = streamed;
    ex->follows = req.follow_redirects;
    ex->url = std::move(req.url);
    ex->body = std::move(req.body);
    ex->proxy = proxy_for_url(settings.proxies, ex->url).value_or("");
    ex->easy = ex->curl->easy_init();
    if (!ex->easy) return fail("could not create a transfer");
    bool has_body = !ex->body.empty() || req.method == "POST" || req.body_source;
    auto headers = build_header_list(*ex, req, has_body);
    if (!headers) return tl::unexpected(headers.error());

    CURL* e = ex->easy;
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = ex->curl->set(e, option, value);
    };
    set(CURLOPT_URL, ex->url.c_str());
    const char* protocols = req.https_only ? "https" : "http,https";
    set(CURLOPT_PROTOCOLS_STR, protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    set(CURLOPT_NOSIGNAL, 1L);
    // HTTP/1.1 only: this libcurl's pausing of one stream among several on a
    // shared HTTP/2 connection is not dependable, and streams rely on it.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_ERRORBUFFER, ex->error_text);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
    // curl reads 0 as "no limit"; a caller's 0 means "at once".
    if (req.timeout) set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(req.timeout->count(), 1)));
    set(CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(plain::k_max_redirects - redirects_used));
    // Our own decision, and an empty exception list, so that curl never
    // consults the proxy variables itself.
    set(CURLOPT_PROXY, ex->proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_MAXAGE_CONN, k_idle_connection_seconds);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, k_keepalive_seconds);
    set(CURLOPT_TCP_KEEPINTVL, k_keepalive_seconds);
#if LIBCURL_VERSION_NUM >= 0x080900
    set(CURLOPT_TCP_KEEPCNT, static_cast<long>(k_keepalive_probes));
#endif
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket_options);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, ex.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, ex.get());
    set(CURLOPT_HTTPHEADER, ex->header_list);
    set(CURLOPT_BUFFERSIZE, k_receive_buffer);
    set(CURLOPT_UPLOAD_BUFFERSIZE, k_upload_buffer);
    if (req.body_source) {
        ex->upload = std::make_shared<UploadFeed>();
        ex->upload->source = req.body_source;
        auto length = req.body_source->length();
        // Unknown: chunked.
        auto size = length ? static_cast<curl_off_t>(*length) : curl_off_t{-1};
        set(CURLOPT_READFUNCTION, &on_upload);
        set(CURLOPT_READDATA, ex->upload.get());
        set(CURLOPT_UPLOAD_BUFFERSIZE, k_source_upload_buffer);
        if (req.method == "POST") {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, size);
        } else {
            set(CURLOPT_UPLOAD, 1L);
            set(CURLOPT_INFILESIZE_LARGE, size);
            if (req.method != "PUT") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
    } else if (req.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || has_body) {
        // POST through curl's own POST keeps the usual change to GET on a
        // 301/302/303; other methods are sent as they are.
        if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (has_body || req.method == "POST") {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->body.size()));
            set(CURLOPT_POSTFIELDS, ex->body.c_str());
        }
    }
    if (rc != CURLE_OK) return fail(std::string("could not set up the request: ") + ex->curl->easy_strerror(rc));
    return ex;
}

std::optional<Result<void>> head_if_ready(Exchange& ex, bool&) {
    if (ex.head_ready) return Result<void>();
    if (ex.finished) return Result<void>(fail(ex.failure.value_or("no answer")));
    return std::nullopt;
}

// The light path's outcome as the caller's result; nothing when it handed a
// redirect over, which leaves `request` to follow on the full path.
template <class T>
std::optional<Result<T>> settle(Result<plain::Outcome<T>> passed, ClientRequest& request, int& redirects_used) {
    if (!passed) return Result<T>(tl::unexpected(passed.error()));
    if (auto* answer = std::get_if<T>(&*passed)) return Result<T>(std::move(*answer));
    auto& over = std::get<plain::HandOver>(*passed);
    request = std::move(over.request);
    redirects_used = over.redirects_used;
    return std::nullopt;
}

class CurlClient final : public Client {
public:
    CurlClient(Settings settings, std::string library)
        : m_settings(std::move(settings)),
          m_library(std::make_shared<CurlLibrary>(std::move(library))),
          m_plain(m_settings.light) {}
    // In-flight requests fail now, while their callers' executors still run.
    ~CurlClient() override {
        m_plain.close();
        m_engines.close();
    }

    Task<Result<ClientResponse>> send(ClientRequest request) override {
        auto checked = plain::check_request(request);
        if (!checked) co_return tl::unexpected(checked.error());
        int redirects_used = 0;
        if (auto target = light_route(request)) {
            auto passed = co_await m_plain.send(std::move(request), std::move(target));
            auto done = settle<ClientResponse>(std::move(passed), request, redirects_used);
            if (done) co_return std::move(*done);
        }
        // Only what goes on to curl opens it.
        auto curl = co_await functions();
        if (!curl) co_return tl::unexpected(curl.error());
        auto engine = engine_for(co_await asio::this_coro::executor, *curl);
        if (!engine) co_return fail(k_client_closed);
        auto ex = prepare(m_settings, *curl, std::move(request), false, redirects_used);
        if (!ex) co_return tl::unexpected(ex.error());
        feed_from(engine, *ex, co_await asio::this_coro::executor);
        auto never_early = [](Exchange&, bool&) -> std::optional<Result<ClientResponse>> { return std::nullopt; };
        co_return co_await wait_for<Result<ClientResponse>>(engine, *ex, &Exchange::whole_waiter, never_early,
                                                            true);
    }

    Task<Result<std::unique_ptr<ResponseStream>>> open(ClientRequest request) override {
        auto checked = plain::check_request(request);
        if (!checked) co_return tl::unexpected(checked.error());
        int redirects_used = 0;
        if (auto target = light_route(request)) {
            auto passed = co_await m_plain.open(std::move(request), std::move(target));
            auto done = settle<std::unique_ptr<ResponseStream>>(std::move(passed), request, redirects_used);
            if (done) co_return std::move(*done);
        }
        auto curl = co_await functions();
        if (!curl) co_return tl::unexpected(curl.error());
        auto engine = engine_for(co_await asio::this_coro::executor, *curl);
        if (!engine) co_return fail(k_client_closed);
        auto ex = prepare(m_settings, *curl, std::move(request), true, redirects_used);
        if (!ex) co_return tl::unexpected(ex.error());
        feed_from(engine, *ex, co_await asio::this_coro::executor);
        // Owned from here on, so that a failure or a cancelled caller stops the transfer.
        auto stream = std::make_unique<CurlStream>(engine, *ex);
        Result<void> head = co_await wait_for<Result<void>>(engine, *ex, &Exchange::head_waiter, &head_if_ready, true);
        if (!head) co_return tl::unexpected(head.error());
        stream->take_head();
        co_return std::unique_ptr<ResponseStream>(std::move(stream));
    }

    // A plain thread has no event loop: the exchange gets one of its own for
    // its duration (and with it a connection of its own).
    Result<ClientResponse> send_blocking(ClientRequest request) override {
        // Its pulls would need a loop of the caller's that a plain thread lacks.
        if (request.body_source) return fail("a body source needs an awaiting caller");
        // A plain thread may wait for the library itself.
        if (auto loaded = load(); !loaded) return tl::unexpected(loaded.error());
        asio::io_context io;
        std::optional<Result<ClientResponse>> answer;
        asio::co_spawn(io, send(std::move(request)), [&answer](std::exception_ptr error, Result<ClientResponse> r) {
            answer = error ? Result<ClientResponse>(fail("request failed")) : std::move(r);
        });
        io.run();
        if (!answer) return fail(k_client_closed);
        return std::move(*answer);
    }

    Result<void> load() override {
        auto curl = m_library->load();
        if (!curl) return tl::unexpected(curl.error());
        return {};
    }

private:
    // The library's functions. Until they are there (opened by load() in the
    // background, or by this first request) the caller waits on the blocking
    // pool, never on its event loop.
    Task<Result<std::shared_ptr<const CurlFunctions>>> functions() {
        if (m_library->loaded()) co_return m_library->load();
        auto job = [library = m_library] { return library->load(); };
        try {
            co_return co_await run_blocking(std::move(job));
        } catch (const boost::system::system_error&) {
            co_return fail(k_cancelled);  // the caller gave up
        } catch (const std::exception& e) {
            co_return fail(std::string("the HTTP library could not be loaded: ") + e.what());
        }
    }

    // The engine for callers on `ex`'s execution context, made on first use;
    // none once the client is closing or the context going away.
    std::shared_ptr<Engine> engine_for(const asio::any_io_executor& ex, std::shared_ptr<const CurlFunctions> curl) {
        return m_engines.get(ex, [this, &curl](asio::any_io_executor loop) {
            return std::make_shared<Engine>(std::move(loop), m_settings.own, std::move(curl));
        });
    }

    // Where the request goes on the light path, when it can take it.
    std::shared_ptr<const plain::Target> light_route(const ClientRequest& request) const {
        if (!m_settings.light_path) return nullptr;
        return plain::PlainClient::route(request, proxy_for_url(m_settings.proxies, request.url).has_value());
    }

    Settings m_settings;
    std::shared_ptr<CurlLibrary> m_library;
    PerLoop<Engine> m_engines;
    plain::PlainClient m_plain;
};

}  // namespace

}  // namespace curl_client

Result<void> keep_on_https(ClientRequest& request, bool allow_plain_http) {
    request.https_only = !allow_plain_http;
    if (request.https_only && !request.url.starts_with("https://"))
        return fail("only https addresses are allowed (" + request.url + ")");
    return {};
}

std::shared_ptr<Client> build_http_client(ClientOptions options) {
    EnvLookup env = options.environment;
    if (!env) env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    curl_client::Settings settings{options.connect_timeout, read_proxy_config(env), options.own_connections,
                                   plain::Settings{options.connect_timeout, std::move(options.own_connections),
                                                   options.quiet_limit, options.collected_body_limit},
                                   options.light_path};
    return std::make_shared<curl_client::CurlClient>(std::move(settings), std::move(options.library));
}

}  // namespace orvel::http
