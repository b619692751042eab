/*
 * Asks the cloud's file search for one page of matches and returns the reply body unparsed. Three
 * lambdas are handed to exchange: one builds the request, one reads the reply and one deals with a
 * network failure. A refused search and a failed connection differ for the caller, since the first
 * gives an absent text and the second throws.
 */
#include "api/SearchAdapter.h"

#include "model/Exceptions.h"
#include "model/HttpStatusCodes.h"
#include "platform/Log.h"

namespace quillon {

namespace {

constinit const logging::FileLogger searchAdapterLog{"SearchAdapter"};

}  // namespace

Text SearchAdapter::searchForfile(const Text& fileName, const std::string& ip, std::optional<int> port, int start,
                                  int rows) {
    return exchange(
        [&] {
            auto r = request("GET", cloudUri(ip, port, "/search/file/"));
            r.headers.set("file-name", fileName);
            r.headers.set("start", std::to_string(start));
            r.headers.set("rows", std::to_string(rows));
            return r;
        },
        [&](const HttpReply& reply) {
            searchAdapterLog()->info("responseCode: {}", reply.status);
            // Stays absent unless the status is 200, so an empty reply body can be told from a
            // refused search.
            Text result;
            if (reply.status == HttpStatusCodes::HTTP_OK) {
                result = reply.text();
            } else {
                searchAdapterLog()->info("The response code is{}", reply.status);
            }
            searchAdapterLog()->info("No Exception thrown");
            return result;
        },
        [](const HttpFailure& e) -> Text {
            searchAdapterLog()->error(
                "{}{}",
                e.kind() == HttpFailure::Kind::Protocol ? "ClientProtocol Exception " : "IOException Exception ",
                e.what());
            // The original failure goes along as the cause; its kind affects the log line but not
            // this message.
            throw CrawlAdapterException(std::string("Exception ") + e.what(), std::current_exception());
        });
}

}  // namespace quillon
