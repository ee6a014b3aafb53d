#include "awaitThreads.hpp"

#include <storage/clients/stores/OpenStore.hpp>

#include <storage/clients/decorators/FindInterface.hpp>
#include <storage/clients/local/LocalClient.hpp>
#include <storage/clients/memory/MemoryClient.hpp>
#include <storage/cloudprovider/CloudExceptions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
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

TEST_F(OpenStoreTest, OpensEachKindOfStore)
{
    EXPECT_NE(findInterface<MemoryClient>(*openStore("memory:")), nullptr);
    EXPECT_NE(findInterface<LocalClient>(*openStore("local:" + (directory / "a@b").string())), nullptr);
    EXPECT_TRUE(std::filesystem::exists(directory / "a@b"));
}

TEST_F(OpenStoreTest, FindsTheDefaultDirectory)
{
    openStore("local:");
    EXPECT_TRUE(std::filesystem::exists(directory / "home/.local/share/cloudfs"));
    set("XDG_DATA_HOME", "relative"); // ignored
    openStore("local:");
    EXPECT_FALSE(std::filesystem::exists("relative"));
    set("XDG_DATA_HOME", directory / "data");
    openStore("local:");
    EXPECT_TRUE(std::filesystem::exists(directory / "data/cloudfs"));
    set("XDG_DATA_HOME", "");
    set("HOME", "");
    EXPECT_THROW(openStore("local:"), InvalidLocationException);
}

TEST_F(OpenStoreTest, RefusesOtherUrlsWithTheReasonAndTheForms)
{
    const std::pair<const char*, const char*> rows[] = {{"", "no such kind"}, {"ftp://host/x", "no such kind"},
        {"memory:x", "no such kind"}, {"s3://user:secret@bucket", "credentials"}, {"s3://", "bucket"},
        {"s3://bucket/folder", "bucket"}, {"s3:bucket", "s3://"}, {"s3://bucket?colour=red", "colour"},
        {"s3://bucket?region=a&region=b", "twice"},
        {"s3://bucket?transfers=0", "\"transfers\" must be a number from 1 to 64"},
        {"s3://bucket?transfers=65", "\"transfers\" must be"}, {"s3://bucket?transfers=x", "\"transfers\" must be"},
        {"s3://bucket?memory=1099511627777", "from 0 to 1099511627776"},
        {"s3://bucket?memory=64M", "\"memory\" must be"}, {"s3://bucket?memory=-1", "\"memory\" must be"},
        {"s3://bucket?part-size=65535", "\"part-size\" must be a number from 65536"},
        {"s3://bucket?part-size=1073741825", "\"part-size\" must be"},
        {"s3://bucket?part-size=", "\"part-size\" must be"}, {"s3://bucket?path-style=yes", "0 or 1"},
        {"s3://bucket?region=a/b", "region"}, {"s3://bucket?endpoint=http://user:secret@host", "endpoint"},
        {"s3://bucket?endpoint=ftp://host", "endpoint"}, {"s3://bucket?endpoint=http://host/a%20b", "endpoint"},
        {"s3://bucket?endpoint=http://host/a%00b", "endpoint"}};
    for (const auto& [url, reason] : rows)
    {
        EXPECT_THAT([&url = url] { openStore(url); },
            Throws<InvalidLocationException>(Property(&InvalidLocationException::detail,
                Optional(AllOf(HasSubstr(reason), HasSubstr("s3://BUCKET"), Not(HasSubstr("secret")))))))
            << url;
    }
}

TEST_F(OpenStoreTest, OpensABucketWithoutARequest)
{
    set("AWS_ENDPOINT_URL", "http://127.0.0.1:1");
    for (const char* url : {"s3://bucket", "s3://bucket/", "s3://my.bucket?region=eu-west-1&anonymous=1",
             "s3://bucket?endpoint=http%3A%2F%2F%5B%3A%3A1%5D%3A9000&path-style=1",
             "s3://bucket?endpoint=https://host/gate-way/s3%252Fa/", "s3://bucket?ca-file=/a+b&profile=x",
             "s3://bucket?transfers=1&memory=0&part-size=65536",
             "s3://bucket?transfers=64&memory=1099511627776&part-size=1073741824"})
    {
        EXPECT_NE(openStore(url), nullptr) << url;
    }
    unsetenv("AWS_ENDPOINT_URL");
}

/// One key in the gateway's bucket.
class GatewayStoreTest : public OpenStoreTest
{
protected:
    void SetUp() override
    {
        if (std::getenv("CLOUDFS_TEST_S3_ENDPOINT") == nullptr)
        {
            GTEST_SKIP() << "there is no gateway; scripts/test.sh starts one";
        }
    }
    ~GatewayStoreTest() override { client ? client->deleteObject(key) : void(); }

    void open(const std::string& parameters)
    {
        client.reset();
        client = openStore(std::string("s3://") + std::getenv("CLOUDFS_TEST_S3_BUCKET") +
                           "?path-style=1&endpoint=" + std::getenv("CLOUDFS_TEST_S3_ENDPOINT") + "&" + parameters);
    }

    const std::string key = "stores-test-" + std::to_string(::getpid());
    std::shared_ptr<cloudprovider::CloudClient> client;
};

TEST_F(GatewayStoreTest, ReturnsPartsOfTheSizeInTheUrl)
{
    constexpr std::size_t size = 6 << 20;
    const std::map<std::string, std::uint64_t> rows{{"", 256 << 10}, {"part-size=65536", 65536}};
    for (const auto& [parameters, partSize] : rows)
    {
        open(parameters);
        std::istringstream content(std::string(size, 'x'));
        client->putObject(key, content, size);
        EXPECT_EQ(client->getObjectParts(key).at(0).Size, partSize);
    }
}

TEST_F(GatewayStoreTest, StartsNoMoreThreadsThanTheUrlAllows)
{
    const struct
    {
        const char* parameters;
        std::ptrdiff_t whenSent;                   // threads after a part of 10,000 bytes
        std::ptrdiff_t whenRead;                   // threads after two consecutive ranges of 1,000 bytes
    } rows[] = {{"", 2, 3}, {"transfers=1", 1, 1}, // each direction gets half of the memory
        {"memory=20000", 2, 3}, {"memory=19999", 1, 2}, {"memory=2000", 1, 2}, {"memory=1999", 1, 1}};
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.parameters);
        open(row.parameters);
        const std::string upload = client->createMultipartUpload(key, "");
        cloudprovider::PartInfo part{0, 0, 10'000, ""};
        std::istringstream content(std::string(part.Size, 'x'));
        part.Tag = client->uploadPart(key, upload, part, content);
        test::awaitThreads(row.whenSent);
        client->completeMultipartUpload(key, upload, {part});
        client->getObjectParts(key);
        std::ostringstream out;
        client->getObjectRange(key, out, 0, 999);
        client->getObjectRange(key, out, 1000, 1999);
        test::awaitThreads(row.whenRead);
    }
}

} // namespace

} // namespace storage::clients
