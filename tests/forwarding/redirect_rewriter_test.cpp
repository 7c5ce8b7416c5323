// Redirects and cookies of the target's reply pointed at the gateway's public
// address ("RewriteRedirects", "PublicPath").
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/owned_buffer.h"
#include "forwarding/redirect_rewriter.h"
#include "tests/support/fake_forwarder.h"
#include "tests/support/scripted_target.h"

namespace {

const char kNotRewritten[] = "<not rewritten>";

std::string Rewrite(const std::string& reply, const PublicAddress& address) {
  int32_t length = -1;
  OwnedBuffer rewritten(
      RewriteReplyHeader(reply.data(), static_cast<int32_t>(reply.size()), address, &length));
  if (!rewritten) return length == 0 ? kNotRewritten : "<length set on failure>";
  EXPECT_EQ('\0', rewritten.get()[length]);
  return std::string(rewritten.get(), static_cast<size_t>(length));
}

std::string Redirect(const std::string& location) {
  return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// The target is 127.0.0.1:8080, written "localhost" in the settings; the
// browser used http://www.example.org/cgi-bin/gw.
const PublicAddress kAddress{"http", "www.example.org", "/cgi-bin/gw", {"localhost", "127.0.0.1"},
                             8080, false};

TEST(RewriteHeader, LocationsNamingTheTargetGoToThePublicAddress) {
  const std::pair<const char*, const char*> kCases[] = {
      {"http://127.0.0.1:8080/login?next=%2F#top", "http://www.example.org/cgi-bin/gw/login?next=%2F#top"},
      {"HTTP://LocalHost:8080/a", "http://www.example.org/cgi-bin/gw/a"},
      {"http://127.0.0.1:8080", "http://www.example.org/cgi-bin/gw/"},
      {"http://127.0.0.1:8080?q=1", "http://www.example.org/cgi-bin/gw/?q=1"},
      {"/login", "/cgi-bin/gw/login"},
      {"/", "/cgi-bin/gw/"},
      {"\t /a \t", "/cgi-bin/gw/a"},
      // Anything not naming the target on its port stays as it came.
      {"http://127.0.0.1/a", nullptr}, {"http://127.0.0.1:80/a", nullptr},
      {"http://127.0.0.1:808/a", nullptr}, {"https://127.0.0.1:8080/a", nullptr},
      {"http://127.0.0.1.evil:8080/a", nullptr}, {"http://user@127.0.0.1:8080/a", nullptr},
      {"http://127.0.0.1:8080@evil.example/", nullptr}, {"//127.0.0.1:8080/a", nullptr},
      {"login", nullptr}, {"../up", nullptr}, {"", nullptr}, {"mailto:a@b", nullptr},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.second ? Redirect(c.second) : kNotRewritten, Rewrite(Redirect(c.first), kAddress))
        << c.first;
  }
  PublicAddress port80 = kAddress;
  port80.targetPort = 80;
  port80.host = "";
  port80.scheme = "https";
  EXPECT_EQ(Redirect("/cgi-bin/gw/a"), Rewrite(Redirect("http://127.0.0.1/a"), port80));
  // Never a protocol-relative address: without a Host or a prefix, or with a
  // prefix that begins "//", the path stays on this host.
  port80.prefix = "";
  EXPECT_EQ(Redirect("/.//evil.example/"), Rewrite(Redirect("http://127.0.0.1//evil.example/"), port80));
  port80.prefix = "//evil.example";
  EXPECT_EQ(Redirect("/.//evil.example/a"), Rewrite(Redirect("/a"), port80));
  port80.prefix = kAddress.prefix;
  port80.host = "www.example.org";
  EXPECT_EQ(Redirect("https://www.example.org/cgi-bin/gw/a"),
            Rewrite(Redirect("http://localhost:80/a"), port80));
  PublicAddress tls = port80;  // a TLS target names itself https://, 443 by default
  tls.targetPort = 443;
  tls.targetTls = true;
  EXPECT_EQ(Redirect("https://www.example.org/cgi-bin/gw/a"),
            Rewrite(Redirect("HTTPS://localhost/a"), tls));
  EXPECT_EQ(kNotRewritten, Rewrite(Redirect("http://localhost:443/a"), tls));
}

TEST(RewriteHeader, OnlyHeaderLinesAreRewritten) {
  const std::string body = "\r\nLocation: /x\r\n" + std::string("\0\xFF", 2);
  EXPECT_EQ(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 201 Created\r\nlocation: /cgi-bin/gw/new\r\n"
      "CONTENT-LOCATION: http://www.example.org/cgi-bin/gw/new\r\nX-Location: /kept\r\n"
      "Server:  odd \r\nSet-Cookie: sid=abc; Path=/cgi-bin/gw/; HttpOnly\r\n"
      "Set-Cookie: pref=x; path=/cgi-bin/gw/app/\r\nSet-Cookie: o=1; Domain=example.org; "
      "Path=/cgi-bin/gw/\r\nSet-Cookie: rel=1; Path=relative\r\nSet-Cookie: a=1\r\n"
      "Set-Cookie: b=1; Secure\r\n\r\n" + body,
      Rewrite("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 201 Created\r\nlocation: /new\r\n"
              "CONTENT-LOCATION: http://127.0.0.1:8080/new\r\nX-Location: /kept\r\n"
              "Server:  odd \r\nSet-Cookie: sid=abc; Path=/; Domain=127.0.0.1; HttpOnly\r\n"
              "Set-Cookie: pref=x; path=/app/; domain=.localhost\r\nSet-Cookie: o=1; "
              "Domain=example.org; Path=/\r\nSet-Cookie: rel=1; Path=relative\r\n"
              "Set-Cookie: a=1; Domain=LOCALHOST\r\nSet-Cookie: b=1;Domain=127.0.0.1; Secure\r\n"
              "\r\n" + body,
              kAddress));
  for (const char* untouched : {"HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\n\r\nLocation: /x",
                                "HTTP/1.0 302 Found\r\nLocation: /a\r\n", "",
                                "Location: /a\r\nServer: x\r\n\r\n"}) {
    EXPECT_EQ(kNotRewritten, Rewrite(untouched, kAddress)) << untouched;
  }
  PublicAddress hostile = kAddress;
  hostile.host = "www.example.org\r\nSet-Cookie: evil=1";
  hostile.prefix = "/gw\n";
  EXPECT_EQ(Redirect("http://www.example.org  Set-Cookie: evil=1/gw /a"),
            Rewrite(Redirect("http://127.0.0.1:8080/a"), hostile));
}

// Through the whole request, held and streamed: the prefix comes from
// PublicPath or SCRIPT_NAME, the scheme from HTTPS.
TEST(RewriteRedirects, FollowTheSettingsAndTheBrowsersAddress) {
  struct Case {
    bool on;
    const char* publicPath;  // nullptr: not set
    const char* https;
    std::string location;
  };
  const Case kCases[] = {
      {false, nullptr, "on", "http://localhost:%/a"},
      {true, nullptr, "on", "https://www.example.org/gw/a"},
      {true, "/site/", "off", "http://www.example.org/site/a"},
      {true, "", "ON", "https://www.example.org/a"},
  };
  for (bool streaming : {false, true}) {
    for (const Case& c : kCases) {
      const uint16_t port = UnusedPort();
      const std::string own = "http://localhost:" + std::to_string(port) + "/a";
      ScriptedTarget target;
      target.ListenOn(port).Send(Redirect(own) + "body").Start();
      const std::string location = c.on ? c.location : own;
      ForwardSettings settings = DefaultSettings(port);
      std::strcpy(settings.targetServer, "localhost");
      settings.rewriteRedirects = c.on;
      settings.relay = streaming ? Relay::kStreamed : Relay::kHeld;
      settings.publicPathSet = c.publicPath != nullptr;
      if (c.publicPath) std::strcpy(settings.publicPath, c.publicPath);
      FakeForwarder forwarder(settings);
      forwarder.Set("REQUEST_METHOD", "GET").Set("HTTP_HOST", "www.example.org");
      forwarder.Set("SCRIPT_NAME", "/gw").Set("HTTPS", c.https);
      forwarder.HandleRequest("1.0.0");
      EXPECT_EQ(Redirect(location), forwarder.output) << c.location << " streaming " << streaming;
      EXPECT_TRUE(forwarder.CopiesBalanced());
    }
  }
}

}  // namespace
