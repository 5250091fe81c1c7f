/*
 * Holds the socket-free half of the HTTP layer: header storage, target and query decoding,
 * whole-body reads, TLS context loading and small text formatters. Request targets are cut into
 * parts while still escaped and decoded afterwards, so an escaped separator stays data. Header
 * lookups fold case through equalFold, while query names are compared exactly. Failures travel
 * back as result or optional values. The TLS loader also works with OpenSSL's per-thread error
 * queue, which has to be emptied around each use so that an old entry is not reported for a new
 * failure.
 */
#include "platform/http.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/http_internal.h"

namespace platform::http {

namespace {

// Only A to Z change; bytes above 127 pass through, and the result does not depend on the locale
// as tolower would.
char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// -1 marks a character that is no hex digit, which unescape() turns into a refusal of the whole
// text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query components.
std::optional<std::string> unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41" has size 3
      // and passes.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a "/". The result is raw bytes, up to 255, and need not be
      // valid UTF-8.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Moves to the second digit; the loop's own increment then steps past it.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads a whole (small) file for a clear error naming it; OpenSSL's own messages do not. Read
// through platform/fs.h so that a path outside the ANSI code page opens on Windows too.
result<std::string> readPemFile(const std::string& path, std::string_view what) {
  auto data = readFile(path);
  if (!data) return fail(fmt::format("tls: {}: {}", what, data.error().text()));
  return std::move(*data);
}

// These deleters let loadTlsServer return early at any check without freeing its OpenSSL objects
// by hand.
struct bioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct sslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The BIO reads `data` in place without copying it, so the string must outlive the BIO. In
// loadTlsServer the PEM strings are declared first and therefore destroyed last.
std::unique_ptr<BIO, bioDeleter> memoryBio(const std::string& data) {
  return std::unique_ptr<BIO, bioDeleter>(
      BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// headerMap

std::string headerMap::get(std::string_view name) const {
  // The first match in insertion order wins. A missing header and one with an empty value both
  // give ""; has() tells them apart.
  for (const auto& [key, value] : entries_) {
    if (internal::equalFold(key, name)) return value;
  }
  return "";
}

bool headerMap::has(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (internal::equalFold(entry.first, name)) return true;
  }
  return false;
}

// Replaces every entry of that name, whatever its case, and puts the new one at the end. `name`
// must not view a key stored in this map, because remove() runs before it is copied.
void headerMap::set(std::string_view name, std::string value) {
  remove(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

// Keeps earlier entries of the same name, so a header can repeat; get() still returns the oldest.
void headerMap::add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void headerMap::remove(std::string_view name) {
  std::erase_if(entries_,
                [name](const auto& entry) { return internal::equalFold(entry.first, name); });
}

// ---------------------------------------------------------------------------------------------
// Bodies and request helpers

result<size_t> stringBody::read(std::string& out, size_t max) {
  // offset_ never passes the size, so the subtraction cannot wrap. Ten bytes read with max 4 come
  // out as 4, 4, 2 and then 0, which readBody() takes as the end.
  size_t n = std::min(max, data_.size() - offset_);
  out.append(data_, offset_, n);
  offset_ += n;
  return n;
}

std::string requestPath(const request& r) {
  std::string_view raw = internal::rawTargetPath(r.target);
  // The server refuses targets whose path does not decode; an undecodable path built in
  // memory (tests, in-process calls) is returned as it is.
  std::optional<std::string> decoded = internal::unescapePath(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

// The first usable pair wins, and a name without "=" has an empty value. For "/p?a=1&b&a=2", "a"
// gives "1", "b" gives "" and "c" gives nullopt.
std::optional<std::string> queryParameter(const request& r, std::string_view name) {
  std::string_view target = r.target;
  size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  // Go's url.ParseQuery: pairs split on "&"; pairs holding ";" or a bad escape are skipped.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The rest is advanced before any `continue` below, so a skipped pair cannot make the loop
    // spin.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoded only after the split, so "%26" and "%3D" inside a key or value do not act as
    // separators.
    std::optional<std::string> key = unescape(raw_key, true);
    if (!key) continue;
    std::optional<std::string> value = unescape(raw_value, true);
    if (!value) continue;
    if (*key == name) return value;
  }
  return std::nullopt;
}

// Consumes r.body, so a second call carries on where the first stopped. Any read error ends the
// call and drops what was gathered.
result<std::string> readBody(request& r, size_t limit) {
  std::string body;
  for (;;) {
    // Ask for one byte beyond the limit so that a body of exactly `limit` bytes is accepted.
    size_t want = std::min<size_t>(limit + 1 - body.size(), 256 * 1024);
    // read() appends to `body`. With a limit of 10 and 10 bytes held, `want` is 1: a result of 0
    // means the body fits, one more byte makes 11 and fails below.
    ASSIGN_OR_RETURN(size_t n, r.body->read(body, want));
    // `want` is at least 1 here, because a body over the limit has already returned, so 0 can only
    // mean the end.
    if (n == 0) return body;
    if (body.size() > limit) {
      return fail("http: request body too large", errorKind::kTooLarge);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TLS server contexts

result<std::shared_ptr<tlsServerContext>> loadTlsServer(const std::string& cert_path,
                                                        const std::string& key_path,
                                                        tlsMinimum minimum) {
  ASSIGN_OR_RETURN(std::string cert_pem, readPemFile(cert_path, "certificate"));
  ASSIGN_OR_RETURN(std::string key_pem, readPemFile(key_path, "key"));
  // lastOpenSslError() reports the oldest queued error, so leftovers from earlier work on this
  // thread must go first.
  ERR_clear_error();

  std::unique_ptr<SSL_CTX, sslCtxDeleter> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return fail("tls: create context: " + internal::lastOpenSslError());

  // The chain: the first certificate is the leaf, the rest are intermediates.
  auto cert_bio = memoryBio(cert_pem);
  std::unique_ptr<X509, x509Deleter> leaf(
      PEM_read_bio_X509_AUX(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return fail(fmt::format("tls: certificate {}: no PEM certificate found", cert_path));
  }
  // The context takes its own reference, so `leaf` is still freed here. The certificate has to be
  // set before the key, which is checked against it.
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    return fail(fmt::format("tls: certificate {}: {}", cert_path, internal::lastOpenSslError()));
  }
  for (;;) {
    X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // On success the context owns `extra`; only on failure is it still ours to free. That is why
    // it is a raw pointer.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return fail(fmt::format("tls: certificate {}: {}", cert_path, internal::lastOpenSslError()));
    }
  }
  ERR_clear_error();  // the end of the chain is reported as a PEM "no start line" error

  auto key_bio = memoryBio(key_pem);
  std::unique_ptr<EVP_PKEY, pkeyDeleter> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();
    return fail(fmt::format("tls: key {}: no PEM private key found", key_path));
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    return fail(fmt::format("tls: key {} does not match certificate {}: {}", key_path, cert_path,
                            internal::lastOpenSslError()));
  }
  // A key of another type than the certificate, such as EC beside RSA, goes into a separate slot
  // and can pass the call above; this check refuses it.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return fail(fmt::format("tls: key {} does not match certificate {}", key_path, cert_path));
  }

  int version = minimum == tlsMinimum::kTls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(ctx.get(), version);
  // No renegotiation and no compression; session tickets stay on for resumption.
  SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle connections give back their read and write buffers, which saves memory when many are kept
  // alive.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  // release() hands the context to the new object, whose destructor frees it. serve() accepts only
  // contexts of this concrete type.
  return std::shared_ptr<tlsServerContext>(
      std::make_shared<internal::tlsServerContextImpl>(ctx.release()));
}

namespace internal {

// Drops one reference; SSL objects made from the context hold their own, so open connections keep
// it alive.
tlsServerContextImpl::~tlsServerContextImpl() {
  SSL_CTX_free(ctx_);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// A colon in the host is taken as the sign of an IPv6 address, so pass it without brackets: "::1"
// and 443 give "[::1]:443".
std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::optional<std::string> unescapePath(std::string_view text) {
  return unescape(text, false);
}

std::string_view rawTargetPath(std::string_view target) {
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  size_t scheme_end = path.find("://");
  if (scheme_end != std::string_view::npos && !path.empty() && path.front() != '/') {
    size_t slash = path.find('/', scheme_end + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  return path;
}

std::string httpDate(std::chrono::system_clock::time_point when) {
  // The names are fixed English tables because the header's format must not follow the process
  // locale.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = fmt::gmtime(std::chrono::system_clock::to_time_t(when));
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

// Once a larger unit is shown, the smaller ones are kept even when zero: 3600000 ms gives
// "1h0m0s". 90500 ms splits into 1 minute, 30 seconds and 500 ms and gives "1m30.5s".
std::string goDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t hours = ms / 3600000;
  int64_t minutes = (ms / 60000) % 60;
  int64_t seconds = (ms / 1000) % 60;
  int64_t millis = ms % 1000;
  std::string secs = std::to_string(seconds);
  if (millis != 0) {
    // Padding to three digits keeps the place value: 1050 ms gives "050", trimmed to "05", hence
    // "1.05s" and not "1.5s". A nonzero `millis` has a nonzero digit, so the trimming stops in
    // time.
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    secs += "." + frac;
  }
  if (hours > 0) return fmt::format("{}{}h{}m{}s", sign, hours, minutes, secs);
  if (minutes > 0) return fmt::format("{}{}m{}s", sign, minutes, secs);
  return fmt::format("{}{}s", sign, secs);
}

// The server sends this text in the status line and as the default body of its error answers, so a
// changed phrase is visible to clients. Codes not listed, such as 306, take the default and never
// give an empty phrase.
std::string statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "status code " + std::to_string(status);
  }
}

std::string lastOpenSslError() {
  // Takes the oldest entry, usually the root cause, and the next line discards the rest. Call it
  // once, right after the failing call: a second call finds the queue empty and returns "unknown
  // TLS error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  std::array<char, 256> text{};
  // Cuts longer messages to the buffer and always terminates them, so the array can be returned as
  // a C string.
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

}  // namespace internal
}  // namespace platform::http
