// URI building on arbitrary host, port and path texts. Checks: no crash, and
// every URI we build is one that libcurl's URL parser accepts with the same
// scheme (a URI that libcurl would refuse must not be built at all).
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/BaseAdapter.h"

namespace {

using namespace quillon;

BaseAdapter& adapter() {
    static BaseAdapter* made = new BaseAdapter("fuzz", "/nonexistent/keystore.pem");
    return *made;
}

void check(const Text& uri, const char* scheme) {
    if (!uri) return;
    CURLU* url = curl_url();
    if (url == nullptr) abort();
    if (curl_url_set(url, CURLUPART_URL, uri->c_str(), 0) != CURLUE_OK) abort();
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) != CURLUE_OK || std::string_view(part) != scheme) abort();
    curl_free(part);
    curl_url_cleanup(url);
}

}  // namespace

// Input: one byte choosing the form and the port, then host and path split
// at the first NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const int form = data[0] % 4;
    const int port = (data[1] << 8 | data[2]) - 1000;  // negatives and 0 too
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::size_t cut = rest.find('\0');
    const std::string host(rest.substr(0, cut));
    const std::string path(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
    switch (form) {
        case 0:
            check(adapter().formHttpsUri(host, path), "https");
            break;
        case 1:
            check(adapter().formHttpsUri(host, port, path), "https");
            break;
        case 2:
            check(adapter().formHttpUri(host, path), "http");
            break;
        default:
            check(adapter().formHttpUri(host, port, path), "http");
            break;
    }
    return 0;
}
