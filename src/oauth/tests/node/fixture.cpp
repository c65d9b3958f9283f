// The authorisation server's routes beside a bearer-checked "/mcp", served
// on an ephemeral loopback port for the Node fetch test, with the tunnel
// ready under https://alpha.example, one client token and one registered
// metadata-document client. Prints {"port":..,"token":..,"clientId":..,
// "redirectUri":..} on one line and serves until its standard input ends.

#include <iostream>
#include <string>

#include "oauth/tests/endpoint_test_support.h"

int main() {
  namespace fixture = ombrix::oauth::testing;
  fixture::ServedOAuth served;
  std::cout << R"({"port":)" << served.port << R"(,"token":")" << fixture::kClientToken << R"(","clientId":")"
            << fixture::kCimdClient << R"(","redirectUri":")" << fixture::kCimdRedirect << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
