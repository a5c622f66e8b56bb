// The namespace helper itself: a child that ends without exit status 0 fails
// the test that runs it, whether or not it wrote a result first.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "network/NetworkTestSupport.h"

namespace {

// Whether this process may make a network namespace (asked in a child, so
// this one keeps its own).
bool namespacesAvailable() {
    pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No core file for the children that crash on purpose.
void noCoreFile() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

TEST(NamespaceHelper, AChildThatDoesNotExitCleanlyFailsNamingItsSignalOrCode) {
    if (!namespacesAvailable())
        GTEST_SKIP() << "no network namespace (not root?)";
    struct Case {
        const char* name;
        std::string (*body)();
        const char* failure;  // "" for none
    };
    const Case cases[] = {
        {"aborts before it reports",
         []() -> std::string {
             noCoreFile();
             std::abort();
         },
         "the namespace child was killed by signal 6 (Aborted) before it reported"},
        {"is killed before it reports",
         []() -> std::string {
             raise(SIGKILL);
             return "";
         },
         "the namespace child was killed by signal 9 (Killed) before it reported"},
        {"exits 3 before it reports", []() -> std::string { _exit(3); },
         "the namespace child exited with code 3 before it reported"},
        {"reports a failure", []() -> std::string { return "what went wrong"; }, "what went wrong"},
        {"succeeds", []() -> std::string { return ""; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.failure == '\0')
            net_test::inNetworkNamespace(c.body);
        else
            EXPECT_NONFATAL_FAILURE(net_test::inNetworkNamespace(c.body), c.failure);
    }
}

}  // namespace
