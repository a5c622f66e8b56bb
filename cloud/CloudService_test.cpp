// The cloud requests against the stand-in service of testing/cloud, which
// checks every signature with oauthlib and logs each request it receives.
#include "CloudAnswers.h"
#include "CloudClient.h"
#include "CloudRequests.h"
#include "CloudSigning.h"
#include "Settings.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One run of the stand-in service as a helper process; killed at the end
// of the test whatever happened, and it stops by itself in any case.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> extra = {}) {
        char pattern[] = "/tmp/ks-cloud-XXXXXX";
        dir_ = mkdtemp(pattern);
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(KS_SOURCE_DIR) + "/testing/cloud/cloudstandin.py",
                                         "--dir", dir_.string(), "--lifetime", "60", "--max-requests", "40"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir_ / "port")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (fs::exists(dir_ / "port")) port_ = readFile(dir_ / "port");
    }
    ~StandIn() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    bool ready() const { return !port_.empty(); }
    std::string base() const { return "https://127.0.0.1:" + port_ + "/"; }
    const fs::path& dir() const { return dir_; }
    // Every request logged so far, one JSON object per line.
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::istringstream in(readFile(dir_ / "requests.jsonl"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The text value of a JSON field in a logged request (no escapes expected).
    static std::string field(const std::string& line, const std::string& name) {
        const std::string key = "\"" + name + "\": \"";
        const size_t at = line.find(key);
        if (at == std::string::npos) return {};
        const size_t start = at + key.size();
        return line.substr(start, line.find('"', start) - start);
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    std::string port_;
};

bool signatureAccepted(const std::string& logLine) {
    return logLine.find("\"signature_ok\": true") != std::string::npos;
}

CloudLoginRequest loginFor(const StandIn& service, std::string user = "user", std::string password = "pw") {
    CloudLoginRequest request;
    request.cloudBase = service.base();
    request.defaultCloudBase = "https://public.example/";
    request.username = std::move(user);
    request.password = std::move(password);
    request.noVerifyPeer = "-";
    return request;
}

TEST(CloudService, LoginSignatureAcceptedAndTokenStored) {
    StandIn service({"--password", "p &=+%\xC3\xBC x"});
    ASSERT_TRUE(service.ready());
    std::string token, secret;
    ASSERT_EQ(loginToCloud(loginFor(service, "user", "p &=+%\xC3\xBC x"), token, secret), kLoginOk);
    const auto log = service.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(signatureAccepted(log[0])) << log[0];
    EXPECT_EQ(token, StandIn::field(log[0], "token"));
    EXPECT_EQ(secret, StandIn::field(log[0], "secret"));
    EXPECT_EQ(token.size(), 24u);
    // The exact form the service reads: both values percent-encoded.
    EXPECT_EQ(StandIn::field(log[0], "body"),
              "x_auth_mode=client_auth&x_auth_password=p%20%26%3D%2B%25%C3%BC%20x&x_auth_username=user");
}

TEST(CloudService, LoginRefusalsAndPeerVerification) {
    StandIn service;
    ASSERT_TRUE(service.ready());
    std::string token = "old", secret = "old";
    testing::internal::CaptureStderr();
    EXPECT_EQ(loginToCloud(loginFor(service, "user", "wrong"), token, secret), kLoginRefused);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Incorrect username or password\n");
    EXPECT_EQ(token, "old");
    // The self-signed service is refused while the peer is verified.
    auto verified = loginFor(service);
    verified.noVerifyPeer = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(loginToCloud(verified, token, secret), kLoginTransferFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "(60) Unable to connect using found SSL certificates.\n");
    EXPECT_EQ(token, "old");
}

// Logs in, then posts an evaluation program as the front end builds it;
// `postSeconds` gets how long the post alone took.
std::map<std::string, std::string> evaluate(const StandIn& service, const std::string& code,
                                            unsigned timeout = 0, std::string* raw = nullptr,
                                            double* postSeconds = nullptr) {
    std::string token, secret;
    EXPECT_EQ(loginToCloud(loginFor(service), token, secret), kLoginOk);
    const std::string program =
        "evaluations=KorvaneScript`Private`code=Developer`DecodeBase64[\"" +
        std::string(code) + "\"];KorvaneScript`Private`KorvaneScriptExecute[KorvaneScript`Private`code]";
    std::string base = service.base();
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = postEvaluation(token, secret, base, program, timeout, "-", false);
    if (postSeconds) *postSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(base, service.base() + "evaluations");
    if (raw) *raw = answer;
    std::map<std::string, std::string> entries;
    parseCloudEvaluationAnswer(entries, answer, false);
    return entries;
}

TEST(CloudService, EvaluationResultAndExitCode) {
    StandIn service;
    ASSERT_TRUE(service.ready());
    // "Print[1]; 1+1" and "Print[5]; Exit[3]" in base64.
    auto entries = evaluate(service, "UHJpbnRbMV07IDErMQ==");
    EXPECT_EQ(entries["Success"], "True");
    EXPECT_EQ(entries["Result"], "1\n2\n");
    EXPECT_EQ(entries["ExitCode"], "0");
    entries = evaluate(service, "UHJpbnRbNV07IEV4aXRbM10=");
    EXPECT_EQ(entries["Result"], "5\n");
    EXPECT_EQ(entries["ExitCode"], "3");
    for (const auto& line : service.requests()) EXPECT_TRUE(signatureAccepted(line)) << line;
    const auto log = service.requests();
    EXPECT_EQ(StandIn::field(log.back(), "content_type"), "application/json");
}

TEST(CloudService, EvaluationTimeLimitGivesTimedOutMarker) {
    StandIn service({"--delay", "10"});
    ASSERT_TRUE(service.ready());
    // Only the post is timed: the login before it can take seconds on a
    // loaded machine, and it is not under the time limit.
    std::string raw;
    double seconds = 0;
    const auto entries = evaluate(service, "MSsx", 1, &raw, &seconds);
    EXPECT_EQ(raw, "$TimedOut");
    EXPECT_TRUE(entries.empty());
    EXPECT_GE(seconds, 5.5);
    EXPECT_LT(seconds, 9.5);
}

TEST(CloudService, DeployedApiCalls) {
    StandIn service;
    ASSERT_TRUE(service.ready());
    std::string token, secret;
    ASSERT_EQ(loginToCloud(loginFor(service), token, secret), kLoginOk);
    const struct {
        std::string api; std::vector<std::string> names, values; std::string key; bool sign;
        int result; std::string output;
    } cases[] = {
        {"api/echo", {"x", "y"}, {"1", "2"}, "", false, kApiSignInRequired, ""},
        {"api/echo", {"x", "y"}, {"1", "2"}, "K", true, kApiResultField, "POST x=1 y=2 query:_key=K"},
        {"api/echo", {}, {}, "", true, kApiResultField, "GET"},
        {"api/echo?a=1", {"v"}, {"a b&c"}, "K", true, kApiResultField, "POST v=a b&c query:a=1 query:_key=K"},
        {"api/missing", {}, {}, "", true, kApiMainMessage, "Not found"},
        {"api/badparam", {"x"}, {"1"}, "", true, kApiBadParameter,
         "No result \xE2\x80\x94 at least one parameter could not be interpreted"},
    };
    // The answers are under test, not the time limit: the default 5 s can
    // pass on a loaded machine before the stand-in has checked a signature.
    const unsigned long generous = 55;
    for (const auto& c : cases) {
        std::string address = service.base() + c.api;
        std::string output;
        const int result = callApi(address, c.names, c.values, output, c.key, generous, "-",
                                   c.sign ? &token : nullptr, c.sign ? &secret : nullptr);
        EXPECT_EQ(result, c.result) << c.api;
        if (c.result != kApiSignInRequired) {
            EXPECT_EQ(output, c.output) << c.api;
        }
        const auto log = service.requests();
        if (c.sign) {
            EXPECT_TRUE(signatureAccepted(log.back())) << log.back();
        }
    }
}

TEST(CloudService, DownloadSignedObjectAndPlainAddress) {
    StandIn service;
    ASSERT_TRUE(service.ready());
    const std::string id = "0f3c1a2b-1111-2222-3333-444455556666";
    fs::create_directories(service.dir() / "files");
    fs::create_directories(service.dir() / "plain");
    std::ofstream(service.dir() / "files" / id) << "Print[\"from the cloud\"]";
    std::ofstream(service.dir() / "plain" / "script") << "plain text";
    std::string token, secret;
    ASSERT_EQ(loginToCloud(loginFor(service), token, secret), kLoginOk);

    std::string output;
    EXPECT_EQ(downloadAddress(cloudDownloadUrl(id, service.base()), output, &token, &secret, "-", false, false), 0);
    EXPECT_EQ(output, "Print[\"from the cloud\"]");
    auto log = service.requests();
    EXPECT_TRUE(signatureAccepted(log.back())) << log.back();
    EXPECT_EQ(StandIn::field(log.back(), "accept"), "application/vnd.korvane.v1");

    // An error page is not the file.
    output = "unchanged";
    EXPECT_EQ(downloadAddress(cloudDownloadUrl("aaaaaaaa-1111-2222-3333-444455556666", service.base()), output,
                              &token, &secret, "-", false, false), 3);
    EXPECT_EQ(output, "unchanged");

    EXPECT_EQ(downloadAddress(service.base() + "plain/script", output, nullptr, nullptr, "-", false, false), 0);
    EXPECT_EQ(output, "plain text");
    log = service.requests();
    EXPECT_EQ(StandIn::field(log.back(), "auth"), "");
}

// What the service sends wrong, each request kind: one line, a failure
// result, nothing taken as a result.
TEST(CloudService, BadServiceAnswers) {
    for (const std::string fault : {"malformed", "truncated", "status500", "redirectloop"}) {
        SCOPED_TRACE(fault);
        StandIn service({"--fault", fault});
        ASSERT_TRUE(service.ready());
        std::string token = "t", secret = "s";
        testing::internal::CaptureStderr();
        const int login = loginToCloud(loginFor(service), token, secret);
        const std::string loginError = testing::internal::GetCapturedStderr();
        EXPECT_NE(login, kLoginOk);
        EXPECT_EQ(std::count(loginError.begin(), loginError.end(), '\n'), 1) << loginError;

        std::string base = service.base();
        testing::internal::CaptureStderr();
        const std::string answer = postEvaluation("t", "s", base, "evaluations=1", 0, "-", false);
        const std::string evalError = testing::internal::GetCapturedStderr();
        std::map<std::string, std::string> entries;
        parseCloudEvaluationAnswer(entries, answer, false);
        EXPECT_NE(entries["Success"] + entries["Result"], "True1\n");
        EXPECT_EQ(answer, "");
        EXPECT_EQ(std::count(evalError.begin(), evalError.end(), '\n'), 1) << evalError;

        std::string address = base + "api/echo", output;
        testing::internal::CaptureStderr();
        const int api = callApi(address, {"x"}, {"1"}, output, "", 0, "-", &token, &secret);
        testing::internal::GetCapturedStderr();
        EXPECT_NE(api, kApiResultField);

        output = "unchanged";
        EXPECT_NE(downloadAddress(service.base() + "files/" + std::string(36, 'a'), output, &token, &secret,
                                  "-", false, false), 0);
        EXPECT_EQ(output, "unchanged");
    }
}

// A service that accepts and then says nothing: every request kind ends.
// Each call is timed on its own. The API call has a time limit of 5 s. The
// login has none; it gives up after 30 s without a byte, which libcurl
// counts from the moment its average rate (over about the last five
// seconds, the sent request included) falls below one byte a second: about
// 36 s in all. The service stalls for longer than both together.
TEST(CloudService, StalledService) {
    StandIn service({"--fault", "stall", "--lifetime", "180"});
    ASSERT_TRUE(service.ready());
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::string address = service.base() + "api/echo", output, token = "t", secret = "s";
    testing::internal::CaptureStderr();
    EXPECT_EQ(callApi(address, {}, {}, output, "", 0, "-", &token, &secret), kApiTransferFailed);
    const double apiSeconds = elapsed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(28) Unable to connect.\nCloud send failed: Timeout was reached\n");
    EXPECT_GE(apiSeconds, 4.9);
    EXPECT_LT(apiSeconds, 9);
    start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_EQ(loginToCloud(loginFor(service), token, secret), kLoginTransferFailed);
    const double loginSeconds = elapsed();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "(28) Unable to connect.\n");
    EXPECT_GE(loginSeconds, 30);
    EXPECT_LT(loginSeconds, 45);
    EXPECT_EQ(token, "t");
}

TEST(CloudService, RefusedConnection) {
    // A port that was just free: nothing listens there.
    CloudLoginRequest request;
    request.cloudBase = "https://127.0.0.1:1/";
    request.username = "u";
    request.password = "p";
    std::string token, secret;
    testing::internal::CaptureStderr();
    EXPECT_EQ(loginToCloud(request, token, secret), kLoginTransferFailed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "(7) Unable to connect.\n");
}

} // namespace
