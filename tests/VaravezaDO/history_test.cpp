/*
 * Exercises the command history, first in memory and then through its file. The in-memory tests
 * add lines and compare the whole chain, walked from oldest to newest, with an expected list. The
 * file tests point the history's folder at a temporary directory, save or load there, and inspect
 * the bytes, the mode and the entries that result. Loads that could block or never end run in a
 * forked child, whose exit status carries the number of entries back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <random>
#include <sstream>

#include "history.h"
#include "text_convert.h"

namespace history_test {
using namespace Term;

namespace {

cells_t cells(const std::string& utf8) { return utf8_decode(utf8); }

std::vector<std::string> entries(const history_t& h)
{
    std::vector<std::string> out;
    for (const histentry_t* e = h.oldest; e != nullptr; e = e->newer)
        out.push_back(utf8_encode(e->text));
    return out;
}

// A folder of its own for one test, deleted with all its contents when the object goes out of
// scope.
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp() replaces the Xs in place, so the template has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/term_history_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file() const { return path + "/term.history"; }
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(History, OnlyTheNewestEntryIsTestedForDuplicates)
{
    history_t h;
    // The second "a" repeats the newest entry and is dropped. The last one is kept, because by
    // then "b" is the newest.
    for (const char* line : {"a", "a", "b", "a"})
        h.add(cells(line), false);
    EXPECT_EQ(entries(h), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(h.count, 3u);
}

// Random adds against a plain reference list: same entries, same order.
TEST(History, MatchesAReferenceModelUnderRandomAdds)
{
    // The fixed seed gives the same sequence on each run, so a reported step can be repeated. Four
    // letters make repeats frequent, and a capacity of 5 keeps old entries dropping out.
    std::mt19937 rng(7);
    history_t h;
    h.capacity = 5;
    std::deque<std::string> model;
    for (int i = 0; i < 5000; ++i) {
        const std::string line(1, static_cast<char>('a' + rng() % 4));
        h.add(cells(line), false);
        // The model states the rule in full: skip a line equal to the newest, otherwise append it
        // and drop the oldest beyond five.
        if (model.empty() || model.back() != line) {
            model.push_back(line);
            if (model.size() > 5)
                model.pop_front();
        }
        ASSERT_EQ(entries(h), std::vector<std::string>(model.begin(), model.end())) << "after add " << i;
        ASSERT_EQ(h.count, model.size());
    }
}

TEST(History, BrowsingStopsAtBothEnds)
{
    history_t h;
    EXPECT_EQ(h.step_older(), nullptr);
    EXPECT_EQ(h.step_newer(), nullptr);
    EXPECT_EQ(h.step(0), nullptr);
    for (const char* line : {"one", "two", "three"})
        h.add(cells(line), false);
    EXPECT_EQ(utf8_encode(h.step_newer()->text), "three");  // the first step shows the newest
    EXPECT_EQ(h.step_newer(), nullptr);
    EXPECT_EQ(utf8_encode(h.step(-1)->text), "two");
    EXPECT_EQ(utf8_encode(h.step(-1)->text), "one");
    EXPECT_EQ(h.step(-1), nullptr);
    // A failed step returns null but leaves the browsing position where it was, here on the oldest
    // entry.
    EXPECT_EQ(utf8_encode(h.browse->text), "one");
}

TEST(History, SavedFileIsOwnerOnlyUtf8AndLoadsBack)
{
    TempDir dir;
    {
        // An existing file with old text and a wider mode: saving must replace its contents and
        // also narrow its mode to 0600.
        std::ofstream old(dir.file());
        old << "stale\n";
    }
    chmod(dir.file().c_str(), 0644);

    history_t h;
    h.directory = dir.path;
    // The last three cover line breaks. A line feed inside an entry is saved as a blank, a
    // backslash followed by a line feed vanishes together with it, and a backslash at the very end
    // stays.
    for (const char* line : {"x = 1", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "f[a\nb]", "ends\\", "join\\\nme"})
        h.add(cells(line), false);
    h.save();

    struct stat st{};
    ASSERT_EQ(stat(dir.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(dir.file()), "x = 1\ncaf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80\nf[a b]\nends\\\njoinme\n");

    history_t back;
    back.directory = dir.path;
    back.load();
    // Loading returns the entries as the file holds them, so "f[a b]" and "joinme" come back in
    // their joined form.
    EXPECT_EQ(entries(back),
              (std::vector<std::string>{"x = 1", "caf\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "f[a b]", "ends\\", "joinme"}));
}

TEST(History, LoadKeepsTheNewestThousandAndAppends)
{
    TempDir dir;
    {
        std::ofstream out(dir.file());
        for (int i = 0; i < 1500; ++i)
            out << "line " << i << "\r\n";
        out << "last without break";
    }
    history_t h;
    h.directory = dir.path;
    h.load();
    std::vector<std::string> got = entries(h);
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_EQ(got.front(), "line 501\r");  // a carriage return stays with its line
    EXPECT_EQ(got.back(), "last without break");

    h.save();
    EXPECT_EQ(slurp(dir.file()).substr(0, 10), "line 501 \n");  // and is written as a blank
}

TEST(History, NoFolderMeansNoFile)
{
    history_t h;
    h.add(cells("secret"), false);
    struct stat before{};
    // An unset folder followed by the file name would give this path. Its existence and
    // modification time must be the same before and after.
    const bool existed = stat("/term.history", &before) == 0;
    h.save();
    h.load();
    struct stat after{};
    const bool exists = stat("/term.history", &after) == 0;
    EXPECT_EQ(existed, exists);
    if (exists) {
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    }
    EXPECT_EQ(h.count, 1u);
}

TEST(History, UnwritableFolderIsSilent)
{
    history_t h;
    h.directory = "/nonexistent/folder";
    h.add(cells("a"), false);
    h.save();
    h.load();
    // Neither call reports the failure, and a load that finds nothing leaves the entries in memory
    // as they were.
    EXPECT_EQ(entries(h), std::vector<std::string>{"a"});
}

// Loading runs in a child with a deadline, so a load that never ends fails
// the test instead of hanging it. Returns the entries loaded, or -1.
int load_in_child(const std::string& directory)
{
    const pid_t child = fork();
    if (child == 0) {
        history_t h;
        h.directory = directory;
        h.load();
        // An exit status carries only eight bits, so this works for counts up to 255; the cases
        // here expect two at most.
        _exit(static_cast<int>(h.count));
    }
    // 300 rounds of 10 ms give the child about three seconds.
    for (int waited = 0; waited < 300; ++waited) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        usleep(10000);
    }
    // The child is killed and then waited for, so no process is left behind by a load that hangs.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

TEST(History, OnlyARegularFileIsLoaded)
{
    // make() puts something at the path of the history file; entries is the count a load must then
    // report.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int entries;
    };
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never reaches an end,
    // so a careless load would hang on either. The link to a regular file shows that links as such
    // are followed.
    const Case cases[] = {
        {"a FIFO no one writes to", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, 0},
        {"a link to an endless device", [](const std::string& p) { symlink("/dev/zero", p.c_str()); }, 0},
        {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0700); }, 0},
        {"a link to a regular file",
         [](const std::string& p) {
             std::ofstream(p + ".real") << "one\ntwo\n";
             symlink((p + ".real").c_str(), p.c_str());
         },
         2},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh folder, since all of them use the same file name.
        TempDir dir;
        c.make(dir.file());
        EXPECT_EQ(load_in_child(dir.path), c.entries) << c.what;
    }
}
}  // namespace history_test
