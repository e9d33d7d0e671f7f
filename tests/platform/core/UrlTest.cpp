/*
 * Checks UrlComponents: parsing into parts, rebuilding with string(), default ports, dropping the
 * path, refusing malformed text, and percent-encoding of single path segments and query items.
 */
#include <gtest/gtest.h>

#include "platform/core/Url.hpp"

using platform::UrlComponents;

// Only the scheme comes back lower-cased; an IPv6 host is stored without its brackets and string()
// puts them back.
TEST(Url, ParsesEveryComponent) {
    const auto url = UrlComponents::parse("WSS://user:pw@example.com:8443/a/b?x=1&y=2#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "wss");
    EXPECT_EQ(url->user, "user");
    EXPECT_EQ(url->password, "pw");
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1&y=2");
    EXPECT_EQ(url->fragment, "frag");
    EXPECT_EQ(url->string(), "wss://user:pw@example.com:8443/a/b?x=1&y=2#frag");

    const auto v6 = UrlComponents::parse("http://[::1]:3000/kapi");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->string(), "http://[::1]:3000/kapi");
    EXPECT_EQ(UrlComponents::parse("https://h")->effectivePort(), 443);
    EXPECT_EQ(UrlComponents::parse("ws://h")->effectivePort(), 80);
}

// urlWithoutPath swaps the path for "/" but keeps user info, port, query and fragment; a URL with
// no path gains the "/".
TEST(Url, WithoutPathKeepsQueryAndFragment) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://kor.example.com/api/v2?x=1#f", "https://kor.example.com/?x=1#f"},
        {"https://kor.example.com", "https://kor.example.com/"},
        {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/"},
        {"https://u:p@h:1/p", "https://u:p@h:1/"},
    };
    for (const auto& c : cases) EXPECT_EQ(UrlComponents::parse(c.in)->urlWithoutPath(), c.out) << c.in;
}

// Covers empty text, a missing or digit-first scheme, a port out of range or holding letters, an
// unclosed bracket and spaces; a default-constructed UrlComponents yields no string at all.
TEST(Url, RefusesTextThatIsNoUrl) {
    for (const char* bad : {"", "no scheme", "://host", "1http://h", "http://h:99999/", "http://h:12a/",
                            "http://[::1/", "http://h/with space", "ht tp://h"})
        EXPECT_FALSE(UrlComponents::parse(bad)) << bad;
    UrlComponents empty;
    EXPECT_FALSE(empty.string());
    EXPECT_FALSE(empty.urlWithoutPath());
}

// Unreserved characters and "@" stay, while "/", "?", "#" and space are escaped, UTF-8 is escaped
// byte by byte, and "." or ".." are escaped whole so a segment can never act as a dot segment.
TEST(Url, PercentEncodesOneSegment) {
    EXPECT_EQ(platform::percentEncodePathSegment("abc-123_.~"), "abc-123_.~");
    EXPECT_EQ(platform::percentEncodePathSegment("../a/b?c#d e"), "..%2Fa%2Fb%3Fc%23d%20e");
    EXPECT_EQ(platform::percentEncodePathSegment("user@domain.com"), "user@domain.com");
    EXPECT_EQ(platform::percentEncodeQueryItem("a&b=c+d"), "a%26b%3Dc%2Bd");
    EXPECT_EQ(platform::percentEncodePathSegment("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(platform::percentEncodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(platform::percentEncodePathSegment("."), "%2E");
}
