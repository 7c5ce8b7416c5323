// The request an application on a shared host receives: whose credentials
// travel in which header, and the Host line when the target is a socket file.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/checked_forwarder.h"

namespace {

struct Variable {
  const char* name;
  const char* value;
};

// The request's header lines that begin with `prefix`, one per line.
std::string LinesStartingWith(const std::string& request, const std::string& prefix) {
  std::string found;
  for (size_t at = 0; at < request.size();) {
    size_t end = request.find("\r\n", at);
    if (end == std::string::npos) break;
    std::string line = request.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) found += line + "\n";
    at = end + 2;
  }
  return found;
}

std::string Build(ForwardSettings& settings, const Variable* variables) {
  CheckedForwarder forwarder(settings);
  forwarder.Set("REQUEST_METHOD", "GET").Set("PATH_INFO", "/api");
  for (const Variable* variable = variables; variable && variable->name; ++variable) {
    forwarder.Set(variable->name, variable->value);
  }
  int32_t length = 0;
  char* request = forwarder.BuildRequest(&length, ModeForward);
  EXPECT_NE(nullptr, request);
  std::string text = request ? std::string(request, static_cast<size_t>(length)) : "";
  std::free(request);
  EXPECT_TRUE(forwarder.live.empty()) << "a variable copy was not handed back";
  return text;
}

const Variable kBearer[] = {{"HTTP_AUTHORIZATION", "Bearer t0k3n"}, {nullptr, nullptr}};
const Variable kBasicAndUser[] = {{"HTTP_AUTHORIZATION", "Basic YWxpY2U6d29uZGVybGFuZA=="},
                                  {"REMOTE_USER", "alice"},
                                  {nullptr, nullptr}};
const Variable kRewritten[] = {{"REDIRECT_HTTP_AUTHORIZATION", "Bearer after-rewrite"},
                               {nullptr, nullptr}};
const Variable kBothForms[] = {{"HTTP_AUTHORIZATION", "Bearer direct"},
                               {"REDIRECT_HTTP_AUTHORIZATION", "Bearer after-rewrite"},
                               {nullptr, nullptr}};
const Variable kUserOnly[] = {{"REMOTE_USER", "alice"}, {nullptr, nullptr}};
const Variable kCrLf[] = {{"HTTP_AUTHORIZATION", "Bearer a\r\nX-Admin: 1"}, {nullptr, nullptr}};

struct AuthorizationRow {
  const char* name;
  bool pass;
  const Variable* variables;
  const char* expected;  // the Authorization and Proxy-Authorization lines
};

TEST(HostedAppRequest, CredentialRowsWithPassAuthorizationOffAndOn) {
  const AuthorizationRow rows[] = {
      // Off: the rows stay as they always were.
      {"off, bearer", false, kBearer, "Proxy-Authorization: Bearer t0k3n\n"},
      {"off, web server's user", false, kBasicAndUser,
       "Authorization: alice\nProxy-Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\n"},
      {"off, after a rewrite", false, kRewritten, ""},
      // On: the browser's credentials go as Authorization, and only there.
      {"on, bearer", true, kBearer, "Authorization: Bearer t0k3n\n"},
      {"on, basic with a web server's user", true, kBasicAndUser,
       "Authorization: Basic YWxpY2U6d29uZGVybGFuZA==\n"},
      {"on, after a rewrite", true, kRewritten, "Authorization: Bearer after-rewrite\n"},
      {"on, the direct form first", true, kBothForms, "Authorization: Bearer direct\n"},
      {"on, no credentials", true, kUserOnly, ""},
      {"on, CR LF cannot add a line", true, kCrLf, "Authorization: Bearer a  X-Admin: 1\n"},
  };
  for (const AuthorizationRow& row : rows) {
    ForwardSettings settings = DefaultSettings(8080);
    settings.passAuthorization = row.pass;
    std::string request = Build(settings, row.variables);
    EXPECT_EQ(row.expected, LinesStartingWith(request, "Authorization:") +
                                LinesStartingWith(request, "Proxy-Authorization:"))
        << row.name << "\n"
        << request;
    EXPECT_EQ("", LinesStartingWith(request, "X-Admin")) << row.name;
  }
}

TEST(HostedAppRequest, HostLineForASocketFile) {
  struct Row {
    const char* socket;
    const char* server;
    uint16_t port;
    const char* expected;
  } rows[] = {
      {"", "", 8080, "Host: 127.0.0.1:8080\n"},  // TCP as before
      {"/home/me/app.sock", "", 8080, "Host: localhost\n"},
      {"/home/me/app.sock", "www.example.com", 8080, "Host: www.example.com\n"},
      {"/home/me/app.sock", "api.internal", 80, "Host: api.internal\n"},
  };
  for (const Row& row : rows) {
    ForwardSettings settings = DefaultSettings(row.port);
    std::strcpy(settings.targetSocket, row.socket);
    std::strcpy(settings.targetServer, row.server);
    EXPECT_EQ(row.expected, LinesStartingWith(Build(settings, nullptr), "Host:"))
        << row.socket << " " << row.server;
  }
}

}  // namespace
