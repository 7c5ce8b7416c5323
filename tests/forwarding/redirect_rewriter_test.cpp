// Redirects and cookies of the target's reply pointed at the gateway's public
// address ("RewriteRedirects", "PublicPath").
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/redirect_rewriter.h"
#include "tests/support/checked_forwarder.h"
#include "tests/support/scripted_target.h"

namespace {

const char kNotRewritten[] = "<not rewritten>";

std::string Rewrite(const std::string& reply, const PublicAddress& address) {
  int32_t length = -1;
  char* rewritten =
      RewriteReplyHeader(reply.data(), static_cast<int32_t>(reply.size()), address, &length);
  if (!rewritten) {
    EXPECT_EQ(0, length);
    return kNotRewritten;
  }
  EXPECT_EQ('\0', rewritten[length]);
  std::string text(rewritten, static_cast<size_t>(length));
  std::free(rewritten);
  return text;
}

std::string Redirect(const std::string& location) {
  return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
}

// The target is 127.0.0.1:8080, written "localhost" in the settings; the
// browser used http://www.example.org/cgi-bin/gw.
class RewriteHeader : public ::testing::Test {
 protected:
  PublicAddress address{"http", "www.example.org", "/cgi-bin/gw", {"localhost", "127.0.0.1"}, 8080};

  std::string LocationAfter(const std::string& location) {
    std::string rewritten = Rewrite(Redirect(location), address);
    if (rewritten == kNotRewritten) return kNotRewritten;
    size_t start = rewritten.find("Location: ") + 10;
    return rewritten.substr(start, rewritten.find("\r\n", start) - start);
  }
};

// --- Location and Content-Location ----------------------------------------------

TEST_F(RewriteHeader, AbsoluteUrlNamingTheTargetGoesToThePublicAddress) {
  EXPECT_EQ("HTTP/1.0 302 Found\r\nLocation: http://www.example.org/cgi-bin/gw/login?next=%2F#top\r\n"
            "Content-Length: 0\r\n\r\n",
            Rewrite(Redirect("http://127.0.0.1:8080/login?next=%2F#top"), address));
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/a", LocationAfter("http://localhost:8080/a"));
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/a", LocationAfter("HTTP://LocalHost:8080/a"));
  address.scheme = "https";
  EXPECT_EQ("https://www.example.org/cgi-bin/gw/a", LocationAfter("http://127.0.0.1:8080/a"));
}

TEST_F(RewriteHeader, UrlWithoutAPathGetsTheRootUnderThePrefix) {
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/", LocationAfter("http://127.0.0.1:8080"));
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/?q=1", LocationAfter("http://127.0.0.1:8080?q=1"));
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/#f", LocationAfter("http://127.0.0.1:8080#f"));
}

TEST_F(RewriteHeader, ThePortMayBeLeftOutOnlyWhenItIs80) {
  EXPECT_EQ(kNotRewritten, LocationAfter("http://127.0.0.1/a"));
  EXPECT_EQ(kNotRewritten, LocationAfter("http://localhost/a"));
  EXPECT_EQ(kNotRewritten, LocationAfter("http://127.0.0.1:80/a"));
  EXPECT_EQ(kNotRewritten, LocationAfter("http://127.0.0.1:8081/a"));
  EXPECT_EQ(kNotRewritten, LocationAfter("http://127.0.0.1:808/a"));
  address.targetPort = 80;
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/a", LocationAfter("http://127.0.0.1/a"));
  EXPECT_EQ("http://www.example.org/cgi-bin/gw/a", LocationAfter("http://localhost:80/a"));
  EXPECT_EQ(kNotRewritten, LocationAfter("http://127.0.0.1:8080/a"));
}

TEST_F(RewriteHeader, OtherPlacesAreLeftAlone) {
  for (const char* location :
       {"https://127.0.0.1:8080/a", "http://www.other.example/a", "http://127.0.0.1.evil:8080/a",
        "http://evil.example/http://127.0.0.1:8080/", "http://user@127.0.0.1:8080/a",
        "http://127.0.0.1:8080@evil.example/", "//127.0.0.1:8080/a", "//other.example/x",
        "login", "../up", "?q=1", "", "ftp://127.0.0.1:8080/a", "mailto:a@b"}) {
    EXPECT_EQ(kNotRewritten, LocationAfter(location)) << location;
  }
}

TEST_F(RewriteHeader, PathAbsoluteValueGetsThePrefixAlone) {
  EXPECT_EQ("/cgi-bin/gw/login", LocationAfter("/login"));
  EXPECT_EQ("/cgi-bin/gw/", LocationAfter("/"));
  EXPECT_EQ("/cgi-bin/gw/a?b=/c", LocationAfter("/a?b=/c"));
}

TEST_F(RewriteHeader, WithoutTheBrowsersHostTheResultIsPathAbsolute) {
  address.host = nullptr;
  EXPECT_EQ("/cgi-bin/gw/a", LocationAfter("http://127.0.0.1:8080/a"));
  address.host = "";
  EXPECT_EQ("/cgi-bin/gw/a", LocationAfter("http://127.0.0.1:8080/a"));
}

TEST_F(RewriteHeader, EmptyPrefixKeepsTheTargetsPaths) {
  address.prefix = "";
  EXPECT_EQ("http://www.example.org/login", LocationAfter("http://127.0.0.1:8080/login"));
  EXPECT_EQ("http://www.example.org/", LocationAfter("http://127.0.0.1:8080"));
}

TEST_F(RewriteHeader, ContentLocationAndAnyCaseOfTheNames) {
  const std::string reply =
      "HTTP/1.0 201 Created\r\nlocation: /new\r\nCONTENT-LOCATION: http://127.0.0.1:8080/new\r\n"
      "X-Location: /kept\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(
      "HTTP/1.0 201 Created\r\nlocation: /cgi-bin/gw/new\r\n"
      "CONTENT-LOCATION: http://www.example.org/cgi-bin/gw/new\r\n"
      "X-Location: /kept\r\nContent-Length: 0\r\n\r\n",
      Rewrite(reply, address));
}

TEST_F(RewriteHeader, BlanksAroundTheValueAreDroppedOnlyOnRewrittenLines) {
  const std::string reply =
      "HTTP/1.0 302 Found\r\nServer:   odd  spacing \r\nLocation:\t /a \t\r\n\r\n";
  EXPECT_EQ("HTTP/1.0 302 Found\r\nServer:   odd  spacing \r\nLocation: /cgi-bin/gw/a\r\n\r\n",
            Rewrite(reply, address));
}

TEST_F(RewriteHeader, BrowserValuesCannotStartHeaderLinesOfTheirOwn) {
  address.host = "www.example.org\r\nSet-Cookie: evil=1";
  address.prefix = "/gw\n";
  std::string rewritten = Rewrite(Redirect("http://127.0.0.1:8080/a"), address);
  EXPECT_EQ(
      "HTTP/1.0 302 Found\r\nLocation: http://www.example.org  Set-Cookie: evil=1/gw /a\r\n"
      "Content-Length: 0\r\n\r\n",
      rewritten);
}

// --- Set-Cookie -------------------------------------------------------------

TEST_F(RewriteHeader, CookiePathGetsThePrefixAndTheTargetsDomainIsDropped) {
  const std::string reply =
      "HTTP/1.0 200 OK\r\n"
      "Set-Cookie: sid=abc; Path=/; Domain=127.0.0.1; HttpOnly\r\n"
      "Set-Cookie: pref=x; path=/app/; domain=.localhost\r\n"
      "Set-Cookie: other=1; Domain=example.org; Path=/\r\n"
      "Set-Cookie: plain=1\r\n"
      "Set-Cookie: rel=1; Path=relative; Secure\r\n"
      "Set-Cookie: Path=/x; Max-Age=5\r\n"
      "Content-Length: 2\r\n\r\nok";
  EXPECT_EQ(
      "HTTP/1.0 200 OK\r\n"
      "Set-Cookie: sid=abc; Path=/cgi-bin/gw/; HttpOnly\r\n"
      "Set-Cookie: pref=x; path=/cgi-bin/gw/app/\r\n"
      "Set-Cookie: other=1; Domain=example.org; Path=/cgi-bin/gw/\r\n"
      "Set-Cookie: plain=1\r\n"
      "Set-Cookie: rel=1; Path=relative; Secure\r\n"
      "Set-Cookie: Path=/x; Max-Age=5\r\n"
      "Content-Length: 2\r\n\r\nok",
      Rewrite(reply, address));
}

TEST_F(RewriteHeader, CookieWithTheDomainLastOrAloneKeepsTheRest) {
  EXPECT_EQ("HTTP/1.0 200 OK\r\nSet-Cookie: a=1\r\n\r\n",
            Rewrite("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; Domain=LOCALHOST\r\n\r\n", address));
  EXPECT_EQ("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; Secure\r\n\r\n",
            Rewrite("HTTP/1.0 200 OK\r\nSet-Cookie: a=1;Domain=127.0.0.1; Secure\r\n\r\n", address));
}

// --- what is never touched -----------------------------------------------------

TEST_F(RewriteHeader, NothingToRewriteGivesNothing) {
  EXPECT_EQ(kNotRewritten,
            Rewrite("HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: a=1\r\n\r\nbody",
                    address));
  EXPECT_EQ(kNotRewritten, Rewrite("HTTP/1.0 302 Found\r\nLocation: /a\r\n", address))
      << "an incomplete header is left alone";
  EXPECT_EQ(kNotRewritten, Rewrite("", address));
}

TEST_F(RewriteHeader, TheBodyIsNeverTouched) {
  const std::string body =
      "\r\nLocation: http://127.0.0.1:8080/\r\nSet-Cookie: a=1; Path=/\r\n\r\n" +
      std::string("\0\xFF", 2) + "Location: /x";
  const std::string reply = "HTTP/1.0 302 Found\r\nLocation: /a\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ("HTTP/1.0 302 Found\r\nLocation: /cgi-bin/gw/a\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            Rewrite(reply, address));
  const std::string untouchedHeader =
      "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(kNotRewritten, Rewrite(untouchedHeader, address));
}

TEST_F(RewriteHeader, LargeBodyFollowsTheRewrittenHeaderWhole) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
  const std::string head = "HTTP/1.0 302 Found\r\nLocation: /a\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  std::string rewritten = Rewrite(head + body, address);
  EXPECT_TRUE("HTTP/1.0 302 Found\r\nLocation: /cgi-bin/gw/a\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body ==
              rewritten)
      << rewritten.size();
}

TEST_F(RewriteHeader, InterimReplyIsKeptAndTheFinalOneRewritten) {
  const std::string reply =
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.0 303 See Other\r\nLocation: http://127.0.0.1:8080/done\r\n\r\n";
  EXPECT_EQ(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.0 303 See Other\r\nLocation: http://www.example.org/cgi-bin/gw/done\r\n\r\n",
      Rewrite(reply, address));
}

TEST_F(RewriteHeader, TheStatusLineIsNeverTouched) {
  EXPECT_EQ(kNotRewritten, Rewrite("Location: /a\r\nServer: x\r\n\r\n", address));
}

// --- the forwarder's view: settings and CGI variables --------------------------------

class RewriteRedirects : public ::testing::Test {
 protected:
  RewriteRedirects() {
    settings.rewriteRedirects = 1;
    std::strcpy(settings.targetServer, "localhost");
    forwarder.Set("HTTP_HOST", "www.example.org").Set("SCRIPT_NAME", "/cgi-bin/nph-gw");
  }
  void TearDown() override { EXPECT_TRUE(forwarder.live.empty()); }

  std::string Run(const std::string& reply) {
    int32_t length = -1;
    char* rewritten =
        forwarder.RewriteRedirects(reply.data(), static_cast<int32_t>(reply.size()), &length);
    if (!rewritten) {
      EXPECT_EQ(0, length);
      return kNotRewritten;
    }
    std::string text(rewritten, static_cast<size_t>(length));
    std::free(rewritten);
    return text;
  }

  ForwardSettings settings = DefaultSettings(8080);
  CheckedForwarder forwarder{settings};
};

TEST_F(RewriteRedirects, OffRewritesNothing) {
  settings.rewriteRedirects = 0;
  EXPECT_EQ(kNotRewritten, Run(Redirect("http://127.0.0.1:8080/a")));
  EXPECT_EQ(kNotRewritten, Run(Redirect("/a")));
}

TEST_F(RewriteRedirects, PrefixIsTheScriptNameUnlessPublicPathIsGiven) {
  EXPECT_EQ(Redirect("http://www.example.org/cgi-bin/nph-gw/a"), Run(Redirect("http://localhost:8080/a")));
  settings.publicPathSet = 1;
  std::strcpy(settings.publicPath, "/site");
  EXPECT_EQ(Redirect("http://www.example.org/site/a"), Run(Redirect("http://localhost:8080/a")));
  std::strcpy(settings.publicPath, "/site/");
  EXPECT_EQ(Redirect("http://www.example.org/site/a"), Run(Redirect("http://localhost:8080/a")));
}

TEST_F(RewriteRedirects, EmptyPublicPathIsNoPrefixWhateverTheScriptName) {
  settings.publicPathSet = 1;
  settings.publicPath[0] = '\0';
  EXPECT_EQ(Redirect("http://www.example.org/a"), Run(Redirect("http://127.0.0.1:8080/a")));
  EXPECT_EQ(Redirect("/a"), Run(Redirect("/a")));
}

TEST_F(RewriteRedirects, NoScriptNameIsNoPrefix) {
  forwarder.variables.erase("SCRIPT_NAME");
  EXPECT_EQ(Redirect("http://www.example.org/a"), Run(Redirect("http://127.0.0.1:8080/a")));
}

TEST_F(RewriteRedirects, SchemeFollowsHttps) {
  forwarder.Set("HTTPS", "on");
  EXPECT_EQ(Redirect("https://www.example.org/cgi-bin/nph-gw/a"), Run(Redirect("http://127.0.0.1:8080/a")));
  forwarder.Set("HTTPS", "ON");
  EXPECT_EQ(Redirect("https://www.example.org/cgi-bin/nph-gw/a"), Run(Redirect("http://127.0.0.1:8080/a")));
  forwarder.Set("HTTPS", "off");
  EXPECT_EQ(Redirect("http://www.example.org/cgi-bin/nph-gw/a"), Run(Redirect("http://127.0.0.1:8080/a")));
}

TEST_F(RewriteRedirects, TargetIsKnownByItsWrittenNameAndItsAddress) {
  std::strcpy(settings.targetServer, "backend.internal");
  std::strcpy(settings.targetName, "10.0.0.5");
  EXPECT_EQ(Redirect("http://www.example.org/cgi-bin/nph-gw/a"), Run(Redirect("http://backend.internal:8080/a")));
  EXPECT_EQ(Redirect("http://www.example.org/cgi-bin/nph-gw/a"), Run(Redirect("http://10.0.0.5:8080/a")));
  EXPECT_EQ(kNotRewritten, Run(Redirect("http://127.0.0.1:8080/a")));
}

// --- through the whole request, without streaming ----------------------------------

class RewriteThroughGateway : public ::testing::Test {
 protected:
  std::string Serve(const std::string& reply, bool rewrite) {
    ScriptedTarget target;
    target.Send(reply).Start();
    ForwardSettings settings = DefaultSettings(target.Port());
    settings.timeoutSeconds = 5;
    settings.rewriteRedirects = rewrite ? 1 : 0;
    CheckedForwarder gateway(settings);
    gateway.Set("REQUEST_METHOD", "POST")
        .Set("PATH_INFO", "/login")
        .Set("HTTP_HOST", "www.example.org")
        .Set("SCRIPT_NAME", "/gw");
    gateway.HandleRequest("1.0.0");
    EXPECT_TRUE(gateway.live.empty());
    return gateway.output;
  }
};

TEST_F(RewriteThroughGateway, OnRewritesTheHeaderAndRelaysTheRestAsItCame) {
  const std::string body = "Location: http://127.0.0.1:8080/ stays";
  auto reply = [&](uint16_t p) {
    return "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(p) +
           "/home\r\nSet-Cookie: sid=1; Path=/; Domain=127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The reply must name the target's own port, which is known once it listens.
  ScriptedTarget target;
  target.Send(reply(target.Port())).Start();
  ForwardSettings settings = DefaultSettings(target.Port());
  settings.rewriteRedirects = 1;
  CheckedForwarder gateway(settings);
  gateway.Set("REQUEST_METHOD", "GET").Set("HTTP_HOST", "www.example.org").Set("SCRIPT_NAME", "/gw");
  gateway.HandleRequest("1.0.0");
  EXPECT_EQ("HTTP/1.0 302 Found\r\nLocation: http://www.example.org/gw/home\r\n"
            "Set-Cookie: sid=1; Path=/gw/\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            gateway.output);
  EXPECT_TRUE(gateway.live.empty());
}

TEST_F(RewriteThroughGateway, OffRelaysTheReplyByteForByte) {
  const std::string reply =
      "HTTP/1.0 302 Found\r\nLocation: /home\r\nSet-Cookie: a=1; Path=/\r\n\r\n";
  EXPECT_EQ(reply, Serve(reply, false));
  EXPECT_EQ("HTTP/1.0 302 Found\r\nLocation: /gw/home\r\nSet-Cookie: a=1; Path=/gw/\r\n\r\n",
            Serve(reply, true));
}

TEST_F(RewriteThroughGateway, ReplyWithNothingToRewriteIsRelayedByteForByte) {
  const std::string reply = "HTTP/1.0 200 OK\r\nX-Odd:no-space\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(reply, Serve(reply, true));
}

}  // namespace
