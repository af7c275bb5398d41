// SPDX-License-Identifier: MIT
#include "core/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <variant>

namespace core::http {

namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

void init_curl_once() {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A URL the layer accepts: it parses, and its scheme is http or https.
Result<void> check_url(const std::string& url) {
  UrlPtr parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return fail("builder error");
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("builder error");
  const std::string name = lower(scheme);
  curl_free(scheme);
  if (name != "http" && name != "https") return fail("builder error for url (" + url + ")");
  return {};
}

// Everything one transfer's callbacks share.
struct Transfer {
  const HeadHandler* on_head = nullptr;
  const ChunkHandler* on_chunk = nullptr;
  Head head;
  std::uint64_t received = 0;  // body bytes handed on
  long block_status = 0;
  Headers block_headers;
  bool head_delivered = false;
  bool unreadable_head = false;  // the final head declared a length that is not a number
  std::optional<std::string> handler_error;
  const std::atomic<bool>* cancel = nullptr;
};

// The body length a head declares: nothing when it declares none, an error when a Content-Length is not a
// whole decimal number that fits 64 bits ("12abc", "-5", 10^23). A Transfer-Encoding overrides a
// Content-Length beside it, so that one declares nothing.
std::expected<std::optional<std::uint64_t>, std::monostate> declared_length(const Headers& headers) {
  if (std::ranges::any_of(headers, [](auto& h) { return h.first == "transfer-encoding"; }))
    return std::nullopt;
  std::optional<std::uint64_t> length;
  for (auto& [name, value] : headers) {
    if (name != "content-length") continue;
    std::uint64_t parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (value.empty() || error != std::errc{} || end != value.data() + value.size())
      return std::unexpected(std::monostate{});
    length = parsed;
  }
  return length;
}

// Whether the response to this request carries a body at all, whatever its head declares.
bool has_body(const std::string& method, long status) {
  return method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

bool deliver_head(Transfer& transfer, CURL* handle) {
  transfer.head_delivered = true;
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
    transfer.head.url = effective;
  if (transfer.on_head == nullptr || !*transfer.on_head) return true;
  if (auto ok = (*transfer.on_head)(transfer.head); !ok) {
    transfer.handler_error = ok.error();
    return false;
  }
  return true;
}

struct CallbackData {
  Transfer* transfer;
  CURL* handle;
};

// Collects the header block of each response; the block of the final response becomes the head.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& [transfer, handle] = *static_cast<CallbackData*>(user);
  const size_t length = size * count;
  // Once the final head is out, later header lines are trailers of a chunked body: not a new head.
  if (transfer->head_delivered) return length;
  const std::string_view line = trim(std::string_view(data, length));
  if (line.starts_with("HTTP/")) {
    transfer->block_headers.clear();
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    transfer->block_status = status;
    return length;
  }
  if (line.empty()) {
    const bool has_location =
        std::ranges::any_of(transfer->block_headers, [](auto& h) { return h.first == "location"; });
    const bool interim = transfer->block_status >= 100 && transfer->block_status < 200;
    if (interim || (is_followed_redirect(transfer->block_status) && has_location)) return length;
    transfer->head.status = transfer->block_status;
    transfer->head.headers = transfer->block_headers;
    const auto declared = declared_length(transfer->head.headers);
    if (!declared) {
      // Reading such a body until the connection closes could take any bytes for the whole file.
      transfer->unreadable_head = true;
      return 0;
    }
    transfer->head.content_length = *declared;
    return deliver_head(*transfer, handle) ? length : 0;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos)
    transfer->block_headers.emplace_back(lower(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& [transfer, handle] = *static_cast<CallbackData*>(user);
  const size_t length = size * count;
  if (!transfer->head_delivered && !deliver_head(*transfer, handle)) return CURL_WRITEFUNC_ERROR;
  transfer->received += length;
  if (transfer->on_chunk == nullptr || !*transfer->on_chunk) return length;
  if (auto ok = (*transfer->on_chunk)(std::string_view(data, length)); !ok) {
    transfer->handler_error = ok.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Stops the transfer once the caller's cancel flag is up; libcurl calls this at least once a second.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(user);
  return transfer->cancel != nullptr && transfer->cancel->load() ? 1 : 0;
}

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The certificates one client trusts: the system's bundle and directory (see system_ca_locations) plus the
// extra CA file.
// libcurl reads its bundle again for every new TLS connection (some 30 ms for the system's 140-odd
// certificates); a client instead reads it once, on its first TLS connection, and hands the same store to
// every connection after that, so a download that must reconnect after each break pays for none of it.
struct Trust {
  std::string bundle;     // the system's CA file; empty for none
  std::string directory;  // the system's CA directories, searched by hash; empty for none
  std::string extra_file;
  StorePtr store;
};

// The CA file and directory libcurl was built to use, empty where it names none.
CaLocations curl_ca_locations(CURL* handle) {
  CaLocations named;
  char* file = nullptr;
  char* directory = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) named.file = file;
  if (curl_easy_getinfo(handle, CURLINFO_CAPATH, &directory) == CURLE_OK && directory != nullptr)
    named.directory = directory;
  return named;
}

// One of OpenSSL's default locations: the value of the environment variable OpenSSL names for it when set,
// else OpenSSL's built-in path.
std::string openssl_default(const char* variable, const char* built_in) {
  if (variable != nullptr)
    if (const char* value = std::getenv(variable); value != nullptr) return value;
  return built_in != nullptr ? built_in : "";
}

// Where the system's trusted certificates are: the places libcurl names, or, when it names neither (a libcurl
// built without a CA bundle or directory), OpenSSL's defaults as OpenSSL's own default verify paths take
// them: SSL_CERT_FILE and SSL_CERT_DIR, else the file and directories OpenSSL was built with.
CaLocations system_ca_locations(const CaLocations& named_by_curl) {
  if (!named_by_curl.file.empty() || !named_by_curl.directory.empty()) return named_by_curl;
  return {openssl_default(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          openssl_default(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

Result<StorePtr> load_trust(const Trust& trust, const X509_VERIFY_PARAM* curl_param) {
  StorePtr store(X509_STORE_new());
  if (!store) return fail("builder error");
  // libcurl has set its verification flags on the store it made for this context; the shared one keeps them.
  if (curl_param != nullptr) X509_VERIFY_PARAM_set1(X509_STORE_get0_param(store.get()), curl_param);
  // As libcurl does by default: a trusted certificate anchors the chain even when it is not a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Without the system bundle or directory fewer roots are trusted, never more; the extra file must load.
  if (!trust.bundle.empty()) (void)X509_STORE_load_file(store.get(), trust.bundle.c_str());
  if (!trust.directory.empty()) (void)X509_STORE_load_path(store.get(), trust.directory.c_str());
  if (!trust.extra_file.empty() && X509_STORE_load_file(store.get(), trust.extra_file.c_str()) != 1)
    return fail("cannot read the CA file");
  return store;
}

CURLcode use_client_trust(CURL*, void* ssl_ctx, void* user) {
  auto& trust = *static_cast<Trust*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  if (!trust.store) {
    const X509_STORE* fresh = SSL_CTX_get_cert_store(context);
    auto loaded = load_trust(trust, fresh != nullptr ? X509_STORE_get0_param(fresh) : nullptr);
    if (!loaded) return CURLE_SSL_CACERT_BADFILE;
    trust.store = std::move(*loaded);
  }
  SSL_CTX_set1_cert_store(context, trust.store.get());
  return CURLE_OK;
}

}  // namespace

std::string sending_error(std::string_view url) {
  return "error sending request for url (" + std::string(url) + ")";
}

namespace {

// The text of a head that cannot be read, tied to the request URL.
std::string unreadable_reply_error(const std::string& url) {
  std::string text = decode_error;
  text.append(" for url (").append(url).append(")");
  return text;
}

}  // namespace

bool worth_retrying(const Failure& failure) {
  if (failure.stage == Stage::body) return true;
  return failure.stage == Stage::request && failure.resend_helps;
}

std::string proxy_refused_error(long code) {
  return "The proxy refused the connection (" + std::to_string(code) + "). Check the proxy settings.";
}

struct Client::State {
  Options options;
  CurlPtr handle;
  Trust trust;
};

Client::Client(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::create(const Options& options) {
  init_curl_once();
  if (!options.extra_ca_file.empty() && !std::ifstream(options.extra_ca_file).good())
    return fail("builder error: cannot read the CA file " + options.extra_ca_file);
  CurlPtr handle(curl_easy_init());
  if (!handle) return fail("builder error");
  auto state = std::make_unique<State>();
  state->options = options;
  const CaLocations system =
      system_ca_locations(options.curl_ca ? *options.curl_ca : curl_ca_locations(handle.get()));
  state->trust.bundle = system.file;
  state->trust.directory = system.directory;
  state->trust.extra_file = options.extra_ca_file;
  state->handle = std::move(handle);
  return Client(std::move(state));
}

std::expected<Head, Failure> Client::stream(const Request& request, const HeadHandler& on_head,
                                            const ChunkHandler& on_chunk) {
  if (auto ok = check_url(request.url); !ok) return std::unexpected(Failure{Stage::request, ok.error(), false});

  CURL* handle = m_state->handle.get();
  const Options& options = m_state->options;
  curl_easy_reset(handle);

  Transfer transfer;
  transfer.on_head = &on_head;
  transfer.on_chunk = &on_chunk;
  transfer.cancel = request.cancel;
  CallbackData data{&transfer, handle};

  SlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line.append(": ").append(value);
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(Failure{Stage::request, "builder error", false});
    (void)headers.release();
    headers.reset(grown);
  }
  // An empty Expect keeps curl from waiting for "100 Continue" before sending a body.
  if (request.body) {
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  }

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  // Behind a proxy (https_proxy and friends, which libcurl reads itself) the proxy's answer to each CONNECT,
  // including one made for a redirect to another host, would otherwise reach the header callback and pass for
  // the origin server's head.
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.user_agent.empty()) curl_easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());
  // The client's own store replaces what libcurl would read for each connection.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, use_client_trust);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &m_state->trust);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method == "GET" ? nullptr : request.method.c_str());
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &data);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &data);
  if (request.cancel != nullptr) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }

  const CURLcode code = curl_easy_perform(handle);
  if (request.cancel != nullptr && request.cancel->load() && code != CURLE_OK)
    return std::unexpected(Failure{Stage::cancelled, "the request was cancelled"});
  if (transfer.unreadable_head)
    return std::unexpected(Failure{Stage::reply, unreadable_reply_error(request.url)});
  if (transfer.handler_error) return std::unexpected(Failure{Stage::handler, *transfer.handler_error});
  if (code == CURLE_TOO_MANY_REDIRECTS ||
      (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.block_status >= 300))
    return std::unexpected(
        Failure{Stage::request, "error following redirect for url (" + request.url + ")", false});
  if (code != CURLE_OK) {
    // A proxy that wants credentials will not let this request through however often it is sent.
    long proxy_code = 0;
    if (!transfer.head_delivered &&
        curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &proxy_code) == CURLE_OK &&
        (proxy_code == 401 || proxy_code == 407))
      return std::unexpected(Failure{Stage::proxy, proxy_refused_error(proxy_code)});
    if (transfer.head_delivered) return std::unexpected(Failure{Stage::body, body_error});
    // libcurl refuses a head it cannot read itself (a negative or malformed length, among others).
    if (code == CURLE_WEIRD_SERVER_REPLY)
      return std::unexpected(Failure{Stage::reply, unreadable_reply_error(request.url)});
    return std::unexpected(Failure{Stage::request, sending_error(request.url)});
  }
  if (!transfer.head_delivered) {
    // A response without any header block (HTTP/0.9) or one whose final block we did not see.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    transfer.head.status = status;
    if (!deliver_head(transfer, handle))
      return std::unexpected(Failure{Stage::handler, transfer.handler_error.value_or(body_error)});
  }
  // libcurl reads a body whose declared length it cannot hold (2^63 and above) until the connection closes
  // and calls that complete; a body shorter than its head declared is broken off, whatever the number.
  const auto& declared = transfer.head.content_length;
  if (declared && transfer.received < *declared && has_body(request.method, transfer.head.status))
    return std::unexpected(Failure{Stage::body, body_error});
  return transfer.head;
}

Result<Response> Client::fetch(const Request& request, const HeadHandler& on_head) {
  // A body past the cap is refused as not the document the caller can read: at the head when its length says
  // so, else as soon as it grows past the cap.
  Response response;
  const HeadHandler check = [&](const Head& head) -> Result<void> {
    if (on_head)
      if (auto ok = on_head(head); !ok) return ok;
    if (head.content_length && *head.content_length > request.max_body) return fail(decode_error);
    return {};
  };
  const ChunkHandler collect = [&](std::string_view chunk) -> Result<void> {
    if (chunk.size() > request.max_body - response.body.size()) return fail(decode_error);
    response.body.append(chunk);
    return {};
  };
  auto head = stream(request, check, collect);
  if (!head) return fail(head.error().text);
  response.head = std::move(*head);
  return response;
}

}  // namespace core::http
