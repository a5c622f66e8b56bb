#pragma once
// The cloud requests the front end makes: login, evaluation, deployed-API
// calls and file download.
#include "CloudCredentials.h"

#include <map>
#include <string>
#include <vector>

// Logs in to the cloud of the resolved "cloud" setting with the settings
// "username" and "password" (asking on the terminal when absent) and fills
// the connection. 0 on success; non-zero after its own message. A second
// call in the same run for the same cloud gives the first login's result
// without asking again.
[[nodiscard]] int authenticateWithCloud(CloudConnection& connection);

// The credentials of the cloud of `cloudSetting`: those of a login earlier
// in this run (0), else the stored ones, with loadCloudConnection's results.
[[nodiscard]] int loadRunCloudConnection(CloudConnection& connection, const std::string& cloudSetting);

// True when `address` has the scheme, host and port of the cloud base of
// the "cloud" setting: the only addresses the user's credentials go to.
bool isCloudAddress(const std::string& address);

// Posts `body` to cloudBase + "evaluations", signed with the connection.
// timeoutSeconds 0 means none. Returns the answer body, or "$TimedOut".
std::string postCloudEvaluation(const CloudConnection& connection, const std::string& cloudBase,
                                const std::string& body, unsigned timeoutSeconds,
                                const std::string& noverifypeer);

// Splits an evaluation answer into entries ("Success", "Result",
// "MessagesText", "ExitCode", ...).
void parseCloudEvaluationResponse(std::map<std::string, std::string>& entries, const std::string& answer);

// Calls the deployed API at `location` with the named values; signed when a
// connection is given and `location` is an address of the cloud
// (isCloudAddress), anonymous otherwise. 0 on success (the answer, or its "Result" field),
// 1 when the cloud asks for a login, another value on other failures (2 no
// transfer handle, 3 transfer failed, 4 an HTML error message, 5 an empty
// answer, 7 a parameter refused, 8 an HTTP error status).
[[nodiscard]] int callCloudApi(const std::string& location, const std::vector<std::string>& keys,
                               const std::vector<std::string>& values, std::string& answer,
                               const std::string& permissionsKey, unsigned timeoutSeconds,
                               const std::string& noverifypeer, const CloudConnection* connection);

// `text` holds a cloud address or object id on entry and the downloaded
// file's contents on success (0); non-zero on failure.
[[nodiscard]] int downloadCloudFile(std::string& text);

// True when `text` is 36 characters of letters, digits and "-".
bool isUuidText(const std::string& text);

// Downloads the cloud object named by `source` (an address or object id)
// into `output`, signed with `connection` when it holds a token and a secret,
// else with the stored credentials or a login. An address that names no
// object is fetched as it is, unsigned; so is an object on a host that is
// not the cloud's (no login either). 0 on success, 2 when no transfer
// could be set up, 3 when the transfer failed or the service answered with
// an error status.
[[nodiscard]] int downloadCloudObject(const std::string& source, std::string& output,
                                      CloudConnection connection);
