#include "awaitThreads.hpp"

#include <storage/clients/stores/OpenStore.hpp>

#include <storage/clients/decorators/FindInterface.hpp>
#include <storage/clients/local/LocalClient.hpp>
#include <storage/clients/memory/MemoryClient.hpp>
#include <storage/clients/testing/ClientCalls.hpp>
#include <storage/cloudprovider/CloudExceptions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace storage::clients
{

namespace
{

using cloudprovider::InvalidLocationException;
using namespace testing;

/// Sets environment variables and makes a directory, which is removed again.
class OpenStoreTest : public Test
{
protected:
    OpenStoreTest()
    {
        std::string name = (std::filesystem::temp_directory_path() / "open-store-XXXXXX").string();
        directory = mkdtemp(name.data());
        set("HOME", directory / "home");
        set("XDG_DATA_HOME", "");
    }
    ~OpenStoreTest() override { std::filesystem::remove_all(directory); }

    static void set(const char* variable, const std::filesystem::path& value) { setenv(variable, value.c_str(), 1); }

    std::filesystem::path directory;
};

TEST_F(OpenStoreTest, OpensEachKindOfStoreInItsPlace)
{
    EXPECT_NE(findInterface<MemoryClient>(*openStore("memory:")), nullptr);
    for (const std::string& missing : {std::string("local:"), "local:" + directory.string()})
    {
        EXPECT_THROW(openStore(missing, {.createMissing = false}), cloudprovider::ResourceNotFoundException);
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    EXPECT_NE(findInterface<LocalClient>(*openStore("local:" + (directory / "a@b").string())), nullptr);
    openStore("local:");
    openStore("local:", {.createMissing = false});
    set("XDG_DATA_HOME", "relative"); // ignored
    openStore("local:");
    EXPECT_FALSE(std::filesystem::exists("relative"));
    set("XDG_DATA_HOME", directory / "data");
    openStore("local:");
    for (const char* made : {"a@b", "home/.local/share/cloudfs", "data/cloudfs"})
    {
        EXPECT_TRUE(std::filesystem::exists(directory / made)) << made;
    }
    set("XDG_DATA_HOME", "");
    set("HOME", "");
    EXPECT_THROW(openStore("local:"), InvalidLocationException);
}

TEST_F(OpenStoreTest, RefusesOtherUrlsWithTheReasonAndTheForms)
{
    const std::string key = directory / "key";
    std::ofstream(key) << std::string(32, 'k');
    const std::pair<std::string, const char*> rows[] = {{"ftp://host/x", "unknown kind"}, {"memory:x", "unknown kind"},
        {"s3://user:secret@bucket", "credentials"}, {"s3://", "bucket"}, {"s3://key:sec/secret@bucket", "credentials"},
        {"s3:bucket", "s3://"}, {"s3://arn:aws:s3::123456789012:accesspoint/a.mrap", "the ARN"},
        {"s3://arn:" + std::string(150'000, 'a'), "the ARN"}, {"?colour=red", "colour"},
        {"?region=a&region=b", "twice"}, {"?transfers=0", "\"transfers\" must be a number from 1 to 64"},
        {"?transfers=65", "\"transfers\" must be"}, {"?transfers=x", "\"transfers\" must be"},
        {"?memory=1099511627777", "from 0 to 1099511627776"}, {"?memory=64M", "\"memory\" must be"},
        {"?memory=-1", "\"memory\" must be"}, {"?cache=", "\"cache\" must name a folder"},
        {"?cache-size=16777215", "\"cache-size\" must be a number from 16777216"},
        {"?part-size=65535", "\"part-size\" must be a number from 65536"},
        {"?part-size=1073741825", "\"part-size\" must be"}, {"?part-size=", "\"part-size\" must be"},
        {"?request-payer=1", "must be requester"}, {"?storage-class=a%0Ab", "\"storage-class\" must be"},
        {"?sse=AES", "must be AES256 or aws:kms or"}, {"?sse=AES256&sse-key=a", "\"sse-key\" is only for"},
        {"?sse-key=", "\"sse-key\" must be"}, {"?sse-c-key-file=/none", "exactly 32 bytes"},
        {"?sse-c-key-file=" + key + "&sse=aws:kms", "exclude each other"},
        {"?sse-c-key-file=" + key + "&endpoint=HTTP://host", "needs an endpoint with https"},
        {"?path-style=yes", "0 or 1"}, {"?region=a/b", "region"}, {"?endpoint=http://user:secret@host", "endpoint"},
        {"?endpoint=ftp://host", "endpoint"}, {"?endpoint=http://" + std::string(150'000, 'a'), "endpoint"},
        {"?endpoint=http://host/a%20b", "endpoint"}, {"?endpoint=http://host/a%00b", "endpoint"},
        {"azure://account", "container"}, {"azure://user:secret@account/c", "credentials"},
        {"azure://account/container?sig=secret", "sig"}, {"azure://a/c?transfers=0", "\"transfers\" must be"}};
    for (const auto& [url, reason] : rows)
    {
        const auto open = [&url = url] { openStore(url.starts_with('?') ? "s3://bucket" + url : url); };
        const char* const form = url.starts_with("azure") ? "azure://ACCOUNT" : "s3://BUCKET";
        EXPECT_THAT(open, Throws<InvalidLocationException>(Property(&InvalidLocationException::detail,
                              Optional(AllOf(HasSubstr(reason), HasSubstr(form), Not(HasSubstr("secret")))))))
            << url;
    }
}

TEST_F(OpenStoreTest, OpensADistantStoreWithoutARequest)
{
    set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    for (const char* url : {"s3://bucket", "s3://bucket/", "s3://my.bucket?region=eu-west-1&anonymous=1",
             "s3://bucket?endpoint=http%3A%2F%2F%5B%3A%3A1%5D%3A9000&path-style=1",
             "s3://bucket?endpoint=https://host/gate-way/s3%252Fa/", "s3://bucket?ca-file=/a+b&profile=x",
             "s3://bucket/a%40b?transfers=1&memory=0&part-size=65536",
             "s3://bucket?transfers=64&memory=1099511627776&part-size=1073741824",
             "azure://account/container/a%40b?endpoint=http://127.0.0.1:1/account&anonymous=1"})
    {
        EXPECT_NE(openStore(url), nullptr) << url;
    }
    unsetenv("AWS_ENDPOINT_URL");
}

TEST_F(OpenStoreTest, KeepsTheLimitsInTheUrl)
{
    std::string store;
    if (const char* const bucketEndpoint = std::getenv("CLOUDFS_TEST_S3_ENDPOINT"))
    {
        store =
            std::string("s3://") + std::getenv("CLOUDFS_TEST_S3_BUCKET") + "?path-style=1&endpoint=" + bucketEndpoint;
    }
    else if (const char* const blobEndpoint = std::getenv("CLOUDFS_TEST_AZURE_ENDPOINT"))
    {
        store = std::string("azure://") + std::getenv("AZURE_STORAGE_ACCOUNT") + "/" +
                std::getenv("CLOUDFS_TEST_AZURE_CONTAINER") + "?endpoint=" + blobEndpoint;
    }
    else
    {
        GTEST_SKIP() << "there is no gateway; scripts/test.sh starts one";
    }
    const struct
    {
        const char* parameters;
        std::ptrdiff_t threads; // after two consecutive ranges of 1,000 bytes
        std::size_t partSize = 256 << 10;
    } rows[] = {{"", 2}, {"transfers=1", 1}, {"part-size=65536", 2, 65536}, {"memory=2000", 2},
        {"memory=1999", 1}}; // prefetched ranges get at most half of the memory
    const std::string key = "stores-test-" + std::to_string(::getpid());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.parameters);
        const auto client = openStore(store + "&" + row.parameters);
        conformance::put(*client, key, std::string(6 << 20, 'x'));
        EXPECT_EQ(client->getObjectParts(key).at(0).Size, row.partSize);
        conformance::get(*client, key, 0, 999);
        conformance::get(*client, key, 1000, 1999);
        test::awaitThreads(row.threads);
        client->deleteObject(key);
    }
}

} // namespace

} // namespace storage::clients
