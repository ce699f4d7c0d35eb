/*
 * Runs Send against a local Receiver and compares the Answer with what the receiver saw. The cases
 * cover the request's form, the limits on body and time, redirects, refused private addresses and
 * certificate trust. Where Send must stop early, the tests also check that no request arrived,
 * since the Answer alone would not show it.
 */
#include "internal/notify/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "tests/support/receiver.h"
#include "tests/support/testsupport.h"

namespace korvane::notify {
namespace {

namespace net = boost::asio;
using testsupport::Receiver;
using testsupport::Response;
using namespace std::chrono_literals;

// Drives one attempt to its end on the calling thread: run() returns when the coroutine and its
// timers are done, and get() hands over the Answer or rethrows an exception. A URL that does not
// parse throws at value().
Answer send(const std::string& url, ClientOptions options = {}, std::string body = "{}") {
  net::io_context io;
  Post post{.target = ParseTarget(url).value(),
            .body = std::move(body),
            .headers = {{"X-Korvane-Event", "deploy_success"}}};
  auto done = net::co_spawn(io, Send(std::move(post), options), net::use_future);
  io.run();
  return done.get();
}

TEST(NotifyClientTest, PostsTheBodyAndReadsTheAnswer) {
  Receiver receiver;
  receiver.Answer([](const testsupport::Received&) {
    return Response{.status = 500, .body = std::string(3000, 'x')};
  });
  const Answer answer = send(receiver.URL("/in?k=1"), {}, R"({"a":1})");
  EXPECT_EQ(answer.status, 500);
  // Of the 3,000 bytes sent, only the first 1,024 are shown.
  EXPECT_EQ(answer.text, std::string(kShownAnswer, 'x'));
  // ASSERT ends the test here if there is no request, before the index below would read past the
  // end.
  ASSERT_EQ(receiver.Requests().size(), 1u);
  const testsupport::Received got = receiver.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/in?k=1");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.headers.at("content-type"), "application/json");
  EXPECT_EQ(got.headers.at("x-korvane-event"), "deploy_success");
}

TEST(NotifyClientTest, ALongAnswerIsJudgedByItsStatus) {
  Receiver receiver;
  receiver.Answer([](const testsupport::Received&) {
    // Three times 64 KiB, so the reading loop stops at its limit with the message unfinished; the
    // status must come through all the same.
    return Response{.status = 202, .body = std::string(kMaxAnswer * 3, 'y')};
  });
  const Answer answer = send(receiver.URL());
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.text.size(), kShownAnswer);
}

TEST(NotifyClientTest, RedirectIsNotFollowed) {
  Receiver elsewhere;
  Receiver receiver;
  receiver.Answer([&](const testsupport::Received&) {
    return Response{.status = 302, .headers = {{"Location", elsewhere.URL()}}};
  });
  // The 302 itself is the answer, and the receiver named in Location hears nothing.
  EXPECT_EQ(send(receiver.URL()).status, 302);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(NotifyClientTest, ASlowReceiverRunsOutOfTime) {
  Receiver receiver;
  receiver.Answer(
      [](const testsupport::Received&) { return Response{.status = 200, .delay = 1200ms}; });
  const auto start = std::chrono::steady_clock::now();
  const Answer answer = send(receiver.URL(), {.timeout = 300ms});
  // The bound lies between the 300 ms limit and the receiver's 1,200 ms delay, so only an attempt
  // cut short by its timeout can pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_FALSE(answer.status.has_value());
  EXPECT_FALSE(answer.text.empty());
}

TEST(NotifyClientTest, PrivateAddressRefusedAtDelivery) {
  Receiver receiver;
  const Answer answer = send(receiver.URL(), {.allow_private_hosts = false});
  EXPECT_FALSE(answer.status.has_value());
  EXPECT_EQ(answer.text, R"(url host "127.0.0.1" is a loopback address)");
  EXPECT_TRUE(receiver.Requests().empty());
  // A name that resolves to it, the same.
  const Answer named = send("http://localhost:" + std::to_string(receiver.Port()) + "/",
                            {.allow_private_hosts = false});
  EXPECT_NE(named.text.find("a loopback address"), std::string::npos) << named.text;
  EXPECT_TRUE(receiver.Requests().empty());
}

TEST(NotifyClientTest, CertificateVerifiedAgainstTheTrustedRoots) {
  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeTestCertificates(dir.str()));
  net::ssl::context server(net::ssl::context::tls_server);
  server.use_certificate_chain_file(dir.str() + "/cert.pem");
  server.use_private_key_file(dir.str() + "/key.pem", net::ssl::context::pem);
  Receiver receiver(&server);

  // Trusted through SSL_CERT_FILE: delivered.
  ASSERT_EQ(setenv("SSL_CERT_FILE", (dir.str() + "/ca.pem").c_str(), 1), 0);
  // The roots are read while the context is made, so the variable must be set before this call,
  // and changing it later does not affect this context.
  auto trusting = NewTLSContext().value();
  EXPECT_EQ(send(receiver.URL(), {.tls = trusting.get()}).status, 200);
  // The name must match too: 127.0.0.1 is in the certificate, a wrong name is not.
  EXPECT_EQ(receiver.Requests().size(), 1u);

  // The system's roots alone do not know the test CA: refused before any request.
  testsupport::WriteFile(dir.path() / "empty.pem", "");
  ASSERT_EQ(setenv("SSL_CERT_FILE", (dir.str() + "/empty.pem").c_str(), 1), 0);
  auto strict = NewTLSContext().value();
  // The handshake fails before exchange() writes anything, so the receiver's count stays at the
  // one request delivered above.
  const Answer refused = send(receiver.URL(), {.tls = strict.get()});
  // The environment belongs to the whole process; without this, later contexts would look for
  // roots in the empty file.
  unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(refused.status.has_value());
  EXPECT_NE(refused.text.find("TLS handshake"), std::string::npos) << refused.text;
  EXPECT_EQ(receiver.Requests().size(), 1u);
}

}  // namespace
}  // namespace korvane::notify
