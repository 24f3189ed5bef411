#include "search/ServiceClient.h"

#include <curl/curl.h>
#include <nettle/base64.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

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

void append(std::unique_ptr<curl_slist, HeaderListDeleter>& list, const std::string& header) {
    curl_slist* grown = curl_slist_append(list.get(), header.c_str());
    if (!grown)
        throw ServiceRequestError("out of memory while preparing a request to the index service");
    list.release();
    list.reset(grown);
}

} // namespace

void EnsureHttpLibraryReady() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
        throw ServiceRequestError("The index service address \"" + serviceUrl_ +
                                  "\" does not begin with http:// or https://");
    if (serviceUrl_.find_first_of(std::string_view("\0\r\n \t", 5)) != std::string::npos)
        throw ServiceRequestError("The index service address \"" + serviceUrl_ +
                                  "\" holds spaces or line breaks");
    std::string base = serviceUrl_;
    while (base.size() > 8 && base.back() == '/')
        base.pop_back();
    std::string url = base + std::string(path);

    EnsureHttpLibraryReady();
    std::unique_ptr<CURL, CurlHandleDeleter> handle(curl_easy_init());
    if (!handle)
        throw ServiceRequestError("cannot prepare a request to the index service");
    CURL* curl = handle.get();
    char errorText[CURL_ERROR_SIZE] = {};
    Body answer;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    append(headers, "Accept: text/html, */*");
    if (withAccount)
        append(headers, "Authorization: " + BasicAuthorizationValue(account_));

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.totalTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    if (method == Method::Post) {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        append(headers, "Content-Type: application/x-www-form-urlencoded");
        append(headers, "Accept-Language: en-us");
        // Offered encodings are also decoded: a compressed answer must not reach the parsers as is.
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    CURLcode result = curl_easy_perform(curl);
    if (answer.tooLarge)
        throw ServiceRequestError("The answer of the index service is larger than " +
                                  std::to_string(kMaxServiceAnswerBytes) + " bytes");
    if (result != CURLE_OK) {
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(result);
        throw ServiceRequestError("The index service at " + base + " cannot be reached: " + reason);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        throw ServiceRequestError("The index service answered " + std::to_string(status) + " (a redirect" +
                                  (location ? std::string(" to ") + location : std::string()) +
                                  "); redirects are not followed");
    }
    if (status < 200 || status >= 300)
        throw ServiceRequestError("The index service answered " + std::to_string(status) +
                                  (status == 401   ? " (account refused)"
                                   : status == 429 ? " (too many requests or failed logins; try again later)"
                                                   : ""));
    return std::move(answer.bytes);
}

} // namespace tarvik
