#include <storage/clients/stores/OpenStore.hpp>

#include <storage/clients/local/LocalClient.hpp>
#include <storage/clients/memory/MemoryClient.hpp>
#include <storage/cloudprovider/CloudExceptions.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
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
    EXPECT_NE(std::dynamic_pointer_cast<MemoryClient>(openStore("memory:")), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<LocalClient>(openStore("local:" + (directory / "a@b").string())), nullptr);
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
             "s3://bucket?endpoint=https://host/gate-way/s3%252Fa/", "s3://bucket?ca-file=/a+b&profile=x"})
    {
        EXPECT_NE(openStore(url), nullptr) << url;
    }
    unsetenv("AWS_ENDPOINT_URL");
}

} // namespace

} // namespace storage::clients
