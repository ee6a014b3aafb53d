#include "http/HttpClient.hpp"
#include "signing/Hashing.hpp"
#include "signing/RequestSigner.hpp"
#include "signing/UriEncoding.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

namespace storage::clients::s3
{

namespace
{

constexpr std::time_t firstSecondOf24May2013 = 1'369'353'600;

struct Vector
{
    const char* name;
    const char* method;
    const char* path;
    QueryParameters query;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* body;
    const char* signature;
};

// The examples that the protocol's documentation publishes.
const Vector vectors[] = {
    {"get a range of an object", "GET", "test.txt", {}, {{"Range", "bytes=0-9"}}, "",
        "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
    {"put an object", "PUT", "test$file.text", {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        "Welcome to Amazon S3.", "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
    {"get a parameter without a value", "GET", "", {{"lifecycle", ""}}, {}, "",
        "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
    {"list", "GET", "", {{"prefix", "J"}, {"max-keys", "2"}}, {}, "",
        "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
};

} // namespace

TEST(SigningTest, AgreesWithThePublishedExamples)
{
    for (const Vector& vector : vectors)
    {
        HttpRequest request{vector.method, "", {}};
        for (const auto& [name, value] : vector.fields)
        {
            request.headers.add(name, value);
        }
        sign(request,
            {"examplebucket.s3.amazonaws.com", "/" + uriEncodePath(vector.path), encodeQuery(vector.query),
                sha256Hex(vector.body), "us-east-1", firstSecondOf24May2013},
            {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""});
        const std::string* const authorization = request.headers.find("authorization");
        ASSERT_NE(authorization, nullptr);
        EXPECT_TRUE(authorization->ends_with(std::string("Signature=") + vector.signature))
            << vector.name << ": " << *authorization;
    }
}

TEST(SigningTest, SignsASessionTokenAndNothingForAnonymous)
{
    const SigningContext context{"host", "/", "", sha256Hex(""), "r", firstSecondOf24May2013};
    HttpRequest temporary{"GET", "", {}};
    sign(temporary, context, {"id", "secret", "token"});
    ASSERT_NE(temporary.headers.find("x-amz-security-token"), nullptr);
    EXPECT_NE(temporary.headers.find("Authorization")->find("x-amz-security-token"), std::string::npos);

    HttpRequest anonymous{"GET", "", {}};
    sign(anonymous, context, {});
    EXPECT_EQ(anonymous.headers.find("Authorization"), nullptr);
}

TEST(SigningTest, OrdersParametersByName)
{
    EXPECT_EQ(encodeQuery({{"a-b", "1"}, {"b", "2"}, {"a", "4"}, {"a", "3"}}), "a=3&a=4&a-b=1&b=2");
}

TEST(SigningTest, GoesOnWhileTheProcessEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a process in which nothing is initialised yet
    const auto end = []
    {
        std::atexit([] { std::cerr << sha256Hex("") << '.'; }); // runs after what is registered later
        const HttpClient client({});
        EXPECT_EQ(md5("").size(), 16U);
        std::exit(0);
    };
    EXPECT_EXIT(end(), testing::ExitedWithCode(0), "e3b0c44298fc1c14");
}

TEST(SigningTest, EncodesEveryByteSoThatItComesBack)
{
    std::string every;
    for (int byte = 0; byte < 256; ++byte)
    {
        every += static_cast<char>(byte);
    }
    EXPECT_EQ(uriDecode(uriEncode(every)), every);
    EXPECT_EQ(uriDecode(uriEncodePath(every)), every);
    EXPECT_EQ(uriEncodePath("a b+c/\xC3\xA9~"), "a%20b%2Bc/%C3%A9~");
    EXPECT_EQ(uriDecode("100%+%2"), "100% %2");
}

} // namespace storage::clients::s3
