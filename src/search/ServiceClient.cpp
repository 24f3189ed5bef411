/*
 * Sends one HTTP request per call to the index service through libcurl and turns every outcome
 * other than a 2xx answer into a ServiceRequestError that carries a failure kind. Get, GetOpen and
 * PostForm all go through perform, which checks the address, builds the URL and headers, sets the
 * limits and reads the body into a bounded buffer. ShortFailureReason maps those errors to short
 * status-line text, and EnsureHttpLibraryReady runs the global library setup once before the first
 * handle is made.
 */
#include "search/ServiceClient.h"

#include <curl/curl.h>
#include <nettle/base64.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

namespace tarvik {
namespace {

constexpr const char* kUserAgent = "Tarvik/1.0.0";

struct CurlHandleDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Body {
    std::string bytes;
    bool tooLarge = false;
};

// libcurl write callback. Returning fewer bytes than were given makes libcurl abort the transfer;
// tooLarge records why, so that perform reports TooLarge rather than a broken connection.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto& body = *static_cast<Body*>(target);
    std::size_t length = size * count;
    if (body.bytes.size() + length > kMaxServiceAnswerBytes) {
        body.tooLarge = true;
        return 0; // ends the transfer with a write error
    }
    body.bytes.append(data, length);
    return length;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// curl_slist_append returns NULL on failure and leaves the old list untouched, so it stays owned
// and is freed.
void append(std::unique_ptr<curl_slist, HeaderListDeleter>& list, const std::string& header) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown)
        throw ServiceRequestError(ServiceFailure::Other,
                                  "out of memory while preparing a request to the index service");
    // The grown list has the same head as the old one once the list is non-empty, and reset with
    // that pointer would free the list it keeps; release first hands ownership over without
    // freeing.
    list.release();
    list.reset(grown);
}

// Maps an HTTP status to its reason phrase; a status not in the table gives an empty view.
std::string_view reasonPhrase(int status) {
    static constexpr std::pair<int, std::string_view> kPhrases[] = {
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {408, "Request Timeout"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
    };
    for (const auto& [code, phrase] : kPhrases)
        if (code == status)
            return phrase;
    return {};
}

} // namespace

std::string ShortFailureReason(const ServiceRequestError& error) {
    // Status and Redirect share one format: 503 gives "503 Service Unavailable", while 418, which
    // has no phrase here, gives "HTTP 418". Other falls through to the generic text.
    switch (error.failure()) {
    case ServiceFailure::Status:
    case ServiceFailure::Redirect: {
        const auto phrase = reasonPhrase(error.status());
        return phrase.empty() ? "HTTP " + std::to_string(error.status())
                              : std::to_string(error.status()) + " " + std::string(phrase);
    }
    case ServiceFailure::NoConnection:
        return "no connection";
    case ServiceFailure::TimedOut:
        return "timed out";
    case ServiceFailure::TooLarge:
        return "answer too large";
    case ServiceFailure::BadAddress:
        return "bad service address";
    case ServiceFailure::Other:
        break;
    }
    return "request failed";
}

void EnsureHttpLibraryReady() {
    // curl_global_init must not run concurrently with other libcurl calls; call_once runs it
    // exactly once however many threads arrive.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The buffer length is the padded Base64 length, so "user:pw" (7 bytes) gives 12 characters, all
// written by base64_encode_raw.
std::string BasicAuthorizationValue(const ServiceAccount& account) {
    std::string plain = account.Username + ":" + account.Password;
    std::string encoded(BASE64_ENCODE_RAW_LENGTH(plain.size()), '\0');
    base64_encode_raw(encoded.data(), plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()));
    return "Basic " + encoded;
}

ServiceClient::ServiceClient(std::string serviceUrl, ServiceAccount account, ServiceClientOptions options)
    : serviceUrl_(std::move(serviceUrl)), account_(std::move(account)), options_(std::move(options)) {}

ServiceClient ServiceClient::FromSettings(const Settings& settings, ServiceClientOptions options) {
    return ServiceClient(settings.ServiceURL, ServiceAccount{settings.Username, settings.Password},
                         std::move(options));
}

std::string ServiceClient::Get(std::string_view pathAndQuery) const {
    return perform(Method::Get, pathAndQuery, {}, true);
}

std::string ServiceClient::GetOpen(std::string_view pathAndQuery) const {
    return perform(Method::Get, pathAndQuery, {}, false);
}

std::string ServiceClient::PostForm(std::string_view path, std::string_view body) const {
    return perform(Method::Post, path, body, true);
}

std::string ServiceClient::perform(Method method, std::string_view path, std::string_view body,
                                   bool withAccount) const {
    // The address comes from the settings file: nothing but the web may be reached through it.
    if (!startsWithIgnoringCase(serviceUrl_, "http://") && !startsWithIgnoringCase(serviceUrl_, "https://"))
        throw ServiceRequestError(ServiceFailure::BadAddress,
                                  "The index service address \"" + serviceUrl_ +
                                      "\" does not begin with http:// or https://");
    // The explicit length makes the embedded NUL one of the five characters looked for.
    if (serviceUrl_.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos)
        throw ServiceRequestError(ServiceFailure::BadAddress, "The index service address \"" + serviceUrl_ +
                                                                  "\" holds spaces or line breaks");
    std::string base = serviceUrl_;
    while (base.size() > 8 && base.back() == '/')
        base.pop_back();
    std::string url = base + std::string(path);

    EnsureHttpLibraryReady();
    // A fresh handle per request, released by the unique_ptr on every exit, the throws included.
    std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
    if (!handle)
        throw ServiceRequestError(ServiceFailure::Other, "cannot prepare a request to the index service");
    CURL* curl = handle.get();
    // Zeroed so that errorText[0] tells whether libcurl wrote a message; it must live until the
    // transfer ends.
    char errorText[CURL_ERROR_SIZE] = {};
    Body answer;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    append(headers, "Accept: text/html, */*");
    if (withAccount)
        append(headers, "Authorization: " + BasicAuthorizationValue(account_));

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only http and https may be used, so the address cannot reach other protocols.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // With following off, a 3xx answer reaches the status checks below and becomes a Redirect
    // failure.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops libcurl from using signals for its timeouts, which would not work when several threads
    // make requests.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    // Both the certificate chain and the host name are checked for https.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    if (method == Method::Post) {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy: `body` must stay valid until curl_easy_perform returns, which
        // the caller's view ensures for this call.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        append(headers, "Content-Type: application/x-www-form-urlencoded");
        append(headers, "Accept-Language: en-us");
        // Offered encodings are also decoded: a compressed answer must not reach the parsers as is.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    // Set after the last append so the handle gets the complete list.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = curl_easy_perform(curl);
    // Checked before the result code, because the write error caused by collect would otherwise be
    // reported as NoConnection.
    if (answer.tooLarge)
        throw ServiceRequestError(ServiceFailure::TooLarge,
                                  "The answer of the index service is larger than " +
                                      std::to_string(kMaxServiceAnswerBytes) + " bytes");
    if (result != CURLE_OK) {
        // libcurl's own message is more specific than the generic text of the result code, so it
        // is preferred when present.
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
        throw ServiceRequestError(result == CURLE_OPERATION_TIMEDOUT ? ServiceFailure::TimedOut
                                                                     : ServiceFailure::NoConnection,
                                  "The index service at " + base + " cannot be reached: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The redirect target is included when libcurl reports one; the status is kept for
    // ShortFailureReason.
    if (status >= 300 && status < 400) {
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        throw ServiceRequestError(ServiceFailure::Redirect,
                                  "The index service answered " + std::to_string(status) + " (a redirect" +
                                      (location ? std::string(" to ") + location : std::string()) +
                                      "); redirects are not followed",
                                  static_cast<int>(status));
    }
    // A status of 0 or 1xx also lands here. Retry-After is kept only when libcurl parsed a
    // positive wait, and the body is cut to kMaxErrorBodyBytes before it goes into the error.
    if (status < 200 || status >= 300) {
        std::optional<std::int64_t> retryAfter;
        curl_off_t wait = 0;
        if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0)
            retryAfter = static_cast<std::int64_t>(wait);
        if (answer.bytes.size() > ServiceRequestError::kMaxErrorBodyBytes)
            answer.bytes.resize(ServiceRequestError::kMaxErrorBodyBytes);
        throw ServiceRequestError(ServiceFailure::Status,
                                  "The index service answered " + std::to_string(status) +
                                      (status == 401 ? " (account refused)"
                                       : status == 429
                                           ? " (too many requests or failed logins; try again later)"
                                           : ""),
                                  static_cast<int>(status), std::move(answer.bytes), retryAfter);
    }
    return std::move(answer.bytes);
}

} // namespace tarvik
