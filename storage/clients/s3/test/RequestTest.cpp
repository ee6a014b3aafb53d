#include "TestCalls.hpp"

#include "signing/RequestSigner.hpp"
#include <storage/clients/common/TransientException.hpp>
#include <storage/clients/http/Hashing.hpp>
#include <storage/clients/http/HttpClient.hpp>
#include <storage/clients/http/Times.hpp>
#include <storage/clients/http/UriEncoding.hpp>
#include <storage/clients/s3/S3Client.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>

// How requests are signed and sent, and what the client makes of responses.

namespace storage::clients::s3::test
{

namespace
{

using namespace cloudprovider;
using namespace clients::test;
using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(SigningTest, AgreesWithThePublishedExample)
{
    HttpRequest request{"PUT", "", {}};
    request.headers.add("Date", "Fri, 24 May 2013 00:00:00 GMT");
    request.headers.add("x-amz-storage-class", "REDUCED_REDUNDANCY");
    constexpr std::time_t firstSecondOf24May2013 = 1'369'353'600;
    sign(request,
        {"examplebucket.s3.amazonaws.com", "/" + uriEncodePath("test$file.text"), encodeQuery({}),
            sha256Hex("Welcome to Amazon S3."), "us-east-1", firstSecondOf24May2013},
        {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""});
    EXPECT_THAT(*request.headers.find("authorization"),
        testing::EndsWith("Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"));
}

const std::string secret = "sEcReT/of+nobody";
const std::string sessionToken = "ToKeN/of+nobody";
const auto nobody = fixedCredentials({"AKIDNOBODY", secret, sessionToken});

/// Counts the requests for new credentials.
struct CountingCredentials : CredentialsSource
{
    Credentials credentials() override { return nobody->credentials(); }
    void refresh() override { ++refreshed; }
    std::atomic<int> refreshed = 0;
};

void put(S3Client& client)
{
    conformance::put(client, "a/key", "content");
}

const auto accept = [](const Request&) { return Reply{.fields = {{"ETag", "\"tag\""}}}; };

TEST(RequestTest, CarriesSignatureOrHash)
{
    LoopbackServer server(accept);
    S3Client known(settingsFor(server, nobody));
    put(known);
    S3Client anonymous(settingsFor(server, anonymousCredentials()));
    put(anonymous);
    const auto requests = server.requests();
    EXPECT_THAT(std::string(requests.at(0)["Authorization"]), HasSubstr("x-amz-security-token"));
    EXPECT_EQ(requests.at(0)["x-amz-security-token"], sessionToken);
    EXPECT_EQ(requests.at(1)["Authorization"], "");
    EXPECT_EQ(requests.at(1)["Content-MD5"], toBase64(md5("content")));
    anonymous.deleteObject("a/./../b//c +%2F");
    EXPECT_EQ(server.requests().back().target(), "/bucket/a/./../b//c%20%2B%252F");
}

TEST(RequestTest, IsRepeatedOnceForAnotherRegionOrNewCredentials)
{
    const std::vector<std::pair<std::string, std::string>> elsewhere = {
        {"x-amz-bucket-region", "elsewhere"}, {"Location", "/another"}};
    for (const Reply& first : {Reply{301, elsewhere}, Reply{307, elsewhere},
             Reply{400, {}, "<Error><Region>elsewhere</Region></Error>"}, Reply::error(400, "ExpiredToken"),
             Reply::error(400, "TokenRefreshRequired"), Reply::error(400, "InvalidToken")})
    {
        for (const bool isHelpful : {true, false})
        {
            SCOPED_TRACE(first.body + std::to_string(first.status) + (isHelpful ? "" : " again"));
            std::atomic<int> count = 0;
            LoopbackServer server(
                [&](const Request& request) { return ++count == 1 || !isHelpful ? first : accept(request); });
            const auto credentials = std::make_shared<CountingCredentials>();
            S3Client client(settingsFor(server, credentials));
            EXPECT_EQ(failureOf([&] { put(client); }).empty(), isHelpful);
            const std::string signature(server.requests().back()["Authorization"]);
            EXPECT_EQ(server.requests().size(), 2U);
            const bool isMoved = signature.find("/elsewhere/s3/") != signature.npos;
            EXPECT_EQ(credentials->refreshed, isMoved ? 0 : 1);
        }
    }
}

template <typename Exception>
bool isA(const CloudException& exception)
{
    const bool isTransient = dynamic_cast<const TransientException*>(&exception) != nullptr;
    return dynamic_cast<const Exception*>(&exception) != nullptr &&
           isTransient == std::is_base_of_v<TransientException, Exception>;
}

bool isBroken(const CloudException& exception)
{
    return isA<TransientException>(exception) && !isA<UnusableResponse>(exception);
}

template <int seconds>
bool isBusyFor(const CloudException& exception)
{
    const auto* const transient = dynamic_cast<const TransientException*>(&exception);
    return transient != nullptr && transient->retryAfter() == std::chrono::seconds(seconds);
}

struct ErrorRow
{
    const char* name;
    void (*call)(S3Client&);
    bool (*isRight)(const CloudException&);
    std::string expected; // in the message
    Reply reply;
    std::shared_ptr<CredentialsSource> credentials = nobody;
};

const auto getInfo = [](S3Client& client) { client.getObjectInfo("a/key"); };
const auto listUploads = [](S3Client& client) { client.pendingUploads(); };
const auto remove = [](S3Client& client) { client.deleteObject("a/key"); };
const auto list = [](S3Client& client) { conformance::list(client, "a/"); };
const auto readWhole = [](S3Client& client) { conformance::get(client, "a/key"); };
const auto readRange = [](S3Client& client) { conformance::get(client, "a/key", 0, 6); };

Reply reply(int status, const std::string& document)
{
    return {status, {{"Date", "Sat, 01 Jan 2022 00:00:00 GMT"}, {"x-amz-request-id", "tx-1"}}, document};
}

Reply refusal(int status, const std::string& code)
{
    return reply(status, "<Error><Code>" + code + "</Code></Error>");
}

Reply page(const std::string& kind, const std::string& contents)
{
    return reply(200, '<' + kind + '>' + contents + "<IsTruncated>false</IsTruncated></" + kind + '>');
}

Reply damaged(int status)
{
    return {status, {{"ETag", '"' + toHex(md5("content")) + '"'}, {"Content-Range", "bytes 0-6/7"}}, "cantent"};
}

const std::string longText = "\n" + std::string(100'000, 'x');

const ErrorRow errors[] = {
    {"missingKey", readRange, isA<ResourceNotFoundException>, "404 NoSuchKey, request tx-1", refusal(404, "NoSuchKey")},
    {"missingBucket", getInfo, isA<InvalidLocationException>, "bucket \"bucket\"; there is no such bucket",
        refusal(404, "NoSuchBucket")},
    {"uploadsOfAMissingBucket", listUploads, isA<InvalidLocationException>, "listing the open uploads failed",
        refusal(404, "NoSuchBucket")},
    {"denied", put, isA<PermissionDeniedException>, "; key id AKIDNOBODY; ask the bucket's owner",
        refusal(403, "AccessDenied")},
    {"wrongSecret", list, isA<InvalidCredentialsException>, "the secret does not belong to the key id",
        refusal(403, "SignatureDoesNotMatch")},
    {"clockSkew", put, isA<InvalidCredentialsException>, "s ahead of the store's; set it",
        refusal(403, "RequestTimeTooSkewed")},
    {"anonymous", put, isA<InvalidCredentialsException>, "no credentials were given",
        refusal(403, "InvalidAccessKeyId"), anonymousCredentials()},
    {"notSupported", put, isA<UnsupportedOperationException>, "501", refusal(501, "NotImplemented")},
    {"tooMany", put, isBusyFor<7>, "429", {429, {{"Retry-After", "7"}}}},
    {"internalError", put, isBusyFor<0>, "500", {500, {{"Retry-After", "Sat, 01 Jan 2022 00:00:00 GMT"}}}},
    {"noSpace", put, isA<UnknownErrorException>, "507", {507}},
    {"webServer", getInfo, isA<InvalidLocationException>, "not the response of an S3", {404, {}, "<html>"}},
    {"webServerAskedToDelete", remove, isA<InvalidLocationException>, "returned 404", {404, {}, "<html>"}},
    {"emptyErrorUnder200", remove, isA<UnknownErrorException>, "returned 200", reply(200, "<Error><Message/></Error>")},
    {"changed", put, isA<UnknownErrorException>,
        "putObject of \"a/key\" failed: http://127.0.0.1:", refusal(412, "PreconditionFailed")},
    {"damagedObject", readWhole, isA<TransientException>, "the bytes do not match", damaged(200)},
    {"ignoredRange", readRange, isA<UnsupportedOperationException>, "the store ignores ranges", damaged(200)},
    {"damagedRangeOfTheWhole", readRange, isA<TransientException>, "the bytes do not match", damaged(206)},
    {"noTag", put, isA<UnusableResponse>, "lacks the entity tag", reply(200, "")},
    {"corruptedInTransit", put, isA<TransientException>, "corrupted", refusal(400, "XAmzContentSHA256Mismatch")},
    {"emptyListing", list, isA<UnusableResponse>, "lacks IsTruncated", reply(200, "<ListBucketResult/>")},
    {"pageOfAnotherKind", listUploads, isA<UnusableResponse>, "does not support ListMultipartUploads",
        page("ListBucketResult", "")},
    {"truncatedListing", list, isBroken, "is truncated", reply(200, "<ListBucketResult><IsTruncated>true")},
    {"noHttp", put, isA<UnusableResponse>, "check the endpoint", Reply::raw("SSH-2.0-x\r\n", Reply::Then::Close)},
    {"entryOfNoSize", list, isA<TransientException>, "Size in the response is not a number",
        page("ListBucketResult", "<Contents><Key>k</Key><Size>1 MB</Size></Contents>")},
    {"uploadsWithoutMarker", listUploads, isA<TransientException>, "lacks NextKeyMarker",
        page(
            "ListMultipartUploadsResult", "<IsTruncated>true</IsTruncated><NextUploadIdMarker>u</NextUploadIdMarker>")},
    {"uploadOfNoAge", listUploads, isA<TransientException>, "Initiated in the response is not a time",
        page("ListMultipartUploadsResult",
            "<Upload><Key>k</Key><UploadId>u</UploadId><Initiated>2026-11-21T10:50:54+00:00</Initiated></Upload>")},
    {"longTexts", put, isA<UnknownErrorException>, "returned 400 C\\x0Axx",
        {400, {},
            "<Error><Code>C" + longText + "</Code><Message>" + longText + "</Message><RequestId>" + longText +
                "</RequestId></Error>"}},
    {"longRegion", put, isA<InvalidLocationException>, "R\\x0Axx",
        {400, {}, "<Error><Region>R" + longText + "</Region></Error>"}},
};

TEST(RequestTest, ReportsErrorsWithTheirReasonAndWithoutSecrets)
{
    for (const ErrorRow& row : errors)
    {
        SCOPED_TRACE(row.name);
        LoopbackServer server([&](const Request&) { return row.reply; });
        S3Client client(settingsFor(server, row.credentials));
        try
        {
            row.call(client);
            ADD_FAILURE() << "nothing was wrong";
        }
        catch (const CloudException& exception)
        {
            const std::string text = textOf(exception);
            EXPECT_TRUE(row.isRight(exception)) << text;
            EXPECT_THAT(text, HasSubstr(row.expected));
            EXPECT_LT(text.size(), 1000U);
            EXPECT_THAT(
                text, testing::Not(testing::AnyOf(HasSubstr("\n"), HasSubstr(secret), HasSubstr(sessionToken))));
        }
    }
}

TEST(RequestTest, TrustsTheAuthoritiesGivenAndNoOther)
{
    const std::string path = testing::TempDir() + "authority" + std::to_string(::getpid());
    LoopbackServer server(accept, path);
    const auto failure = [&](const std::string& authorities, const std::string& host = "127.0.0.1")
    {
        S3Settings settings = settingsFor(server, nobody);
        settings.authorities = authorities;
        settings.endpoint.replace(settings.endpoint.find("127.0.0.1"), 9, host);
        S3Client client(settings);
        return failureOf([&] { put(client); });
    };
    EXPECT_EQ(failure(path), "");
    EXPECT_THAT(failure(""), HasSubstr("ca-file"));
    EXPECT_THAT(failure(path, "localhost"), HasSubstr("Certificate refused"));
    EXPECT_THAT(failure(path + "/none"), HasSubstr("Invalid store"));
    std::filesystem::remove(path);
}

TEST(RequestTest, SkipsEmptyPagesAndDetectsListingsThatDoNotAdvance)
{
    // The token of each page, and that of the page that follows. Only "b" and "self" have an entry.
    const std::map<std::string, std::string> nextOf{
        {"", "a"}, {"a", "b"}, {"b", "end"}, {"self", "self"}, {"x", "y"}, {"y", "x"}};
    const std::regex form("continuation-token=([a-z]*)");
    LoopbackServer server(
        [&](const Request& request)
        {
            const std::string target(request.target());
            std::smatch match;
            std::regex_search(target, match, form);
            const std::string next = nextOf.at(match.str(1));
            const std::string entry = next.size() > 1 ? "<Contents><Key> \r</Key><Size>1</Size></Contents>" : "";
            return Reply{.body = "<ListBucketResult><IsTruncated>" + std::string(next == "end" ? "false" : "true") +
                                 "</IsTruncated><NextContinuationToken>" + next + "</NextContinuationToken>" + entry +
                                 "</ListBucketResult>"};
        });
    S3Client client(settingsFor(server, nobody));
    EXPECT_THAT(conformance::keys(client), testing::ElementsAre(" \r"));
    EXPECT_EQ(server.requests().size(), 3U);
    for (std::string token : {"self", "x"}) // leads to itself, to pages without end
    {
        EXPECT_THROW(client.listObjects("", token, {}), TransientException) << token;
    }
}

} // namespace

} // namespace storage::clients::s3::test
