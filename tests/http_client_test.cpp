#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/system.h"
#include "support/https_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace kestrane {
namespace {

using testing::HttpsServer;
using testing::Route;
using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
  protected:
    HttpsServer server;
    CurlHttpClient client;
    HttpOptions options;
};

TEST_F(HttpClientTest, GetFollowsRedirectsAndReportsTheFinalResponse) {
    Route route;
    route.body = "payload";
    route.headers = {{"X-Kestrane", "yes"}};
    server.serve("/target", route);
    Route redirect;
    redirect.redirect_to = server.url("/target");
    server.serve("/start", redirect);

    const HttpResponse response = client.get(server.url("/start"), options);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "payload");
    EXPECT_EQ(response.final_url, server.url("/target"));
    EXPECT_EQ(response.headers.get("x-kestrane"), "yes");

    options.follow_redirects = false;
    const HttpResponse unfollowed = client.get(server.url("/start"), options);
    EXPECT_EQ(unfollowed.status, 302);
    EXPECT_EQ(unfollowed.headers.get("Location"), server.url("/target"));
    EXPECT_EQ(server.request_count("/target"), 1u);
}

TEST_F(HttpClientTest, BodyArrivesInChunksNoLargerThanAsked) {
    const std::uint64_t size = 3 * 1024 * 1024 + 17;
    server.serve_generated("/big", size, [](std::uint64_t i) { return static_cast<char>(i * 7); });
    options.chunk_size = 65536;
    std::uint64_t received = 0;
    std::size_t largest = 0;
    bool bytes_ok = true;
    bool head_first = false;
    client.get_stream(
        server.url("/big"), options,
        [&](const HttpResponseHead& head) {
            head_first = received == 0;
            EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(size));
        },
        [&](std::string_view chunk) {
            largest = std::max(largest, chunk.size());
            for (char c : chunk) bytes_ok &= c == static_cast<char>(received++ * 7);
        });
    EXPECT_TRUE(head_first);
    EXPECT_EQ(received, size);
    EXPECT_LE(largest, 65536u);
    EXPECT_TRUE(bytes_ok);
}

TEST_F(HttpClientTest, UntrustedServerIsRefusedWithoutLeakingTheQuery) {
    const testing::TestCa other("Some Other CA");
    HttpsServer untrusted(&other);
    untrusted.serve_body("/x", "secret page");
    try {
        client.get(untrusted.url("/x?key=SECRET-KEY"), options);
        FAIL() << "untrusted certificate accepted";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 0);
        EXPECT_NE(std::string(error.what()).find("certificate"), std::string::npos) << error.what();
        EXPECT_EQ(std::string(error.what()).find("SECRET-KEY"), std::string::npos);
    }
    EXPECT_EQ(untrusted.total_requests(), 0u);
}

TEST_F(HttpClientTest, ConnectionFailureCarriesCurlsDescription) {
    int port;
    {
        HttpsServer gone;
        port = gone.port();
    }
    for (const std::string& url :
         {"https://127.0.0.1:" + std::to_string(port) + "/m.json?key=SECRET-KEY",
          "https://player:SECRET-KEY@127.0.0.1:" + std::to_string(port) + "/m.json"}) {
        try {
            client.get(url, options);
            FAIL();
        } catch (const HttpError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find("onnect"), std::string::npos) << message;
            EXPECT_EQ(message.find("SECRET-KEY"), std::string::npos) << message;
        }
    }
    // Where a message names the URL, it names it without query and credentials.
    EXPECT_EQ(url_without_query("https://player:pw@cdn.test:8443/a@b/c.json?key=k#top"),
              "https://cdn.test:8443/a@b/c.json");
    EXPECT_EQ(url_without_query("https://cdn.test/a@b"), "https://cdn.test/a@b");
    // Downloads say what they were fetching when no answer came.
    try {
        throw_naming_download(HttpError("Could not connect to server", 0), "Content/a.pak");
    } catch (const HttpError& error) {
        EXPECT_STREQ(error.what(), "Could not connect to server while fetching Content/a.pak");
    }
    try {
        throw_naming_download(HttpError("404 Client Error: Not Found for url: u", 404), "a");
    } catch (const HttpError& error) {
        EXPECT_STREQ(error.what(), "404 Client Error: Not Found for url: u");
        EXPECT_EQ(error.status(), 404);
    }
}

TEST_F(HttpClientTest, ErrorStatusDescriptionOmitsTheQuery) {
    server.serve_body("/missing", "nope", 404);
    const HttpResponse response = client.get(server.url("/missing?key=SECRET-KEY"), options);
    EXPECT_EQ(response.status, 404);
    try {
        raise_for_status(response, server.url("/missing?key=SECRET-KEY"));
        FAIL();
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "404 Client Error: Not Found for url: " + server.url("/missing"));
        EXPECT_EQ(error.status(), 404);
    }
    EXPECT_NO_THROW(raise_for_status(HttpResponseHead{399, "", "", {}}, "u"));
    EXPECT_THROW(raise_for_status(HttpResponseHead{599, "", "", {}}, "u"), HttpError);
}

TEST_F(HttpClientTest, ReadTimeoutAndTruncatedBodyFail) {
    Route slow;
    slow.body = "late";
    slow.delay = 2500ms;
    server.serve("/slow", slow);
    options.read_timeout = 1s;
    EXPECT_THROW(client.get(server.url("/slow"), options), HttpError);
    // A request body does not count as the server's answer: the wait is measured from the last
    // byte received, so a silent server fails a POST after the read time-out, not later.
    slow.delay = 3000ms;
    server.serve("/silent", slow);
    const auto start = std::chrono::steady_clock::now();
    try {
        client.post(server.url("/silent"), "text/plain", std::string(1 << 20, 'b'), options);
        ADD_FAILURE();
    } catch (const HttpError& error) {
        EXPECT_STREQ(error.what(), "No data received for 1 seconds");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    Route cut;
    cut.body = std::string(100000, 'c');
    cut.truncate_after = 1000;
    server.serve("/cut", cut);
    options.read_timeout = 10s;
    EXPECT_THROW(client.get(server.url("/cut"), options), HttpError);
}

TEST_F(HttpClientTest, PollExceptionEndsTheRequestUnchanged) {
    struct Stop {};
    Route slow;
    slow.body = "late";
    slow.delay = 1500ms;
    server.serve("/slow", slow);
    const auto start = std::chrono::steady_clock::now();
    options.poll = [&] {
        if (std::chrono::steady_clock::now() - start > 200ms) throw Stop{};
    };
    EXPECT_THROW(client.get(server.url("/slow"), options), Stop);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

TEST_F(HttpClientTest, PostSendsJsonAndFormBodies) {
    Route echo;
    echo.handler = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Content-Type") + "|" + request.body,
                             "text/plain");
        return true;
    };
    server.serve("/echo", echo);
    EXPECT_EQ(client.post_json(server.url("/echo"), R"({"a":1})", options).body,
              "application/json|{\"a\":1}");
    EXPECT_EQ(
        client
            .post_form(server.url("/echo"),
                       {{"grant_type", "refresh_token"}, {"refresh_token", "a b&c=d/é"}}, options)
            .body,
        "application/x-www-form-urlencoded|grant_type=refresh_token&refresh_token="
        "a+b%26c%3Dd%2F%C3%A9");
}

TEST_F(HttpClientTest, HttpsNeverRedirectsToPlainHttp) {
    httplib::Server plain;
    plain.Get("/m.json", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("{}", "application/json");
    });
    const int port = plain.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Route redirect;
    redirect.redirect_to = "http://127.0.0.1:" + std::to_string(port) + "/m.json";
    server.serve("/down", redirect);
    try {
        client.get(server.url("/down"), options);
        ADD_FAILURE() << "followed the redirect";
    } catch (const HttpError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Refused a redirect from HTTPS to plain HTTP: " + *redirect.redirect_to);
    }
    plain.stop();
    thread.join();
}

TEST(CaBundle, FollowsSslCertFile) {
    testing::ScopedEnv env("SSL_CERT_FILE", "/tmp/some-bundle.pem");
    EXPECT_EQ(ca_bundle_path(), "/tmp/some-bundle.pem");
    testing::ScopedEnv unset("SSL_CERT_FILE", nullptr);
    // Exported once at start-up for libtorrent; a bundle chosen by the environment stays.
    export_ca_bundle_path();
    if (platform::current_system() == platform::System::windows) {
        // No file: the system's certificate store is asked, and nothing is exported.
        EXPECT_EQ(ca_bundle_path(), "");
        EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
    } else {
        EXPECT_FALSE(ca_bundle_path().empty());
        ASSERT_NE(std::getenv("SSL_CERT_FILE"), nullptr);
        EXPECT_EQ(std::getenv("SSL_CERT_FILE"), ca_bundle_path());
    }
    testing::ScopedEnv chosen("SSL_CERT_FILE", "/tmp/chosen.pem");
    export_ca_bundle_path();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/tmp/chosen.pem");
}

}  // namespace
}  // namespace kestrane
