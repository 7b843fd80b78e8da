#include "adapter/silo_images/image_host.hpp"

#include <gtest/gtest.h>

namespace qv::silo_images {
namespace {

TEST(ImageHost, BaseUrls) {
    constexpr const char* kUnusable = "QUARNVALE_IMAGE_BASE_URL is not usable: ";
    struct Case {
        const char* text;
        const char* url;  // nullptr: refused with `why`
        const char* why;
    };
    const Case cases[] = {
        {"https://images.example/releases/latest", "https://images.example/releases/latest/", ""},
        {"  HTTPS://Images.Example:8443  ", "https://images.example:8443/", ""},
        {"http://127.0.0.1:8080/images/", "http://127.0.0.1:8080/images/", ""},
        {"http://localhost/", "http://localhost/", ""},
        {"http://[::1]:9/", "http://[::1]:9/", ""},
        {"https://[2001:db8::1]/x", "https://[2001:db8::1]/x/", ""},
        {"http://images.example/", nullptr, "http:// is accepted only for a loopback host; use https://"},
        {"http://127.0.0.2/", nullptr, "http:// is accepted only for a loopback host; use https://"},
        {"http://localhost.example/", nullptr, "http:// is accepted only for a loopback host; use https://"},
        {"ftp://images.example/", nullptr, "it must start with https://"},
        {"images.example/", nullptr, "it must start with https://"},
        {"https://user:secret@images.example/", nullptr, "it holds a user name"},
        {"https://images.example/?v=1", nullptr, "it holds a query or a fragment"},
        {"https://images.example/a b/", nullptr, "it holds blanks, control characters or backslashes"},
        {"https://images.example:0/", nullptr, "its port is not a number from 1 to 65535"},
        {"https://images.example:65536/", nullptr, "its port is not a number from 1 to 65535"},
        {"https:///path", nullptr, "it names no usable host"},
        {"https://ima_ges.example/", nullptr, "it names no usable host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = check_base_url(c.text);
        if (c.url) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.url);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), std::string(kUnusable) + c.why);
        }
    }
}

// An archive path becomes both a URL below the base and a file below the images folder.
TEST(ImageHost, ArchivePaths) {
    struct Case {
        const char* file;
        bool ok;
    };
    const Case cases[] = {
        {"pi-agent-2024.06.1.tar", true},
        {"pi/pi-agent+zstd_1.tar.zst", true},
        {"../pi.tar", false},
        {"pi/../../etc/passwd", false},
        {"/pi.tar", false},
        {"pi//x.tar", false},
        {"pi/", false},
        {"./pi.tar", false},
        {".hidden", false},
        {"pi.tar.", false},
        {"pi\\x.tar", false},
        {"pi%2f.tar", false},
        {"pi x.tar", false},
        {"CON.tar", false},
        {"images/lpt1", false},
        {"com10.tar", true},
        {"manifest.json", false},
        {"Manifest.JSON", false},
        {"pi.tar.part", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(check_archive_path(c.file), c.ok);
    }
}

}  // namespace
}  // namespace qv::silo_images
