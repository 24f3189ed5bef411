#include "indexd/HttpService.h"

#include "indexd/AnswerLayouts.h"
#include "indexd/BasicCredentials.h"
#include "indexd/NewznabAnswers.h"
#include "indexd/PasswordHash.h"
#include "indexd/SearchQuery.h"

// The build options of Debian's compiled cpp-httplib: the declarations must match them.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>
#include <limits>
#include <sys/socket.h>

namespace tarvik::indexd {
namespace {

constexpr const char* kRealm = "Basic realm=\"Tarvik members\", charset=\"UTF-8\"";
constexpr const char* kBinary = "application/octet-stream";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr std::size_t kMaxSidDigits = 10;
const std::string kFromThisAddress = "from this address";
const std::string kForThisAccount = "for this account";
const std::string kOnThisService = "on this service";

constexpr int kDefaultApiResults = 100;

// The Host header names where the client reached us; links in answers point there. Anything but
// a host name or address with a port is not trusted and the bound address is used.
std::string baseOf(const httplib::Request& request, bool tls) {
    std::string host = request.get_header_value("Host");
    const bool plain =
        !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
                   c == '[' || c == ']';
        });
    if (!plain) {
        host = request.local_addr.find(':') != std::string::npos ? "[" + request.local_addr + "]"
                                                                 : request.local_addr;
        host += ":" + std::to_string(request.local_port);
    }
    return (tls ? "https://" : "http://") + host;
}

bool isMembersPath(const std::string& path) {
    return path == "/members" || path.rfind("/members/", 0) == 0;
}

void refuse(httplib::Response& response) {
    response.status = 401;
    response.set_header("WWW-Authenticate", kRealm);
    // The body of a refused request is not read: the connection must not carry on after it.
    response.set_header("Connection", "close");
    response.set_content("Not authorized\n", kText);
}

void tooMany(httplib::Response& response, std::chrono::seconds retryAfter, const std::string& whose) {
    response.status = 429;
    const auto seconds = std::to_string(retryAfter.count());
    response.set_header("Retry-After", seconds);
    response.set_header("Connection", "close");
    response.set_content("Too many failed logins " + whose + "; try again in " + seconds + " s\n", kText);
}

void badRequest(httplib::Response& response, const std::string& why) {
    response.status = 400;
    response.set_content("Bad request: " + why + "\n", kText);
}

// The client shows the status; the text says what to do about it.
void searchTooBroad(httplib::Response& response) {
    response.status = 503;
    response.set_content("The search matched too much to answer in time: add words or use longer ones\n",
                         kText);
}

// "sid=DIGITS" with an optional line end; nullopt for anything else.
std::optional<std::int64_t> readSid(std::string_view body) {
    if (body.ends_with("\r\n"))
        body.remove_suffix(2);
    else if (body.ends_with("\n"))
        body.remove_suffix(1);
    if (!body.starts_with("sid="))
        return std::nullopt;
    body.remove_prefix(4);
    if (body.empty() || body.size() > kMaxSidDigits ||
        !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t id = 0;
    std::from_chars(body.data(), body.data() + body.size(), id);
    if (id > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return id;
}

std::string homePage(const std::string& version) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tarvik index service</title></head>\n"
           "<body><h1>Tarvik index service</h1>\n"
           "<p>This service answers the searches and segment lists of the Tarvik newsgroup client. "
           "Its members requests need an account; ask the operator of this service for one.</p>\n"
           "<p>Latest client release: " +
           version + "</p>\n</body></html>\n";
}

// The library hands each accepted socket to its task queue; run at once, the hand-over goes to the
// gate, which keeps the socket until its request is whole.
class HandOverAtOnce : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> task) override { task(); }
    void shutdown() override {}
};

// The library's server with its connections taken by the gate: the library still reads, routes
// and answers each request, but only once the gate has all of it.
template <class Base> class GatedServer : public Base {
public:
    using Base::Base;

    void SetGate(RequestGate* gate) {
        gate_ = gate;
        this->new_task_queue = [] { return new HandOverAtOnce; };
    }
    bool AnswerOne(httplib::Stream& stream, bool lastRequest, bool& clientCloses) {
        return this->process_request(stream, lastRequest, clientCloses, nullptr);
    }
    // The library listens with a backlog of 5: connections beyond it while the accepting thread
    // was busy lost their first SYN and came a second later (the p99 of a load was that second).
    void WidenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }

private:
    bool process_and_close_socket(socket_t sock) override {
        gate_->Adopt(sock);
        return true;
    }

    RequestGate* gate_ = nullptr;
};

template <class Server>
std::unique_ptr<RequestGate> makeGate(Server& server, ssl_ctx_st* tls, bool logRequests) {
    RequestGate::Log log;
    if (logRequests)
        log = [](const std::string& line) { std::cerr << line << std::endl; };
    GateLimits limits;
    limits.maxBody = kMaxRequestBody;
    auto gate = std::make_unique<RequestGate>(
        limits,
        [&server](httplib::Stream& stream, bool lastRequest, bool& clientCloses) {
            return server.AnswerOne(stream, lastRequest, clientCloses);
        },
        tls, std::move(log));
    server.SetGate(gate.get());
    return gate;
}

} // namespace

bool IsValidAccountName(const std::string& name) {
    if (name.empty() || name.size() > kMaxAccountNameBytes)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b > 0x20 && b < 0x7F && c != ':';
    });
}

HttpService::HttpService(IndexStore& database, ServiceOptions options)
    : database_(database), options_(std::move(options)), failedLogins_(options_.failedLogins),
      accountFailures_(options_.accountFailures, FailedLoginThrottle::Clock::now, FailureHolder::Account),
      serviceFailures_(options_.serviceFailures, FailedLoginThrottle::Clock::now, FailureHolder::Service),
      newznab_(database_,
               NewznabLimits{options_.maxResults, std::min(options_.maxResults, kDefaultApiResults)},
               failedLogins_, serviceFailures_, [] {
                   return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
               }) {
    if (options_.tlsCertificate.empty() != options_.tlsKey.empty())
        throw ServiceError("HTTPS needs both a certificate and a key");
    if (UsesTls()) {
        auto tls = std::make_unique<GatedServer<httplib::SSLServer>>(options_.tlsCertificate.c_str(),
                                                                     options_.tlsKey.c_str());
        if (!tls->is_valid())
            throw ServiceError("cannot load the certificate \"" + options_.tlsCertificate +
                               "\" or the key \"" + options_.tlsKey + "\"");
        gate_ = makeGate(*tls, tls->ssl_context(), options_.logRequests);
        widenBacklog_ = [server = tls.get()] { server->WidenBacklog(); };
        server_ = std::move(tls);
    } else {
        auto plain = std::make_unique<GatedServer<httplib::Server>>();
        gate_ = makeGate(*plain, nullptr, options_.logRequests);
        widenBacklog_ = [server = plain.get()] { server->WidenBacklog(); };
        server_ = std::move(plain);
    }
    // Several serving processes may listen on one address (the kernel spreads the connections),
    // and a restart binds again at once.
    server_->set_socket_options([](int socket) {
        int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    });
    installRoutes();
}

HttpService::~HttpService() {
    // The workers answer through the server: they end first.
    gate_.reset();
}

int HttpService::Bind(const std::string& host, int port) {
    if (port == 0) {
        int bound = server_->bind_to_any_port(host);
        if (bound <= 0)
            throw ServiceError("cannot listen on " + host + " (any port)");
        widenBacklog_();
        return bound;
    }
    if (!server_->bind_to_port(host, port))
        throw ServiceError("cannot listen on " + host + ":" + std::to_string(port));
    widenBacklog_();
    return port;
}

void HttpService::Run() {
    gate_->Start();
    server_->listen_after_bind();
    gate_->Stop();
}

void HttpService::Stop() {
    server_->stop();
}

LoginFigures HttpService::Logins() {
    return LoginFigures{digests_.load(),
                        failedLogins_.Refused() + accountFailures_.Refused() + serviceFailures_.Refused()};
}

void HttpService::tooManyFailures(const httplib::Request& request, httplib::Response& response,
                                  const FailedLoginThrottle::Verdict& verdict, const std::string& whose) {
    tooMany(response, verdict.retryAfter, whose);
    if (verdict.spellBegins && options_.logRequests)
        std::cerr << request.remote_addr << ": too many failed logins"
                  << (&whose == &kFromThisAddress ? std::string() : " " + whose) << ", refused for "
                  << verdict.retryAfter.count() << " s" << std::endl;
}

void HttpService::installRoutes() {
    auto& server = *server_;
    // Time limits and keeping connections alive are the gate's.
    server.set_payload_max_length(kMaxRequestBody);
    // Answers go out in several writes; waiting for the client's delayed acknowledgement between
    // them held every answer for up to 40 ms.
    server.set_tcp_nodelay(true);

    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (!isMembersPath(request.path))
            return httplib::Server::HandlerResponse::Unhandled;
        // Credentials that do not read cost nothing to refuse: they take nothing from the budget.
        auto credentials = ParseBasicAuthorization(request.get_header_value("Authorization"));
        if (!credentials) {
            refuse(response);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Over its budget, an address learns nothing of its login, not even from the remembered
        // ones: comparing against those is cheap, and would let it try passwords at full speed.
        const std::string& address = request.remote_addr;
        auto verdict = failedLogins_.Check(address);
        if (!verdict.admitted) {
            tooManyFailures(request, response, verdict, kFromThisAddress);
            return httplib::Server::HandlerResponse::Handled;
        }
        std::optional<std::string> stored;
        if (IsValidAccountName(credentials->user))
            stored = database_.PasswordHashOf(credentials->user);
        // A member whose login is remembered gets in without a digest, so without touching the
        // account's or the service's budget: guessing that has used those up keeps members out
        // only until they have logged in once.
        if (stored && logins_.Recall(credentials->user, credentials->password, *stored))
            return httplib::Server::HandlerResponse::Unhandled;
        verdict = failedLogins_.Charge(address);
        if (!verdict.admitted) {
            tooManyFailures(request, response, verdict, kFromThisAddress);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Names longer than any account share one budget.
        const std::string account = credentials->user.substr(0, kMaxAccountNameBytes + 1);
        verdict = accountFailures_.Charge(account);
        if (!verdict.admitted) {
            failedLogins_.Refund(address);
            tooManyFailures(request, response, verdict, kForThisAccount);
            return httplib::Server::HandlerResponse::Handled;
        }
        verdict = serviceFailures_.Charge({});
        if (!verdict.admitted) {
            failedLogins_.Refund(address);
            accountFailures_.Refund(account);
            tooManyFailures(request, response, verdict, kOnThisService);
            return httplib::Server::HandlerResponse::Handled;
        }
        // An unknown name costs a digest too, so that timing tells no names.
        ++digests_;
        const bool matches = VerifyPassword(credentials->password, stored ? *stored : DecoyPasswordHash());
        if (matches && stored) {
            logins_.Remember(credentials->user, credentials->password, *stored);
            failedLogins_.Refund(address);
            accountFailures_.Refund(account);
            serviceFailures_.Refund({});
            return httplib::Server::HandlerResponse::Unhandled;
        }
        refuse(response);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Get("/members/msgsearch\\.php",
               [this](const httplib::Request& request, httplib::Response& response) {
                   auto searches = request.get_param_value_count("search");
                   if (searches == 0) {
                       response.set_content("Account accepted\n", kText);
                       return;
                   }
                   if (searches > 1)
                       return badRequest(response, "more than one search parameter");
                   std::string error;
                   auto query = BuildSearchQuery(request.get_param_value("search"), error);
                   if (!query)
                       return badRequest(response, error);
                   std::vector<FoundFile> found;
                   try {
                       if (!query->phrases.empty())
                           found = database_.Search(*query, options_.maxResults);
                   } catch (const SearchTimedOut&) {
                       return searchTooBroad(response);
                   }
                   response.set_content(WriteResultList(found), kBinary);
               });

    server.Post(
        "/members/msgids\\.php", [this](const httplib::Request& request, httplib::Response& response) {
            auto id = readSid(request.body);
            if (!id)
                return badRequest(response, "the body must be sid=IDENTIFIER");
            auto segments = database_.Segments(*id);
            if (!segments) {
                response.status = 404;
                response.set_content("Unknown identifier\n", kText);
                return;
            }
            response.set_content(WriteSegmentList(static_cast<std::int32_t>(*id), *segments), kBinary);
        });

    server.Get("/api", [this](const httplib::Request& request, httplib::Response& response) {
        ApiRequest api;
        api.params.assign(request.params.begin(), request.params.end());
        api.address = request.remote_addr;
        api.base = baseOf(request, UsesTls());
        ApiAnswer answer;
        try {
            answer = newznab_.Answer(api);
        } catch (const std::exception& error) {
            std::cerr << "tarvik-indexd: GET /api: " << error.what() << std::endl;
            const bool json = request.get_param_value("o") == "json";
            answer.status = 500;
            answer.contentType =
                json ? "application/json; charset=utf-8" : "application/rss+xml; charset=utf-8";
            answer.body =
                WriteApiError(kUnknownError, "Unknown error", json ? AnswerFormat::Json : AnswerFormat::Xml);
        }
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers)
            response.set_header(name.c_str(), value);
        response.set_content(answer.body, answer.contentType.c_str());
    });

    server.Get("/version\\.txt", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(database_.Version() + "\n", kText);
    });

    server.Get("/", [this](const httplib::Request&, httplib::Response& response) {
        response.set_content(homePage(database_.Version()), "text/html; charset=utf-8");
    });

    server.set_exception_handler([](const httplib::Request& request, httplib::Response& response,
                                    std::exception_ptr error) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::cerr << "tarvik-indexd: " << request.method << " " << request.path << ": " << what << std::endl;
        response.status = 500;
        response.set_content("Internal error\n", kText);
    });

    if (options_.logRequests)
        server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::cerr << request.remote_addr << " " << request.method << " " << request.path << " "
                      << response.status << std::endl;
        });
}

} // namespace tarvik::indexd
