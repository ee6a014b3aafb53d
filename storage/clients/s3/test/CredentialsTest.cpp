#include "TestCalls.hpp"
#include "credentials/ChildProcess.hpp"
#include "credentials/CredentialsSources.hpp"
#include "credentials/ServiceEndpoints.hpp"

#include <storage/clients/credentials/CredentialsFailure.hpp>
#include <storage/clients/credentials/RefreshingCredentials.hpp>
#include <storage/clients/credentials/SmallFile.hpp>
#include <storage/clients/http/Hashing.hpp>
#include <storage/clients/http/UriEncoding.hpp>

#include <foundation/log/basic_diagnostic_logger.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace storage::clients::s3
{

namespace
{

using namespace std::chrono_literals;
using namespace clients::test;
using testing::HasSubstr;
using testing::Not;

constexpr const char* container = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
constexpr const char* tokenFile = "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE";
constexpr const char* machine = "AWS_EC2_METADATA_SERVICE_ENDPOINT";
const std::string keys = "aws_access_key_id = id\naws_secret_access_key = S3CRET\n"; // no message may have "S3CRET"
const Environment::Variables inVariables = {
    {"AWS_ACCESS_KEY_ID", "own"}, {"AWS_SECRET_ACCESS_KEY", "S3CRET0"}, {"AWS_SESSION_TOKEN", "t"}};

/// "id/secret/token.", or "later: …" or "never: …" with the whole message of a failure.
std::string outcomeOf(CredentialsSource& source)
{
    try
    {
        const Credentials found = source.credentials();
        return found.keyId + '/' + found.secret + '/' + found.sessionToken + '.';
    }
    catch (const cloudprovider::CloudException& failure)
    {
        const bool isTransient = dynamic_cast<const TransientException*>(&failure) != nullptr;
        EXPECT_NE(isTransient, dynamic_cast<const cloudprovider::InvalidCredentialsException*>(&failure) != nullptr);
        const std::string text = test::textOf(failure);
        EXPECT_THAT(text, Not(HasSubstr("S3CRET")));
        return (isTransient ? "later: " : "never: ") + text;
    }
}

/// A home folder of its own, a clock that stands still, and a log that is searched for secrets.
class CredentialsTest : public testing::Test
{
protected:
    CredentialsTest()
    {
        std::string path = std::filesystem::temp_directory_path() / "s3_test_XXXXXX";
        home = ::mkdtemp(path.data());
        std::filesystem::create_directory(home / ".aws");
        foundation::log::setSink([this](std::uint32_t, std::string_view, std::string_view record) { log += record; });
    }

    ~CredentialsTest() override
    {
        foundation::log::setSink({});
        EXPECT_THAT(log, Not(HasSubstr("S3CRET")));
        std::filesystem::remove_all(home);
    }

    std::unique_ptr<CredentialsSource> source(Environment::Variables variables, const std::string& profile = {},
        const std::filesystem::path& authorities = {})
    {
        variables.emplace("HOME", home);
        variables.emplace("AWS_EC2_METADATA_DISABLED", "TRUE");
        return std::make_unique<RefreshingCredentials<CredentialsSource>>(
            credentialsChain(
                {{Environment(std::move(variables)), authorities, [this] { return isInterrupted; }}, profile}),
            clock);
    }

    void write(const std::string& file, const std::string& text)
    {
        std::ofstream(home / file, std::ios::binary) << text;
    }

    std::filesystem::path home;
    std::atomic<std::chrono::sys_seconds> now{std::chrono::sys_days(std::chrono::year(2024) / 5 / 1)};
    const std::function<std::chrono::sys_seconds()> clock = [this] { return now.load(); };
    bool isInterrupted = false;
    std::string log;
};

TEST_F(CredentialsTest, ComeFromServices)
{
    const auto document = [](const std::string& id, const std::string& expiry)
    {
        return Reply{.body = R"({"Code":"Success","AccessKeyId":")" + id +
                             R"(","SecretAccessKey":"S3CRET","Token":"tS3CRET","Expiration":")" + expiry + "\"}"};
    };
    const Reply good = document("id", "2024-05-01T01:00:00Z");
    const std::string tokens = "/latest/api/token";
    const std::string roles = "/latest/meta-data/iam/security-credentials/";
    const std::pair<const std::string, Reply> token(tokens, {.body = "tokenS3CRET"});
    const struct
    {
        std::string expected; // a part of the outcome
        const char* variable;
        std::map<std::string, Reply> replies; // by path
        const char* path = "";
    } rows[] = {
        {"id/S3CRET/tS3CRET.", container, {{"/c?d", good}}, "/c?d"},
        {"id/S3CRET/tS3CRET.", container, {{"/", document("id", "9999-12-31T23:59:59.9Z")}}},
        {"later: ", container, {{"/", document("id", "2024-05-01T02:00:00.1+02:00")}}}, // expired
        {"its expiry is not a time", container, {{"/", document("id", "2024-02-30T01:00:00Z")}}},
        {"its expiry is not a time", container, {{"/", document("id", "99999999999999999999")}}},
        {"never: ", container, {{"/", document("", "2024-05-01T01:00:00Z")}}},
        {"it is not JSON", container, {{"/", {.body = "S3CRET{"}}}},
        {"it has too many brackets", container, {{"/", {.body = std::string(150'000, '[')}}}},
        {"never: ", container, {{"/", {403, {}, "S3CRET"}}}},
        {"later: ", container, {{"/", {503, {}, "S3CRET"}}}},
        {"later: ", container, {{"/", Reply::reset()}}},
        {"id/S3CRET/tS3CRET.", machine, {token, {roles, {.body = "r@1\n"}}, {roles + "r@1", good}}, "/"},
        {"no role for this machine", machine, {token}},
        {"returned no role", machine, {token, {roles, {.body = "../r"}}}},
        {"it reports AssumeRoleUnauthorized", machine,
            {token, {roles, {.body = "r"}}, {roles + "r", {.body = R"({"Code":"AssumeRoleUnauthorized"})"}}}},
        {"returned no token: status 404", machine, {}},
        {"later: ", machine, {{tokens, Reply::reset()}}},
    };
    write("token", "fileS3CRET\n");
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.expected);
        LoopbackServer server(
            [&](const Request& request)
            {
                const std::string target(request.target());
                const bool isAllowed =
                    target == tokens
                        ? request["X-aws-ec2-metadata-token-ttl-seconds"] != "" && request.method_string() == "PUT"
                    : target.starts_with(roles) ? request["X-aws-ec2-metadata-token"] == "tokenS3CRET"
                                                : request["Authorization"] == "fileS3CRET";
                const auto found = row.replies.find(target);
                return !isAllowed ? Reply{401} : found == row.replies.end() ? Reply{404} : found->second;
            });
        const auto asked = source({{row.variable, server.url() + row.path}, {"AWS_EC2_METADATA_DISABLED", "no"},
            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "otherS3CRET"}, {tokenFile, home / "token"}});
        EXPECT_THAT(outcomeOf(*asked), HasSubstr(row.expected));
    }
}

/// Plays the security token service and the login portal. The key id that it issues says what it was asked for.
Reply issue(const Request& request)
{
    if (request.target() == "/token")
    {
        constexpr const char* good =
            R"({"grantType":"refresh_token","clientId":"c","clientSecret":"S3CRET","refreshToken":"good"})";
        const std::string lifetime = std::to_string(4118083200 - std::time(nullptr)); // until the middle of 2100
        return {request.body() == good + std::string("\n") ? 200 : 400, {},
            R"({"accessToken":"loginS3CRET","refreshToken":"next","expiresIn":)" + lifetime + "}"};
    }
    if (request.target() == "/federation/credentials?account_id=1&role_name=r")
    {
        const std::string key = R"({"roleCredentials":{"accessKeyId":"id","secretAccessKey":"S3CRET","sessionToken":")";
        const bool isValid = request["x-amz-sso_bearer_token"] == "loginS3CRET";
        return isValid ? Reply{.body = key + R"(","expiration":1714525200000}})"} : Reply{401, {}, "S3CRET"};
    }
    std::string form = uriDecode(request.body());
    std::replace(form.begin(), form.end(), '&', ' ');
    for (const std::string code : {"denied", "Throttling"})
    {
        if (form.find("RoleArn=" + code) != form.npos)
        {
            return {400, {}, "<E><Error><Code>" + code + "</Code><Message>why\n\nS3CRET</Message></Error></E>"};
        }
    }
    const std::regex credential(".*Credential=(.*)/[0-9]{8}/(.*/sts/aws4_request),.*"); // without the day
    const std::string caller = std::regex_replace(std::string(request["Authorization"]), credential, "$1/$2") +
                               std::string(request["x-amz-security-token"]);
    return {.body = form.find("RoleArn=empty") != form.npos
                        ? "<A/>"
                        : "<A><B><Credentials><AccessKeyId>" + caller + form +
                              "</AccessKeyId><SecretAccessKey>S3CRET</SecretAccessKey><SessionToken>+t"
                              "</SessionToken><Expiration>2024-05-01T01:00:00Z</Expiration></Credentials></B></A>"};
}

TEST_F(CredentialsTest, ComeFromTheFirstPlaceThatHasSome)
{
    const auto writeLogin = [&](const std::string& name, const std::string& token, const std::string& refreshToken)
    {
        write(".aws/sso/cache/" + sha1Hex(name) + ".json",
            R"({"startUrl":"u","accessToken":")" + token +
                R"(","clientId":"c","clientSecret":"S3CRET","refreshToken":")" + refreshToken + "\"}");
    };
    const auto respond = [&](const Request& request)
    {
        if (request.body().find("late") != std::string::npos)
        {
            writeLogin("w", "loginS3CRET", "next"); // another program is faster
        }
        return issue(request);
    };
    LoopbackServer server(respond, home / "authority.pem");
    write("token", "webS3CRET\n");
    write("empty", "\n");
    write("printed keys", R"({"Version":1,"AccessKeyId":"id","SecretAccessKey":"S3CRET","SessionToken":"t"})");
    std::filesystem::create_directories(home / ".aws/sso/cache");
    write(".aws/sso/cache/51e69892ab49df85c6230ccc57f8e1d1606caccc.json", R"({"accessToken":"oldS3CRET"})"); // of "u"
    writeLogin("s", "oldS3CRET", "good");
    writeLogin("v", "oldS3CRET", "revoked");
    writeLogin("w", "oldS3CRET", "late");
    const auto program = [](const std::string& command) { return "[default]\ncredential_process = " + command + "\n"; };
    const auto role = [](const std::string& settings) { return "[default]\nrole_arn = r\n" + settings + "\n"; };
    const std::string others = "[profile k]\n" + keys + "[profile a]\nrole_arn=q\nsource_profile=k\n[profile n]\n" +
                               "[profile b]\nrole_arn=q\nsource_profile=default\n[sso-session s]\nsso_start_url=u\n" +
                               "sso_region=x\n[sso-session i]\n";
    const std::string ours = "[default]\n" + keys;
    const std::string login = "[default]\nsso_account_id=1\nsso_role_name=r\nsso_region=x\n";
    const std::string session = " RoleSessionName=cloudprovider Version=2011-06-15";
    const char* const tokenVariable = "AWS_WEB_IDENTITY_TOKEN_FILE";
    const struct
    {
        std::string expected; // a part of the outcome
        std::string config = {};
        Environment::Variables variables = {};
        std::string profile = {};
        std::string credentials = {}; // the file
    } rows[] = {
        {"AWS_WEB_IDENTITY_TOKEN_FILE is not set; no profile \"default\" in /"},
        {"own/S3CRET0/t.", "", inVariables, "", ours},
        {"only one is set", "", {{"AWS_SECRET_ACCESS_KEY", "S3CRET"}}, "", ours},
        {"control character", "", {{"AWS_ACCESS_KEY_ID", "own"}, {"AWS_SECRET_ACCESS_KEY", "S3CRET\n"}}},
        {"id/S3CRET/t.", "", {}, "",
            "# c\r\n\r\n[default] ; d\r\n" + keys + "[a]\n[default]#\nAWS_Session_Token=t #x\r\n"},
        {"id/x#y=/.", "", {}, "", "[a]\nb=c\n[default]\n  aws_access_key_id = id\n\taws_secret_access_key=x#y=\n"},
        {"id/S3CRET/.", "", {}, "", ours + "s3 =\n  aws_access_key_id = no\n no\n"},
        {"config, line 4: ", ours + " [profile S3CRET]\n" + keys},
        {"id/S3CRET/.", "", inVariables, "z", "[default]\n[z]\n" + keys}, // a given profile before variables
        {"id/S3CRET/.", "[z]\n[profile\tz]\n" + keys, {{"AWS_PROFILE", "z"}}, "", "[default]\n"},
        {"id/S3CRET/.", "[default]\naws_session_token = t\n", {}, "", "[default]\nregion=r\n" + keys},
        {"id/S3CRET/.", "", {{"AWS_CONFIG_FILE", "~/.aws/credentials"}}, "", ours},
        {"unusable: no profile \"z\" in /", "[z]\n" + keys, {{"AWS_PROFILE", "z"}}, "", ours},
        {"profile \"z\" in /", "[profile z]\nregion=r\n", {{"AWS_PROFILE", "z"}, {container, "ftp://a"}}},
        {container, "[default]\nregion=r\n", {{container, "ftp://a"}}}, // not chosen by name, so it may have no keys
        {"only one of aws_access_key_id", "", {}, "", "[default]\naws_secret_access_key = S3CRET\n"},
        {"has no keys but login_session, which is not supported", "[default]\nlogin_session = a\n"},
        {"id/S3CRET/.", "", {{"AWS_DEFAULT_PROFILE", "z"}}, "", "[z]\n" + keys},
        {"credentials, line 1: ", "", {}, "", keys},
        {"config, line 2: ", "[default]\nS3CRET\n"},
        {"credentials, line 3: ", "", {}, "", "\n#\n[S3CRET\n"},
        {"Is a directory", "", {{"AWS_SHARED_CREDENTIALS_FILE", "/"}}},
        {"must begin", "", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", ".example/"}}},
        {"must be https", "", {{container, "http://192.0.2.1/S3CRET"}}},
        {"must be https", "", {{container, "http://127.0.0.1.example/"}}},
        {"user", "", {{container, "https://u:S3CRET@example/"}}},
        {"No such file", "", {{container, "http://[::1]"}, {tokenFile, "/none"}}},
        {"No such file", "", {{container, "http://127.9.0.1:80/"}, {tokenFile, "/none"}}},
        {"No such file", "", {{container, "http://169.254.170.23/"}, {tokenFile, "/none"}}},
        {"No such file", "", {{container, "https://a.example"}, {tokenFile, "/none"}}},
        {"RoleArn=r RoleSessionName=s Version=2011-06-15 WebIdentityToken=webS3CRET/S3CRET/+t.", ours,
            {{"AWS_ROLE_ARN", "r"}, {tokenVariable, "~/token"}, {"AWS_ROLE_SESSION_NAME", "s"}}},
        {"only one is set", ours, {{tokenVariable, "~/token"}}},
        {"which AWS_WEB_IDENTITY_TOKEN_FILE names: No such file", "",
            {{"AWS_ROLE_ARN", "r"}, {tokenVariable, "/none"}}},
        {"it is empty", "", {{"AWS_ROLE_ARN", "r"}, {tokenVariable, "~/empty"}}},
        {"id/S3CRET/.", "", {{"AWS_ROLE_ARN", "r"}, {tokenVariable, "/none"}}, "k"}, // a given profile before variables
        {"id/us-east-1/sts/aws4_requestAction=AssumeRole RoleArn=r" + session + "/S3CRET/+t.",
            role("source_profile=k")},
        {"/eu-west-9/sts/aws4_requestAction=AssumeRole DurationSeconds=900 ExternalId=e RoleArn=r RoleSessionName=n ",
            role("source_profile=k\nregion=eu-west-9\nexternal_id=e\nrole_session_name=n\nduration_seconds=900")},
        {"/us-east-1/sts", role("source_profile=k"),
            {{"AWS_REGION", "eu-west-1"}, {"AWS_STS_REGIONAL_ENDPOINTS", "legacy"}}},
        {"must be regional or legacy", role("source_profile=k\nsts_regional_endpoints=x")},
        {"RoleArn=q" + session + "/us-east-1/sts/aws4_request+tAction=AssumeRole RoleArn=r" + session,
            role("source_profile=a")},
        {"id/us-east-1/sts/aws4_requestAction=AssumeRole RoleArn=r", role("source_profile=default\n" + keys)},
        {"\"default\" -> \"default\"", role("source_profile=default")},
        {"\"default\" -> \"b\" -> \"default\"", role("source_profile=b\n" + keys)},
        {"no profile \"x\" in /", role("source_profile=x")},
        {"profile \"n\" in /", role("source_profile=n")},
        {"has mfa_serial", role("source_profile=k\nmfa_serial=m")},
        {"must have one of", role(keys)},
        {"must have one of", role("source_profile=k\ncredential_source=Environment")},
        {"has no role_arn", "[default]\nsource_profile=k\n"},
        {"own/us-east-1", "[profile c]\nrole_arn=r\ncredential_source=Environment\n", inVariables, "c"},
        {"role: AWS_EC2_METADATA_DISABLED", role("credential_source=Ec2InstanceMetadata")},
        {"role: neither AWS_CONTAINER", role("credential_source=EcsContainer")},
        {"must be Environment, EcsContainer", role("credential_source=x")},
        {"RoleArn=r" + session + " WebIdentityToken=webS3CRET/", role("web_identity_token_file=~/token")},
        {"asked for role denied of profile \"d\" in /", "[profile d]\nrole_arn=denied\nsource_profile=k\n", {}, "d"},
        {"returned status 400 \"denied\": \"why\"", "[profile d]\nrole_arn=denied\nsource_profile=k\n", {}, "d"},
        {"later: ", "[profile d]\nrole_arn=Throttling\nsource_profile=k\n", {}, "d"},
        {"it has no keys", "[profile d]\nrole_arn=empty\nsource_profile=k\n", {}, "d"},
        {"id/S3CRET/.", login + "sso_session=s\n"},
        {"id/S3CRET/.", login + "sso_session=s\n"}, // renewed only once
        {"refuses to renew it: status 400; run \"aws sso login\"", login + "sso_start_url=v\n"},
        {"id/S3CRET/.", login + "sso_start_url=w\n"},
        {"has nothing to renew it with; run \"aws sso login\"", login + "sso_start_url=u\n"},
        {"there is no section [sso-session x]", login + "sso_session=x\n"},
        {"sso-session \"i\" in ", login + "sso_session=i\n"},
        {"has no sso_account_id", "[default]\nsso_session=s\n"},
        {"has no sso_start_url", "[default]\nsso_role_name=r\n"},
        {"aws sso login", login + "sso_start_url=y\n"},
        {"id/S3CRET/t.", program("/bin/cat \"" + (home / "printed keys").string() + '"')},
        {"sh exited with status 3; it wrote \"why not\"", program("sh -c 'echo why >&2; echo not >&2; exit 3'")},
        {"was ended by signal 9", program("sh -c 'kill -9 $$'")},
        {"cannot be started: /none: No such file", program("/none S3CRET")},
        {R"(it wrote "[b c][d\"][e"\\f][g '][][hij]")",
            program(R"(sh -c 'printf "[%s]" "$@" >&2; false' x "b  c" 'd\"' "e\"\\\f" g\ \' ""	h"i"'j')")},
        {"is not a command", program("sh 'S3CRET")},
        {"is not a command", program("sh \\")},
        {"printed no credentials: it is not JSON", program("head -c 200000 /dev/zero")},
        {"its Version is not 1", program("/bin/echo '{}'")},
    };
    for (const auto& row : rows)
    {
        write(".aws/config", row.config + others);
        write(".aws/credentials", row.credentials);
        Environment::Variables variables = row.variables;
        variables.insert({{"AWS_ENDPOINT_URL_STS", server.url() + "/"}, {"AWS_ENDPOINT_URL", server.url()}});
        EXPECT_THAT(outcomeOf(*source(variables, row.profile, home / "authority.pem")), HasSubstr(row.expected))
            << row.config;
    }
    const std::filesystem::path file = home / ".aws/sso/cache" / (sha1Hex("s") + ".json");
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
    EXPECT_THAT(readSmallFile(file, ""),
        testing::MatchesRegex(R"(\{"startUrl":"u",.*"refreshToken":"next","expiresAt":"2100-07-01T00:0.*Z"\})"));
    const Environment::Variables endpoint{{"AWS_ENDPOINT_URL", server.url()}, {"AWS_PROFILE", "a"}};
    EXPECT_THAT(outcomeOf(*source(endpoint)), HasSubstr("ca-file"));
    isInterrupted = true;
    EXPECT_THAT(outcomeOf(*source(endpoint, {}, home / "authority.pem")), HasSubstr("because of an interrupt"));
}

TEST_F(CredentialsTest, UseTheRegionsServicesUnlessAnEndpointIsConfigured)
{
    using Failure = cloudprovider::InvalidCredentialsException;
    const SourceContext none{{Environment({})}};
    EXPECT_EQ(regionalAddress(none, "sts", "sts", "").url, "https://sts.amazonaws.com");
    EXPECT_EQ(regionalAddress(none, "sts", "sts", "cn-north-1").url, "https://sts.cn-north-1.amazonaws.com.cn");
    EXPECT_THROW(regionalAddress(none, "sts", "sts", "a.example/"), Failure);
    write(".aws/config", "[default]\nendpoint_url=https://p\n[profile s]\nservices=x\nendpoint_url=https://p/\n"
                         "[services x]\nS3 = # c\n  endpoint_url = https://s3 # d\nsso =\n  Endpoint_URL=ftp://b\n"
                         "[profile i]\nendpoint_url=https://p\nignore_configured_endpoint_urls = True\n"
                         "[profile none]\nservices = y\n");
    const auto found = [&](const char* service, const std::string& profile, Environment::Variables variables = {})
    {
        variables.emplace("HOME", home);
        return regionalAddress({{Environment(std::move(variables))}, profile}, service, "host", "r").url;
    };
    EXPECT_EQ(found("s3", ""), "https://p");
    EXPECT_EQ(found("s3", "s"), "https://s3");
    EXPECT_EQ(found("s3", "s", {{"AWS_ENDPOINT_URL", "https://a"}}), "https://a");
    EXPECT_EQ(found("s3", "s", {{"AWS_ENDPOINT_URL", "https://a"}, {"AWS_ENDPOINT_URL_S3", "https://b"}}), "https://b");
    EXPECT_EQ(found("s3", "s", {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}, {"AWS_ENDPOINT_URL", "a"}}),
        found("s3", "i"));
    EXPECT_EQ(found("s3", "i"), "https://host.r.amazonaws.com");
    EXPECT_THROW(found("sso", "s"), Failure);
    const Environment::Variables plain{{"AWS_ENDPOINT_URL", "http://192.0.2.1"}};
    EXPECT_THROW(found("sso_oidc", "", plain), Failure) << "the token of a login would not be encrypted";
    EXPECT_EQ(found("sts", "", plain) + found("sso", "", {{"AWS_ENDPOINT_URL", "http://[::1]"}}),
        "http://192.0.2.1http://[::1]");
    EXPECT_THROW(found("s3", "none"), Failure);
    const Environment::Variables relative{{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/a?b"}};
    EXPECT_EQ(containerEndpoint(Environment(relative)), "http://169.254.170.2/a?b");
}

TEST_F(CredentialsTest, EndAProgramAndItsChildren)
{
    const std::string fifo = home / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    const auto hasStarted = [end, letter = ' ']() mutable { return ::read(end, &letter, 1) == 1; };
    const auto result = runProgram({"sh", "-c", "(echo; sleep 600) >" + fifo + " & wait"}, 10min, hasStarted);
    EXPECT_TRUE(result.isInterrupted);
    pollfd writers{end, 0, 0}; // told when the last one has closed the file
    EXPECT_EQ(::poll(&writers, 1, 60'000), 1);
    ::close(end);
    EXPECT_EQ(runProgram({"sleep", "600"}, 1ms, nullptr).failure, "has not ended within 1 ms");
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a zombie remains";
}

TEST_F(CredentialsTest, AreNotExpectedFromAServiceThatNeverResponded)
{
    const std::string document =
        R"({"AccessKeyId":"id","SecretAccessKey":"S3CRET","Expiration":"2024-05-01T01:00:00Z"})";
    auto server = std::make_unique<LoopbackServer>(
        [&](const Request& request) { return Reply{.body = request.target().ends_with("/r") ? document : "r"}; });
    const Environment::Variables variables = {{machine, server->url()}, {"AWS_EC2_METADATA_DISABLED", ""}};
    const auto seen = source(variables);
    EXPECT_EQ(outcomeOf(*seen), "id/S3CRET/.");
    const std::string url = server->url();
    server.reset();
    now = now.load() + 2h;
    EXPECT_THAT(outcomeOf(*seen), HasSubstr("later: "));
    EXPECT_THAT(outcomeOf(*source(variables)),
        testing::AllOf(HasSubstr("never: "), HasSubstr("the machine's metadata service does not respond")));
    EXPECT_THAT(
        outcomeOf(*source({{container, url}})), testing::AllOf(HasSubstr("never: "), HasSubstr("check its address")));
}

class RefreshTest : public CredentialsTest
{
protected:
    void expectOnAllThreads(const char* expected)
    {
        std::vector<std::jthread> threads(8);
        const auto ask = [this, expected]
        {
            ++asking;
            EXPECT_THAT(outcomeOf(tested), testing::StartsWith(expected));
            --asking;
        };
        std::generate(threads.begin(), threads.end(), [&ask] { return std::jthread(ask); });
    }

    std::atomic<int> asking = 0;
    std::atomic<int> loads = 0;
    using Loading = std::function<IssuedCredentials(const std::string& id)>;
    const Loading succeed = [this](const std::string& id) {
        return IssuedCredentials{{id, "S3CRET", ""}, now.load() + 1h};
    };
    const Loading failForNow = [](const auto&) -> IssuedCredentials { throw credentialsUnavailable("closed"); };
    Loading onLoad;
    RefreshingCredentials<CredentialsSource> tested{[this] { return onLoad("id" + std::to_string(++loads)); }, clock};
};

TEST_F(RefreshTest, LoadsWhenTheyAreDueOrRefusedAndLimitsHowOftenItFails)
{
    const auto haveNone = [](const auto&) -> IssuedCredentials { throw invalidCredentials("none"); };
    const struct
    {
        std::chrono::seconds later; // since the row before
        Loading onLoad;
        int loads; // in all
        const char* expected;
        int refused = 0; // callers, before
    } rows[] = {
        {0s, succeed, 1, "id1"}, {10s, succeed, 1, "id1", 1}, // they were new
        {0s, succeed, 2, "id2", 2}, {0s, succeed, 2, "id2", 1}, {55min - 1s, succeed, 2, "id2"},
        {1s, succeed, 3, "id3"},       // five minutes before the expiry
        {55min, failForNow, 4, "id3"}, // the old ones are still valid
        {29s, failForNow, 4, "id3"},   // not asked again for a while
        {1s, failForNow, 5, "id3"}, {5min, failForNow, 6, "later"}, {1s, succeed, 7, "id7"}, {1h, haveNone, 8, "never"},
        {59s, haveNone, 8, "never"},                              // not asked again for a minute
        {1s, haveNone, 9, "never"}, {-1s, haveNone, 10, "never"}, // the clock was set back
    };
    for (const auto& row : rows)
    {
        for (int i = 0; i < row.refused; ++i)
        {
            tested.refresh();
        }
        onLoad = row.onLoad;
        now = now.load() + row.later;
        EXPECT_THAT(outcomeOf(tested), testing::StartsWith(row.expected)) << row.loads << " loads";
        EXPECT_EQ(loads, row.loads);
    }
    EXPECT_THAT(log, HasSubstr("could not be replaced: closed"));
}

TEST_F(RefreshTest, LetsOneThreadLoadForAll)
{
    onLoad = [&](const std::string& id)
    {
        while (asking < 8) // so that the others find one loading, and wait
        {
            std::this_thread::yield();
        }
        return succeed(id);
    };
    expectOnAllThreads("id1/");
    now = now.load() + 55min;
    onLoad = [&](const std::string& id)
    {
        expectOnAllThreads("id1/"); // hangs if one of them waits: the old ones are valid
        return succeed(id);
    };
    EXPECT_THAT(outcomeOf(tested), testing::StartsWith("id2"));
    EXPECT_EQ(loads, 2);
    now = now.load() + 1h;
    onLoad = failForNow;
    expectOnAllThreads("later: ");
    EXPECT_EQ(loads, 3);
}

TEST_F(CredentialsTest, ComeFromTheEnvironmentOfTheProcess)
{
    write(".aws/config", "[profile a]\nregion = filed\nca_bundle = ~/b\nendpoint_url = http://p\n" + keys);
    const auto report = [this]
    {
        Environment::Variables variables = inVariables;
        variables.insert({{"HOME", home}, {"AWS_CONFIG_FILE", ""}, {"AWS_DEFAULT_REGION", ""}, {"AWS_ENDPOINT_URL", ""},
            {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", ""}});
        for (const char* value : {"", "set"})
        {
            variables["AWS_REGION"] = variables["AWS_CA_BUNDLE"] = value;
            for (const auto& [name, text] : variables)
            {
                ::setenv(name.c_str(), text.c_str(), 1);
            }
            const S3Settings settings = parseS3Url("s3://bucket?profile=a");
            std::cerr << settings.region << settings.endpoint << settings.authorities.filename();
        }
        const S3Settings settings = parseS3Url("s3://bucket?profile=a&ca-file=d&endpoint=http://u");
        std::cerr << settings.endpoint << settings.authorities << '.' << defaultRegion("b") << '.'
                  << outcomeOf(*defaultCredentials()) << outcomeOf(*defaultCredentials("a"));
        ::setenv("AWS_ENDPOINT_URL_S3", "ftp://host", 1);
        std::cerr << test::failureOf([] { parseS3Url("s3://bucket"); });
        std::_Exit(0);
    };
    // In a process of its own, whose environment it may change.
    EXPECT_EXIT(report(), testing::ExitedWithCode(0),
        "filedhttp://p\"b\"sethttp://p\"set\"http://u\"d\".set.own/S3CRET0/t.id/S3CRET/..*AWS_ENDPOINT_URL_S3 must be");
}

} // namespace

} // namespace storage::clients::s3
