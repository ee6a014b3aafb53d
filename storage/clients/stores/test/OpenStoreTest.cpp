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

namespace storage::clients
{

namespace
{

using cloudprovider::InvalidLocationException;
using testing::HasSubstr;

/// Sets variables of the environment and gives a directory, both for one test.
class OpenStoreTest : public testing::Test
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
    set("XDG_DATA_HOME", "relative"); // to be ignored
    openStore("local:");
    EXPECT_FALSE(std::filesystem::exists("relative"));
    set("XDG_DATA_HOME", directory / "data");
    openStore("local:");
    EXPECT_TRUE(std::filesystem::exists(directory / "data/cloudfs"));
    set("XDG_DATA_HOME", "");
    set("HOME", "");
    EXPECT_THROW(openStore("local:"), InvalidLocationException);
}

struct Refusal
{
    const char* name;
    const char* url;
    const char* reason;
};

class RefusedStoreTest : public testing::TestWithParam<Refusal>
{
};

TEST_P(RefusedStoreTest, SaysWhyAndWhatWouldDo)
{
    try
    {
        openStore(GetParam().url);
        FAIL() << "opened";
    }
    catch (const InvalidLocationException& exception)
    {
        const std::string detail = exception.detail().value_or("");
        EXPECT_THAT(detail, HasSubstr(GetParam().reason));
        EXPECT_THAT(detail, HasSubstr("s3://BUCKET"));
        EXPECT_THAT(detail, Not(HasSubstr("secret")));
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, RefusedStoreTest,
    testing::Values(Refusal{"empty", "", "no such kind"}, Refusal{"unknown", "ftp://host/x", "no such kind"},
        Refusal{"memoryWithName", "memory:x", "no such kind"},
        Refusal{"credentials", "s3://user:secret@bucket", "credentials"}, Refusal{"noBucket", "s3://", "bucket"},
        Refusal{"path", "s3://bucket/folder", "bucket"}, Refusal{"noSlashes", "s3:bucket", "s3://"},
        Refusal{"parameter", "s3://bucket?colour=red", "colour"},
        Refusal{"twice", "s3://bucket?region=a&region=b", "twice"},
        Refusal{"noTransfers", "s3://bucket?transfers=0", "\"transfers\" must be a number from 1 to 64"},
        Refusal{"tooManyTransfers", "s3://bucket?transfers=65", "\"transfers\" must be"},
        Refusal{"transfersInWords", "s3://bucket?transfers=x", "\"transfers\" must be"},
        Refusal{"tooMuchMemory", "s3://bucket?memory=1099511627777", "from 0 to 1099511627776"},
        Refusal{"memoryWithUnit", "s3://bucket?memory=64M", "\"memory\" must be"},
        Refusal{"negativeMemory", "s3://bucket?memory=-1", "\"memory\" must be"},
        Refusal{"smallParts", "s3://bucket?part-size=65535", "\"part-size\" must be a number from 65536"},
        Refusal{"largeParts", "s3://bucket?part-size=1073741825", "\"part-size\" must be"},
        Refusal{"noPartSize", "s3://bucket?part-size=", "\"part-size\" must be"},
        Refusal{"flag", "s3://bucket?path-style=yes", "0 or 1"}, Refusal{"region", "s3://bucket?region=a/b", "region"},
        Refusal{"endpoint", "s3://bucket?endpoint=http://user:secret@host", "endpoint"},
        Refusal{"scheme", "s3://bucket?endpoint=ftp://host", "endpoint"},
        Refusal{"blankInPath", "s3://bucket?endpoint=http://host/a%20b", "endpoint"},
        Refusal{"zeroInPath", "s3://bucket?endpoint=http://host/a%00b", "endpoint"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(OpenStoreTest, OpensABucketWithoutAskingAnybody)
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

/// One key of the gateway that the tests were given, in the bucket of everybody.
class GatewayStoreTest : public OpenStoreTest
{
protected:
    void SetUp() override
    {
        if (std::getenv("CLOUDFS_TEST_S3_ENDPOINT") == nullptr)
        {
            GTEST_SKIP() << "there is no gateway; scripts/test.sh brings one";
        }
    }
    void TearDown() override
    {
        if (client)
        {
            client->deleteObject(key);
        }
    }

    void open(const std::string& parameters)
    {
        client = openStore(std::string("s3://") + std::getenv("CLOUDFS_TEST_S3_BUCKET") +
                           "?path-style=1&endpoint=" + std::getenv("CLOUDFS_TEST_S3_ENDPOINT") + "&" + parameters);
    }

    const std::string key = "stores-test-" + std::to_string(::getpid());
    std::shared_ptr<cloudprovider::CloudClient> client;
};

TEST_F(GatewayStoreTest, CutsObjectsAsTheUrlSays)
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

struct Bounds
{
    const char* name;
    const char* parameters;
    std::ptrdiff_t whenSent; // threads after a part of 10,000 bytes
    std::ptrdiff_t whenRead; // and after two ranges of 1,000 bytes in a row, too
};

class BoundedStoreTest : public GatewayStoreTest, public testing::WithParamInterface<Bounds>
{
};

TEST_P(BoundedStoreTest, StartsNoMoreThreadsThanTheUrlAllows)
{
    open(GetParam().parameters);
    const std::string upload = client->createMultipartUpload(key, "");
    cloudprovider::PartInfo part{0, 0, 10'000, ""};
    std::istringstream content(std::string(part.Size, 'x'));
    part.Tag = client->uploadPart(key, upload, part, content);
    test::awaitThreads(GetParam().whenSent);
    client->completeMultipartUpload(key, upload, {part});
    client->getObjectParts(key);
    std::ostringstream out;
    client->getObjectRange(key, out, 0, 999);
    client->getObjectRange(key, out, 1000, 1999);
    test::awaitThreads(GetParam().whenRead);
}

// One half of the memory is for each direction.
INSTANTIATE_TEST_SUITE_P(Urls, BoundedStoreTest,
    testing::Values(Bounds{"asItIs", "", 2, 3}, Bounds{"oneTransfer", "transfers=1", 1, 1},
        Bounds{"memoryForAPart", "memory=20000", 2, 3}, Bounds{"lessThanThat", "memory=19999", 1, 2},
        Bounds{"memoryForARange", "memory=2000", 1, 2}, Bounds{"lessThanThatToo", "memory=1999", 1, 1}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace

} // namespace storage::clients
