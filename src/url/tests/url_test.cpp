// The parser is checked against Node's URL and URLSearchParams on the same
// inputs: Node implements the URL Standard and is installed beside the build.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.h"

namespace ombrix::url {
namespace {

const std::vector<std::string> kUrlCases = {
    // schemes, default ports, case
    "http://example.com", "HTTP://EXAMPLE.COM:80/", "https://Example.COM:443/a/", "https://h:0443/", "http://h:65535/",
    "http://h:65536/", "http://h:/x", "http://h:8a/", "ws://h:80/", "wss://h:443/x", "ftp://h:21/", "ftp://h:22/",
    "foo://h:80/", "HtTpS://h/", "a+b-c.d://h/p", "1http://h/", "http:", "https:/h/p", "https:\\\\h\\p\\q",
    "http:////h///p", "  http://h/p \t\n", "ht\ttp://h\n/p", "http://h/\x7fp",
    // userinfo
    "http://user:pass@h/", "http://user@h/", "http://:pass@h/", "http://:@h/", "http://a@b@h/", "http://a:b:c@h/",
    "http://@h/", "http://us er:p%41ss@h/", "https://user:@h/", "http://u@/x",
    // hosts: IDNA, forbidden code points, percent-encoding
    "http://B\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/", "http://\xE4\xBE\x8B\xE5\xAD\x90.\xE6\xB5\x8B\xE8\xAF\x95/",
    "http://EXAMPLE\xEF\xBC\x8E" "com/", "http://ex%41mple.com/", "http://ex%2541.com/", "http://a b/", "http://a<b/",
    "http://a^b/", "http://a|b/", "http://a%00b/", "http://xn--/", "http://xn--a.com/", "http://a..b/", "http://a./",
    "http://-a-.com/", "http://a--b.com/", "http://a_b.com/", "http://\xE2\x80\x8D.com/", "http://\xC3\x9F.de/",
    "http://\xEF\xBF\xBD/", "http:// /",
    // IPv4
    "http://127.0.0.1/", "http://0x7f.1/", "http://0177.0.0.1/", "http://2130706433/", "http://127.1/",
    "http://127.0.0.1./", "http://256.0.0.1/", "http://1.2.3.4.5/", "http://0x100000000/", "http://4294967295/",
    "http://1.2.3.08/", "http://1.2.3.0x/", "http://foo.09/", "http://foo.0x4/", "http://1.256/", "http://1.16777216/",
    "http://999999999999999999999/",
    // IPv6
    "http://[::1]/", "http://[0:0:0:0:0:0:0:1]:8080/", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:0:2:0:0:3]/",
    "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1]/", "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1.2.3]/", "http://[::1.2.3.256]/", "http://[::01.2.3.4]/", "http://[ABCD::EF]/", "http://[::1/",
    "http://[::1]x/", "http://[:1]/", "http://[1:]/", "http://[0::0]/", "foo://[::1]/",
    // paths and dot segments
    "http://h/a/./b/../c", "http://h/a/%2e/b/%2E%2e/c", "http://h/..", "http://h/a/..", "http://h/a/.", "http://h/a/b/../..",
    "http://h/a b/\"c\"/<d>/`e`/{f}", "http://h/\xE4\xB8\xAD", "http://h/a?b#c", "http://h/%zz", "http://h/a\\b",
    "foo://h/a\\b", "foo://h/.././a", "foo:/.//p",
    // opaque paths, non-special schemes
    "mailto:user@example.com", "data:text/plain,hi there", "foo:bar?q#f", "javascript:alert(1)", "foo://", "foo://h",
    "foo://h:99", "foo://a b/", "foo://a%20b/", "foo://\xC3\xBC/", "urn:isbn:0451450523",
    // query and fragment
    "http://h/?a='b'&c=\"d\"", "foo://h/?a='b'", "http://h/?#", "http://h/#frag ment`x`", "http://h/?q=\xE4\xB8\xAD#\xE4\xB8\xAD",
    "http://h?x", "http://h#x", "http://h/?a#b#c",
    // file
    "file:///etc/passwd", "file://localhost/etc", "file://Host/x", "file:foo", "file:///a/../b",
    // failures
    "", "://h", "h/p", "http://", "http:///", "http://:80/",
};

// Test programs may run side by side; each keeps its own scratch files.
std::filesystem::path scratch_path(const std::string& name) {
  return std::filesystem::path(testing::TempDir()) / ("url_test_" + std::to_string(getpid()) + "_" + name);
}

// Runs `script` under node with the JSON `input` and returns its JSON output.
nlohmann::json run_node(const std::string& script, const nlohmann::json& input) {
  const auto script_path = scratch_path("script.js");
  const auto input_path = scratch_path("input.json");
  std::ofstream(script_path) << script;
  std::ofstream(input_path) << input.dump();
  const std::string command = "node " + script_path.string() + " " + input_path.string();
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  std::filesystem::remove(script_path);
  std::filesystem::remove(input_path);
  if (status != 0) return nullptr;
  return nlohmann::json::parse(output, nullptr, false);
}

nlohmann::json our_view(const std::string& input) {
  auto parsed = parse_url(input);
  if (!parsed) return {{"ok", false}};
  const Url& u = *parsed;
  return {{"ok", true},
          {"href", u.href()},
          {"protocol", u.scheme + ":"},
          {"username", u.username},
          {"password", u.password},
          {"hostname", u.host.value_or("")},
          {"port", u.port ? std::to_string(*u.port) : ""},
          {"pathname", u.path},
          {"search", u.query && !u.query->empty() ? "?" + *u.query : ""},
          {"hash", u.fragment && !u.fragment->empty() ? "#" + *u.fragment : ""}};
}

TEST(UrlParserTest, AgreesWithNodeOnHardCases) {
  const std::string script = R"(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    return {ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash};
  } catch (e) { return {ok: false}; }
});
process.stdout.write(JSON.stringify(out));
)";
  const nlohmann::json node = run_node(script, kUrlCases);
  ASSERT_TRUE(node.is_array()) << "node did not answer";
  ASSERT_EQ(node.size(), kUrlCases.size());
  for (std::size_t i = 0; i < kUrlCases.size(); ++i) {
    EXPECT_EQ(our_view(kUrlCases[i]), node[i]) << "input: " << nlohmann::json(kUrlCases[i]).dump();
  }
}

TEST(UrlParserTest, FormEncodingAgreesWithNode) {
  const std::vector<std::string> texts = {
      "a=1&b=2", "a=1&&b", "=x&y=", "a+b=c+d", "%41%zz%4=%E4%B8%AD", "a=%FF%FE", "a=b=c", "", "&&", "k=%2B+",
      "\xE4\xB8\xAD=\xE6\x96\x87", "a=%C3",
  };
  const std::string script = R"(
const fs = require('fs');
const texts = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = texts.map((t) => {
  const pairs = [...new URLSearchParams(t)];
  return {pairs, again: new URLSearchParams(pairs).toString()};
});
process.stdout.write(JSON.stringify(out));
)";
  const nlohmann::json node = run_node(script, texts);
  ASSERT_TRUE(node.is_array()) << "node did not answer";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    FormPairs pairs = parse_form_urlencoded(texts[i]);
    nlohmann::json ours = {{"pairs", nlohmann::json::array()}, {"again", serialize_form_urlencoded(pairs)}};
    for (const auto& [name, value] : pairs) ours["pairs"].push_back({name, value});
    EXPECT_EQ(ours, node[i]) << "input: " << nlohmann::json(texts[i]).dump();
  }
  // Every byte outside the unreserved set is escaped, space as "+".
  EXPECT_EQ(serialize_form_urlencoded({{"a b", "~!*'()-._"}, {"\xE4\xB8\xAD", "&="}}),
            "a+b=%7E%21*%27%28%29-._&%E4%B8%AD=%26%3D");
}

TEST(UrlParserTest, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(parse_url("http://h/\xFF"));
  EXPECT_EQ(percent_decode("%4g%41%"), "%4gA%");
}

}  // namespace
}  // namespace ombrix::url
