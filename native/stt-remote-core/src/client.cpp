#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "velto/runtime/runtime.hpp"
#include "velto/stt-remote-core/http.hpp"

namespace velto::stt {

namespace asio = boost::asio;

namespace {

constexpr const char* kUserAgent = "velto-agents-stt/0.6.0";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A header name is an HTTP token.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7F && !std::strchr("\"(),/:;<=>?@[\\]{}", ch);
  });
}

// No control characters but tab: CR or LF would split the header.
bool valid_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Never names the value: it may be a key.
std::optional<std::string> check_headers(const HttpRequest& request) {
  for (const auto& h : request.headers) {
    if (!valid_name(h.name)) return "invalid header name";
    if (!valid_value(h.value.view())) return "header `" + lower(h.name) + "` holds a control character";
  }
  if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&request.body)) {
    for (const auto& p : *parts) {
      if (!valid_value(p.name) || (p.filename && !valid_value(*p.filename)) ||
          (p.content_type && !valid_value(*p.content_type))) {
        return "multipart part holds a control character";
      }
    }
  }
  return std::nullopt;
}

void init_curl_once() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Reads a shared buffer into a multipart part without copying it.
struct PartReader {
  SharedBytes data;
  std::size_t pos = 0;

  static std::size_t read(char* buffer, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<PartReader*>(arg);
    const auto bytes = self->data.span();
    const std::size_t n = std::min(size * items, bytes.size() - self->pos);
    std::memcpy(buffer, bytes.data() + self->pos, n);
    self->pos += n;
    return n;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* self = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > self->data.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    self->pos = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

using Completion = std::move_only_function<void(std::exception_ptr, HttpResult)>;

// One request on the I/O thread.
struct Transfer {
  std::uint64_t id = 0;
  HttpRequest request;
  Completion complete;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  std::deque<PartReader> readers;
  HttpResponse response;
  bool head_done = false;
  char error[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (mime) curl_mime_free(mime);
    if (easy) curl_easy_cleanup(easy);
    // The header lines may carry a key: zero them before they are freed.
    for (curl_slist* h = headers; h; h = h->next) explicit_bzero(h->data, std::strlen(h->data));
    if (headers) curl_slist_free_all(headers);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * items;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx reply): start over.
      self->response.headers.clear();
      self->head_done = false;
      const std::size_t sp = line.find(' ');
      unsigned status = 0;
      if (sp != std::string_view::npos) {
        std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
      }
      self->response.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
      if (self->response.status >= 200) self->head_done = true;
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      self->response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t items, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    self->response.body.append(data, size * items);
    return size * items;
  }
};

// The roots of one client, parsed once. Loading them into every new TLS
// connection from PEM text costs tens of milliseconds per connection (the
// whole bundle is parsed again), which a burst of concurrent calls would pay
// in series on the I/O thread; a shared store is parsed once.
class RootStore {
 public:
  // Empty (null) when the text holds no certificate or cannot be read.
  explicit RootStore(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
    if (bio == nullptr) return;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos != nullptr) {
      X509_STORE* store = X509_STORE_new();
      int added = 0;
      for (int i = 0; store != nullptr && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
      if (added > 0) {
        store_ = store;
      } else if (store != nullptr) {
        X509_STORE_free(store);
      }
    }
    // Reading stops at the end of the text with an error on this thread's
    // queue; leave nothing behind for the next TLS user of the thread.
    ERR_clear_error();
  }
  ~RootStore() {
    if (store_ != nullptr) X509_STORE_free(store_);
  }
  RootStore(const RootStore&) = delete;
  RootStore& operator=(const RootStore&) = delete;

  X509_STORE* get() const { return store_; }

  // CURLOPT_SSL_CTX_FUNCTION: called for each new TLS connection before its
  // handshake; the connection verifies against the shared store.
  static CURLcode install(CURL*, void* ssl_ctx, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
  }

 private:
  X509_STORE* store_ = nullptr;
};

// libcurl reads http_proxy only in lower case (upper case HTTP_PROXY is
// ignored on purpose, because CGI servers put a client's "Proxy:" header
// there). Follow the common convention instead: HTTP_PROXY counts too,
// except inside a CGI request. The other variables (https_proxy, all_proxy,
// no_proxy, in either case) are read by libcurl itself.
const char* upper_case_http_proxy(std::string_view url) {
  if (!url.starts_with("http://")) return nullptr;
  if (std::getenv("http_proxy") != nullptr || std::getenv("REQUEST_METHOD") != nullptr) return nullptr;
  const char* value = std::getenv("HTTP_PROXY");
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

class HttpClient::Core {
 public:
  Core(HttpClientOptions options, std::string roots)
      : options_(options), roots_(std::move(roots)), store_(roots_), multi_(curl_multi_init()) {
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    // By default the cache shrinks with the number of transfers in flight, so
    // a burst of concurrent calls would close most of its connections when it
    // ends; keep a burst's worth of idle connections for the next one.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
    thread_ = std::thread([this] { run(); });
  }

  ~Core() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  std::uint64_t make_id() { return next_id_.fetch_add(1) + 1; }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // Everything below runs on the I/O thread.
  void run() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> cancels;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        added.swap(incoming_);
        cancels.swap(cancels_);
        stop = stop_;
      }
      for (auto& t : added) start(std::move(t));
      for (std::uint64_t id : cancels) drop(id);
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // Only reached when the last handle to the client is gone, so no caller
    // still waits; end whatever remains all the same.
    for (auto& [id, t] : active_) {
      curl_multi_remove_handle(multi_, t->easy);
      t->complete(nullptr, std::unexpected(std::string("client shut down")));
    }
    active_.clear();
  }

  void start(std::unique_ptr<Transfer> t) {
    t->easy = curl_easy_init();
    if (!t->easy || !configure(*t)) {
      t->complete(nullptr, std::unexpected(std::string("failed to set up the request")));
      return;
    }
    curl_multi_add_handle(multi_, t->easy);
    active_.emplace(t->id, std::move(t));
  }

  bool configure(Transfer& t) {
    CURL* e = t.easy;
    const HttpRequest& r = t.request;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

    // Only the built-in roots (and a test CA, when one was added); no CA file
    // or directory of the system is consulted, and verification stays on.
    // The parsed store is shared where libcurl's TLS backend takes it; the
    // PEM text is handed over otherwise.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    const bool shared_store = store_.get() != nullptr &&
                              curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &RootStore::install) == CURLE_OK &&
                              curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store_.get()) == CURLE_OK;
    if (!shared_store) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, nullptr);
      curl_blob blob{const_cast<char*>(roots_.data()), roots_.size(), CURL_BLOB_NOCOPY};
      ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    }

    if (options_.request_timeout_secs) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms(*options_.request_timeout_secs));
    }
    if (options_.connect_timeout_secs) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms(*options_.connect_timeout_secs));
    }
    if (options_.read_timeout_secs) {
      // Less than one byte per second for that long ends the transfer: the
      // longest wait for the next data, counted again after every read.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::min<std::uint64_t>(*options_.read_timeout_secs, LONG_MAX)));
    }
    if (const char* proxy = upper_case_http_proxy(r.url)) curl_easy_setopt(e, CURLOPT_PROXY, proxy);

    for (const auto& h : r.headers) {
      std::string line;
      line.reserve(h.name.size() + 2 + h.value.view().size());
      line.append(h.name).append(": ").append(h.value.view());
      t.headers = curl_slist_append(t.headers, line.c_str());
      explicit_bzero(line.data(), line.size());
    }
    // No "Expect: 100-continue" round trip before a large body.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    if (r.method == HttpRequest::Method::get) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (const auto* bytes = std::get_if<SharedBytes>(&r.body)) {
      static const char kEmpty = 0;
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes->empty() ? &kEmpty : reinterpret_cast<const char*>(bytes->data()));
    } else if (const auto* parts = std::get_if<std::vector<MultipartPart>>(&r.body)) {
      t.mime = curl_mime_init(e);
      for (const auto& p : *parts) {
        curl_mimepart* part = curl_mime_addpart(t.mime);
        ok = ok && curl_mime_name(part, p.name.c_str()) == CURLE_OK;
        PartReader& reader = t.readers.emplace_back(PartReader{p.data, 0});
        ok = ok && curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), &PartReader::read,
                                     &PartReader::seek, nullptr, &reader) == CURLE_OK;
        if (p.filename) ok = ok && curl_mime_filename(part, p.filename->c_str()) == CURLE_OK;
        if (p.content_type) ok = ok && curl_mime_type(part, p.content_type->c_str()) == CURLE_OK;
      }
      ok = ok && curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime) == CURLE_OK;
    } else {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
    return ok;
  }

  static long ms(std::uint64_t secs) {
    return static_cast<long>(std::min<std::uint64_t>(secs, LONG_MAX / 1000) * 1000);
  }

  void finish(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (raw == nullptr) return;
    auto it = active_.find(raw->id);
    if (it == active_.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    std::string text = t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(code));
    if (code == CURLE_OK) {
      t->complete(nullptr, std::move(t->response));
    } else if (t->head_done) {
      t->response.body_error = std::move(text);
      t->complete(nullptr, std::move(t->response));
    } else {
      t->complete(nullptr, std::unexpected(std::move(text)));
    }
  }

  // Cancellation: removing the handle closes its connection.
  void drop(std::uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;  // already finished
    std::unique_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, t->easy);
    t->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                std::unexpected(std::string("cancelled")));
  }

  HttpClientOptions options_;
  std::string roots_;
  RootStore store_;  // parsed from roots_
  CURLM* multi_;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{0};

  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;  // guarded by mutex_
  std::vector<std::uint64_t> cancels_;              // guarded by mutex_
  bool stop_ = false;                               // guarded by mutex_

  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // I/O thread only
};

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

asio::awaitable<HttpResult> HttpClient::send(HttpRequest request) const {
  if (auto bad = check_headers(request)) co_return std::unexpected(std::move(*bad));
  // Held for the whole wait: the I/O thread only ever sees a raw pointer, so
  // the last handle is never dropped there.
  std::shared_ptr<Core> core = core_;
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  auto initiate = [&core, &transfer](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        transfer->id = core->make_id();
        // The cancellation handler is in place before the I/O thread can see
        // the transfer; the completion removes it on the caller's executor.
        if (slot.is_connected()) {
          slot.assign([c = core.get(), id = transfer->id](asio::cancellation_type) { c->cancel(id); });
        }
        transfer->complete = [h = std::move(handler), executor, slot](std::exception_ptr e,
                                                                      HttpResult result) mutable {
          asio::post(executor, [h = std::move(h), slot, e, result = std::move(result)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(e, std::move(result));
          });
        };
        core->submit(std::move(transfer));
  };
  HttpResult result =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, HttpResult)>(
          std::move(initiate), asio::use_awaitable);
  co_return result;
}

Result<HttpClient> build_http_client_with_roots(const HttpClientOptions& options, std::string roots_pem) {
  init_curl_once();
  try {
    return HttpClient(std::make_shared<HttpClient::Core>(options, std::move(roots_pem)));
  } catch (const std::exception& e) {
    return std::unexpected(SttError::transport(std::string("build_http_client: ") + e.what()));
  }
}

Result<HttpClient> build_http_client(const HttpClientOptions& options) {
  return build_http_client_with_roots(options, std::string(builtin_roots()));
}

}  // namespace velto::stt
