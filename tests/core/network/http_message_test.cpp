// Request heads and response heads of the HTTP client, without a link: the
// header order and merging rules, the client-authentication token and
// cookie, the status-line rules, the end of the header block and the
// fields taken from the header lines.
#include "core/common/url_value.h"
#include "core/network/http_request_head.h"
#include "core/network/http_response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Core_HTTPClient;

std::string head_text(const http_request_t& request) {
    Core_Common::UrlValue url;
    Core_Common::parse_url(request.url, url);
    return make_request_head(request, url).format();
}

TEST(HttpRequestHead, DefaultGetCarriesEveryHeaderInOrder) {
    http_request_t request;
    request.url = "http://example.org:8080/a?b=1#frag";
    EXPECT_EQ(head_text(request),
              "GET /a?b=1 HTTP/1.1\r\n"
              "Host: example.org\r\n"
              "Connection: close\r\n"
              "Accept: */*\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0; .NET CLR 1.1.4322)\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n"
              "\r\n");
}

TEST(HttpRequestHead, EveryOptionalHeaderInItsPlace) {
    http_request_t request;
    request.url = "https://example.org";
    request.method = "POST";
    request.user = "me";
    request.password = "secret:with colon";
    request.content_type = "application/x-www-form-urlencoded";
    request.post_body = "a=1&b=2";
    request.keep_alive = true;
    request.accept.clear();
    request.range_begin = 100;
    request.range_end = 199;
    request.referer = "http://ref/";
    request.accept_encoding = "gzip";
    request.user_agent.clear();
    request.cookie = "k=v";
    request.extra_headers = "Range: bytes=0-1\r\nUser-Agent:  Other \r\nno colon here\r\n\r\nX-New: 1";
    EXPECT_EQ(head_text(request),
              "POST / HTTP/1.1\r\n"
              "Host: example.org\r\n"
              "Authorization: Basic bWU6c2VjcmV0OndpdGggY29sb24=\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 7\r\n"
              "Keep-Alive: 300\r\n"
              "Connection: Keep-alive\r\n"
              "Range: bytes=100-199\r\n"
              "Referer: http://ref/\r\n"
              "Accept-Encoding: gzip\r\n"
              "Pragma: no-cache\r\n"
              "Cache-Control: no-cache\r\n"
              "Cookie: k=v\r\n"
              // User-Agent was not in the list (empty), so it is a new name.
              "User-Agent: Other\r\n"
              "X-New: 1\r\n"
              "\r\n");
}

TEST(HttpRequestHead, ExtraHeaderReplacesInPlaceAndRangeZeroSendsNone) {
    http_request_t request;
    request.url = "http://h/p";
    request.range_begin = 0;
    request.range_end = 0;
    request.extra_headers = "User-Agent: Mine\r\nrange: bytes=5-6";
    Core_Common::UrlValue url;
    Core_Common::parse_url(request.url, url);
    const http_request_head_t head = make_request_head(request, url);
    EXPECT_EQ(head.find("Range"), nullptr);
    EXPECT_EQ(head.find("range"), nullptr);
    ASSERT_GE(head.headers.size(), 4u);
    // In its own place, after Accept.
    EXPECT_EQ(head.headers[3].first, "User-Agent");
    EXPECT_EQ(head.headers[3].second, "Mine");
}

TEST(HttpRequestHead, ClientAuthenticationTokenCookieAndHeader) {
    EXPECT_EQ(client_auth_token("/file.bin"), "5d6a23481205fd2b0bd7eef7bd27cdb8fbc9a6b5");

    http_request_t request;
    request.client_auth = true;
    request.cookie = " zz=9 ; aa=1; broken";
    Core_Common::UrlValue url;

    request.url = "http://h/announce?sv=0.91&x=1";
    Core_Common::parse_url(request.url, url);
    http_request_head_t head = make_request_head(request, url);
    ASSERT_NE(head.find("Client-Auth"), nullptr);
    EXPECT_EQ(*head.find("Client-Auth"), "501c33174628265c941ce46f4c10fbab2b01a132");
    ASSERT_NE(head.find("Cookie"), nullptr);
    EXPECT_EQ(*head.find("Cookie"), "501c=33174628265c941ce46f4c10fbab2b01a132; aa=1; zz=9");
    // Client-Auth comes between Cache-Control and Cookie.
    const auto& h = head.headers;
    EXPECT_EQ(h[h.size() - 3].first, "Cache-Control");
    EXPECT_EQ(h[h.size() - 2].first, "Client-Auth");
    EXPECT_EQ(h[h.size() - 1].first, "Cookie");

    // Without sv=0.91 only the cookie carries it.
    request.url = "http://h/file.bin?sv=0.9";
    Core_Common::parse_url(request.url, url);
    head = make_request_head(request, url);
    EXPECT_EQ(head.find("Client-Auth"), nullptr);
    request.cookie.clear();
    request.url = "http://h/file.bin";
    Core_Common::parse_url(request.url, url);
    head = make_request_head(request, url);
    ASSERT_NE(head.find("Cookie"), nullptr);
    EXPECT_EQ(*head.find("Cookie"), "5d6a=23481205fd2b0bd7eef7bd27cdb8fbc9a6b5");
}

TEST(HttpResponseHead, EndOfHeaderBlock) {
    struct case_t {
        std::string data;
        std::size_t end;
    };
    const std::vector<case_t> cases = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 25},
        {"HTTP/1.1 200 OK\nA: b\n\nbody", 22},
        {"HTTP/1.1 200 OK\rA: b\r\rbody", 22},
        {"HTTP/1.1 200 OK\n\r\n\rbody", 19},
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r", 0},
        {"HTTP/1.1 200 OK\r\nA: b\r\n", 0},
    };
    for (const case_t& c : cases) EXPECT_EQ(find_header_end(c.data.data(), c.data.size()), c.end) << c.data;

    // The block may reach 8192 bytes before its end; past that it can never
    // end (the caller fails it once more than 8192 bytes wait).
    std::string block = "HTTP/1.1 200 OK\r\nX: " + std::string(8192 - 20, 'a');
    ASSERT_EQ(block.size(), 8192u);
    EXPECT_EQ(find_header_end(block.data(), block.size()), 0u);
    EXPECT_EQ(find_header_end((block + "\r\n\r\n").data(), 8196), 8196u);
    block += "a";
    EXPECT_EQ(find_header_end((block + "\r\n\r\n").data(), 8197), 0u);
}

TEST(HttpResponseHead, StatusLineRules) {
    struct case_t {
        std::string line;
        bool ok;
        int status;
        std::string reason;
    };
    const std::vector<case_t> cases = {
        {"HTTP/1.1 200 OK", true, 200, "OK"},
        {"HTTP/1.0 404 Not Found", true, 404, "Not Found"},
        {"HTTP/1.1 206 P", true, 206, "P"},
        {"HTTP/1.1 200", false, 0, ""},    // 12 characters
        {"HTTP/2.0 200 OK", false, 0, ""},
        {"HTTPS/1.1 200 OK", false, 0, ""},
        {"HTTP/1.1 abc Weird", true, 0, "Weird"},
    };
    for (const case_t& c : cases) {
        http_response_head_t head;
        const bool ok = parse_response_head(c.line + "\r\nA: 1\r\n\r\n", head);
        EXPECT_EQ(ok, c.ok) << c.line;
        if (ok) {
            EXPECT_EQ(head.status, c.status) << c.line;
            EXPECT_EQ(head.reason, c.reason) << c.line;
        }
    }
}

TEST(HttpResponseHead, FieldsFromTheHeaderLines) {
    http_response_head_t head;
    ASSERT_TRUE(parse_response_head(
        "HTTP/1.1 206 Partial Content\r\n"
        "Content-Length: 100\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Encoding: GZip\r\n"
        "Content-Range: bytes 100-199/1000\r\n"
        "Transfer-Encoding:  Chunked \r\n"
        "Accept-Ranges: BYTES\r\n"
        "Connection: Close\r\n"
        "ETag: \"abc\"\r\n"
        "Location: ../other?q=1\r\n"
        "Client-Auth:  Required \r\n"
        "X-Twice: first\r\n"
        "x-twice: second\r\n"
        "a line without colon\r\n"
        "\r\n",
        head));
    EXPECT_EQ(head.headers.size(), 12u);
    http_response_t r;
    fill_response(head, "http://host:81/dir/sub/page?x", r);
    EXPECT_EQ(r.version, "1.1");
    EXPECT_EQ(r.status, 206);
    EXPECT_TRUE(r.length_known);
    EXPECT_EQ(r.content_length, 100u);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.content_encoding, "GZip");
    EXPECT_TRUE(r.range_valid);
    EXPECT_EQ(r.range_first, 100u);
    EXPECT_EQ(r.range_last, 199u);
    EXPECT_EQ(r.range_total, 1000u);
    EXPECT_TRUE(r.chunked);
    EXPECT_TRUE(r.accept_ranges);
    EXPECT_TRUE(r.close);
    EXPECT_EQ(r.etag, "\"abc\"");
    EXPECT_EQ(r.location, "http://host:81/dir/other?q=1");
    EXPECT_TRUE(r.client_auth_required);
    EXPECT_EQ(r.headers.at("x-twice"), "second");

    ASSERT_TRUE(parse_response_head("HTTP/1.0 302 Found\r\nLocation: https://x/y\r\nContent-Length: -7\r\n"
                                    "Content-Range: bytes */1000\r\nClient-Auth: no\r\n\r\n",
                                    head));
    fill_response(head, "http://host/", r);
    EXPECT_EQ(r.location, "https://x/y");
    EXPECT_TRUE(r.length_known);
    EXPECT_EQ(r.content_length, 0u);
    EXPECT_FALSE(r.range_valid);
    EXPECT_FALSE(r.client_auth_required);
    EXPECT_FALSE(r.chunked);
}

TEST(HttpResponseHead, FileNameFromContentDisposition) {
    struct case_t {
        std::string value;
        std::wstring name;
    };
    const std::vector<case_t> cases = {
        {"attachment; filename=\"a.torrent\"", L"a.torrent"},
        {"attachment; filename=\"a\"", L""},  // one character between the quotes
        {"attachment; filename=\"ab", L""},   // no closing quote
        {"attachment; filename=plain.bin", L"plain.bin"},
        {"attachment; filename=\"dir/sub\\x%20y.bin\"", L"x y.bin"},
        {"attachment; filename=\"%E4%B8%AD.txt\"", L"\u4e2d.txt"},
        {"attachment; filename=\"..\"", L""},
        {"attachment; filename=\"../..\"", L""},
        {"inline", L""},
    };
    for (const case_t& c : cases) EXPECT_EQ(disposition_file_name(c.value), c.name) << c.value;
}

}  // namespace
