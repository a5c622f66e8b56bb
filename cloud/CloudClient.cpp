#include "CloudClient.h"

#include "CloudAnswers.h"
#include "CloudBase.h"
#include "CloudRequests.h"
#include "CloudUrls.h"
#include "Settings.h"

#include <iostream>

namespace {

// The logins of this run, by resolved cloud base: a login whose credentials
// could not be saved still holds for the rest of the run, without asking
// for the password again.
std::map<std::string, CloudConnection>& runLogins() {
    static std::map<std::string, CloudConnection> logins;
    return logins;
}

} // namespace

int authenticateWithCloud(CloudConnection& connection) {
    CloudLoginRequest request;
    request.cloudBase = resolveCloudBase(settingValue("cloud"));
    const auto earlier = runLogins().find(request.cloudBase);
    if (earlier != runLogins().end()) {
        connection = earlier->second;
        return kLoginOk;
    }
    request.defaultCloudBase = kPublicCloudBase;
    request.username = settingValue("username");
    request.password = settingValue("password");
    request.noVerifyPeer = settingValue("noverifypeer");
    const int result = loginToCloud(request, connection.accessToken, connection.tokenSecret);
    if (result == kLoginOk) {
        runLogins()[request.cloudBase] = connection;
    }
    return result;
}

int loadRunCloudConnection(CloudConnection& connection, const std::string& cloudSetting) {
    const auto earlier = runLogins().find(resolveCloudBase(cloudSetting));
    if (earlier != runLogins().end()) {
        connection = earlier->second;
        return 0;
    }
    return loadCloudConnection(connection, cloudSetting);
}

bool isCloudAddress(const std::string& address) {
    return sameCloudOrigin(address, resolveCloudBase(settingValue("cloud")));
}

std::string postCloudEvaluation(const CloudConnection& connection, const std::string& cloudBase,
                                const std::string& body, unsigned timeoutSeconds,
                                const std::string& noverifypeer) {
    std::string address = cloudBase;
    return postEvaluation(connection.accessToken, connection.tokenSecret, address, body,
                          static_cast<long>(timeoutSeconds), noverifypeer, debugOutput != 0);
}

void parseCloudEvaluationResponse(std::map<std::string, std::string>& entries, const std::string& answer) {
    parseCloudEvaluationAnswer(entries, answer, settingGiven("verbose"));
}

int callCloudApi(const std::string& location, const std::vector<std::string>& keys,
                 const std::vector<std::string>& values, std::string& answer,
                 const std::string& permissionsKey, unsigned timeoutSeconds,
                 const std::string& noverifypeer, const CloudConnection* connection) {
    // The user's token and a valid signature go to the cloud they belong to
    // and nowhere else: an API elsewhere is called anonymously.
    if (connection != nullptr && !isCloudAddress(location)) {
        connection = nullptr;
    }
    std::string address = location;
    const int result = callApi(address, keys, values, answer, permissionsKey, timeoutSeconds, noverifypeer,
                               connection != nullptr ? &connection->accessToken : nullptr,
                               connection != nullptr ? &connection->tokenSecret : nullptr);
    // The front end knows success as 0: a result field and a plain answer
    // are both the API's answer.
    return result == kApiResultField ? kApiPlainAnswer : result;
}

int downloadCloudObject(const std::string& source, std::string& output, CloudConnection connection) {
    const std::string& cloudSetting = settingValue("cloud");
    const std::string address = cloudDownloadUrl(source, resolveCloudBase(cloudSetting));
    const bool verbose = settingGiven("verbose");
    const std::string noVerifyPeer = settingValue("noverifypeer");
    if (address.empty()) {
        return downloadAddress(source, output, nullptr, nullptr, noVerifyPeer, verbose, debugOutput != 0);
    }
    if (!isCloudAddress(address)) {
        // An object on another host is fetched without the user's
        // credentials (and without logging in for them).
        return downloadAddress(address, output, nullptr, nullptr, noVerifyPeer, verbose, debugOutput != 0);
    }
    if (connection.accessToken.empty() || connection.tokenSecret.empty()) {
        if (loadRunCloudConnection(connection, cloudSetting) < 0) {
            // Nothing is saved here; a failed login still sends the request,
            // which the service then refuses.
            (void)authenticateWithCloud(connection);
        }
    }
    return downloadAddress(address, output, &connection.accessToken, &connection.tokenSecret,
                           noVerifyPeer, verbose, debugOutput != 0);
}

int downloadCloudFile(std::string& text) {
    std::string contents;
    const int result = downloadCloudObject(text, contents, CloudConnection{});
    if (result == 0) {
        text = std::move(contents);
    }
    return result;
}
